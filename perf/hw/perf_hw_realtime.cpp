// The real-time clock at 1 Mbit/s with the bus saturated by 8-byte frames: frames per
// second carried against the ideal, how late each frame's end is handled after its bus
// time, and the process CPU time the bus thread costs (busy and idle); and how often and
// how far the bus thread, waking late, let bus time slip behind real time. The rate is set
// against the ideal one and the lateness against the frame's time on the bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"

namespace {

using namespace hw;

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Notes how long after its bus time each frame's end was handled.
class LatenessProbe final : public BusNode {
public:
    struct Sample {
        uint64_t busNs;   // the frame's end in bus time
        uint64_t realNs;  // when the bus thread handled it
    };
    explicit LatenessProbe(VirtualBus* bus) : bus_(bus) { samples_.reserve(100000); }
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return true; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t nowNs) override {
        const uint64_t real = bus_->NowNs();
        std::lock_guard lock(mu_);
        samples_.push_back({nowNs, real});
    }
    std::vector<Sample> Take() {
        std::lock_guard lock(mu_);
        return std::move(samples_);
    }

private:
    VirtualBus* bus_;
    std::mutex mu_;
    std::vector<Sample> samples_;
};

void BM_RealTimeSaturated1M(benchmark::State& state) {
    GeneratorConfig cfg;
    cfg.frame = hwtest::Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    cfg.saturate = true;
    const double seconds = 1.0;
    for (auto _ : state) {
        VirtualBus bus(BusClock::RealTime, 1'000'000);
        PeriodicGenerator gen(cfg);
        LatenessProbe probe(&bus);
        bus.Attach(&gen);
        bus.Attach(&probe);
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        bus.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        bus.Stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["frames"] = static_cast<double>(gen.Sent());
        const double cpu = CpuSeconds() - cpu0;
        const std::vector<LatenessProbe::Sample> samples = probe.Take();
        std::vector<uint64_t> late;
        for (const auto& x : samples) late.push_back(x.realNs > x.busNs ? x.realNs - x.busNs : 0);
        std::sort(late.begin(), late.end());
        const double idealPerS = 1e6 / (FrameBitLength(cfg.frame) + kIntermissionBits);
        state.counters["ideal_per_s"] = idealPerS;
        if (samples.size() > 1) {
            // Rate over the frames seen, in bus time and in real time: the bus time is
            // exact by construction, the real time shows the pacing.
            const double busSpan = (samples.back().busNs - samples.front().busNs) / 1e9;
            const double realSpan = (samples.back().realNs - samples.front().realNs) / 1e9;
            state.counters["frames_per_s_bus"] = (samples.size() - 1) / busSpan;
            state.counters["frames_per_s_real"] = (samples.size() - 1) / realSpan;
            state.counters["pacing_error_pct"] = 100.0 * (realSpan - busSpan) / busSpan;
            state.counters["late_p50_us"] = late[late.size() / 2] / 1e3;
            state.counters["late_p99_us"] = late[late.size() * 99 / 100] / 1e3;
            state.counters["late_max_us"] = late.back() / 1e3;
            state.counters["rate_x_ideal"] = (samples.size() - 1) / realSpan / idealPerS;
            state.counters["late_p99_x_frame_time"] = late[late.size() * 99 / 100] * idealPerS / 1e9;
        }
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        // Late wake-ups of the bus thread after which bus time slipped rather than burst.
        const BusStats stats = bus.Stats();
        state.counters["slips"] = static_cast<double>(stats.slips);
        state.counters["slipped_pct"] = 100.0 * static_cast<double>(stats.slippedNs) / 1e9 / wall;
        bus.Detach(&gen);
        bus.Detach(&probe);
    }
}
BENCHMARK(BM_RealTimeSaturated1M)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RealTimeIdle(benchmark::State& state) {
    for (auto _ : state) {
        VirtualBus bus(BusClock::RealTime, 1'000'000);
        Recorder log(16, true);
        bus.Attach(&log);
        const double cpu0 = CpuSeconds();
        bus.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bus.Stop();
        state.counters["cpu_pct_idle"] = 100.0 * (CpuSeconds() - cpu0) / 0.5;
        bus.Detach(&log);
    }
}
BENCHMARK(BM_RealTimeIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
