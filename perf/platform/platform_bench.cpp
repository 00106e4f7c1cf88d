// What the driver pays per frame in platform calls: port accesses (about ten per
// received frame), the counter for timestamps, the event hand-off, the lock, and the
// mapping of the caller's record (one per read or write request). Each call with a
// host peer (the primitive it stands on, or the device's register handler called
// directly) has its ratio printed after the table. The accesses of one frame are set
// against the frame's time on a 1 Mbit/s bus.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "ce_hal.h"
#include "ce_testing.h"
#include "perf_report.h"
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

// An 8-byte standard frame without stuff bits, with its intermission, at 1 Mbit/s.
constexpr double kFrameNs = 114'000;

// The register handler behind the claimed ports, called directly.
void BM_DeviceRegisterRead(benchmark::State& state) {
    static Registers registers;
    cehal::PortDevice* device = &registers;
    benchmark::DoNotOptimize(device);
    for (auto _ : state) benchmark::DoNotOptimize(device->PortRead(3));
}
BENCHMARK(BM_DeviceRegisterRead);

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
    // Time per frame's accesses over the frame's time: the rate of frame times, inverted.
    state.counters["x_frame_time"] = benchmark::Counter(
        double(state.iterations()) * kFrameNs / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

void BM_HostMonotonicClock(benchmark::State& state) {
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_HostMonotonicClock);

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

void BM_HostMutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_HostMutex);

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

void BM_HostSemaphore(benchmark::State& state) {
    std::binary_semaphore semaphore(0);
    for (auto _ : state) {
        semaphore.release();
        benchmark::DoNotOptimize(semaphore.try_acquire());
    }
}
BENCHMARK(BM_HostSemaphore);

void BM_PulseWithoutWaiters(benchmark::State& state) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) PulseEvent(event);
    CloseHandle(event);
}
BENCHMARK(BM_PulseWithoutWaiters);

void BM_HostNotifyWithoutWaiters(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        cv.notify_all();
    }
}
BENCHMARK(BM_HostNotifyWithoutWaiters);

// A hand-off between two threads and back through two auto-reset events, as the
// interrupt path hands a frame to the IST: time per hop (half a round trip).
void BM_EventHop(benchmark::State& state) {
    HANDLE there = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE back = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            WaitForSingleObject(there, INFINITE);
            if (stop.load(std::memory_order_relaxed)) break;
            SetEvent(back);
        }
    });
    for (auto _ : state) {
        SetEvent(there);
        WaitForSingleObject(back, INFINITE);
    }
    stop = true;
    SetEvent(there);
    peer.join();
    CloseHandle(there);
    CloseHandle(back);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EventHop)->UseRealTime();

// The same hand-off on bare futex words: the least a hop costs on this host.
class FutexFlag {
public:
    void Set() {
        if (word_.exchange(1, std::memory_order_release) == 0)
            syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Wait() {
        while (word_.exchange(0, std::memory_order_acquire) == 0)
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }

private:
    std::atomic<int> word_{0};
};

void BM_FutexHop(benchmark::State& state) {
    FutexFlag there, back;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            there.Wait();
            if (stop.load(std::memory_order_relaxed)) break;
            back.Set();
        }
    });
    for (auto _ : state) {
        there.Set();
        back.Wait();
    }
    stop = true;
    there.Set();
    peer.join();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FutexHop)->UseRealTime();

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

int main(int argc, char** argv) {
    return perfreport::Main(argc, argv,
                            {{"BM_ReadPortClaimed", "BM_DeviceRegisterRead"},
                             {"BM_ReadPortUnclaimed", "BM_DeviceRegisterRead"},
                             {"BM_WritePortClaimed", "BM_DeviceRegisterRead"},
                             {"BM_QueryPerformanceCounter", "BM_HostMonotonicClock"},
                             {"BM_CriticalSection", "BM_HostMutex"},
                             {"BM_SetThenWaitEvent", "BM_HostSemaphore"},
                             {"BM_PulseWithoutWaiters", "BM_HostNotifyWithoutWaiters"},
                             {"BM_EventHop", "BM_FutexHop"}});
}
