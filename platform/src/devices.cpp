// The device manager: stream drivers activated from their registry keys, and the
// device files ("CAN1:") routed to their entry points.
//
// Choices where the device's own manager leaves room:
// - A second activation of a key whose device name is already active is refused
//   before anything is loaded or called: NULL, last error ERROR_ALREADY_EXISTS; the
//   active device is untouched.
// - DeactivateDevice first closes the device files still open on it (the driver's
//   Close for each), then calls Deinit and unloads the module, so no driver code (an
//   interrupt thread, say) outlives its module. Later calls on those handles answer
//   ERROR_INVALID_HANDLE.
// - Calls on a device hold its shared lock, deactivation the exclusive one, so calls
//   may run concurrently with each other but never overlap the teardown.
// - At process exit every device still active is taken down the same way (files
//   closed, then Deinit) before the modules are told of the exit and before the
//   hardware stops, so no driver thread runs on into a module's destroyed objects. The
//   modules stay loaded: their detach follows.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

struct StreamEntries {
    DWORD_PTR (*Init)(LPCWSTR activeKey, LPCVOID busContext) = nullptr;
    BOOL (*Deinit)(DWORD_PTR device) = nullptr;
    DWORD_PTR (*Open)(DWORD_PTR device, DWORD access, DWORD share) = nullptr;
    BOOL (*Close)(DWORD_PTR open) = nullptr;
    DWORD (*Read)(DWORD_PTR open, LPVOID buffer, DWORD count) = nullptr;
    DWORD (*Write)(DWORD_PTR open, LPCVOID buffer, DWORD count) = nullptr;
    DWORD (*Seek)(DWORD_PTR open, LONG amount, WORD type) = nullptr;
    BOOL (*IOControl)(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                      PDWORD actualOut) = nullptr;
    void (*PowerUp)(DWORD_PTR device) = nullptr;
    void (*PowerDown)(DWORD_PTR device) = nullptr;
};

struct Device;

struct File final : Object {
    File() : Object(Kind::File) {}
    std::shared_ptr<Device> device;
    DWORD_PTR openContext = 0;
    bool closed = false;  // guarded by the device's lock (exclusive to change)
};

struct Device final : Object {
    Device() : Object(Kind::Device) {}
    std::shared_timed_mutex lock;
    bool active = true;
    bool takenDownAtExit = false;  // by the exit sequence: Deinit was called, the module stays
    std::u16string name;  // "CAN1:"
    std::u16string activeKey;
    HMODULE module = nullptr;
    StreamEntries entries;
    DWORD_PTR context = 0;
    HANDLE handle = nullptr;
    std::vector<HANDLE> files;
};

struct DeviceManager {
    RecursiveMutex mutex;  // activation and deactivation; a driver may activate another
    std::vector<std::shared_ptr<Device>> devices CE_GUARDED_BY(mutex);  // activation order
    unsigned nextActive CE_GUARDED_BY(mutex) = 1;
};

DeviceManager& Manager() { return Immortal<DeviceManager>(); }

template <class Fn>
void Resolve(HMODULE module, const std::u16string& prefix, const char* suffix, Fn*& slot) {
    std::string name = Utf16ToUtf8(prefix) + "_" + suffix;
    slot = reinterpret_cast<Fn*>(ModuleSymbol(module, name.c_str()));
}

StreamEntries ResolveEntries(HMODULE module, const std::u16string& prefix) {
    StreamEntries e;
    Resolve(module, prefix, "Init", e.Init);
    Resolve(module, prefix, "Deinit", e.Deinit);
    Resolve(module, prefix, "Open", e.Open);
    Resolve(module, prefix, "Close", e.Close);
    Resolve(module, prefix, "Read", e.Read);
    Resolve(module, prefix, "Write", e.Write);
    Resolve(module, prefix, "Seek", e.Seek);
    Resolve(module, prefix, "IOControl", e.IOControl);
    Resolve(module, prefix, "PowerUp", e.PowerUp);
    Resolve(module, prefix, "PowerDown", e.PowerDown);
    return e;
}

std::shared_ptr<Device> FindActive(DeviceManager& manager, const std::u16string& name) CE_REQUIRES(manager.mutex) {
    for (auto& device : manager.devices)
        if (EqualsNoCase(device->name, name)) return device;
    return nullptr;
}

std::u16string NewActiveKeyPath(DeviceManager& manager) CE_REQUIRES(manager.mutex) {
    for (;;) {
        char number[16];
        snprintf(number, sizeof number, "%02u", manager.nextActive++);
        std::u16string path = u"Drivers\\Active\\" + Utf8ToUtf16(number);
        if (!KeyExists(path)) return path;
    }
}

LONG WriteString(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

bool CreateActiveKey(const std::u16string& path, const std::u16string& name,
                     const std::u16string& driverKey, const REGINI* entries, DWORD count) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = WriteString(key, u"Name", name) == ERROR_SUCCESS &&
              WriteString(key, u"Key", driverKey) == ERROR_SUCCESS;
    for (DWORD i = 0; ok && i < count; ++i)
        ok = entries[i].lpszVal &&
             RegSetValueEx(key, entries[i].lpszVal, 0, entries[i].dwType, entries[i].pData,
                           entries[i].dwLen) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// The open file behind a handle, with its device's shared lock held.
struct FileCall {
    std::shared_ptr<File> file;
    std::shared_lock<std::shared_timed_mutex> lock;
    explicit operator bool() const { return file != nullptr; }
};

FileCall Enter(HANDLE handle) {
    FileCall call;
    auto file = Lookup<File>(handle, Kind::File);
    if (!file) {
        SetError(ERROR_INVALID_HANDLE);
        return call;
    }
    call.lock = std::shared_lock(file->device->lock);
    if (file->closed || !file->device->active) {
        SetError(ERROR_INVALID_HANDLE);
        call.lock = {};
        return call;
    }
    call.file = std::move(file);
    return call;
}

// The device's kernel refuses a request whose buffers its caller cannot reach rather
// than let the driver fault on them. A buffer the driver fills must be writable, one it
// takes readable; a null buffer is the driver's to judge.
bool Reachable(LPCVOID buffer, DWORD size) { return !buffer || CallerCanRead(buffer, size); }
bool Reachable(LPVOID buffer, DWORD size) { return !buffer || CallerCanWrite(buffer, size); }

// ReadFile and WriteFile: one stream request through the driver's Read or Write entry,
// its count of bytes moved given back in *done.
template <typename Entry, typename Buffer>
BOOL StreamRequest(HANDLE handle, Entry StreamEntries::*entry, Buffer buffer, DWORD size, LPDWORD done) {
    if (!Reachable(done, sizeof *done)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (done) *done = 0;
    auto call = Enter(handle);
    if (!call) return FALSE;
    if ((!buffer && size) || !Reachable(buffer, size)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Entry driverEntry = call.file->device->entries.*entry;
    if (!driverEntry) {
        SetError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD count = driverEntry(call.file->openContext, buffer, size);
    if (count == 0xFFFFFFFFu) return FALSE;
    if (done) *done = count;
    return TRUE;
}

// Closes one file; the device's exclusive lock is held.
BOOL CloseLocked(Device& device, File& file) {
    file.closed = true;
    std::erase_if(device.files, [&](HANDLE h) { return Lookup<File>(h, Kind::File).get() == &file; });
    return device.entries.Close ? device.entries.Close(file.openContext) : TRUE;
}

// Closes the files still open on the device, then calls Deinit; the device's
// exclusive lock is held.
void TakeDownLocked(Device& device) {
    device.active = false;
    for (HANDLE fileHandle : std::vector<HANDLE>(device.files)) {
        if (auto file = Lookup<File>(fileHandle, Kind::File); file && !file->closed) CloseLocked(device, *file);
    }
    device.entries.Deinit(device.context);
}

// How long the exit sequence waits for the requests running on a device to end. A
// request that does not end in time (or an exit from within a request, whose thread
// holds the lock itself) leaves that device as it is rather than hang the exit.
constexpr auto kExitWaitForRequests = std::chrono::seconds(2);

}  // namespace

// Builds and starts the device on its loaded module; null with *error when it cannot.
HANDLE ActivateLoaded(const std::u16string& name, const std::u16string& keyPath, HMODULE module,
                      const std::u16string& prefix, const REGINI* regEntries, DWORD regEntryCount,
                      LPVOID parameter, DWORD* error) {
    auto& manager = Manager();
    RecursiveMutexLock lock(manager.mutex);
    if (FindActive(manager, name)) {  // activated by another thread while the module loaded
        *error = ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    auto device = std::make_shared<Device>();
    device->name = name;
    device->module = module;
    device->entries = ResolveEntries(module, prefix);
    if (!device->entries.Init || !device->entries.Deinit) {
        *error = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    device->activeKey = NewActiveKeyPath(manager);
    // A key that could not be written whole may still be there in part: it goes too.
    if (!CreateActiveKey(device->activeKey, name, keyPath, regEntries, regEntryCount)) {
        *error = ERROR_INVALID_PARAMETER;
        goto delete_key;
    }
    device->context = device->entries.Init(device->activeKey.c_str(), parameter);
    if (device->context == 0) {
        *error = ERROR_GEN_FAILURE;
        goto delete_key;
    }
    device->handle = AddHandle(device);
    manager.devices.push_back(device);
    return device->handle;

delete_key:
    RegDeleteKey(HKEY_LOCAL_MACHINE, device->activeKey.c_str());
    return nullptr;
}

std::vector<HMODULE> ActiveDeviceModules() {
    auto& manager = Manager();
    RecursiveMutexLock managerLock(manager.mutex);
    std::vector<HMODULE> modules;
    for (const auto& device : manager.devices) modules.push_back(device->module);
    return modules;
}

size_t ActiveDeviceCount() {
    auto& manager = Manager();
    RecursiveMutexLock managerLock(manager.mutex);
    return manager.devices.size();
}

void ResetDeviceNumbering() {
    auto& manager = Manager();
    RecursiveMutexLock managerLock(manager.mutex);
    manager.nextActive = 1;
}

void TakeDownDevicesAtExit() {
    auto& manager = Manager();
    RecursiveMutexLock managerLock(manager.mutex);
    for (auto it = manager.devices.rbegin(); it != manager.devices.rend(); ++it) {
        Device& device = **it;
        std::unique_lock lock(device.lock, kExitWaitForRequests);
        if (!lock.owns_lock() || !device.active) continue;
        device.takenDownAtExit = true;
        TakeDownLocked(device);
    }
}

BOOL CloseFile(HANDLE handle) {
    auto file = Lookup<File>(handle, Kind::File);
    if (!file) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock lock(file->device->lock);
    if (file->closed) {
        // Its device was deactivated (which closed it in the driver): only the handle is left.
        if (RemoveHandle(handle, Kind::File)) return TRUE;
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL result = CloseLocked(*file->device, *file);
    RemoveHandle(handle, Kind::File);
    return result ? TRUE : FALSE;
}

}  // namespace ceplat

using namespace ceplat;

extern "C" {

HANDLE WINAPI ActivateDeviceEx(LPCWSTR driverKey, const REGINI* regEntries, DWORD regEntryCount,
                        LPVOID parameter) {
    Boot();
    if (!driverKey || (regEntryCount && !regEntries)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string keyPath(driverKey);
    if (!KeyExists(keyPath)) {
        SetError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::u16string dll, prefix;
    DWORD index = 1;
    if (ReadString(keyPath, u"Dll", &dll) != ERROR_SUCCESS ||
        ReadString(keyPath, u"Prefix", &prefix) != ERROR_SUCCESS || prefix.empty()) {
        SetError(ERROR_BAD_CONFIGURATION);
        return nullptr;
    }
    ReadDword(keyPath, u"Index", &index);  // absent: 1
    std::u16string name = prefix + Utf8ToUtf16(std::to_string(index)) + u":";

    // The module is loaded and freed outside the manager's lock: a module's entry may
    // itself open or take down devices (a library closing its connection at detach, with
    // the loader's lock held), so the manager never waits for the loader.
    auto& manager = Manager();
    {
        RecursiveMutexLock lock(manager.mutex);
        if (FindActive(manager, name)) {
            SetError(ERROR_ALREADY_EXISTS);
            return nullptr;
        }
    }
    DWORD error = ERROR_SUCCESS;
    HMODULE module = LoadModule(dll, &error);
    if (!module) {
        SetError(error);
        return nullptr;
    }
    HANDLE handle = ActivateLoaded(name, keyPath, module, prefix, regEntries, regEntryCount, parameter, &error);
    if (!handle) {
        FreeModule(module);
        SetError(error);
    }
    return handle;
}

BOOL WINAPI DeactivateDevice(HANDLE handle) {
    Boot();
    auto& manager = Manager();
    std::shared_ptr<Device> device;
    bool takenDownAtExit;
    {
        RecursiveMutexLock managerLock(manager.mutex);
        device = Lookup<Device>(handle, Kind::Device);
        if (!device) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        {
            std::unique_lock lock(device->lock);
            takenDownAtExit = device->takenDownAtExit;
            if (!takenDownAtExit) TakeDownLocked(*device);
        }
        RemoveHandle(handle, Kind::Device);
        std::erase(manager.devices, device);
        RegDeleteKey(HKEY_LOCAL_MACHINE, device->activeKey.c_str());
    }
    // After the exit sequence the module has had its detach and the process is ending:
    // it stays mapped. Freed outside the manager's lock (see ActivateDeviceEx).
    if (!takenDownAtExit) FreeModule(device->module);
    return TRUE;
}

HANDLE WINAPI CreateFile(LPCWSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD,
                  DWORD, HANDLE) {
    Boot();
    if (!fileName) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<Device> device;
    {
        RecursiveMutexLock lock(Manager().mutex);
        device = FindActive(Manager(), fileName);
    }
    if (!device) {
        SetError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::unique_lock lock(device->lock);  // exclusive: the file list changes
    if (!device->active) {
        SetError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!device->entries.Open) {
        SetError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    SetError(ERROR_SUCCESS);
    DWORD_PTR openContext = device->entries.Open(device->context, access, shareMode);
    if (openContext == 0) {
        if (GetLastError() == ERROR_SUCCESS) SetError(ERROR_GEN_FAILURE);  // keep the driver's reason
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<File>();
    file->device = device;
    file->openContext = openContext;
    HANDLE handle = AddHandle(file);
    device->files.push_back(handle);
    return handle;
}

BOOL WINAPI DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED) {
    auto call = Enter(handle);
    if (!call) return FALSE;
    auto& entries = call.file->device->entries;
    if (!entries.IOControl) {
        SetError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!Reachable(static_cast<LPCVOID>(in), inSize) || !Reachable(out, outSize) ||
        !Reachable(returned, sizeof *returned)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return entries.IOControl(call.file->openContext, code, static_cast<PBYTE>(in), inSize,
                             static_cast<PBYTE>(out), outSize, returned);
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
    return StreamRequest(handle, &StreamEntries::Read, buffer, toRead, read);
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
    return StreamRequest(handle, &StreamEntries::Write, buffer, toWrite, written);
}

DWORD WINAPI SetFilePointer(HANDLE handle, LONG distance, LONG*, DWORD method) {
    auto call = Enter(handle);
    if (!call) return 0xFFFFFFFFu;
    auto& entries = call.file->device->entries;
    if (!entries.Seek) {
        SetError(ERROR_NOT_SUPPORTED);
        return 0xFFFFFFFFu;
    }
    return entries.Seek(call.file->openContext, distance, static_cast<WORD>(method));
}

void WINAPI DevicePowerNotify(BOOL powerUp) {
    Boot();
    std::vector<std::shared_ptr<Device>> devices;
    {
        RecursiveMutexLock lock(Manager().mutex);
        devices = Manager().devices;
    }
    for (auto& device : devices) {
        std::shared_lock lock(device->lock);
        if (!device->active) continue;
        auto entry = powerUp ? device->entries.PowerUp : device->entries.PowerDown;
        if (entry) entry(device->context);
    }
}

}  // extern "C"
