// High-resolution counter and tick count.
#include <time.h>
#include <unistd.h>

#include "internal.h"

namespace ceplat {
namespace {

// The counter counts nanoseconds of the host's monotonic clock: it never goes back,
// also between threads.
constexpr int64_t kCounterFrequency = 1'000'000'000;

int64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace
}  // namespace ceplat

using namespace ceplat;

extern "C" {

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = MonotonicNs();
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (FaultHit(cetest::Fault::CounterFrequency)) {
        SetError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    frequency->QuadPart = kCounterFrequency;
    return TRUE;
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MonotonicNs() / 1'000'000); }

}  // extern "C"
