// Sustained reception in real time: a generator saturates the 1 Mbit/s bus while a
// reader drains the receive queue with IOCTL_CAN_READMANY. Counts the frames lost
// (controller data overrun, receive-queue overrun), the CPU per frame, and the time
// from the end of each frame on the bus (the controller's receive interrupt, in host time) to its
// timestamp, which the IST takes right before it reads and releases the frame. The
// time reported is that of the saturated stretch alone, until the reader has the frames
// it waited for; the frames still in flight are drained afterwards, outside it. CPU per
// frame is set against the bus's frame time in the same run. The bus thread's slips (late
// wake-ups after which it let bus time fall behind rather than deliver the overdue
// frames in a burst) are counted, and with the counting generator every gap in its count
// must follow a status message that announces a loss.
//
// DRIVER_PERF_FRAMES sets the frames per run (default 1000000).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>

#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "perf_support.h"

namespace drvperf {
namespace {

constexpr char16_t kEventName[] = u"OrvaPerfRx";

// When each frame ended well, in host time (the counter's clock) as the bus thread booked
// it, right after the controller raised its receive interrupt; with the generator's count
// where the frame carries one. Bus time would not do: a bus thread that woke late lets bus
// time slip behind host time. Room for every frame of a run is made when the node is built.
class FrameEnds final : public hw::BusNode {
public:
    struct End {
        uint32_t count;
        int64_t hostNs;
    };
    explicit FrameEnds(size_t capacity) : ends_(capacity) {}

    uint32_t BitRate() const override { return hw::kBusBitRate; }
    std::optional<hw::CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return false; }
    bool SendsActiveErrorFlags() const override { return false; }
    void FrameDone(const hw::CanFrame&, hw::FrameOutcome, bool, uint64_t) override {}
    void ObserveFrame(const hw::FrameEvent& event) override {
        if (event.outcome != hw::FrameOutcome::Success) return;
        const size_t at = size_.load(std::memory_order_relaxed);
        if (at == ends_.size()) return;
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        uint32_t count = 0;
        std::memcpy(&count, event.frame.data, 4);
        ends_[at] = {count, now.QuadPart};
        size_.store(at + 1, std::memory_order_release);
    }

    void Clear() { size_.store(0, std::memory_order_release); }
    // The ends booked so far (the bus thread appends behind them).
    std::vector<End> Taken() const {
        const size_t n = size_.load(std::memory_order_acquire);
        return std::vector<End>(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(n));
    }

private:
    std::vector<End> ends_;
    std::atomic<size_t> size_{0};
};

// Frames per run: DRIVER_PERF_FRAMES, else a million.
uint64_t FramesPerRun() {
    const char* env = std::getenv("DRIVER_PERF_FRAMES");
    return env ? std::strtoull(env, nullptr, 10) : 1'000'000;
}
// Frames that may end after the reader has its target, before the generator stops.
constexpr uint64_t kFramesBeyondTarget = 1 << 16;

struct Rig {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    hw::VirtualBus* bus = nullptr;
    FrameEnds* ends = nullptr;
    std::vector<int> istThreads;
};

Rig& TheRig() {
    static Rig rig = [] {
        Rig r;
        UseBench("realtime.reg");
        std::string error;
        cetest::Boot(&error);
        hw::Bench* bench = hw::CurrentBench();
        bench->NodeAs<hw::PeriodicGenerator>("Gen8")->SetEnabled(false);
        bench->NodeAs<hw::PeriodicGenerator>("Gen0")->SetEnabled(false);
        r.bus = bench->Bus(size_t{0});
        // Kept for the process's life, as the bus it watches.
        r.ends = new FrameEnds(FramesPerRun() + kFramesBeyondTarget);
        r.bus->Attach(r.ends);
        if (!ActivateDeviceEx(u"Drivers\\ISA\\orvaisa", nullptr, 0, nullptr)) return r;
        std::set<int> before = ThreadIds();
        r.device = CreateFile(u"CAN1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        r.event = CreateEvent(nullptr, FALSE, FALSE, kEventName);
        std::vector<uint8_t> name(4 + sizeof kEventName);
        uint32_t type = CAN_PARAM_EVENTNAME;
        std::memcpy(name.data(), &type, 4);
        std::memcpy(name.data() + 4, kEventName, sizeof kEventName);
        uint32_t reply = 0;
        DWORD returned = 0;
        DeviceIoControl(r.device, IOCTL_CAN_SETPARAM, name.data(), name.size(), &reply, 4, &returned, nullptr);
        SetParameter(r.device, CAN_PARAM_TIMESTAMP, 1);
        uint8_t init[16] = {0x14, 0x00};
        DeviceIoControl(r.device, IOCTL_CAN_INIT, init, sizeof init, &reply, 4, &returned, nullptr);
        // The IST is created suspended and gets its host thread only when the init
        // resumes it; the platform's interrupt thread starts with the open.
        for (int tid : ThreadIds())
            if (!before.count(tid)) r.istThreads.push_back(tid);
        return r;
    }();
    return rig;
}

struct Tally {
    uint64_t frames = 0, dataOverruns = 0, queueOverruns = 0, otherStatus = 0;
    // Counted frames only: gaps in the generator's count with no status message within the
    // controller's FIFO's worth of frames before or after the gap (a pass reports the
    // overrun between the frames it takes out of the FIFO). A loss nobody announced.
    uint64_t unannouncedGaps = 0;
    uint64_t framesSinceStatus = ~0ull;
    uint32_t gapFramesLeft = 0;  // frames still allowed before the gap's status
    uint64_t readerCpuNs = 0;
    std::vector<uint64_t> stamps;     // TIMESTAMP of every frame, in order
    std::vector<uint32_t> sequence;   // the generator's count in DATA[0..3] (8-byte frames)
};

void Count(Tally& t, const CanMessageTimed& m) {
    if (m.MSGTYPE != CAN_MSGTYPE_STATUS) {
        ++t.frames;
        t.stamps.push_back(m.TIMESTAMP);
        uint32_t count = 0;
        std::memcpy(&count, m.DATA, 4);
        constexpr uint32_t kFifoFrames = 21;  // the most frames the controller's FIFO holds
        if (t.gapFramesLeft != 0 && --t.gapFramesLeft == 0) ++t.unannouncedGaps;
        if (!t.sequence.empty() && count != t.sequence.back() + 1 && t.framesSinceStatus > kFifoFrames)
            t.gapFramesLeft = kFifoFrames + 1;
        if (t.framesSinceStatus != ~0ull) ++t.framesSinceStatus;
        t.sequence.push_back(count);
        return;
    }
    t.framesSinceStatus = 0;
    t.gapFramesLeft = 0;
    if (m.ID == CAN_ID_RCVQUEUEOVERRUN) {
        ++t.queueOverruns;
    } else if (m.DATA[3] == CAN_ERR_DATAOVERRUN) {
        ++t.dataOverruns;
    } else {
        ++t.otherStatus;
    }
}

// Reads until `target` frames arrived, waiting on the client event between batches,
// or until nothing arrived for `quietRounds` waits of 10 ms. Answers the reading
// thread's CPU time.
uint64_t Reader(Rig& rig, uint64_t target, Tally& t, uint64_t quietRounds) {
    uint64_t cpu0 = ThreadCpuNs();
    std::vector<CanMessageTimed> batch(512);
    uint64_t idleRounds = 0;
    while (t.frames < target && idleRounds < quietRounds) {
        uint32_t got = ReadMany(rig.device, batch.data(), uint32_t(batch.size()));
        for (uint32_t i = 0; i < got; ++i) Count(t, batch[i]);
        if (got == 0) idleRounds += WaitForSingleObject(rig.event, 10) == WAIT_TIMEOUT;
        else idleRounds = 0;
    }
    return ThreadCpuNs() - cpu0;
}

// A stalled stream is given up after this long without a frame.
constexpr uint64_t kStalledRounds = 500;
// After the generator stops, its last frame is on the bus for at most a frame time and
// in the IST's hands right after: two quiet waits end the drain.
constexpr uint64_t kDrainedRounds = 2;

void RunSaturated(benchmark::State& state, const char* generatorName) {
    Rig& rig = TheRig();
    if (rig.device == INVALID_HANDLE_VALUE) {
        state.SkipWithError("device not up");
        return;
    }
    const uint64_t target = FramesPerRun();
    auto* gen = hw::CurrentBench()->NodeAs<hw::PeriodicGenerator>(generatorName);
    for (auto _ : state) {
        Tally t;
        t.stamps.reserve(target + 1024);
        rig.ends->Clear();  // the bus is quiet between runs
        uint64_t sent0 = gen->Sent();
        std::vector<uint64_t> ist0;
        for (int tid : rig.istThreads) ist0.push_back(ThreadCpuNsOf(tid));
        uint64_t process0 = ProcessCpuNs();
        const uint64_t bus0 = rig.bus->NowNs();
        const hw::BusStats stats0 = rig.bus->Stats();

        const auto start = std::chrono::steady_clock::now();
        gen->SetEnabled(true);
        rig.bus->Wake();
        std::thread reader([&] { t.readerCpuNs = Reader(rig, target, t, kStalledRounds); });
        reader.join();
        gen->SetEnabled(false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        uint64_t processNs = ProcessCpuNs() - process0;
        uint64_t istNs = 0;
        for (size_t i = 0; i < rig.istThreads.size(); ++i) istNs += ThreadCpuNsOf(rig.istThreads[i]) - ist0[i];
        const uint64_t timedFrames = t.frames;
        const double frameNs = double(rig.bus->NowNs() - bus0) / double(gen->Sent() - sent0);
        const hw::BusStats stats1 = rig.bus->Stats();
        // The frames still in flight when the generator stopped, outside the time.
        Reader(rig, ~0ull, t, kDrainedRounds);
        uint64_t sent = gen->Sent() - sent0;

        // Each frame read is matched with its end on the bus: by the generator's count
        // where the frames carry one, else by order (valid only when nothing was lost).
        // The end is booked just after the interrupt was raised, and the IST may take its
        // timestamp first: such a frame counts as released at once.
        const std::vector<FrameEnds::End> ends = rig.ends->Taken();
        const bool counted = gen == hw::CurrentBench()->NodeAs<hw::PeriodicGenerator>("Gen8");
        std::unordered_map<uint32_t, int64_t> endOf;
        if (counted)
            for (const FrameEnds::End& e : ends) endOf[e.count] = e.hostNs;
        std::vector<int64_t> latency;  // timestamp minus end of frame, both in host time
        for (size_t k = 0; k < t.stamps.size(); ++k) {
            int64_t end = 0;
            if (counted) {
                auto it = endOf.find(t.sequence[k]);
                if (it == endOf.end()) continue;
                end = it->second;
            } else {
                if (sent != t.frames || k >= ends.size()) break;
                end = ends[k].hostNs;
            }
            latency.push_back(std::max<int64_t>(0, int64_t(t.stamps[k]) - end));
        }
        std::sort(latency.begin(), latency.end());
        auto at = [&](double q) { return latency.empty() ? 0.0 : double(latency[size_t(q * (latency.size() - 1))]); };

        state.counters["frames_sent"] = double(sent);
        state.counters["frames_read"] = double(t.frames);
        state.counters["frames_lost"] = double(sent > t.frames ? sent - t.frames : 0);
        state.counters["data_overruns"] = double(t.dataOverruns);
        state.counters["queue_overruns"] = double(t.queueOverruns);
        if (counted) state.counters["unannounced_gaps"] = double(t.unannouncedGaps);
        // The bus thread's late wake-ups: bus time it let slip rather than burst.
        state.counters["bus_slips"] = double(stats1.slips - stats0.slips);
        state.counters["bus_slipped_ms"] = double(stats1.slippedNs - stats0.slippedNs) / 1e6;
        state.counters["lost_pct"] = sent ? 100.0 * double(sent > t.frames ? sent - t.frames : 0) / double(sent) : 0;
        const double processPerFrame = double(processNs) / double(timedFrames);
        const double istPerFrame = double(istNs) / double(timedFrames);
        const double readerPerFrame = double(t.readerCpuNs) / double(timedFrames);
        state.counters["process_cpu_ns_per_frame"] = processPerFrame;
        state.counters["ist_cpu_ns_per_frame"] = istPerFrame;
        state.counters["reader_cpu_ns_per_frame"] = readerPerFrame;
        state.counters["frame_ns"] = frameNs;
        state.counters["process_cpu_x_frame_time"] = processPerFrame / frameNs;
        state.counters["ist_cpu_x_frame_time"] = istPerFrame / frameNs;
        state.counters["reader_cpu_x_frame_time"] = readerPerFrame / frameNs;
        state.counters["irq_to_release_p50_us"] = at(0.5) / 1000.0;
        state.counters["irq_to_release_p999_us"] = at(0.999) / 1000.0;
        state.counters["irq_to_release_max_us"] = at(1.0) / 1000.0;
        state.counters["irq_to_release_p999_x_frame_time"] = at(0.999) / frameNs;
        state.counters["latency_samples"] = double(latency.size());
    }
}

void BM_Saturated8ByteFrames(benchmark::State& state) { RunSaturated(state, "Gen8"); }
BENCHMARK(BM_Saturated8ByteFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

void BM_SaturatedShortestFrames(benchmark::State& state) { RunSaturated(state, "Gen0"); }
BENCHMARK(BM_SaturatedShortestFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace drvperf

BENCHMARK_MAIN();
