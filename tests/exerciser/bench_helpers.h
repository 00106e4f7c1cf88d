// Suites of the Test program on the emulated bench: choosing a bench before the platform
// boots, and stepping its virtual-clock bus until the echo and the driver are done.
#pragma once

#include <cstdlib>
#include <string>

#include "bench_boot.h"
#include "bench_settle.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"

namespace exertest {

// Must run before the first platform call of the process.
inline void UseBench(const char* file) { benchtest::NameBench(EXERCISER_BENCHES, file); }

// Carries everything pending on the bus and lets the driver's interrupt thread finish
// its passes; the thread may load a queued message after the bus went idle, so the bus
// runs again until a round leaves its clock where it was. False at the bound.
inline bool RunBusUntilIdle() {
    std::string error;
    return cetest::Boot(&error) && benchtest::Settle(*hw::CurrentBench());
}

}  // namespace exertest
