// The module loader: DLL file names in the module directories, reference counted.
//
// A module is looked for beside the platform library first (the build and an
// installation put every module there), then beside the running program, so a program
// built anywhere finds the stack's modules without a setting; $ORVAISA_MODULE_DIR,
// when set, is the one directory searched. A module found nowhere is reported on the
// console with the directories searched, since the caller sees only error 126.
//
// Modules are ELF objects named like the device's DLLs, or, in the 32-bit build, the
// device's own PE32 DLLs (pe_image.cpp maps and binds those). An ELF module is opened
// with RTLD_LOCAL, so its exports never enter the global scope, and symbols are looked
// up only in the module itself (not in the libraries it depends on), so same-named
// exports of several modules and of the program never stand in for each other. A PE
// DLL's exports are its export table's, by name and by ordinal.
//
// The module's entry (DllEntry, else DllMain) is called with attach on first load and
// with detach on last unload and at process exit, under the loader lock; the lock is
// recursive so an entry may load further modules.
//
// Modules the program links at build time are mapped by the host's loader before the
// platform runs. The boot adopts them (those in a module directory with a DLL file
// name): they join the load order, get attach once and detach at exit like any other,
// and stay mapped until the process ends since the program's own code refers to them.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "ce_crt.h"
#include "internal.h"
#include "locks.h"
#include "pe_image.h"

namespace ceplat {
namespace {

constexpr DWORD kErrorDllInitFailed = 1114;
using DllEntryFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

struct Module final : Object {
    Module() : Object(Kind::Module) {}
    std::string path;
    std::string realPath;  // the same file under another spelling is the same module
    void* dl = nullptr;  // an ELF module's
    struct link_map* map = nullptr;
    std::unique_ptr<PeImage> pe;  // a PE DLL's
    int references = 0;
    HMODULE handle = nullptr;
    DllEntryFn entry = nullptr;
    bool detached = false;
    bool linked = false;  // holds one reference for the program's own link
};

// A module's entry runs under the loader's lock and may load or free modules itself.
struct Loader {
    RecursiveMutex mutex;
    std::vector<std::shared_ptr<Module>> loaded CE_GUARDED_BY(mutex);  // load order
};

Loader& Modules() { return Immortal<Loader>(); }

std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string resolved(real);
    free(real);
    return resolved;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directories searched, in order, without repeats.
std::vector<std::string> ModuleDirectories() {
    if (const char* env = getenv("ORVAISA_MODULE_DIR"); env && *env) return {env};
    std::vector<std::string> dirs;
    auto add = [&dirs](const std::string& dir) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    };
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&ModuleDirectories), &self) && self.dli_fname && *self.dli_fname)
        add(DirectoryOf(RealPath(self.dli_fname)));
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    add(n > 0 ? DirectoryOf(RealPath(std::string(exe, static_cast<size_t>(n)))) : RealPath("."));
    return dirs;
}

std::string Joined(const std::vector<std::string>& dirs) {
    std::string text;
    for (const std::string& dir : dirs) text += (text.empty() ? "" : ", ") + dir;
    return text;
}

bool HasDllName(const std::string& fileName) {
    static const std::u16string kSuffix = u".dll";
    std::u16string name = Utf8ToUtf16(fileName);
    return name.size() > kSuffix.size() &&
           EqualsNoCase(std::u16string_view(name).substr(name.size() - kSuffix.size()), kSuffix);
}

// The device's file system ignores case: find the directory entry that matches.
std::string FindModuleFile(const std::string& dir, const std::string& name) {
    std::string exact = dir + "/" + name;
    if (access(exact.c_str(), R_OK) == 0) return exact;
    std::u16string wanted = Utf8ToUtf16(name);
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            if (EqualsNoCase(Utf8ToUtf16(entry->d_name), wanted)) {
                found = dir + "/" + entry->d_name;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

// The symbol only when the module itself defines it.
void* OwnSymbol(const Module& module, const char* name) {
    if (module.pe) return module.pe->Export(name);
    dlerror();
    void* symbol = dlsym(module.dl, name);
    if (!symbol) return nullptr;
    Dl_info info;
    struct link_map* owner = nullptr;
    if (!dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != module.map)
        return nullptr;
    return symbol;
}

std::shared_ptr<Module> FindModule(HMODULE handle) { return Lookup<Module>(handle, Kind::Module); }

void Detach(Loader& loader, Module& module) CE_REQUIRES(loader.mutex) {
    if (module.detached) return;
    module.detached = true;
    if (module.entry) module.entry(static_cast<HINSTANCE>(module.handle), DLL_PROCESS_DETACH, nullptr);
}

void FindEntry(Module& module) {
    if (module.pe) {
        module.entry = reinterpret_cast<DllEntryFn>(module.pe->Entry());
        return;
    }
    module.entry = reinterpret_cast<DllEntryFn>(OwnSymbol(module, "DllEntry"));
    if (!module.entry) module.entry = reinterpret_cast<DllEntryFn>(OwnSymbol(module, "DllMain"));
}

std::shared_ptr<Module> NewModule(const std::string& path, const std::string& realPath) {
    auto module = std::make_shared<Module>();
    module->path = path;
    module->realPath = realPath;
    return module;
}

// Registers a module with one reference and tells it it is attached. Null when its
// entry refuses: it is then registered nowhere again.
std::shared_ptr<Module> Attach(Loader& loader, const std::shared_ptr<Module>& module, bool linked)
    CE_REQUIRES(loader.mutex) {
    module->references = 1;
    module->linked = linked;
    FindEntry(*module);
    module->handle = AddHandle(module);
    loader.loaded.push_back(module);
    if (module->entry && !module->entry(static_cast<HINSTANCE>(module->handle), DLL_PROCESS_ATTACH, nullptr)) {
        loader.loaded.pop_back();
        RemoveHandle(module->handle, Kind::Module);
        return nullptr;
    }
    return module;
}

// A module the host has mapped.
std::shared_ptr<Module> AdoptModule(Loader& loader, void* dl, const std::string& path,
                                    const std::string& realPath, bool linked) CE_REQUIRES(loader.mutex) {
    auto module = NewModule(path, realPath);
    module->dl = dl;
    dlinfo(dl, RTLD_DI_LINKMAP, &module->map);
    return Attach(loader, module, linked);
}

// A PE DLL, mapped here; null with the error once the console has the reason. A DLL
// that refuses to attach is unmapped without a detach, as an ELF module is.
std::shared_ptr<Module> LoadPeModule(Loader& loader, const std::string& path, const std::string& realPath,
                                     DWORD* error) CE_REQUIRES(loader.mutex) {
    std::string reason;
    auto module = NewModule(path, realPath);
    module->pe = PeImage::Map(path, &reason, error);
    if (!module->pe) {
        CePrintf("LoadLibrary: %s: %s\n", path.c_str(), reason.c_str());
        return nullptr;
    }
    if (!Attach(loader, module, false)) {
        CePrintf("LoadLibrary: %s: its entry point refused to attach\n", path.c_str());
        *error = kErrorDllInitFailed;
        return nullptr;
    }
    return module;
}

int CollectLoadedObject(struct dl_phdr_info* info, size_t, void* names) {
    // The program itself has no name here; everything else is a shared object in load order.
    if (info->dlpi_name && *info->dlpi_name)
        static_cast<std::vector<std::string>*>(names)->push_back(info->dlpi_name);
    return 0;
}

}  // namespace

HMODULE LoadModule(const std::u16string& fileName, DWORD* error) {
    // A path on the device names its file; only the file name matters here.
    std::u16string name = fileName;
    size_t sep = name.find_last_of(u"\\/");
    if (sep != std::u16string::npos) name = name.substr(sep + 1);
    if (name.empty()) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (name.find(u'.') == std::u16string::npos) name += u".dll";
    std::vector<std::string> dirs = ModuleDirectories();
    std::string path;
    for (size_t i = 0; i < dirs.size() && path.empty(); ++i) path = FindModuleFile(dirs[i], Utf16ToUtf8(name));
    if (path.empty()) {
        CePrintf("LoadLibrary: %s not found in %s\n", Utf16ToUtf8(name).c_str(), Joined(dirs).c_str());
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    std::string realPath = RealPath(path);
    auto& loader = Modules();
    RecursiveMutexLock lock(loader.mutex);
    for (auto& module : loader.loaded) {
        if (module->path == path || module->realPath == realPath) {
            ++module->references;
            return module->handle;
        }
    }
    if (IsPeFile(path)) {
        auto module = LoadPeModule(loader, path, realPath, error);
        return module ? module->handle : nullptr;
    }
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char* why = dlerror();
        CePrintf("LoadLibrary: %s: %s\n", path.c_str(), why ? why : "cannot be loaded");
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    auto module = AdoptModule(loader, dl, path, realPath, false);
    if (!module) {
        // A module that refuses to attach is not loaded (and gets no detach).
        dlclose(dl);
        *error = kErrorDllInitFailed;
        return nullptr;
    }
    // Runs the exit sequence before this module's own static destructors.
    RegisterExitSequence();
    return module->handle;
}

bool FreeModule(HMODULE handle) {
    auto& loader = Modules();
    RecursiveMutexLock lock(loader.mutex);
    auto module = FindModule(handle);
    if (!module || module->references <= 0) return false;
    // The program's own link is not the caller's to drop: its code still refers to it.
    if (module->linked && module->references == 1) return false;
    if (--module->references > 0) return true;
    Detach(loader, *module);
    RemoveHandle(handle, Kind::Module);
    std::erase(loader.loaded, module);
    if (module->dl) dlclose(module->dl);
    // A PE image is unmapped with its module object, as soon as no lookup that found the
    // module before it was freed still holds it: normally when this function returns.
    return true;
}

void* ModuleSymbol(HMODULE handle, const char* name) {
    auto module = FindModule(handle);
    return module ? OwnSymbol(*module, name) : nullptr;
}

bool AttachLinkedModules(std::string* error) {
    // Names first: the host's loader must not be entered from inside its own iteration.
    std::vector<std::string> objects;
    dl_iterate_phdr(CollectLoadedObject, &objects);
    std::vector<std::string> directories;
    for (const std::string& dir : ModuleDirectories()) directories.push_back(RealPath(dir));  // the override too
    auto& loader = Modules();
    RecursiveMutexLock lock(loader.mutex);
    std::vector<std::shared_ptr<Module>> attached;
    for (const std::string& object : objects) {
        std::string realPath = RealPath(object);
        size_t slash = realPath.rfind('/');
        if (slash == std::string::npos || !HasDllName(realPath.substr(slash + 1)) ||
            std::find(directories.begin(), directories.end(), DirectoryOf(realPath)) == directories.end())
            continue;
        bool known = std::any_of(loader.loaded.begin(), loader.loaded.end(),
                                 [&](const auto& module) { return module->realPath == realPath; });
        if (known) continue;
        // The program holds the module already; this reference is never given back.
        void* dl = dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!dl) continue;
        auto module = AdoptModule(loader, dl, realPath, realPath, true);
        if (!module) {
            // The program cannot run without it, as on the device: the boot fails, and
            // the modules attached before it are told first, newest first.
            for (auto it = attached.rbegin(); it != attached.rend(); ++it) Detach(loader, **it);
            *error = realPath + ": the module's entry refused to attach";
            return false;
        }
        attached.push_back(module);
    }
    return true;
}

void DetachAllModules(const std::vector<HMODULE>& spared) {
    auto& loader = Modules();
    RecursiveMutexLock lock(loader.mutex);
    // A module's detach may free another module (one it loaded itself): the list changes
    // under the walk, so the walk goes over a copy, which also keeps each module alive.
    const std::vector<std::shared_ptr<Module>> order = loader.loaded;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (std::find(spared.begin(), spared.end(), (*it)->handle) == spared.end()) Detach(loader, **it);
    }
}

}  // namespace ceplat

using namespace ceplat;

extern "C" {

HMODULE WINAPI LoadLibrary(LPCWSTR fileName) {
    Boot();
    if (!fileName || !*fileName) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    HMODULE module = LoadModule(fileName, &error);
    if (!module) SetError(error);
    return module;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    Boot();
    if (!FreeModule(module)) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Needs no boot: the program names itself before anything else runs.
DWORD WINAPI GetModuleFileName(HMODULE handle, LPWSTR fileName, DWORD size) {
    std::string path;
    if (handle == nullptr) {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) path.assign(exe, static_cast<size_t>(n));
    } else {
        auto module = FindModule(handle);
        if (!module) {
            SetError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path = module->path;
    }
    if (!fileName || size == 0) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::u16string text = Utf8ToUtf16(path);
    if (text.size() >= size) {
        std::copy_n(text.begin(), size - 1, fileName);
        fileName[size - 1] = 0;
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(text.begin(), text.end(), fileName);
    fileName[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCWSTR procName) {
    Boot();
    auto module = FindModule(handle);
    if (!module) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!procName) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name;
    auto value = reinterpret_cast<uintptr_t>(procName);
    if (value < 0x10000 && module->pe) {
        auto symbol = module->pe->Export(static_cast<uint32_t>(value));
        if (!symbol) SetError(ERROR_PROC_NOT_FOUND);
        return reinterpret_cast<FARPROC>(symbol);
    }
    if (value < 0x10000) {
        // ELF has no ordinals: the module's table maps them to names.
        auto* table = static_cast<const CE_ORDINAL_ENTRY*>(OwnSymbol(*module, CE_ORDINAL_TABLE_SYMBOL));
        for (; table && table->Name; ++table) {
            if (table->Ordinal == value) {
                name = table->Name;
                break;
            }
        }
    } else {
        for (const WCHAR* p = procName; *p; ++p) {
            if (*p >= 0x80) {  // export names are ASCII
                name.clear();
                break;
            }
            name.push_back(static_cast<char>(*p));
        }
    }
    void* symbol = name.empty() ? nullptr : OwnSymbol(*module, name.c_str());
    if (!symbol) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

}  // extern "C"
