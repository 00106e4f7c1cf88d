// Soak and fault runs: many cycles of what a device meets over its life, with what was
// sent counted against what arrived or was announced, and the process's handles,
// threads and heap counted before and after. Counts scale with CE_SOAK_SCALE (1 in
// ./dev test; ./dev soak N multiplies them).
#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "bench_access.h"
#include "busgate.h"
#include "driver_fixture.h"
#include "hw/bench.h"
#include "hw/nodes.h"

#if defined(CE_SANITIZE)
// The sanitizer runtime's count of bytes the program holds (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace drvtest {
namespace {

// Soaks look for races between threads that run at once; on the device's one processor
// they would meet only at thread switches, and a reader that gets no turn between a
// frame's arrival and the next init reads nothing. So the threads float here, unless the
// run names a processor itself.
[[maybe_unused]] const int kThreadsFloat = setenv("CE_DEVICE_CPU", "none", 0);

int Scaled(int count) {
    const char* scale = getenv("CE_SOAK_SCALE");
    int factor = scale ? atoi(scale) : 1;
    return count * (factor > 0 ? factor : 1);
}

size_t HostThreads() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

size_t HeapInUse() {
#if defined(CE_SANITIZE)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What the process holds; equal before and after a run that leaves nothing behind.
struct Holdings {
    size_t handles = cetest::OpenHandles();
    size_t threads = HostThreads();
    size_t heap = HeapInUse();
};

// The holdings once the threads that ended are gone from the host too: a detached thread
// that has ended for the platform may take a moment to leave. Waits until the count is
// down to `threads`, or (no target) has held still for 50 ms.
Holdings Settled(size_t threads = 0) {
    size_t last = HostThreads();
    for (int i = 0, still = 0; i < 500 && (threads ? last > threads : still < 5); ++i) {
        Sleep(10);
        size_t now = HostThreads();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return Holdings{};
}

// Handles and threads come back to the same count. The heap may differ by what the C
// library keeps for itself once (loader tables that grew at a module's load, a buffer
// taken by a thread that happened to run first): at most 4 KiB over at least 300 cycles,
// less than the smallest heap block (16 bytes) per cycle, so anything a cycle leaks shows.
constexpr size_t kHeapSlackBytes = 4096;

void ExpectSameHoldings(const Holdings& before, const Holdings& after, int cycles) {
    EXPECT_EQ(after.handles, before.handles) << "handles after " << cycles << " cycles";
    EXPECT_EQ(after.threads, before.threads) << "threads after " << cycles << " cycles";
    EXPECT_LE(after.heap, before.heap + kHeapSlackBytes) << "heap bytes after " << cycles << " cycles";
    std::printf("[soak] %d cycles: handles %zu -> %zu, threads %zu -> %zu, heap %zu -> %zu bytes\n", cycles,
                before.handles, after.handles, before.threads, after.threads, before.heap, after.heap);
}

uint32_t CounterOf(const CanMessageTimed& msg) {
    uint32_t counter = 0;
    std::memcpy(&counter, msg.DATA, 4);
    return counter;
}

bool IsAnnouncement(const CanMessageTimed& msg) {
    if (msg.MSGTYPE != CAN_MSGTYPE_STATUS) return false;
    return msg.ID == CAN_ID_RCVQUEUEOVERRUN || (msg.ID == CAN_ID_STATUS && (msg.DATA[3] & CAN_ERR_DATAOVERRUN));
}

using Soak = DriverTest;

// Device open, init, one echo, close: the IST, its event and the interrupt binding come
// and go each time, and nothing stays behind.
TEST_F(Soak, DeviceOpenCloseCyclesLeaveNothingBehind) {
    Bring();
    CloseDevice();
    auto cycle = [&](int n) {
        device = OpenDevice();
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << "cycle " << n;
        if (n % 2 == 0) {  // every other cycle closes an IST that never ran
            InitController();
            Echo(Frame(0x100 + (n & 0xFF), {static_cast<uint8_t>(n)}));
            ASSERT_EQ(Drain().size(), 1u) << "cycle " << n;
        }
        CloseDevice();
    };
    for (int n = 0; n < 10; ++n) cycle(n);  // what the first cycles set up for good
    const int cycles = Scaled(1000);
    Holdings before = Settled();
    for (int n = 0; n < cycles && !HasFatalFailure(); ++n) cycle(n);
    ExpectSameHoldings(before, Settled(before.threads), cycles);
}

// The library's connection: activation of the driver (its module loaded and unloaded),
// open, init, one frame out, close, deactivation.
TEST_F(Soak, LibraryOpenCloseCyclesLeaveNothingBehind) {
    UseBench("echo.reg");
    auto cycle = [](int n) {
        ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK) << "cycle " << n;
        ASSERT_EQ(CAN_Init(BUSGATE_BTR_1M), CAN_ERR_OK) << "cycle " << n;
        CanMessage msg = Frame(0x200, {static_cast<uint8_t>(n)});
        ASSERT_EQ(CAN_Write(&msg), CAN_ERR_OK);
        RunBusUntilIdle();
        ASSERT_EQ(CAN_CloseDevice(), CAN_ERR_OK);
    };
    for (int n = 0; n < 10; ++n) cycle(n);
    RecountHandles();
    const int cycles = Scaled(1000);
    Holdings before = Settled();
    for (int n = 0; n < cycles && !HasFatalFailure(); ++n) cycle(n);
    ExpectSameHoldings(before, Settled(before.threads), cycles);
}

// Bus-off with frames queued, then the client's bus-on: every frame accepted goes out
// once, in order, except the one on the bus at bus-off, which the bus-off status
// message announces.
TEST_F(Soak, BusOffCyclesSendEveryQueuedFrameOnce) {
    Bring("faulty.reg");
    InitController();
    const int cycles = Scaled(100);
    uint32_t sequence = 0, accepted = 0, echoed = 0, lostAtBusOff = 0;
    std::vector<uint32_t> seen;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SetFaultyNodeActive(true);
        for (int i = 0; i < 6; ++i, ++sequence) {
            CanMessage msg = Frame(0x100, {});
            msg.LEN = 4;
            std::memcpy(msg.DATA, &sequence, 4);
            ASSERT_EQ(WriteControl(msg), CAN_ERR_OK) << "cycle " << cycle;
            ++accepted;
        }
        StepBus();
        std::vector<CanMessageTimed> got = Drain();
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().DATA[3], CAN_ERR_BUSOFF) << "cycle " << cycle;
        ++lostAtBusOff;
        SetFaultyNodeActive(false);
        ASSERT_TRUE(Control(IOCTL_CAN_SETBUSON, {}, 4).Ok);
        StepBus();
        for (const CanMessageTimed& msg : Drain()) {
            if (msg.MSGTYPE == CAN_MSGTYPE_STATUS) continue;
            seen.push_back(CounterOf(msg));
            ++echoed;
        }
    }
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "out of order or twice";
    EXPECT_EQ(echoed + lostAtBusOff, accepted);
    std::printf("[soak] %d bus-off cycles: %u frames accepted, %u echoed, %u lost at bus-off (announced)\n",
                cycles, accepted, echoed, lostAtBusOff);
}

// A saturated bus and a reader that takes a few messages per round: every frame the
// generator sent is received or falls in a gap that an overrun marker or a data-overrun
// status message announces at that very place, counted on both sides.
TEST_F(Soak, SlowReaderEveryFrameReceivedOrAnnounced) {
    Bring("saturated.reg");
    auto* flood = hw::CurrentBench()->NodeAs<hw::PeriodicGenerator>("Flood");
    ASSERT_NE(flood, nullptr);
    flood->SetEnabled(false);
    InitController();
    flood->SetEnabled(true);
    const int rounds = Scaled(400);
    std::vector<CanMessageTimed> got;
    for (int round = 0; round < rounds; ++round) {
        AdvanceBus(50'000 + 25'000 * (round % 9));  // a few frames at 1 Mbit/s
        ASSERT_TRUE(cetest::WaitForInterruptsIdle());
        CanMessageTimed msg{};
        const int take = round % 4 == 0 ? 2 : 0;  // about a third of what arrives
        for (int i = 0; i < take && ReadControlTimed(&msg) == CAN_ERR_OK; ++i) got.push_back(msg);
    }
    flood->SetEnabled(false);
    ASSERT_TRUE(cetest::WaitForInterruptsIdle());
    StepBus();
    for (const CanMessageTimed& msg : Drain()) got.push_back(msg);

    uint64_t received = 0, lost = 0, announcements = 0;
    uint32_t expected = 0;  // the next counter value
    bool announced = false;
    for (const CanMessageTimed& msg : got) {
        if (IsAnnouncement(msg)) {
            announced = true;
            ++announcements;
            continue;
        }
        ASSERT_EQ(msg.ID, 0x321u);
        const uint32_t counter = CounterOf(msg);
        ASSERT_GE(counter, expected) << "a frame twice or out of order";
        if (counter > expected) {
            ASSERT_TRUE(announced) << "frames " << expected << ".." << counter - 1 << " lost unannounced";
            lost += counter - expected;
        }
        announced = false;
        ++received;
        expected = counter + 1;
    }
    // Frames lost after the last one received.
    if (flood->Sent() > expected) {
        ASSERT_TRUE(announced) << "the last " << flood->Sent() - expected << " frames lost unannounced";
        lost += flood->Sent() - expected;
    }
    EXPECT_EQ(received + lost, flood->Sent());
    EXPECT_GT(lost, 0u) << "the reader was not slow enough to test anything";
    std::printf("[soak] %d rounds: generator sent %llu, reader received %llu, lost %llu in %llu announced gaps\n",
                rounds, static_cast<unsigned long long>(flood->Sent()), static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(announcements));
}

// The card vanishes mid-traffic and comes back, over and over: requests answer
// CAN_ERR_RESOURCE while it is gone, the client's init brings it back, and the echo
// works every time.
TEST_F(Soak, CardVanishesAndReturnsUnderTraffic) {
    Bring();
    InitController();
    const int cycles = Scaled(150);
    uint32_t echoed = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        for (uint32_t id = 0x20; id < 0x24; ++id) WriteControl(Frame(id, {2}));
        AdvanceBus(100'000 * (cycle % 3));
        SetCardPresent(false);
        StepBus();
        CanMessageTimed record{};
        while (ReadControlTimed(&record) == CAN_ERR_OK) {
        }
        ASSERT_EQ(ReadControlTimed(&record), CAN_ERR_RESOURCE) << "cycle " << cycle;
        ASSERT_EQ(WriteControl(Frame(0x30, {3})), CAN_ERR_RESOURCE) << "cycle " << cycle;
        SetCardPresent(true);
        InitController();
        StepBus();
        Drain();
        Echo(Frame(0x40, {static_cast<uint8_t>(cycle)}));
        std::vector<CanMessageTimed> got = Drain();
        ASSERT_EQ(got.size(), 1u) << "cycle " << cycle;
        ASSERT_EQ(got[0].DATA[0], static_cast<uint8_t>(cycle));
        ++echoed;
    }
    EXPECT_EQ(echoed, static_cast<uint32_t>(cycles));
    std::printf("[soak] %d vanish/return cycles, every echo back\n", cycles);
}

// Re-init and the close code while a writer and a reader run: no crash, the card never
// fails its register test, and what the reader gets is never out of order or twice
// (frames queued at an init are dropped by the client's own request).
TEST_F(Soak, ReinitDuringTrafficKeepsOrder) {
    Bring();
    InitController();
    std::atomic<bool> stop{false};
    std::atomic<int> round{0}, burstDone{-1};
    std::atomic<uint32_t> accepted{0}, received{0}, misordered{0};
    // A burst of frames per round, so that the bus also has room for the echoes.
    std::thread writer([&] {
        uint32_t n = 0;
        for (int seen = -1; !stop;) {
            if (round.load() == seen) {
                Sleep(0);
                continue;
            }
            seen = round.load();
            for (int i = 0; i < 8; ++i, ++n) {
                CanMessage record = Frame(0x200, {});
                record.LEN = 4;
                std::memcpy(record.DATA, &n, 4);
                if (Ioctl(device, IOCTL_CAN_WRITE, RecordRequest(&record), 4).Word(0) == CAN_ERR_OK) ++accepted;
            }
            burstDone = seen;
        }
    });
    std::thread reader([&] {
        uint32_t last = 0;
        bool any = false;
        while (!stop) {
            CanMessageTimed msg{};
            if (Ioctl(device, IOCTL_CAN_READEX, RecordRequest(&msg), 4).Word(0) != CAN_ERR_OK) {
                Sleep(0);
                continue;
            }
            if (msg.MSGTYPE == CAN_MSGTYPE_STATUS) continue;
            uint32_t n = CounterOf(msg);
            if (any && n <= last) ++misordered;
            last = n;
            any = true;
            ++received;
        }
    });
    const int rounds = Scaled(600);
    int failedInits = 0;
    // Each round lets the writer send its burst first.
    InitsDuringTraffic(rounds, [&](int r) -> uint64_t {
        round = r;
        for (int wait = 0; wait < 2000 && burstDone.load() != r; ++wait) Sleep(1);
        return 1'000'000 + 100'000 * (r % 11);
    }, &failedInits);
    stop = true;
    writer.join();
    reader.join();
    EXPECT_EQ(failedInits, 0);
    EXPECT_EQ(misordered.load(), 0u);
    EXPECT_GT(received.load(), 0u);
    std::printf("[soak] %d inits during traffic: %u frames accepted, %u received in order\n", rounds,
                accepted.load(), received.load());
}

// A client closes the device while its writer and reader threads still use the handle:
// their requests fail with a clear error afterwards, nothing crashes, and the device
// opens again.
TEST_F(Soak, CloseWhileWriterAndReaderRun) {
    Bring();
    CloseDevice();
    auto cycle = [&](int n) {
        HANDLE handle = OpenDevice();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        device = handle;
        InitController();
        std::atomic<bool> stop{false};
        std::atomic<int> unexpected{0};
        auto worker = [&](DWORD code) {
            while (!stop) {
                CanMessageTimed record{};
                record.LEN = 1;
                Answer answer = Ioctl(handle, code, RecordRequest(&record), 4);
                if (!answer.Ok && answer.LastError != ERROR_INVALID_HANDLE) ++unexpected;
                if (!answer.Ok) Sleep(0);
            }
        };
        std::thread writer(worker, IOCTL_CAN_WRITE);
        std::thread reader(worker, IOCTL_CAN_READEX);
        AdvanceBus(200'000);
        CloseDevice();
        stop = true;
        writer.join();
        reader.join();
        ASSERT_EQ(unexpected.load(), 0) << "cycle " << n;
    };
    for (int n = 0; n < 5; ++n) cycle(n);
    const int cycles = Scaled(300);
    Holdings before = Settled();
    for (int n = 0; n < cycles && !HasFatalFailure(); ++n) cycle(n);
    ExpectSameHoldings(before, Settled(before.threads), cycles);
}

}  // namespace
}  // namespace drvtest
