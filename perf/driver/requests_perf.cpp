// Round trips of single reads through the device manager, and the message rate of
// IOCTL_CAN_READMANY, on a virtual-clock bus whose generator fills the receive queue.
#include <benchmark/benchmark.h>

#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "perf_support.h"

namespace drvperf {
namespace {

constexpr uint64_t kStepNs = 40'000;  // shorter than any frame: the FIFO never overflows

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    hw::VirtualBus* bus = nullptr;
    hw::PeriodicGenerator* generator = nullptr;
};

Device& TheDevice() {
    static Device device = [] {
        Device d;
        UseBench("virtual_generator.reg");
        d.handle = BringUp();
        hw::Bench* bench = hw::CurrentBench();
        d.bus = bench->Bus(size_t{0});
        d.generator = bench->NodeAs<hw::PeriodicGenerator>("Gen");
        return d;
    }();
    return device;
}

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
    for (auto _ : state) {
        state.PauseTiming();
        Receive(d, batch);
        state.ResumeTiming();
        uint32_t got = ReadMany(d.handle, out.data(), batch);
        if (got != batch) state.SkipWithError("fewer messages than received");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}
BENCHMARK(BM_ReadMany)->Arg(1)->Arg(64)->Arg(1000)->Iterations(50);

// CPU per received frame through interrupt servicing and a read, in virtual time (no
// pacing), with range(0) frames arriving per step of the bus. The IST's share is all
// CPU outside the benchmark's own thread (the IST and the platform's interrupt thread),
// while that thread steps the bus and the controller model; the read is timed on it.
void BM_VirtualServiceAndRead(benchmark::State& state) {
    Device& d = TheDevice();
    const uint32_t perStep = static_cast<uint32_t>(state.range(0));
    std::vector<CanMessageTimed> out(perStep);
    constexpr uint64_t kFrameNs = 135'000;  // an 8-byte standard frame with its intermission
    uint64_t frames = 0, otherThreadsNs = 0, readNs = 0;
    for (auto _ : state) {
        uint64_t process0 = ProcessCpuNs(), thread0 = ThreadCpuNs();
        uint64_t target = d.generator->Sent() + perStep;
        while (d.generator->Sent() < target) d.bus->AdvanceBy(perStep == 1 ? kStepNs : kFrameNs * perStep);
        cetest::WaitForInterruptsIdle();
        uint64_t thread1 = ThreadCpuNs();
        uint32_t got = 0;
        while (got < perStep) {
            uint32_t n = ReadMany(d.handle, out.data(), perStep - got);
            if (n == 0) break;
            got += n;
        }
        uint64_t thread2 = ThreadCpuNs(), process2 = ProcessCpuNs();
        otherThreadsNs += (process2 - process0) - (thread2 - thread0);
        readNs += thread2 - thread1;
        frames += got;
    }
    state.counters["ist_cpu_ns_per_frame"] = double(otherThreadsNs) / double(frames);
    state.counters["read_cpu_ns_per_frame"] = double(readNs) / double(frames);
    state.counters["driver_cpu_ns_per_frame"] = double(otherThreadsNs + readNs) / double(frames);
    state.counters["frames"] = double(frames);
}
BENCHMARK(BM_VirtualServiceAndRead)->Arg(1)->Arg(4)->Iterations(5000);

}  // namespace
}  // namespace drvperf

BENCHMARK_MAIN();
