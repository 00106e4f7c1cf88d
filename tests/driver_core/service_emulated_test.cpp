// Servicing passes against the emulated controller on a virtual-clock bus: frames come
// from a scripted peer, the controller behaves as the datasheet says, and the core runs
// its real register sequences on it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core_harness.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "sja1000_regs.h"

namespace {

// The driver's register header and the model's are kept apart so each checks the other;
// every name they share must be spelled alike and mean the same register or bit.
#define SAME_IN_BOTH(name) static_assert(sja::name == hw::sja::name, #name)
SAME_IN_BOTH(MOD); SAME_IN_BOTH(CMR); SAME_IN_BOTH(SR); SAME_IN_BOTH(IR); SAME_IN_BOTH(IER);
SAME_IN_BOTH(BTR0); SAME_IN_BOTH(BTR1); SAME_IN_BOTH(OCR); SAME_IN_BOTH(EWLR); SAME_IN_BOTH(CDR);
SAME_IN_BOTH(ACR0); SAME_IN_BOTH(AMR0); SAME_IN_BOTH(kAcceptanceBytes);
SAME_IN_BOTH(FI); SAME_IN_BOTH(ID1); SAME_IN_BOTH(ID2); SAME_IN_BOTH(ID3); SAME_IN_BOTH(ID4);
SAME_IN_BOTH(SFF_DATA); SAME_IN_BOTH(EFF_DATA); SAME_IN_BOTH(kMaxDataBytes);
SAME_IN_BOTH(MOD_RM); SAME_IN_BOTH(MOD_LOM); SAME_IN_BOTH(MOD_AFM);
SAME_IN_BOTH(CMR_TR); SAME_IN_BOTH(CMR_AT); SAME_IN_BOTH(CMR_RRB); SAME_IN_BOTH(CMR_CDO);
SAME_IN_BOTH(SR_DOS); SAME_IN_BOTH(SR_TBS); SAME_IN_BOTH(SR_ES); SAME_IN_BOTH(SR_BS);
SAME_IN_BOTH(IR_RI); SAME_IN_BOTH(IR_TI); SAME_IN_BOTH(IR_EI); SAME_IN_BOTH(IR_DOI);
SAME_IN_BOTH(IR_WUI); SAME_IN_BOTH(IR_EPI); SAME_IN_BOTH(IR_ALI); SAME_IN_BOTH(IR_BEI);
SAME_IN_BOTH(EWLR_DEFAULT); SAME_IN_BOTH(CDR_CBP); SAME_IN_BOTH(CDR_PELICAN);
SAME_IN_BOTH(FI_FF); SAME_IN_BOTH(FI_RTR); SAME_IN_BOTH(FI_DLC_MASK);
SAME_IN_BOTH(SFF_ID_SHIFT1); SAME_IN_BOTH(SFF_ID_SHIFT2);
SAME_IN_BOTH(EFF_ID_SHIFT1); SAME_IN_BOTH(EFF_ID_SHIFT2); SAME_IN_BOTH(EFF_ID_SHIFT3); SAME_IN_BOTH(EFF_ID_SHIFT4);
#undef SAME_IN_BOTH

// The emulated controller behind the core's register seam; remembers which registers
// were read so a test can tell that no data register was touched, and lets a test step
// in before an access (to start another thread's work at an exact point).
class EmulatedRegisters final : public RegisterPort {
public:
    explicit EmulatedRegisters(hw::Sja1000& chip) : chip_(chip) {}
    uint8_t Read(uint8_t reg) override {
        if (before) before('R', reg);
        std::lock_guard lock(mutex_);
        reads.push_back(reg);
        return chip_.ReadRegister(reg);
    }
    void Write(uint8_t reg, uint8_t value) override {
        if (before) before('W', reg);
        chip_.WriteRegister(reg, value);
    }

    std::vector<uint8_t> reads;
    std::function<void(char op, uint8_t reg)> before;  // set while no other thread accesses

private:
    std::mutex mutex_;
    hw::Sja1000& chip_;
};

// Work on a second thread, as a client thread or the IST would run it beside the test's.
class OtherThread {
public:
    explicit OtherThread(std::function<void()> work)
        : thread_([this, work] {
              work();
              done_ = true;
          }) {}
    ~OtherThread() { thread_.join(); }
    // Bounded: false when the work is still running (blocked) after `ms`.
    bool Finished(int ms) {
        for (int i = 0; i < ms && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done_;
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Waits (bounded) until `flag` is set.
bool Await(const std::atomic<bool>& flag, int ms) {
    for (int i = 0; i < ms && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

hw::CanFrame BusFrame(uint32_t id, bool extended, bool remote, uint8_t dlc, uint8_t fill = 0x10) {
    hw::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = dlc;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(fill + i);
    return f;
}

class EmulatedService : public ::testing::Test {
protected:
    void Start(uint32_t rcvLength = 128) {
        h = std::make_unique<Harness>(rcvLength);
        h->core.Regs = &port;
        chip.ConnectBus(&bus);
        bus.Attach(&peer);
        ASSERT_EQ(CtrlInit(h->core, 0x0014), CAN_ERR_OK);  // 1 Mbit/s at 16 MHz
        ASSERT_TRUE(bus.RunUntilIdle());
        ASSERT_TRUE(chip.Online());
        port.reads.clear();
    }
    void TearDown() override { bus.Detach(&peer); }

    void Deliver(const std::vector<hw::CanFrame>& frames) {
        for (const hw::CanFrame& f : frames) peer.Send(f);
        ASSERT_TRUE(bus.RunUntilIdle());
    }
    bool ReadAnyDataRegister() const {
        for (uint8_t r : port.reads) {
            if (r >= sja::SFF_DATA && r <= 28 && r != sja::ID3 && r != sja::ID4) return true;
        }
        return false;
    }

    using Harness = CoreHarnessT<RecordingRegisters>;
    hw::VirtualBus bus{hw::BusClock::Virtual};
    hw::Sja1000 chip;
    hw::ScriptedSender peer{&bus};
    EmulatedRegisters port{chip};
    std::unique_ptr<Harness> h;
};

TEST_F(EmulatedService, RemoteFramesAreStoredWithTheirLengthCodeAndNoDataRead) {
    Start();
    for (bool extended : {false, true}) {
        Deliver({BusFrame(0x155, extended, true, 5)});
        port.reads.clear();
        EXPECT_EQ(ServiceInterrupts(h->core), 1u);
        EXPECT_FALSE(ReadAnyDataRegister());
        CanMessageTimed m;
        ASSERT_EQ(RcvQueueReadTimed(h->core, &m), CAN_ERR_OK);
        EXPECT_EQ(m.ID, 0x155u);
        EXPECT_EQ(m.MSGTYPE, extended ? 0x03 : 0x01);
        EXPECT_EQ(m.LEN, 5);
    }
}

TEST_F(EmulatedService, ZeroLengthAndLengthCodesNineToFifteenReadNoData) {
    Start();
    for (uint8_t dlc : {0, 9, 10, 11, 12, 13, 14, 15}) {
        Deliver({BusFrame(0x321, dlc % 2 == 1, false, dlc)});
        port.reads.clear();
        EXPECT_EQ(ServiceInterrupts(h->core), 1u);
        EXPECT_FALSE(ReadAnyDataRegister()) << int(dlc);
        CanMessageTimed m;
        ASSERT_EQ(RcvQueueReadTimed(h->core, &m), CAN_ERR_OK);
        EXPECT_EQ(m.ID, 0x321u);
        EXPECT_EQ(m.LEN, dlc);
    }
}

TEST_F(EmulatedService, ThreeWaitingFramesAreDrainedInOnePassInArrivalOrder) {
    Start();
    Deliver({BusFrame(0x100, false, false, 8, 0x20), BusFrame(0x1ABCDEF, true, false, 3, 0x30),
             BusFrame(0x7FF, false, false, 1, 0x40)});
    EXPECT_GE(ServiceInterrupts(h->core), 3u);
    const std::vector<CanMessageTimed> got = h->Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ID, 0x100u);
    EXPECT_EQ(got[0].DATA[7], 0x27);
    EXPECT_EQ(got[1].ID, 0x1ABCDEFu);
    EXPECT_EQ(got[1].MSGTYPE, CAN_MSGTYPE_EXTENDED);
    EXPECT_EQ(got[1].DATA[2], 0x32);
    EXPECT_EQ(got[2].ID, 0x7FFu);
    EXPECT_EQ(got[2].LEN, 1);
    EXPECT_EQ(chip.MessagesWaiting(), 0u);
}

TEST_F(EmulatedService, FullQueueLeavesTheMarkerAndStillCounts) {
    Start(4);
    std::vector<hw::CanFrame> frames;
    for (uint32_t i = 0; i < 5; ++i) frames.push_back(BusFrame(0x10 + i, false, false, 8));
    Deliver(frames);
    EXPECT_EQ(ServiceInterruptsTimed(h->core), 5u);
    EXPECT_EQ(chip.MessagesWaiting(), 0u) << "every frame released, stored or not";
    const std::vector<CanMessageTimed> got = h->Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ID, 0x10u);
    EXPECT_EQ(got[1].ID, 0x11u);
    EXPECT_EQ(got[2].ID, CAN_ID_RCVQUEUEOVERRUN);
    // The marker keeps the timestamp of the frame it replaced, taken after the one before.
    EXPECT_GE(got[2].TIMESTAMP, got[1].TIMESTAMP);
    EXPECT_GE(got[1].TIMESTAMP, got[0].TIMESTAMP);
    EXPECT_GT(got[0].TIMESTAMP, 0u);
}

TEST_F(EmulatedService, TimestampsNeverDecreaseWithinAPass) {
    Start();
    std::vector<hw::CanFrame> frames;
    for (uint32_t i = 0; i < 5; ++i) frames.push_back(BusFrame(0x200 + i, i % 2 == 0, false, i));
    Deliver(frames);
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    EXPECT_EQ(ServiceInterruptsTimed(h->core), 5u);
    QueryPerformanceCounter(&after);
    const std::vector<CanMessageTimed> got = h->Drain();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_GE(got.front().TIMESTAMP, static_cast<uint64_t>(before.QuadPart));
    EXPECT_LE(got.back().TIMESTAMP, static_cast<uint64_t>(after.QuadPart));
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].TIMESTAMP, got[i - 1].TIMESTAMP);
}

TEST_F(EmulatedService, ControllerOverrunGivesAStatusMessageAndIsCleared) {
    Start();
    std::vector<hw::CanFrame> frames;
    // Eight 8-byte standard frames do not fit the controller's 64-byte receive buffer.
    for (uint32_t i = 0; i < 8; ++i) frames.push_back(BusFrame(0x300 + i, false, false, 8));
    Deliver(frames);
    ASSERT_NE(chip.PeekStatus() & sja::SR_DOS, 0);
    ServiceInterrupts(h->core);
    EXPECT_EQ(chip.PeekStatus() & sja::SR_DOS, 0) << "clear data overrun was sent";
    const std::vector<CanMessageTimed> got = h->Drain();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].ID, 0x300u);
    EXPECT_EQ(got[1].ID, CAN_ID_STATUS);
    EXPECT_EQ(got[1].DATA[3], CAN_ERR_DATAOVERRUN);
    size_t frameCount = 0;
    for (const CanMessageTimed& m : got) frameCount += m.ID != CAN_ID_STATUS;
    EXPECT_EQ(frameCount, got.size() - 1);
}

TEST_F(EmulatedService, ErrorAndOverrunInOneIterationGiveTwoStatusMessagesErrorFirst) {
    Start();
    hw::FaultyNode faulty;
    bus.Attach(&faulty);
    // Twelve destroyed transmissions take the transmit error counter to the warning limit
    // and the success after them below it again (error interrupts, bus errors); frames the
    // peer sends afterwards overrun the receive buffer.
    faulty.DestroyNext(12);
    ASSERT_EQ(XmtSend(h->core, Msg(0x555, 0, 1)), CAN_ERR_OK);
    ASSERT_TRUE(bus.RunUntilIdle());
    bus.Detach(&faulty);
    std::vector<hw::CanFrame> frames;
    for (uint32_t i = 0; i < 8; ++i) frames.push_back(BusFrame(0x300 + i, false, false, 8));
    Deliver(frames);
    const uint8_t ir = chip.PeekInterrupts();
    ASSERT_NE(ir & sja::IR_EI, 0);
    ASSERT_NE(ir & sja::IR_DOI, 0);

    EXPECT_GE(ServiceInterrupts(h->core), 3u);
    const std::vector<CanMessageTimed> got = h->Drain();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].ID, 0x300u) << "the receive step comes first in the iteration";
    EXPECT_EQ(got[1].ID, CAN_ID_STATUS);
    EXPECT_TRUE(got[1].DATA[3] == CAN_ERR_BUSWARNING || got[1].DATA[3] == CAN_ERR_BUSERROR);
    EXPECT_EQ(got[2].ID, CAN_ID_STATUS);
    EXPECT_EQ(got[2].DATA[3], CAN_ERR_DATAOVERRUN);
}

TEST_F(EmulatedService, TransmitOnlyPassesAnswerZeroAndSendTheQueueInOrder) {
    Start();
    ASSERT_EQ(XmtSend(h->core, Msg(0x101, 0, 3)), CAN_ERR_OK);  // straight into the buffer
    ASSERT_EQ(XmtSend(h->core, Msg(0x102, 0, 8)), CAN_ERR_OK);  // queued behind it
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(bus.RunUntilIdle());
        EXPECT_EQ(ServiceInterrupts(h->core), 0u) << pass;
    }
    ASSERT_TRUE(bus.RunUntilIdle());
    const std::vector<hw::CanFrame> got = peer.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x101u);
    EXPECT_EQ(got[0].dlc, 3);
    EXPECT_EQ(got[1].id, 0x102u);
    EXPECT_EQ(got[1].data[7], 0xA7);
}

TEST_F(EmulatedService, QueuedFrameWithLengthCodeAbove8CarriesItsOwnEightBytes) {
    Start();
    CanMessage first = Msg(0x111, 0, 8);
    std::memset(first.DATA, 0x11, 8);
    CanMessage second = Msg(0x222, 0, 12);
    std::memset(second.DATA, 0x22, 8);
    ASSERT_EQ(XmtSend(h->core, first), CAN_ERR_OK);
    ASSERT_EQ(XmtSend(h->core, second), CAN_ERR_OK);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(ServiceInterrupts(h->core), 0u);
    ASSERT_TRUE(bus.RunUntilIdle());
    const std::vector<hw::CanFrame> got = peer.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].dlc, 12);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[1].data[i], 0x22) << "no stale byte of the frame before";
}

TEST_F(EmulatedService, RegisterTestAndResetOnTheEmulatedController) {
    Start();
    CtrlReset(h->core);
    EXPECT_FALSE(chip.Online());
    EXPECT_EQ(chip.PeekInterrupts(), 0);
    EXPECT_EQ(CtrlInit(h->core, 0x0014), CAN_ERR_OK);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_TRUE(chip.Online());
    EXPECT_TRUE(ConsoleLines().empty());
}

// A client thread resets or re-initialises the controller while the IST is between
// seeing queued messages and taking one: the reset waits for the pass, the pass sends
// what it took, and what was still queued is dropped.
class ResetDuringTransmitPass : public EmulatedService, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetDuringTransmitPass, WaitsForThePassAndDropsTheQueue) {
    const bool reinit = GetParam();
    Start();
    ASSERT_EQ(XmtSend(h->core, Msg(0x101, 0, 1)), CAN_ERR_OK);  // straight into the buffer
    ASSERT_EQ(XmtSend(h->core, Msg(0x102, 0, 1)), CAN_ERR_OK);  // queued
    ASSERT_EQ(XmtSend(h->core, Msg(0x103, 0, 1)), CAN_ERR_OK);  // queued
    ASSERT_TRUE(bus.RunUntilIdle());                             // 0x101 done: TI waits

    const std::thread::id ist = std::this_thread::get_id();
    std::unique_ptr<OtherThread> client;
    DWORD initResult = 0xFFFF;
    // The pass's status read under XmtLock comes after it saw the queue non-empty.
    port.before = [&](char op, uint8_t reg) {
        if (std::this_thread::get_id() != ist || client || op != 'R' || reg != sja::SR) return;
        client = std::make_unique<OtherThread>([&] {
            if (reinit) {
                initResult = CtrlInit(h->core, 0x0014);
            } else {
                CtrlReset(h->core);
            }
        });
        EXPECT_FALSE(client->Finished(200)) << "the reset did not wait for the pass";
    };
    ServiceInterrupts(h->core);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->Finished(5000));
    client.reset();
    port.before = nullptr;
    if (reinit) {
        EXPECT_EQ(initResult, CAN_ERR_OK);
    }

    const XmtIndices xmt = XmtIndicesOf(h->core);
    EXPECT_EQ(xmt.read, xmt.write) << "the reset dropped the queue";
    ASSERT_TRUE(bus.RunUntilIdle());
    for (const hw::CanFrame& f : peer.Received()) EXPECT_NE(f.id, 0x103u) << "a dropped message was sent";
    if (reinit) {
        ASSERT_EQ(XmtSend(h->core, Msg(0x104, 0, 1)), CAN_ERR_OK);
        ASSERT_TRUE(bus.RunUntilIdle());
        ASSERT_FALSE(peer.Received().empty());
        EXPECT_EQ(peer.Received().back().id, 0x104u);
    } else {
        EXPECT_EQ(XmtSend(h->core, Msg(0x104, 0, 1)), CAN_ERR_RESOURCE) << "nothing would send it";
    }
}

INSTANTIATE_TEST_SUITE_P(InitAndReset, ResetDuringTransmitPass, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Init" : "Reset");
                         });

// The register test writes registers 16..23 in reset mode; the transmit buffer has the
// same addresses. Neither the IST's pass nor a direct send may write them meanwhile:
// a working controller never fails its register test.
class RegisterTestBesideTransmit : public EmulatedService, public ::testing::WithParamInterface<bool> {};

TEST_P(RegisterTestBesideTransmit, InitNeverFailsOnAWorkingController) {
    const bool byPass = GetParam();
    Start();
    if (byPass) {
        ASSERT_EQ(XmtSend(h->core, Msg(0x201, 0, 8)), CAN_ERR_OK);
        ASSERT_EQ(XmtSend(h->core, Msg(0x202, 0, 8)), CAN_ERR_OK);  // queued: the pass loads it
        ASSERT_TRUE(bus.RunUntilIdle());
    }
    const std::thread::id sender = std::this_thread::get_id();
    std::atomic<bool> inRegisterTest{false}, senderDone{false};
    std::unique_ptr<OtherThread> client;
    DWORD initResult = 0xFFFF;
    port.before = [&](char op, uint8_t reg) {
        if (std::this_thread::get_id() != sender) {
            // The last write of the test's first round: registers 16..22 hold its patterns.
            if (op == 'W' && reg == 23 && !inRegisterTest) {
                inRegisterTest = true;
                Await(senderDone, 2000);
            }
            return;
        }
        if (client || op != 'R' || reg != sja::SR) return;
        client = std::make_unique<OtherThread>([&] { initResult = CtrlInit(h->core, 0x0014); });
        EXPECT_FALSE(Await(inRegisterTest, 200)) << "the register test ran beside a send";
    };
    if (byPass) {
        ServiceInterrupts(h->core);
    } else {
        EXPECT_EQ(XmtSend(h->core, Msg(0x203, 0, 8)), CAN_ERR_OK);
    }
    senderDone = true;
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->Finished(5000));
    port.before = nullptr;
    client.reset();
    EXPECT_EQ(initResult, CAN_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(PassAndDirectSend, RegisterTestBesideTransmit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Pass" : "DirectSend");
                         });

}  // namespace
