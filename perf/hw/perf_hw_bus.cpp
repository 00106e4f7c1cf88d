// How many frames per second (of the host's time) the virtual bus carries in virtual
// time: the bus alone, the bus with one controller model receiving every frame and a
// driver-like loop draining it, and a controller's send-and-echo round trip. Each sets
// the host time per frame against the frame's own time on the bus (x_frame_time: below
// 1, the model runs faster than the bus it emulates).
#include <benchmark/benchmark.h>

#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hw::sja;
using namespace hwtest;

GeneratorConfig Saturating() {
    GeneratorConfig cfg;
    cfg.frame = Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    cfg.saturate = true;
    return cfg;
}

// Bus time of one saturated 8-byte frame at 1 Mbit/s.
uint64_t FrameSlotNs() { return (FrameBitLength(Saturating().frame) + kIntermissionBits) * 1000ull; }

// Host time per frame over the bus time of a frame of `slotNs`: `frames` frames carried.
benchmark::Counter PerFrameTime(uint64_t frames, uint64_t slotNs) {
    return benchmark::Counter(double(frames) * double(slotNs) / 1e9,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BusOnly(benchmark::State& state) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    PeriodicGenerator gen(Saturating());
    Recorder sink(1024, true);
    bus.Attach(&gen);
    bus.Attach(&sink);
    const uint64_t slot = FrameSlotNs();
    for (auto _ : state) bus.AdvanceBy(slot * 100);
    state.SetItemsProcessed(static_cast<int64_t>(gen.Sent()));
    state.counters["frames"] = static_cast<double>(gen.Sent());
    state.counters["x_frame_time"] = PerFrameTime(gen.Sent(), slot);
    bus.Detach(&gen);
    bus.Detach(&sink);
}
BENCHMARK(BM_BusOnly);

// Reads one message out of the window as a driver does, then releases it.
void Drain(Sja1000& chip) {
    while (chip.ReadRegister(IR) & IR_RI) {
        const uint8_t info = chip.ReadRegister(FI);
        benchmark::DoNotOptimize(chip.ReadRegister(FI + 1));
        benchmark::DoNotOptimize(chip.ReadRegister(FI + 2));
        for (int i = 0; i < (info & 0x0F) && i < 8; ++i) benchmark::DoNotOptimize(chip.ReadRegister(FI + 3 + i));
        chip.WriteRegister(CMR, CMR_RRB);
    }
}

void BM_BusAndController(benchmark::State& state) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    PeriodicGenerator gen(Saturating());
    Sja1000 chip;
    chip.ConnectBus(&bus);
    Program(chip);
    bus.RunUntilIdle();
    bus.Attach(&gen);
    const uint64_t slot = FrameSlotNs();
    for (auto _ : state) {
        bus.AdvanceBy(slot * 4);  // four frames: within the FIFO's five
        Drain(chip);
    }
    state.SetItemsProcessed(static_cast<int64_t>(gen.Sent()));
    state.counters["overruns"] = (chip.PeekStatus() & SR_DOS) ? 1 : 0;
    state.counters["x_frame_time"] = PerFrameTime(gen.Sent(), slot);
    bus.Detach(&gen);
}
BENCHMARK(BM_BusAndController);

void BM_ControllerEchoRoundTrip(benchmark::State& state) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    EchoPeer echo;
    bus.Attach(&echo);
    Program(chip);
    bus.RunUntilIdle();
    const CanFrame f = Std(0x321, {8, 7, 6, 5, 4, 3, 2, 1});
    for (auto _ : state) {
        Send(chip, f);
        bus.RunUntilIdle();
        Drain(chip);
    }
    state.SetItemsProcessed(state.iterations() * 2);  // two frames per round trip
    state.counters["x_frame_time"] =
        PerFrameTime(state.iterations() * 2, (FrameBitLength(f) + kIntermissionBits) * 1000ull);
    bus.Detach(&echo);
}
BENCHMARK(BM_ControllerEchoRoundTrip);

}  // namespace

BENCHMARK_MAIN();
