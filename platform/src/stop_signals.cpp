// Ctrl-C and SIGTERM as a request to end in order.
//
// No handler runs: under the i386 emulator a handler that returns leaves its thread on
// another thread's storage (docs/architecture.md). The two signals are blocked in the
// thread that asks for the watch, and so in every thread it starts afterwards, and one
// watcher thread takes them with sigwait. The first one is recorded for the program to
// see; a second one means the orderly end is stuck, so the process ends at once, after
// the front end has had its terminal back.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ce_console.h"
#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

struct StopWatch {
    Mutex mutex;
    std::condition_variable arrived;
    bool watching CE_GUARDED_BY(mutex) = false;
    int signal CE_GUARDED_BY(mutex) = 0;
};

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void EndAtOnce(int signal) {
    RunFatalExitHook();
    char line[96];
    int n = std::snprintf(line, sizeof line, "%s again: ending without the orderly shutdown\n",
                          signal == SIGINT ? "interrupt" : "terminate");
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
    _exit(128 + signal);
}

void Watch(sigset_t set) {
    auto& watch = Immortal<StopWatch>();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        MutexLock lock(watch.mutex);
        if (watch.signal != 0) {
            lock.Unlock();
            EndAtOnce(signal);
        }
        watch.signal = signal;
        watch.arrived.notify_all();
    }
}

}  // namespace
}  // namespace ceplat

using namespace ceplat;

extern "C" {

BOOL CeWatchStopSignals(void) {
    auto& watch = Immortal<StopWatch>();
    MutexLock lock(watch.mutex);
    if (watch.watching) return TRUE;
    sigset_t set = StopSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        SetError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // The watcher lives as long as the process; nothing ever joins it.
    std::thread(Watch, set).detach();
    watch.watching = true;
    return TRUE;
}

int CeStopSignal(void) {
    auto& watch = Immortal<StopWatch>();
    MutexLock lock(watch.mutex);
    return watch.signal;
}

int CeWaitStopSignal(DWORD milliseconds) {
    auto& watch = Immortal<StopWatch>();
    MutexLock lock(watch.mutex);
    auto stopped = [&]() CE_NO_THREAD_SAFETY_ANALYSIS { return watch.signal != 0; };  // the wait holds the mutex
    if (milliseconds == INFINITE) {
        watch.arrived.wait(lock.Host(), stopped);
    } else {
        watch.arrived.wait_for(lock.Host(), std::chrono::milliseconds(milliseconds), stopped);
    }
    return watch.signal;
}

}  // extern "C"
