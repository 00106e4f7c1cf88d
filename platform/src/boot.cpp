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
// Tests reboot (cetest::Reboot) to run cases on different benches in one process: with
// no device active and no handler chained, the hardware stops, the interrupt controller
// and the registry are emptied, and both load again from the bench file. The linked
// modules stay attached: they belong to the program, which lives on.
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
#include "locks.h"

namespace ceplat {
namespace {

enum class BootState { NotBooted, Booting, Booted, Failed };

struct BootControl {
    RecursiveMutex mutex;  // the booting thread may call back into the platform
    BootState state CE_GUARDED_BY(mutex) = BootState::NotBooted;
    std::string failure CE_GUARDED_BY(mutex);
    bool hardwareStarted CE_GUARDED_BY(mutex) = false;
    bool linkedAttached CE_GUARDED_BY(mutex) = false;  // once per process, however often the device reboots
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

// Reads and parses the bench file; false with the reason when it is bad.
bool ReadBench(cehal::BenchDocument* doc, std::string* error) {
    bool named = false;
    std::string path = BenchPath(&named);
    doc->file = path;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        return ParseBenchText(text.str(), path, doc, error);
    }
    if (named) {
        *error = cehal::EscapeControls(path) + ": cannot open the bench file (" + std::strerror(errno) + ")";
        return false;
    }
    return true;  // no default bench yet: an empty device, so that everything else can work
}

// Loads the registry and starts the hardware from the bench file.
bool PowerUp(BootControl& control, std::string* error) CE_REQUIRES(control.mutex) {
    cehal::BenchDocument doc;
    if (!ReadBench(&doc, error)) return false;
    if (!ChooseProcessors(doc, error)) return false;
    RegistryLoad(doc);
    if (!cehal::StartHardware(doc, error)) return false;
    control.hardwareStarted = true;
    return true;
}

// Loads and starts everything; false with the reason on a bad bench.
bool BootNow(BootControl& control, std::string* error) CE_REQUIRES(control.mutex) {
    if (!PowerUp(control, error)) return false;
    if (control.linkedAttached) return true;  // a reboot after a failed one
    RegisterExitSequence();
    // Still booting: other threads wait here until every linked module has attached,
    // while the attaching entries themselves may call the platform.
    control.linkedAttached = true;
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
    RecursiveMutexLock lock(control.mutex);
    StopInterruptDelivery();
    if (control.hardwareStarted) {
        cehal::StopHardware();
        control.hardwareStarted = false;
    }
}

// Runs a boot step: the device is booted after it, or down with the step's reason,
// which every later boot answers.
bool Finish(BootControl& control, bool (*step)(BootControl&, std::string*), std::string* error)
    CE_REQUIRES(control.mutex) {
    control.state = BootState::Booting;
    std::string failure;
    if (!step(control, &failure)) {
        control.state = BootState::Failed;
        control.failure = failure;
        *error = failure;
        return false;
    }
    control.state = BootState::Booted;
    g_booted.store(true, std::memory_order_release);
    return true;
}

bool BootOnce(std::string* error) {
    auto& control = Immortal<BootControl>();
    RecursiveMutexLock lock(control.mutex);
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
    return Finish(control, BootNow, error);
}

// Only a quiet device is power-cycled: a driver still active, or a handler still
// chained, would go on using what the cycle replaces.
bool Quiet(std::string* why) {
    if (size_t active = ActiveDeviceCount()) {
        *why = std::to_string(active) + " device(s) still active";
        return false;
    }
    return !InterruptHandlerChained(why);
}

// Everything the device runs stops, and starts again from the bench file.
bool PowerCycle(BootControl& control, std::string* error) CE_REQUIRES(control.mutex) {
    cehal::StopHardware();
    control.hardwareStarted = false;
    ResetInterruptController();
    ResetDeviceNumbering();
    return PowerUp(control, error);
}

bool RebootOnce(std::string* error) {
    auto& control = Immortal<BootControl>();
    RecursiveMutexLock lock(control.mutex);
    switch (control.state) {
        case BootState::Booting:
            *error = "the device is booting";
            return false;
        case BootState::NotBooted:
        case BootState::Failed:
            return Finish(control, BootNow, error);
        case BootState::Booted:
            break;
    }
    if (!Quiet(error)) return false;
    return Finish(control, PowerCycle, error);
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

namespace cehal {

bool Boot(std::string* error) {
    std::string reason;
    bool ok = ceplat::BootOnce(&reason);
    if (!ok && error) *error = reason;
    return ok;
}

std::string BenchFile() {
    bool named = false;
    return ceplat::BenchPath(&named);
}

}  // namespace cehal

namespace cetest {

bool Boot(std::string* error) { return cehal::Boot(error); }

bool Reboot(std::string* error) {
    std::string reason;
    bool ok = ceplat::RebootOnce(&reason);
    if (!ok && error) *error = reason;
    return ok;
}

size_t ActiveDevices() { return ceplat::ActiveDeviceCount(); }

}  // namespace cetest
