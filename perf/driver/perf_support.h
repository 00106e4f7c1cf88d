// What the driver benchmarks share: the device brought up through the device manager
// on a bench of their own, and CPU clocks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>

#include "can_ioctl.h"
#include "ce_testing.h"
#include "windows.h"

namespace drvperf {

inline void UseBench(const char* file) {
    std::string path = std::string(DRIVER_PERF_BENCH_DIR) + "/" + file;
    setenv("ORVAISA_BENCH", path.c_str(), 1);
}

// Activates the driver key, opens "CAN1:" and initialises the controller at 1 Mbit/s;
// INVALID_HANDLE_VALUE on any failure.
inline HANDLE BringUp() {
    if (!ActivateDeviceEx(u"Drivers\\ISA\\orvaisa", nullptr, 0, nullptr)) return INVALID_HANDLE_VALUE;
    HANDLE device = CreateFile(u"CAN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return device;
    uint8_t init[16] = {0x14, 0x00};  // BTR0 0x00, BTR1 0x14: 1 Mbit/s at 16 MHz
    uint32_t reply = 0xFFFFFFFF;
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_CAN_INIT, init, sizeof init, &reply, 4, &returned, nullptr) ||
        reply != CAN_ERR_OK) {
        CloseHandle(device);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

inline bool SetParameter(HANDLE device, uint32_t type, uint32_t value) {
    uint32_t in[2] = {type, value};
    uint32_t reply = 0xFFFFFFFF;
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_CAN_SETPARAM, in, sizeof in, &reply, 4, &returned, nullptr) &&
           reply == CAN_ERR_OK;
}

// IOCTL_CAN_READMANY into `out`; answers how many records arrived.
inline uint32_t ReadMany(HANDLE device, CanMessageTimed* out, uint32_t count) {
    CanArrayRequest in{reinterpret_cast<CanCallerAddress>(out), count};
    uint32_t reply[2] = {0xFFFFFFFF, 0};
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_CAN_READMANY, &in, sizeof in, reply, sizeof reply, &returned, nullptr))
        return 0;
    return reply[1];
}

inline uint64_t CpuNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
inline uint64_t ProcessCpuNs() { return CpuNs(CLOCK_PROCESS_CPUTIME_ID); }
inline uint64_t ThreadCpuNs() { return CpuNs(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace drvperf
