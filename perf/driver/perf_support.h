// What the driver benchmarks share: the device brought up through the device manager
// on a bench of their own, CPU clocks, and the threads the driver starts.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <time.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "can_ioctl.h"
#include "ce_hal.h"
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

// For its life the calling thread stands for the hardware, as a real-time bus's thread
// does (on the hardware's processors, away from the device's): the driver's interrupt thread, in the real-time class itself, then never preempts
// it on its own processor (on the device it preempts software, never the controller), so a
// benchmark that steps the bus on this thread does not measure its own thread switches.
class AsHardware {
public:
    AsHardware() { cehal::RunAsHardwareThread(); }
    ~AsHardware() {
        const sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        cehal::PlaceDeviceThread();
    }
    AsHardware(const AsHardware&) = delete;
    AsHardware& operator=(const AsHardware&) = delete;
};

// The kernel thread ids of this process; taken before and after the device comes up,
// they tell which threads the driver and the platform started for it.
inline std::set<int> ThreadIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// CPU time of another thread of this process, by its kernel thread id.
inline uint64_t ThreadCpuNsOf(int tid) {
    clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    return CpuNs(clock);
}

// How often a thread has blocked so far: a thread that waits for its event once per
// wake-up blocks once per wake-up.
inline uint64_t VoluntarySwitchesOf(int tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    uint64_t switches = 0;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %" SCNu64, &switches) == 1) break;
        std::fclose(f);
    }
    return switches;
}

}  // namespace drvperf
