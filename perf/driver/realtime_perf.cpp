// Sustained reception in real time: a generator saturates the 1 Mbit/s bus while a
// reader drains the receive queue with IOCTL_CAN_READMANY. Counts the frames lost
// (controller data overrun, receive-queue overrun), the CPU per frame, and the time
// from the end of each frame on the bus (the controller's receive interrupt) to its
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

struct Rig {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    hw::VirtualBus* bus = nullptr;
    hw::Recorder* log = nullptr;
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
        r.log = bench->NodeAs<hw::Recorder>("Log");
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

// The bus thread's clock and the counter drift apart when the host falls behind real
// time (the bus then catches up or skips a long stall), so each delay is taken relative
// to the smallest delay among its neighbours: the frame the IST served fastest there.
std::vector<int64_t> RelativeToFastest(const std::vector<int64_t>& delay) {
    constexpr size_t kWindow = 256;
    std::vector<int64_t> out(delay.size());
    for (size_t k = 0; k < delay.size(); ++k) {
        size_t from = k > kWindow ? k - kWindow : 0, to = std::min(delay.size(), k + kWindow);
        int64_t fastest = *std::min_element(delay.begin() + from, delay.begin() + to);
        out[k] = delay[k] - fastest;
    }
    return out;
}

void RunSaturated(benchmark::State& state, const char* generatorName) {
    Rig& rig = TheRig();
    if (rig.device == INVALID_HANDLE_VALUE) {
        state.SkipWithError("device not up");
        return;
    }
    const char* env = std::getenv("DRIVER_PERF_FRAMES");
    const uint64_t target = env ? std::strtoull(env, nullptr, 10) : 1'000'000;
    auto* gen = hw::CurrentBench()->NodeAs<hw::PeriodicGenerator>(generatorName);
    for (auto _ : state) {
        Tally t;
        t.stamps.reserve(target + 1024);
        rig.log->Clear();
        uint64_t sent0 = gen->Sent();
        std::vector<uint64_t> ist0;
        for (int tid : rig.istThreads) ist0.push_back(ThreadCpuNsOf(tid));
        uint64_t process0 = ProcessCpuNs();
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        const int64_t busToCounter = counter.QuadPart - int64_t(rig.bus->NowNs());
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
        std::vector<hw::RecordedFrame> onBus = rig.log->Frames();
        std::vector<int64_t> delay;  // timestamp minus end of frame, in bus-time terms
        const bool counted = gen == hw::CurrentBench()->NodeAs<hw::PeriodicGenerator>("Gen8");
        std::unordered_map<uint32_t, uint64_t> endOf;
        std::vector<uint64_t> ends;
        for (const hw::RecordedFrame& f : onBus) {
            if (f.outcome != hw::FrameOutcome::Success) continue;
            uint32_t count = 0;
            std::memcpy(&count, f.frame.data, 4);
            if (counted) endOf[count] = f.endNs;
            ends.push_back(f.endNs);
        }
        for (size_t k = 0; k < t.stamps.size(); ++k) {
            uint64_t end = 0;
            if (counted) {
                auto it = endOf.find(t.sequence[k]);
                if (it == endOf.end()) continue;
                end = it->second;
            } else {
                if (sent != t.frames || k >= ends.size()) break;
                end = ends[k];
            }
            delay.push_back(int64_t(t.stamps[k]) - (int64_t(end) + busToCounter));
        }
        std::vector<int64_t> latency = RelativeToFastest(delay);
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
