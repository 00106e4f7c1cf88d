// What the events, the threads and the waits share: the host's clock, the window in
// which a termination can take effect, and each thread's wait word.
//
// Termination of a running thread is cooperative: platform threads run with host
// cancellation disabled and enable it only while blocked in WaitForSingleObject or
// Sleep. TerminateThread requests cancellation, so the thread ends at (or in) its
// next platform wait, unwinding its frames; it never stops halfway through platform
// code or while holding a platform lock. A thread created suspended that never ran
// has no host thread at all: terminating it only records the exit code.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal.h"

namespace ceplat {

using Clock = std::chrono::steady_clock;

const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// The calling thread is one the platform created (CreateThread).
bool OnPlatformThread();  // threads.cpp

// Opens a window in which TerminateThread can take effect (see the file comment).
class CancelWindow {
public:
    CancelWindow() {
        if (OnPlatformThread()) {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_);
            active_ = true;
        }
    }
    ~CancelWindow() {
        if (active_) pthread_setcancelstate(old_, nullptr);
    }
    bool Open() const { return active_; }
    CancelWindow(const CancelWindow&) = delete;
    CancelWindow& operator=(const CancelWindow&) = delete;

private:
    int old_ = PTHREAD_CANCEL_DISABLE;
    bool active_ = false;
};

// The word a thread sleeps on in an event wait: one per thread, for the thread's life
// (in the platform's thread object, or thread-local for a thread it did not create).
// An event that frees the thread sets kReleased; a termination sets kInterrupted.
constexpr uint32_t kReleased = 1;
constexpr uint32_t kInterrupted = 2;
std::atomic<uint32_t>& CurrentWaitWord();  // threads.cpp

// The word may belong to a thread that has already seen its release and left the wait,
// or ended: the kernel then finds nobody sleeping on it, or a sleeper that looks at its
// own word and sleeps again (every sleeper here and in the C library loops so).
void FutexWake(std::atomic<uint32_t>* word);

}  // namespace ceplat
