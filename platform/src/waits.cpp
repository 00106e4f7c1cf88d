// Waits: WaitForSingleObject on events and threads, and Sleep.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal.h"
#include "waits.h"

namespace ceplat {
namespace {

std::shared_ptr<Waitable> LookupWaitable(HANDLE handle) {
    if (handle == kCurrentThreadPseudo) return nullptr;
    auto object = LookupHandle(handle);
    if (!object || (object->kind != Kind::Event && object->kind != Kind::Thread)) return nullptr;
    return std::static_pointer_cast<Waitable>(object);
}

}  // namespace
}  // namespace ceplat

using namespace ceplat;

extern "C" {

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = LookupWaitable(handle);
    if (!object) {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(milliseconds);
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // A timed wait that nothing ends early but a termination: the host's condition wait
    // is a cancellation point that the sanitizers follow through a termination, which
    // their replacements of the plain sleeps do not.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    CancelWindow window;
    if (milliseconds == INFINITE) {
        for (;;) never.wait(lock);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (never.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
}

}  // extern "C"
