// The cost of a servicing pass per received frame, in nanoseconds and in register
// accesses, beside the 111 microseconds an 8-byte standard frame occupies a 1 Mbit/s
// bus; and the allocations a pass makes.
//
// Against the emulated controller: a scripted peer puts `frames` 8-byte standard frames
// into the controller's receive buffer (outside the measured time), then one pass drains
// them. The emulator's own register handling is part of that figure, as port I/O is on
// the device; a second benchmark runs the same pass against a bare register file that
// serves frames from memory, which leaves the core's own share. The ratio of each pass
// on the emulated controller to the same pass on the bare register file is printed
// after the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "can_core.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "perf_report.h"
#include "sja1000_regs.h"

namespace {

constexpr double kBusNsPerFrame = 111'000;  // 8-byte standard frame at 1 Mbit/s

class CountingPort final : public RegisterPort {
public:
    explicit CountingPort(hw::Sja1000& chip) : chip_(chip) {}
    uint8_t Read(uint8_t reg) override {
        ++accesses;
        return chip_.ReadRegister(reg);
    }
    void Write(uint8_t reg, uint8_t value) override {
        ++accesses;
        chip_.WriteRegister(reg, value);
    }
    uint64_t accesses = 0;

private:
    hw::Sja1000& chip_;
};

// A receive buffer that never runs dry, and nothing else: the cheapest port there is.
class BareFramePort final : public RegisterPort {
public:
    uint8_t Read(uint8_t reg) override {
        ++accesses;
        if (reg == sja::IR) return pending ? sja::IR_RI : 0;
        if (reg == sja::FI) return 0x08;
        return reg;
    }
    void Write(uint8_t reg, uint8_t value) override {
        ++accesses;
        if (reg == sja::CMR && (value & sja::CMR_RRB) && pending) --pending;
    }
    uint32_t pending = 0;
    uint64_t accesses = 0;
};

template <bool Timed>
uint32_t Pass(CanCore& core) {
    return Timed ? ServiceInterruptsTimed(core) : ServiceInterrupts(core);
}

void Report(benchmark::State& state, uint64_t frames, uint64_t accesses, uint64_t allocations, double ns) {
    state.counters["ns_per_frame"] = ns / static_cast<double>(frames);
    state.counters["accesses_per_frame"] = static_cast<double>(accesses) / static_cast<double>(frames);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["bus_time_share_pct"] = 100.0 * ns / static_cast<double>(frames) / kBusNsPerFrame;
}

template <bool Timed>
void BM_PassEmulated(benchmark::State& state) {
    const uint32_t perPass = static_cast<uint32_t>(state.range(0));
    hw::VirtualBus bus(hw::BusClock::Virtual);
    hw::Sja1000 chip;
    hw::ScriptedSender peer(&bus);
    chip.ConnectBus(&bus);
    bus.Attach(&peer);
    CountingPort port(chip);
    std::vector<CanMessageTimed> rcv(1024);
    CanCore core;
    core.Regs = &port;
    core.Rcv.Slots = rcv.data();
    core.Rcv.Length = 1024;
    CoreInitializeLocks(core);
    if (CtrlInit(core, 0x0014) != CAN_ERR_OK || !bus.RunUntilIdle()) {
        state.SkipWithError("controller did not come up");
        return;
    }
    hw::CanFrame frame;
    frame.id = 0x123;
    frame.dlc = 8;
    uint64_t frames = 0, accesses = 0, allocations = 0;
    double ns = 0;
    CanMessageTimed drained[64];
    for (auto _ : state) {
        for (uint32_t i = 0; i < perPass; ++i) peer.Send(frame);
        bus.RunUntilIdle();
        const uint64_t before = port.accesses;
        AllocCounter counter;
        const auto start = std::chrono::steady_clock::now();
        const uint32_t count = Pass<Timed>(core);
        const auto stop = std::chrono::steady_clock::now();
        allocations += counter.Count();
        const double passNs = std::chrono::duration<double, std::nano>(stop - start).count();
        state.SetIterationTime(passNs / 1e9);
        ns += passNs;
        accesses += port.accesses - before;
        frames += count;
        while (RcvQueueReadMany(core, drained, 64) != 0) {
        }
    }
    bus.Detach(&peer);
    CoreDeleteLocks(core);
    Report(state, frames, accesses, allocations, ns);
}

template <bool Timed>
void BM_PassBare(benchmark::State& state) {
    const uint32_t perPass = static_cast<uint32_t>(state.range(0));
    BareFramePort port;
    std::vector<CanMessageTimed> rcv(1024);
    CanCore core;
    core.Regs = &port;
    core.Rcv.Slots = rcv.data();
    core.Rcv.Length = 1024;
    CoreInitializeLocks(core);
    uint64_t frames = 0, allocations = 0;
    double ns = 0;
    CanMessageTimed drained[64];
    for (auto _ : state) {
        port.pending = perPass;
        AllocCounter counter;
        const auto start = std::chrono::steady_clock::now();
        frames += Pass<Timed>(core);
        const auto stop = std::chrono::steady_clock::now();
        allocations += counter.Count();
        const double passNs = std::chrono::duration<double, std::nano>(stop - start).count();
        state.SetIterationTime(passNs / 1e9);
        ns += passNs;
        while (RcvQueueReadMany(core, drained, 64) != 0) {
        }
    }
    CoreDeleteLocks(core);
    Report(state, frames, port.accesses, allocations, ns);
}

BENCHMARK_TEMPLATE(BM_PassEmulated, false)->Arg(1)->Arg(5)->UseManualTime();
BENCHMARK_TEMPLATE(BM_PassEmulated, true)->Arg(1)->Arg(5)->UseManualTime();
BENCHMARK_TEMPLATE(BM_PassBare, false)->Arg(1)->Arg(32)->UseManualTime();
BENCHMARK_TEMPLATE(BM_PassBare, true)->Arg(1)->Arg(32)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return perfreport::Main(argc, argv,
                            {{"BM_PassEmulated<false>/1", "BM_PassBare<false>/1"},
                             {"BM_PassEmulated<true>/1", "BM_PassBare<true>/1"}});
}
