// Frames on the emulated bus: echo round trips, timestamps, bus-off as a status
// message and the recovery from it, the client's event, the receive-queue overrun
// marker, controller re-initialisation while frames flow, and a card that vanishes.
#include <atomic>
#include <set>
#include <thread>

#include "bench_access.h"
#include "driver_fixture.h"
#include "wait_until.h"

namespace drvtest {
namespace {

using TrafficTest = DriverTest;

void ExpectSameFrame(const CanMessage& got, const CanMessage& sent) {
    EXPECT_EQ(got.ID, sent.ID);
    EXPECT_EQ(got.MSGTYPE, sent.MSGTYPE);
    EXPECT_EQ(got.LEN, sent.LEN);
    EXPECT_EQ(std::memcmp(got.DATA, sent.DATA, sent.LEN), 0);
}

TEST_F(TrafficTest, EchoComesBackThroughControlCodeAndStreamReads) {
    Bring();
    InitController();
    CanMessage standard = Frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    Echo(standard);
    CanMessage got{};
    ASSERT_EQ(ReadControl(&got), CAN_ERR_OK);
    ExpectSameFrame(got, standard);

    CanMessage extended = Frame(0x1ABCDEF0, {9, 8}, CAN_MSGTYPE_EXTENDED);
    Echo(extended);
    uint8_t buffer[16];
    uint32_t marker = CAN_READ_ONE;
    std::memcpy(buffer, &marker, 4);
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &count, nullptr));
    ASSERT_EQ(count, 16u);
    std::memcpy(&got, buffer, 16);
    ExpectSameFrame(got, extended);

    CanMessage remote = Frame(0x55, {}, CAN_MSGTYPE_RTR);
    remote.LEN = 5;
    Echo(remote);
    ASSERT_EQ(ReadControl(&got), CAN_ERR_OK);
    EXPECT_EQ(got.MSGTYPE, CAN_MSGTYPE_RTR);
    EXPECT_EQ(got.LEN, 5u);
}

// With timestamps on, every record carries the counter at reception, in order; with
// them off again the frames still arrive.
TEST_F(TrafficTest, TimestampsFollowTheSelector) {
    Bring();
    InitController();
    SetParameter(CAN_PARAM_TIMESTAMP, 1);
    LARGE_INTEGER before{};
    QueryPerformanceCounter(&before);
    Echo(Frame(0x1, {1}));
    Echo(Frame(0x2, {2}));
    LARGE_INTEGER after{};
    QueryPerformanceCounter(&after);

    CanMessageTimed first{}, second{};
    ASSERT_EQ(ReadControlTimed(&first), CAN_ERR_OK);
    uint8_t buffer[24];
    uint32_t marker = CAN_READ_ONE_TIMED;
    std::memcpy(buffer, &marker, 4);
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &count, nullptr));
    ASSERT_EQ(count, 24u);
    std::memcpy(&second, buffer, 24);
    EXPECT_EQ(first.ID, 0x1u);
    EXPECT_EQ(second.ID, 0x2u);
    EXPECT_GE(first.TIMESTAMP, static_cast<uint64_t>(before.QuadPart));
    EXPECT_GE(second.TIMESTAMP, first.TIMESTAMP);
    EXPECT_LE(second.TIMESTAMP, static_cast<uint64_t>(after.QuadPart));

    SetParameter(CAN_PARAM_TIMESTAMP, 0);
    Echo(Frame(0x3, {3}));
    CanMessageTimed third{};
    ASSERT_EQ(ReadControlTimed(&third), CAN_ERR_OK);
    EXPECT_EQ(third.ID, 0x3u);
}

// The faulty node destroys every frame the card sends until the card goes bus-off:
// the reader sees 0xF23 with CAN_ERR_BUSOFF, writes are refused until bus-on.
TEST_F(TrafficTest, BusOffArrivesAsStatusAndRefusesWritesUntilBusOn) {
    Bring("faulty.reg");
    InitController();
    SetFaultyNodeActive(true);
    ASSERT_EQ(WriteControl(Frame(0x100, {1})), CAN_ERR_OK);
    StepBus();

    std::vector<CanMessageTimed> got = Drain();
    ASSERT_FALSE(got.empty());
    for (const CanMessageTimed& msg : got) {
        EXPECT_EQ(msg.ID, CAN_ID_STATUS);
        EXPECT_EQ(msg.MSGTYPE, CAN_MSGTYPE_STATUS);
        EXPECT_EQ(msg.LEN, 4u);
    }
    EXPECT_EQ(got.back().DATA[3], CAN_ERR_BUSOFF);
    Answer status = Control(IOCTL_CAN_STATUS, {}, 4);
    EXPECT_TRUE(status.Word(0) & CAN_ERR_BUSOFF);

    EXPECT_EQ(WriteControl(Frame(0x101, {})), CAN_ERR_BUSOFF);
    CanMessage msg = Frame(0x102, {});
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(device, &msg, sizeof msg, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(msg.ID, CAN_ERR_BUSOFF);

    SetFaultyNodeActive(false);
    Answer busOn = Control(IOCTL_CAN_SETBUSON, {}, 4);
    ASSERT_TRUE(busOn.Ok);
    EXPECT_EQ(busOn.Word(0), 0u);
    StepBus();  // the recovery sequence of idle bits
    EXPECT_EQ(WriteControl(Frame(0x103, {3})), CAN_ERR_OK);
}

// At bus-off the controller drops its pending request without a transmit interrupt.
// The frames still queued then go out after the recovery, in order; the frame that
// was on the bus at bus-off is lost, which the bus-off status message announces.
TEST_F(TrafficTest, FramesQueuedAtBusOffGoOutInOrderAfterRecovery) {
    Bring("faulty.reg");
    InitController();
    SetFaultyNodeActive(true);
    for (uint32_t id = 0x100; id <= 0x105; ++id) ASSERT_EQ(WriteControl(Frame(id, {1})), CAN_ERR_OK) << id;
    StepBus();
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().DATA[3], CAN_ERR_BUSOFF);

    SetFaultyNodeActive(false);
    ASSERT_TRUE(Control(IOCTL_CAN_SETBUSON, {}, 4).Ok);
    StepBus();
    std::vector<uint32_t> frames;
    for (const CanMessageTimed& msg : Drain()) {
        if (msg.MSGTYPE != CAN_MSGTYPE_STATUS) frames.push_back(msg.ID);
    }
    EXPECT_EQ(frames, (std::vector<uint32_t>{0x101, 0x102, 0x103, 0x104, 0x105}));

    Echo(Frame(0x106, {6}));
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x106u);
}

// The close code puts a bus-off controller into reset mode; bus-on afterwards must not
// take it out of reset behind the driver's back (it would run while writes are refused
// as if it did not). Only the next init brings it back.
TEST_F(TrafficTest, BusOnAfterTheCloseCodeLeavesTheControllerInReset) {
    Bring("faulty.reg");
    InitController();
    SetFaultyNodeActive(true);
    ASSERT_EQ(WriteControl(Frame(0x100, {1})), CAN_ERR_OK);
    StepBus();
    ASSERT_TRUE(Control(IOCTL_CAN_STATUS, {}, 4).Word(0) & CAN_ERR_BUSOFF);
    SetFaultyNodeActive(false);

    ASSERT_TRUE(Control(IOCTL_CAN_CLOSE, {}, 4).Ok);
    auto* mod = reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(0x300));
    ASSERT_TRUE(READ_PORT_UCHAR(mod) & 0x01) << "the close code left reset mode on";
    Answer busOn = Control(IOCTL_CAN_SETBUSON, {}, 4);
    ASSERT_TRUE(busOn.Ok);
    EXPECT_EQ(busOn.Word(0), 0u);
    StepBus();
    EXPECT_TRUE(READ_PORT_UCHAR(mod) & 0x01) << "bus-on took a closed controller out of reset mode";
    EXPECT_EQ(WriteControl(Frame(0x101, {1})), CAN_ERR_RESOURCE);

    InitController();
    StepBus();  // leaving reset mode at the init runs the bus-off recovery
    Echo(Frame(0x102, {2}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().ID, 0x102u);
}

// Before an init and after the close code the controller sits in reset mode: nothing
// would send a message, so none is accepted.
TEST_F(TrafficTest, WritesAreRefusedWhileTheControllerIsNotRunning) {
    Bring();
    auto refusedBothWays = [&] {
        EXPECT_EQ(WriteControl(Frame(0x1, {1})), CAN_ERR_RESOURCE);
        CanMessage msg = Frame(0x2, {2});
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(device, &msg, sizeof msg, &written, nullptr));
        EXPECT_EQ(written, 4u);
        EXPECT_EQ(msg.ID, CAN_ERR_RESOURCE);
        std::vector<CanMessage> batch(3, Frame(0x3, {3}));
        Answer many = Control(IOCTL_CAN_WRITEMANY, ArrayRequest(batch.data(), 3), 8);
        EXPECT_EQ(many.Word(0), CAN_ERR_RESOURCE);
        EXPECT_EQ(many.Word(1), 0u);
    };
    refusedBothWays();
    InitController();
    Echo(Frame(0x10, {1}));
    ASSERT_TRUE(Control(IOCTL_CAN_CLOSE, {}, 4).Ok);
    refusedBothWays();
    StepBus();
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 0u) << "the close code dropped the echo and nothing else came";
    InitController();
    Echo(Frame(0x11, {1}));
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x11u);
}

// Init and the close code from the client thread while a writer and a reader run and
// the IST transmits: queued frames are dropped, nothing crashes, every init of the
// working card succeeds, and readers get only whole frames.
TEST_F(TrafficTest, InitAndCloseCodeDuringTrafficNeverFail) {
    Bring();
    InitController();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, accepted{0}, torn{0};
    std::thread writer([&] {
        for (uint32_t n = 0; !stop; ++n) {
            CanMessage record = Frame(0x200 + (n & 0xFF), {static_cast<uint8_t>(n), 0x5A});
            const uint32_t word = Ioctl(device, IOCTL_CAN_WRITE, RecordRequest(&record), 4).Word(0);
            if (word == CAN_ERR_OK) {
                ++accepted;
            } else if (word != CAN_ERR_XMTQUEUEFULL && word != CAN_ERR_RESOURCE) {
                ++unexpected;
            }
        }
    });
    std::thread reader([&] {
        while (!stop) {
            CanMessageTimed msg{};
            if (Ioctl(device, IOCTL_CAN_READEX, RecordRequest(&msg), 4).Word(0) != CAN_ERR_OK) continue;
            const bool frame = msg.ID >= 0x200 && msg.ID <= 0x2FF && msg.LEN == 2 && msg.DATA[1] == 0x5A;
            if (!frame && msg.MSGTYPE != CAN_MSGTYPE_STATUS) ++torn;
        }
    });
    // On a loaded host the writer may not have run yet: the inits must meet traffic.
    ASSERT_TRUE(waittest::WaitUntil([&] { return accepted.load() > 0; }, std::chrono::seconds(20)))
        << "the writer never had a frame accepted";
    int failedInits = 0;
    // A few frames a round: transmit interrupts for the IST.
    InitsDuringTraffic(300, [](int round) { return 150'000 + 10'000 * (round % 7); }, &failedInits);
    stop = true;
    writer.join();
    reader.join();
    EXPECT_EQ(failedInits, 0) << "a working card failed its register test";
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(accepted.load(), 0);

    StepBus();
    Drain();
    Echo(Frame(0x7E, {7}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x7Eu);
}

// The card vanishes while frames are queued (its ports float at 0xFF and so does its
// interrupt line): the IST's pass stops at once, stores no phantom frame, says so once
// on the console, and requests answer CAN_ERR_RESOURCE. Put back, the card works after
// the client's init, and the device still closes and opens cleanly.
TEST_F(TrafficTest, CardVanishesMidTrafficAndComesBack) {
    cetest::StartConsoleCapture();
    Bring();
    InitController();
    Echo(Frame(0x10, {1}));
    for (uint32_t id = 0x20; id < 0x24; ++id) ASSERT_EQ(WriteControl(Frame(id, {2})), CAN_ERR_OK);
    SetCardPresent(false);
    StepBus();  // the pass must end for the interrupts to settle

    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u) << "only the echo from before, no phantom frame";
    EXPECT_EQ(got[0].ID, 0x10u);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + kConsoleCardAbsentLine);
    CanMessageTimed record{};
    EXPECT_EQ(ReadControlTimed(&record), CAN_ERR_RESOURCE);
    std::vector<uint8_t> buffer(16);
    uint32_t marker = CAN_READ_ONE;
    std::memcpy(buffer.data(), &marker, 4);
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(device, buffer.data(), 16, &count, nullptr));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(buffer[1], CAN_ERR_RESOURCE >> 8);
    EXPECT_EQ(WriteControl(Frame(0x30, {3})), CAN_ERR_RESOURCE);
    EXPECT_EQ(Control(IOCTL_CAN_STATUS, {}, 4).Word(0), CAN_ERR_RESOURCE);
    EXPECT_EQ(Control(IOCTL_CAN_SETBUSON, {}, 4).Word(0), CAN_ERR_RESOURCE);
    std::vector<uint8_t> init(16, 0);
    init[0] = kBitTiming1M & 0xFF;
    EXPECT_EQ(Control(IOCTL_CAN_INIT, init, 4).Word(0), CAN_ERR_RESOURCE) << "no card, no init";
    StepBus();
    EXPECT_EQ(cetest::TakeConsoleCapture(), "") << "said once";

    SetCardPresent(true);
    InitController();
    StepBus();
    Drain();  // what the controller received while it was unreachable
    Echo(Frame(0x40, {4}));
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x40u);

    // The card vanishes again, and the device is closed and opened meanwhile.
    SetCardPresent(false);
    StepBus();
    EXPECT_EQ(cetest::TakeConsoleCapture(), kConsoleCardAbsentLine) << "a new absence is said again";
    CloseDevice();
    SetCardPresent(true);
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    Echo(Frame(0x50, {5}));
    got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x50u);
    cetest::StopConsoleCapture();
}

// Every arrival beyond the queue's capacity turns the newest entry into the marker.
TEST_F(TrafficTest, ReceiveQueueOverrunGivesMarker) {
    Bring("small_queue.reg");  // QueueRCV 8: seven messages fit
    InitController();
    for (uint32_t id = 1; id <= 12; ++id) Echo(Frame(id, {static_cast<uint8_t>(id)}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 7u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].ID, i + 1);
    const CanMessageTimed& marker = got[6];
    EXPECT_EQ(marker.ID, CAN_ID_RCVQUEUEOVERRUN);
    EXPECT_EQ(marker.MSGTYPE, CAN_MSGTYPE_STATUS);
    EXPECT_EQ(marker.LEN, 4u);
    EXPECT_EQ(marker.DATA[3], CAN_ERR_RCVQUEUEOVERRUN);
}

// A thread waiting on the client's named event, counting how often it was freed.
class EventWaiter {
public:
    explicit EventWaiter(HANDLE event) : event_(event), thread_([this] { Run(); }) {}
    ~EventWaiter() {
        stop_ = true;
        SetEvent(event_);
        thread_.join();
    }
    // Bounded poll until the waiter is blocked on the event.
    bool Blocked() {
        for (int i = 0; i < 5000; ++i) {
            if (cetest::WaitingThreads(event_) == 1) return true;
            std::this_thread::yield();
            Sleep(1);
        }
        return false;
    }
    bool WaitForWakes(int wakes) {
        for (int i = 0; i < 5000 && wakes_.load() < wakes; ++i) Sleep(1);
        return wakes_.load() == wakes;
    }
    int Wakes() const { return wakes_.load(); }

private:
    void Run() {
        while (!stop_) {
            if (WaitForSingleObject(event_, INFINITE) == WAIT_OBJECT_0 && !stop_) ++wakes_;
        }
    }
    HANDLE event_;
    std::atomic<bool> stop_{false};
    std::atomic<int> wakes_{0};
    std::thread thread_;
};

class ClientEventTest : public DriverTest {
protected:
    void SetUpEvent(const char* bench) {
        Bring(bench);
        event = CreateEvent(nullptr, FALSE, FALSE, u"OrvaTestEvent");
        ASSERT_NE(event, nullptr);
        std::vector<uint8_t> in = Words({CAN_PARAM_EVENTNAME});
        for (char16_t c : std::u16string(u"OrvaTestEvent")) {
            in.push_back(c & 0xFF);
            in.push_back(c >> 8);
        }
        in.insert(in.end(), {0, 0});
        ASSERT_TRUE(Control(IOCTL_CAN_SETPARAM, in, 4).Ok);
        InitController();
    }
    void TearDown() override {
        waiter.reset();
        if (event) CloseHandle(event);
        DriverTest::TearDown();
    }
    HANDLE event = nullptr;
    std::unique_ptr<EventWaiter> waiter;
};

TEST_F(ClientEventTest, PulsedOncePerPassWithNews) {
    SetUpEvent("echo.reg");
    waiter = std::make_unique<EventWaiter>(event);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(waiter->Blocked());
        Echo(Frame(0x10 + i, {}));
        ASSERT_TRUE(waiter->WaitForWakes(i)) << "after frame " << i << ": " << waiter->Wakes();
    }
    EXPECT_EQ(Drain().size(), 3u);
}

// Transmit-complete passes bring the client nothing: the first wake comes with the
// first received frame.
TEST_F(ClientEventTest, NotPulsedForTransmitOnlyPasses) {
    SetUpEvent("quiet.reg");
    std::atomic<int> phase{1};
    std::atomic<int> wokenIn{0};
    std::thread single([&] {
        WaitForSingleObject(event, INFINITE);
        wokenIn = phase.load();
    });
    for (int i = 0; i < 5000 && cetest::WaitingThreads(event) != 1; ++i) Sleep(1);
    ASSERT_EQ(cetest::WaitingThreads(event), 1u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(WriteControl(Frame(0x400 + i, {1})), CAN_ERR_OK);
        StepBus();
    }
    phase = 2;
    SendFromScriptedNode(Frame(0x7F, {7}));
    StepBus();
    single.join();
    EXPECT_EQ(wokenIn.load(), 2);
}

// The close code sets the event, so a client blocked on it wakes.
TEST_F(ClientEventTest, CloseCodeWakesWaiter) {
    SetUpEvent("echo.reg");
    waiter = std::make_unique<EventWaiter>(event);
    // The IST opens the event when it starts; a first frame shows that it holds it.
    ASSERT_TRUE(waiter->Blocked());
    Echo(Frame(0x1, {}));
    ASSERT_TRUE(waiter->WaitForWakes(1));
    ASSERT_TRUE(waiter->Blocked());
    ASSERT_TRUE(Control(IOCTL_CAN_CLOSE, {}, 4).Ok);
    EXPECT_TRUE(waiter->WaitForWakes(2));
}

}  // namespace
}  // namespace drvtest
