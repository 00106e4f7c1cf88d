// The device's console: standard output, a log file, or the test capture buffer.
// One lock keeps lines from different threads whole; every call is flushed so that a
// line is visible (and in order with other output) as soon as it is printed.
//
// Lines printed by the platform and the emulated hardware themselves (boot notices,
// servers' addresses, links joined and lost, monitors) are also handed to a front end's
// notice hook, told apart from the drivers' and applications' lines by the module the
// call comes from.
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ce_console.h"
#include "ce_crt.h"
#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

struct Console {
    Mutex mutex;
    FILE* log CE_GUARDED_BY(mutex) = nullptr;
    bool capturing CE_GUARDED_BY(mutex) = false;
    std::string captured CE_GUARDED_BY(mutex);
};

std::atomic<void (*)(void)> g_fatalExitHook{nullptr};
std::atomic<void (*)(const char*)> g_noticeHook{nullptr};

// Whether the code at `caller` belongs to the platform library (which carries the hardware).
bool FromPlatform(const void* caller) {
    static const void* const self = [] {
        Dl_info info;
        return dladdr(reinterpret_cast<void*>(&CeVPrintf), &info) ? info.dli_fbase : nullptr;
    }();
    Dl_info info;
    return self && dladdr(caller, &info) && info.dli_fbase == self;
}

// Each non-empty line of the text, without its line end, to the notice hook.
void HandToNoticeHook(const char* text, size_t length) {
    auto hook = g_noticeHook.load();
    if (!hook) return;
    std::string line;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != '\n' && text[i] != '\r') {
            line += text[i];
        } else if (!line.empty()) {
            hook(line.c_str());
            line.clear();
        }
    }
}

int Print(const void* caller, const char* format, va_list args) {
    if (!format) return -1;
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return length;
    std::string big;
    const char* text = small;
    if (static_cast<size_t>(length) >= sizeof small) {
        big.resize(static_cast<size_t>(length) + 1);
        vsnprintf(big.data(), big.size(), format, args);
        text = big.data();
    }
    {
        auto& console = Immortal<Console>();
        MutexLock lock(console.mutex);
        if (console.capturing) {
            console.captured.append(text, static_cast<size_t>(length));
        } else {
            FILE* sink = console.log ? console.log : stdout;
            fwrite(text, 1, static_cast<size_t>(length), sink);
            fflush(sink);
        }
    }
    if (FromPlatform(caller)) HandToNoticeHook(text, static_cast<size_t>(length));
    return length;
}

}  // namespace

void RunFatalExitHook() {
    if (auto hook = g_fatalExitHook.exchange(nullptr)) hook();
}
}  // namespace ceplat

using namespace ceplat;

extern "C" {

int CeVPrintf(const char* format, va_list args) { return Print(__builtin_return_address(0), format, args); }

int CePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = Print(__builtin_return_address(0), format, args);
    va_end(args);
    return length;
}

void CeConsoleSetFatalExitHook(void (*hook)(void)) { g_fatalExitHook.store(hook); }

void CeConsoleSetNoticeHook(void (*hook)(const char* line)) { g_noticeHook.store(hook); }

BOOL CeConsoleSetLogFile(const char* path) {
    auto& console = Immortal<Console>();
    FILE* file = nullptr;
    if (path && *path) {
        file = fopen(path, "a");
        if (!file) {
            SetError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
    }
    MutexLock lock(console.mutex);
    if (console.log) fclose(console.log);
    console.log = file;
    return TRUE;
}

}  // extern "C"

namespace cetest {

void StartConsoleCapture() {
    auto& console = Immortal<Console>();
    MutexLock lock(console.mutex);
    console.capturing = true;
}

std::string TakeConsoleCapture() {
    auto& console = Immortal<Console>();
    MutexLock lock(console.mutex);
    std::string taken;
    taken.swap(console.captured);
    return taken;
}

void StopConsoleCapture() {
    auto& console = Immortal<Console>();
    MutexLock lock(console.mutex);
    console.capturing = false;
}

}  // namespace cetest
