// The few platform calls the driver core makes, for the host-built race detector: a
// critical section over a mutex, a monotonic counter, a yield and console output. Port
// I/O is never reached (the detector drives the core through its own register file).
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "windows.h"

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION section) { section->Internal = new std::mutex; }
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete static_cast<std::mutex*>(section->Internal);
    section->Internal = nullptr;
}
void EnterCriticalSection(LPCRITICAL_SECTION section) { static_cast<std::mutex*>(section->Internal)->lock(); }
void LeaveCriticalSection(LPCRITICAL_SECTION section) { static_cast<std::mutex*>(section->Internal)->unlock(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    count->QuadPart = std::chrono::steady_clock::now().time_since_epoch().count();
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

int CePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    return n;
}

UCHAR READ_PORT_UCHAR(PUCHAR) { std::abort(); }
void WRITE_PORT_UCHAR(PUCHAR, UCHAR) { std::abort(); }

}  // extern "C"
