// What the driver pays per frame in platform calls: port accesses (about ten per
// received frame), the counter for timestamps, the event hand-off, the lock, and the
// mapping of the caller's record (one per read or write request).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ce_hal.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

class Registers : public cehal::PortDevice {
public:
    uint8_t PortRead(uint16_t offset) override { return regs_[offset & 31]; }
    void PortWrite(uint16_t offset, uint8_t value) override { regs_[offset & 31] = value; }

private:
    uint8_t regs_[32] = {};
};

// Ports far from any card a bench may describe.
constexpr uint16_t kBase = 0x7000;

void AttachOnce() {
    static bool attached = [] {
        static Registers registers;
        std::string error;
        cetest::Boot(&error);
        return cehal::AttachPorts(kBase, 32, &registers, &error);
    }();
    if (!attached) std::abort();
}

PUCHAR Port(unsigned offset) { return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(kBase + offset)); }

void BM_ReadPortClaimed(benchmark::State& state) {
    AttachOnce();
    for (auto _ : state) benchmark::DoNotOptimize(READ_PORT_UCHAR(Port(3)));
}
BENCHMARK(BM_ReadPortClaimed);

void BM_ReadPortUnclaimed(benchmark::State& state) {
    AttachOnce();
    for (auto _ : state) benchmark::DoNotOptimize(READ_PORT_UCHAR(Port(0x100)));
}
BENCHMARK(BM_ReadPortUnclaimed);

void BM_WritePortClaimed(benchmark::State& state) {
    AttachOnce();
    for (auto _ : state) WRITE_PORT_UCHAR(Port(1), 0x04);
}
BENCHMARK(BM_WritePortClaimed);

// The accesses of one received standard frame with eight data bytes: IR, frame
// information, two identifier bytes, eight data bytes, release, IR again.
void BM_PortAccessesOfOneFrame(benchmark::State& state) {
    AttachOnce();
    for (auto _ : state) {
        benchmark::DoNotOptimize(READ_PORT_UCHAR(Port(3)));
        for (unsigned reg = 16; reg < 27; ++reg) benchmark::DoNotOptimize(READ_PORT_UCHAR(Port(reg)));
        WRITE_PORT_UCHAR(Port(1), 0x04);
        benchmark::DoNotOptimize(READ_PORT_UCHAR(Port(3)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortAccessesOfOneFrame);

void BM_QueryPerformanceCounter(benchmark::State& state) {
    LARGE_INTEGER count;
    for (auto _ : state) {
        QueryPerformanceCounter(&count);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_QueryPerformanceCounter);

void BM_CriticalSection(benchmark::State& state) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    for (auto _ : state) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
    DeleteCriticalSection(&section);
}
BENCHMARK(BM_CriticalSection);

// Set and consume an auto-reset event in one thread: the handle lookup and the
// event's own lock, without a thread switch.
void BM_SetThenWaitEvent(benchmark::State& state) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(event);
        benchmark::DoNotOptimize(WaitForSingleObject(event, 0));
    }
    CloseHandle(event);
}
BENCHMARK(BM_SetThenWaitEvent);

void BM_PulseWithoutWaiters(benchmark::State& state) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) PulseEvent(event);
    CloseHandle(event);
}
BENCHMARK(BM_PulseWithoutWaiters);

// The caller's records as the read and write requests map them: one message on the
// calling thread's stack, or on the heap (one page touched), or an array of 1000
// timed messages on the heap (24 000 bytes, seven pages).
void BM_MapCallerPtrStack(benchmark::State& state) {
    char record[16];
    for (auto _ : state) benchmark::DoNotOptimize(MapCallerPtr(record, sizeof record));
}
BENCHMARK(BM_MapCallerPtrStack);

void BM_MapCallerPtrHeap(benchmark::State& state) {
    std::string records(static_cast<size_t>(state.range(0)), '\0');
    for (auto _ : state) benchmark::DoNotOptimize(MapCallerPtr(records.data(), static_cast<DWORD>(records.size())));
}
BENCHMARK(BM_MapCallerPtrHeap)->Arg(16)->Arg(24000);

}  // namespace
