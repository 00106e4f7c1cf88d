// Boot from the bench file, and the exit sequence.
//
// Boot runs once, on the first device-facing call (or cetest::Boot): the bench's
// REGEDIT4 text is parsed, every key is loaded into the registry, and the emulated
// hardware starts. A bad bench stops an implicit boot with "file:line: problem" on
// standard error and exit status 1, before anything has started.
//
// The boot ends by attaching the modules the program linked at build time, so they
// are told before any of the program's requests gets past the boot.
//
// At exit, the modules that no active device needs get their detach notification in
// reverse load order; then the devices still active are taken down (open files closed,
// then Deinit), so their drivers' threads end while module and hardware still work;
// then the drivers' modules are detached, and the hardware stops last. The handler is registered again after every module load so
// that it runs before the static destructors of any module loaded so far.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal.h"

namespace ceplat {
namespace {

enum class BootState { NotBooted, Booting, Booted, Failed };

struct BootControl {
    std::recursive_mutex mutex;  // the booting thread may call back into the platform
    BootState state = BootState::NotBooted;
    std::string failure;
    bool hardwareStarted = false;
};

std::atomic<bool> g_exitDone{false};
std::atomic<bool> g_shuttingDown{false};

// An installed platform library has the shipped benches in the data directory beside
// its own; the build tree's uses the source tree's.
std::string DefaultBenchPath() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&DefaultBenchPath), &self) && self.dli_fname) {
        std::string library = self.dli_fname;
        size_t slash = library.rfind('/');
        std::string installed = library.substr(0, slash == std::string::npos ? 0 : slash + 1) + CE_INSTALLED_BENCH;
        // Named without the detour through the library's directory in messages.
        if (char* real = realpath(installed.c_str(), nullptr)) {
            std::string path = real;
            free(real);
            if (access(path.c_str(), R_OK) == 0) return path;
        }
    }
    return CE_DEFAULT_BENCH;
}

std::string BenchPath(bool* explicitlyNamed) {
    const char* env = getenv("ORVAISA_BENCH");
    *explicitlyNamed = env && *env;
    return *explicitlyNamed ? std::string(env) : DefaultBenchPath();
}

// Loads and starts everything; false with the reason on a bad bench.
bool BootNow(BootControl& control, std::string* error) {
    bool named = false;
    std::string path = BenchPath(&named);
    cehal::BenchDocument doc;
    doc.file = path;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (!ParseBenchText(text.str(), path, &doc, error)) return false;
    } else if (named) {
        *error = cehal::EscapeControls(path) + ": cannot open the bench file (" + std::strerror(errno) + ")";
        return false;
    }
    // No default bench yet: an empty device, so that everything else can work.
    RegistryLoad(doc);
    if (!cehal::StartHardware(doc, error)) return false;
    control.hardwareStarted = true;
    RegisterExitSequence();
    // Still booting: other threads wait here until every linked module has attached,
    // while the attaching entries themselves may call the platform.
    return AttachLinkedModules(error);
}

void ExitSequence() {
    if (g_exitDone.exchange(true)) return;
    g_shuttingDown.store(true);
    // The application's modules go first, as on the device, where they end with the
    // application while the drivers live on in the device manager: a library that closes
    // its connection at detach still reaches a working driver.
    DetachAllModules(ActiveDeviceModules());
    TakeDownDevicesAtExit();
    DetachAllModules();
    auto& control = Immortal<BootControl>();
    std::lock_guard lock(control.mutex);
    StopInterruptDelivery();
    if (control.hardwareStarted) {
        cehal::StopHardware();
        control.hardwareStarted = false;
    }
}

bool BootOnce(std::string* error) {
    auto& control = Immortal<BootControl>();
    std::lock_guard lock(control.mutex);
    switch (control.state) {
        case BootState::Booted:
        case BootState::Booting:  // a call back from the boot itself
            return true;
        case BootState::Failed:
            *error = control.failure;
            return false;
        case BootState::NotBooted:
            break;
    }
    control.state = BootState::Booting;
    std::string failure;
    if (!BootNow(control, &failure)) {
        control.state = BootState::Failed;
        control.failure = failure;
        *error = failure;
        return false;
    }
    control.state = BootState::Booted;
    g_booted.store(true, std::memory_order_release);
    return true;
}

}  // namespace

void EnsureBooted() {
    std::string error;
    if (BootOnce(&error)) return;
    // Whoever owns the terminal gives it back first, so the reason is readable after.
    RunFatalExitHook();
    fprintf(stderr, "%s\n", error.c_str());
    fflush(nullptr);
    _exit(1);
}

bool IsShuttingDown() { return g_shuttingDown.load(std::memory_order_relaxed); }

void RegisterExitSequence() { atexit(ExitSequence); }

}  // namespace ceplat

namespace cetest {

bool Boot(std::string* error) {
    std::string reason;
    bool ok = ceplat::BootOnce(&reason);
    if (!ok && error) *error = reason;
    return ok;
}

}  // namespace cetest
