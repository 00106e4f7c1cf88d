// Stepping the virtual-clock bus of the booted bench, for suites and benchmarks of the
// API library on the real driver.
#pragma once

#include "bench_settle.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"

namespace apitest {

// Carries everything pending on the bench's buses and lets the driver's interrupt
// thread finish every pass. The thread may load a queued message into the controller
// after the bus went idle, so the bus runs again until a round leaves its clock where
// it was. False when traffic was still pending at the bound.
inline bool RunBusUntilIdle() {
    std::string error;
    return cetest::Boot(&error) && benchtest::Settle(*hw::CurrentBench());
}

inline hw::FaultyNode* Breaker() { return hw::CurrentBench()->NodeAs<hw::FaultyNode>("Breaker"); }

}  // namespace apitest
