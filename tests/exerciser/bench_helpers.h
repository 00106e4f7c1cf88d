// Suites of the Test program on the emulated bench: choosing a bench before the platform
// boots, and stepping its virtual-clock bus until the echo and the driver are done.
#pragma once

#include <cstdlib>
#include <string>

#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"

namespace exertest {

// Must run before the first platform call of the process.
inline void UseBench(const char* file) {
    setenv("ORVAISA_BENCH", (std::string(EXERCISER_BENCHES) + "/" + file).c_str(), 1);
}

// Carries everything pending on the bus and lets the driver's interrupt thread finish
// its passes; the thread may load a queued message after the bus went idle, so the bus
// runs again until a round leaves its clock where it was. False at the bound.
inline bool RunBusUntilIdle() {
    std::string error;
    if (!cetest::Boot(&error)) return false;
    hw::Bench* bench = hw::CurrentBench();
    hw::VirtualBus* bus = bench->Bus(size_t{0});
    for (int round = 0; round < 10000; ++round) {
        uint64_t before = bus->NowNs();
        if (!bench->RunUntilIdle()) return false;
        if (!cetest::WaitForInterruptsIdle()) return false;
        if (bus->NowNs() == before) return true;
    }
    return false;
}

}  // namespace exertest
