// Round trips of single reads through the device manager, and the message rate of
// IOCTL_CAN_READMANY, on a virtual-clock bus whose generator fills the receive queue.
// Each read is set against its peer (the control code against the stream read), and
// the per-frame costs against the bus time a frame takes in the same run.
#include <benchmark/benchmark.h>

#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "perf_report.h"
#include "perf_support.h"

namespace drvperf {
namespace {

constexpr uint64_t kStepNs = 40'000;  // shorter than any frame: the FIFO never overflows

// The generator's frames are never shorter than this: 8 data bytes, no stuff bits, and
// the intermission, at 1 Mbit/s. A step of n such slots completes at most n frames.
constexpr uint64_t kShortestSlotNs = 114'000;

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    hw::VirtualBus* bus = nullptr;
    hw::PeriodicGenerator* generator = nullptr;
    std::vector<int> driverThreads;  // started by the open and the init: the IST among them
};

Device& TheDevice() {
    static Device device = [] {
        Device d;
        UseBench("virtual_generator.reg");
        std::string error;
        cetest::Boot(&error);
        std::set<int> before = ThreadIds();
        d.handle = BringUp();
        for (int tid : ThreadIds())
            if (!before.count(tid)) d.driverThreads.push_back(tid);
        hw::Bench* bench = hw::CurrentBench();
        d.bus = bench->Bus(size_t{0});
        d.generator = bench->NodeAs<hw::PeriodicGenerator>("Gen");
        return d;
    }();
    return device;
}

uint64_t DriverThreadWakeUps(const Device& d) {
    uint64_t n = 0;
    for (int tid : d.driverThreads) n += VoluntarySwitchesOf(tid);
    return n;
}

// Bus time per frame over a stretch of a run: the saturating generator sends back to
// back, so this is the frame time of the frames the run received.
struct FrameClock {
    explicit FrameClock(const Device& d) : d_(d), bus0_(d.bus->NowNs()), sent0_(d.generator->Sent()) {}
    double FrameNs() const {
        uint64_t frames = d_.generator->Sent() - sent0_;
        return frames ? double(d_.bus->NowNs() - bus0_) / double(frames) : 0;
    }

private:
    const Device& d_;
    uint64_t bus0_, sent0_;
};

// Lets the generator put `frames` more frames into the receive queue.
void Receive(Device& d, uint64_t frames) {
    uint64_t target = d.generator->Sent() + frames;
    while (d.generator->Sent() < target) {
        d.bus->AdvanceBy(kStepNs);
        cetest::WaitForInterruptsIdle();
    }
}

void BM_ControlCodeReadEmpty(benchmark::State& state) {
    Device& d = TheDevice();
    CanMessage msg{};
    CanRecordRequest in{reinterpret_cast<CanCallerAddress>(&msg)};
    uint32_t reply = 0;
    DWORD returned = 0;
    for (auto _ : state) {
        DeviceIoControl(d.handle, IOCTL_CAN_READ, &in, sizeof in, &reply, 4, &returned, nullptr);
        benchmark::DoNotOptimize(reply);
    }
    if (reply != CAN_ERR_RCVQUEUEEMPTY) state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_ControlCodeReadEmpty);

void BM_StreamReadEmpty(benchmark::State& state) {
    Device& d = TheDevice();
    uint8_t buffer[16];
    DWORD count = 0;
    for (auto _ : state) {
        uint32_t marker = CAN_READ_ONE;
        std::memcpy(buffer, &marker, 4);
        ReadFile(d.handle, buffer, sizeof buffer, &count, nullptr);
        benchmark::DoNotOptimize(buffer);
    }
    if (count != 4) state.SkipWithError("unexpected count");
}
BENCHMARK(BM_StreamReadEmpty);

// One stored message per read: a batch is received outside the timing, then each
// read of the batch takes one message.
constexpr uint32_t kReadBatch = 256;

template <typename ReadOne>
void TimeBatchedReads(benchmark::State& state, ReadOne readOne) {
    Device& d = TheDevice();
    for (auto _ : state) {
        Receive(d, kReadBatch);
        uint64_t start = CpuNs(CLOCK_MONOTONIC);
        for (uint32_t i = 0; i < kReadBatch; ++i)
            if (!readOne(d)) state.SkipWithError("no message");
        state.SetIterationTime(double(CpuNs(CLOCK_MONOTONIC) - start) / 1e9 / kReadBatch);
    }
}

void BM_ControlCodeReadOneMessage(benchmark::State& state) {
    CanMessage msg{};
    CanRecordRequest in{reinterpret_cast<CanCallerAddress>(&msg)};
    TimeBatchedReads(state, [&](Device& d) {
        uint32_t reply = 0;
        DWORD returned = 0;
        DeviceIoControl(d.handle, IOCTL_CAN_READ, &in, sizeof in, &reply, 4, &returned, nullptr);
        return reply == CAN_ERR_OK;
    });
}
BENCHMARK(BM_ControlCodeReadOneMessage)->UseManualTime()->Iterations(20);

void BM_StreamReadOneMessage(benchmark::State& state) {
    uint8_t buffer[16];
    TimeBatchedReads(state, [&](Device& d) {
        uint32_t marker = CAN_READ_ONE;
        std::memcpy(buffer, &marker, 4);
        DWORD count = 0;
        ReadFile(d.handle, buffer, sizeof buffer, &count, nullptr);
        return count == 16;
    });
}
BENCHMARK(BM_StreamReadOneMessage)->UseManualTime()->Iterations(20);

// Messages per second through IOCTL_CAN_READMANY with `range(0)` messages waiting.
void BM_ReadMany(benchmark::State& state) {
    Device& d = TheDevice();
    const uint32_t batch = static_cast<uint32_t>(state.range(0));
    std::vector<CanMessageTimed> out(batch);
    FrameClock clock(d);
    uint64_t readNs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Receive(d, batch);
        state.ResumeTiming();
        uint64_t start = ThreadCpuNs();
        uint32_t got = ReadMany(d.handle, out.data(), batch);
        readNs += ThreadCpuNs() - start;
        if (got != batch) state.SkipWithError("fewer messages than received");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    const double perMessage = double(readNs) / double(state.iterations() * batch);
    state.counters["frame_ns"] = clock.FrameNs();
    state.counters["read_x_frame_time"] = perMessage / clock.FrameNs();
}
BENCHMARK(BM_ReadMany)->Arg(1)->Arg(64)->Arg(1000)->Iterations(50);

// CPU per received frame through interrupt servicing and a read, in virtual time (no
// pacing), with range(0) frames completing per step of the bus. The IST's share is all
// CPU outside the benchmark's own thread (the IST and the platform's interrupt thread),
// while that thread steps the bus and the controller model; the read is timed on it.
// A step never completes more frames than asked, and every frame that arrived is read
// before the next step, so no backlog builds up in the queue. How many frames the IST
// found per wake-up is counted from the blocking waits of the driver's threads.
void BM_VirtualServiceAndRead(benchmark::State& state) {
    Device& d = TheDevice();
    const uint32_t perStep = static_cast<uint32_t>(state.range(0));
    AsHardware stepper;
    std::vector<CanMessageTimed> out(64);
    ReadMany(d.handle, out.data(), uint32_t(out.size()));  // what earlier benchmarks left
    uint64_t frames = 0, otherThreadsNs = 0, readNs = 0;
    FrameClock clock(d);
    const uint64_t wakeUps0 = DriverThreadWakeUps(d);
    for (auto _ : state) {
        uint64_t process0 = ProcessCpuNs(), thread0 = ThreadCpuNs();
        uint64_t target = d.generator->Sent() + perStep;
        for (uint64_t sent; (sent = d.generator->Sent()) < target;)
            d.bus->AdvanceBy(perStep == 1 ? kStepNs : kShortestSlotNs * (target - sent));
        cetest::WaitForInterruptsIdle();
        uint64_t thread1 = ThreadCpuNs();
        uint32_t got = 0;
        while (uint32_t n = ReadMany(d.handle, out.data(), uint32_t(out.size()))) got += n;
        uint64_t thread2 = ThreadCpuNs(), process2 = ProcessCpuNs();
        otherThreadsNs += (process2 - process0) - (thread2 - thread0);
        readNs += thread2 - thread1;
        frames += got;
    }
    const uint64_t wakeUps = DriverThreadWakeUps(d) - wakeUps0;
    const double driverPerFrame = double(otherThreadsNs + readNs) / double(frames);
    state.counters["ist_cpu_ns_per_frame"] = double(otherThreadsNs) / double(frames);
    state.counters["read_cpu_ns_per_frame"] = double(readNs) / double(frames);
    state.counters["driver_cpu_ns_per_frame"] = driverPerFrame;
    state.counters["frames"] = double(frames);
    state.counters["frames_per_wakeup"] = wakeUps ? double(frames) / double(wakeUps) : 0;
    state.counters["frame_ns"] = clock.FrameNs();
    state.counters["driver_cpu_x_frame_time"] = driverPerFrame / clock.FrameNs();
}
BENCHMARK(BM_VirtualServiceAndRead)->Arg(1)->Arg(4)->Arg(5)->Iterations(5000);

}  // namespace
}  // namespace drvperf

int main(int argc, char** argv) {
    return perfreport::Main(argc, argv,
                            {{"BM_ControlCodeReadEmpty", "BM_StreamReadEmpty"},
                             {"BM_ControlCodeReadOneMessage", "BM_StreamReadOneMessage"}});
}
