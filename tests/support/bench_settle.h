// Test support: lets a virtual-clock bench with a driver in the loop come to rest.
#pragma once

#include <cstdint>

#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/virtual_bus.h"

namespace benchtest {

// Steps the bench's buses until idle, waits until the platform has delivered every
// interrupt and the driver acknowledged it (cetest::WaitForInterruptsIdle), and repeats
// while that round moved anything (the driver's interrupt thread may have queued the
// next frame). False if a bus hit maxNs with traffic pending or the interrupts did not
// settle within timeoutMs.
inline bool Settle(hw::Bench& bench, uint64_t maxNs = 1'000'000'000ull, unsigned timeoutMs = 5000) {
    // What a round moved: bus time and frames on every virtual bus.
    auto snapshot = [&bench] {
        uint64_t sum = 0;
        for (size_t i = 0; i < bench.BusCount(); ++i) {
            const hw::VirtualBus* bus = bench.Bus(i);
            if (bus->Clock() != hw::BusClock::Virtual) continue;
            const hw::BusStats st = bus->Stats();
            sum += bus->NowNs() + st.framesOk + st.framesFailed;
        }
        return sum;
    };
    constexpr int kMaxRounds = 100000;
    for (int round = 0; round < kMaxRounds; ++round) {
        const uint64_t before = snapshot();
        if (!bench.RunUntilIdle(maxNs)) return false;
        if (!cetest::WaitForInterruptsIdle(timeoutMs)) return false;
        if (snapshot() == before) return true;
    }
    return false;
}

}  // namespace benchtest
