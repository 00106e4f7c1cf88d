// The controller model against the datasheet: registers, FIFO, interrupts, commands,
// fault confinement, filters and bit timing. Frames reach it over a virtual-clock bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "hw/frame_wire.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "filter_cases.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hw::sja;
using namespace hwtest;

constexpr uint64_t kBitNs = 1000;  // 1 Mbit/s

// One controller on a virtual bus with a scripted peer that acknowledges.
class ChipOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        chip.SetIrqSink([this](bool level) { irqChanges.push_back(level); });
        chip.ConnectBus(&bus);
        bus.Attach(&peer);
    }
    void TearDown() override { bus.Detach(&peer); }

    // Programs the chip and lets it join the bus.
    void Start(const ChipSetup& setup = {}) {
        Program(chip, setup);
        ASSERT_TRUE(bus.RunUntilIdle());
        ASSERT_TRUE(chip.Online());
    }

    VirtualBus bus{BusClock::Virtual};
    Sja1000 chip;
    ScriptedSender peer{&bus};
    std::vector<bool> irqChanges;
};

// ---------------------------------------------------------------------------------
// Power-up state and register access

TEST(Sja1000Reset, HardwareResetStateInBothMaps) {
    Sja1000 chip;
    // BasicCAN after power-up: what drivers probe.
    EXPECT_EQ(chip.ReadRegister(0) & 0xA1, 0x21);
    EXPECT_EQ(chip.ReadRegister(2), 0x0C);
    EXPECT_EQ(chip.ReadRegister(3), 0xE0);
    EXPECT_EQ(chip.ReadRegister(CDR), 0x00);
    EXPECT_EQ(chip.ReadRegister(1), 0xFF);
    chip.WriteRegister(CDR, CDR_PELICAN);
    EXPECT_EQ(chip.ReadRegister(MOD), 0x01);
    EXPECT_EQ(chip.ReadRegister(SR), 0x3C);
    EXPECT_EQ(chip.ReadRegister(IR), 0x00);
    EXPECT_EQ(chip.ReadRegister(EWLR), 96);
    EXPECT_EQ(chip.ReadRegister(RXERR), 0);
    EXPECT_EQ(chip.ReadRegister(TXERR), 0);
    EXPECT_EQ(chip.ReadRegister(RMC), 0);
    EXPECT_EQ(chip.ReadRegister(RBSA), 0);
    EXPECT_EQ(chip.ReadRegister(CDR), 0x80);
    EXPECT_FALSE(chip.IrqAsserted());
}

TEST(Sja1000Reset, BasicCanHidesTimingInOperatingMode) {
    Sja1000 chip;
    chip.WriteRegister(BTR0, 0x03);
    EXPECT_EQ(chip.ReadRegister(BTR0), 0x03);
    chip.WriteRegister(0, 0x00);  // CR: leave reset mode
    EXPECT_EQ(chip.ReadRegister(BTR0), 0xFF);
    EXPECT_EQ(chip.ReadRegister(0) & 0x01, 0);
    chip.WriteRegister(CDR, CDR_PELICAN);  // CAN mode changes only in reset mode
    EXPECT_EQ(chip.ReadRegister(CDR), 0x00);
}

struct AccessCase {
    const char* what;
    uint8_t reg;
    bool resetMode;   // accessed in reset mode (else operating mode)
    uint8_t preset;   // written in reset mode first
    uint8_t write;    // then written in the mode under test
    uint8_t expect;   // then read back
};

class Sja1000Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Sja1000Access, FollowsDatasheet) {
    const AccessCase& c = GetParam();
    Sja1000 chip;
    chip.WriteRegister(CDR, CDR_PELICAN);
    chip.WriteRegister(c.reg, c.preset);
    if (!c.resetMode) chip.WriteRegister(MOD, 0x00);
    chip.WriteRegister(c.reg, c.write);
    EXPECT_EQ(chip.ReadRegister(c.reg), c.expect) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sja1000Access,
    ::testing::Values(
        AccessCase{"BTR0 reset", BTR0, true, 0x11, 0x5A, 0x5A},
        AccessCase{"BTR0 operating", BTR0, false, 0x11, 0x5A, 0x11},
        AccessCase{"BTR1 reset", BTR1, true, 0x11, 0x1C, 0x1C},
        AccessCase{"BTR1 operating", BTR1, false, 0x14, 0x1C, 0x14},
        AccessCase{"OCR reset", OCR, true, 0x00, 0x1A, 0x1A},
        AccessCase{"OCR operating", OCR, false, 0x1A, 0x00, 0x1A},
        AccessCase{"EWLR reset", EWLR, true, 96, 50, 50},
        AccessCase{"EWLR operating", EWLR, false, 96, 50, 96},
        AccessCase{"RXERR reset", RXERR, true, 0, 7, 7},
        AccessCase{"RXERR operating", RXERR, false, 7, 9, 7},
        AccessCase{"TXERR reset", TXERR, true, 0, 9, 9},
        AccessCase{"TXERR operating", TXERR, false, 9, 20, 9},
        AccessCase{"IER reset", IER, true, 0, 0xAF, 0xAF},
        AccessCase{"IER operating", IER, false, 0, 0xAF, 0xAF},
        AccessCase{"ACR0 reset", 16, true, 0, 0x12, 0x12},
        AccessCase{"ACR3 reset", 19, true, 0, 0x34, 0x34},
        AccessCase{"AMR0 reset", 20, true, 0, 0x56, 0x56},
        AccessCase{"AMR3 reset", 23, true, 0, 0x78, 0x78},
        AccessCase{"24..28 read 0 in reset", 24, true, 0x99, 0x99, 0x00},
        AccessCase{"28 reads 0 in reset", 28, true, 0x99, 0x99, 0x00},
        AccessCase{"CMR reads 0", CMR, true, 0xFF, 0xFF, 0x00},
        AccessCase{"CMR reads 0 operating", CMR, false, 0x00, 0x0C, 0x00},
        AccessCase{"5 reads 0", 5, true, 0xFF, 0xFF, 0x00},
        AccessCase{"10 reads 0", 10, true, 0xFF, 0xFF, 0x00},
        AccessCase{"TEST reads 0", TEST, true, 0xFF, 0xFF, 0x00},
        AccessCase{"SR is read-only", SR, true, 0x00, 0x00, 0x3C},
        AccessCase{"RMC is read-only", RMC, true, 0x05, 0x05, 0x00},
        AccessCase{"RBSA reset", RBSA, true, 0, 0xFF, 0x3F},
        AccessCase{"RBSA operating", RBSA, false, 0x05, 0x10, 0x05},
        AccessCase{"CDR bit 4 reads 0", CDR, true, 0x80, 0xFF, 0xEF},
        AccessCase{"CDR operating: divider only", CDR, false, 0xC0, 0x07, 0xC7},
        AccessCase{"CDR operating: only the divider changes", CDR, false, 0xCD, 0x02, 0xCA},
        AccessCase{"MOD reset: LOM STM AFM", MOD, true, 0x01, 0x0F, 0x0F},
        AccessCase{"MOD reset: no sleep", MOD, true, 0x01, 0x11, 0x01},
        AccessCase{"MOD reset: bits 7-5 read 0", MOD, true, 0x01, 0xE1, 0x01},
        AccessCase{"MOD operating: LOM ignored", MOD, false, 0x01, 0x02, 0x00}),
    CaseName<AccessCase>);

TEST(Sja1000Access, FrameRegistersAreTheWindowInOperatingMode) {
    Sja1000 chip;
    chip.WriteRegister(CDR, CDR_PELICAN);
    chip.WriteRegister(16, 0xAA);  // ACR0
    chip.WriteRegister(MOD, 0x00);
    chip.WriteRegister(16, 0x55);  // transmit buffer, never read back here
    EXPECT_NE(chip.ReadRegister(16), 0x55);
    EXPECT_EQ(chip.ReadRegister(96), 0x55);  // the chip's own TX-buffer address
    chip.WriteRegister(MOD, MOD_RM);
    EXPECT_EQ(chip.ReadRegister(16), 0xAA);
}

TEST(Sja1000Access, BitRateFromTimingAndCrystal) {
    struct Case {
        uint8_t btr0, btr1;
        uint32_t crystal, rate;
    } cases[] = {
        {0x00, 0x14, 16'000'000, 1'000'000}, {0x80, 0x14, 16'000'000, 1'000'000},
        {0x00, 0x16, 16'000'000, 800'000},   {0x00, 0x1C, 16'000'000, 500'000},
        {0x01, 0x1C, 16'000'000, 250'000},   {0x03, 0x1C, 16'000'000, 125'000},
        {0x43, 0x2F, 16'000'000, 100'000},   {0x31, 0x1C, 16'000'000, 10'000},
        {0x00, 0x14, 8'000'000, 500'000},    {0x01, 0x1C, 24'000'000, 375'000},
    };
    for (const Case& c : cases) {
        Sja1000 chip(c.crystal);
        chip.WriteRegister(CDR, CDR_PELICAN);
        chip.WriteRegister(BTR0, c.btr0);
        chip.WriteRegister(BTR1, c.btr1);
        EXPECT_EQ(chip.CurrentBitRate(), 0u) << "reset mode";
        chip.WriteRegister(MOD, 0);
        EXPECT_EQ(chip.CurrentBitRate(), c.rate) << int(c.btr0) << "/" << int(c.btr1);
    }
}

// ---------------------------------------------------------------------------------
// Transmission

TEST_F(ChipOnBus, StatusChangesAtBusTimesNotAtTheWrite) {
    Start();
    const CanFrame f = Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    const uint64_t length = FrameBitLength(f);
    Send(chip, f);
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS | SR_TS), 0);  // requested, not started
    // The bus is idle: the frame starts at the current bus time, TS with its start of frame.
    bus.AdvanceBy(kBitNs);
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS | SR_TS), SR_TS) << "the bit after start of frame";
    bus.AdvanceBy((length - 1) * kBitNs - 1);
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS | SR_TS), SR_TS) << "the last bit of end of frame";
    EXPECT_EQ(chip.ReadRegister(IR) & IR_TI, 0);
    bus.AdvanceBy(1);
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS | SR_TS), SR_TBS | SR_TCS) << "end of frame";
    EXPECT_EQ(chip.ReadRegister(IR), IR_TI);
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0], f);
}

TEST_F(ChipOnBus, TransmitBufferIgnoresWritesWhileLocked) {
    Start();
    Send(chip, Std(0x100, {0x11}));
    LoadTx(chip, Std(0x200, {0x22}));  // TBS = 0: lost
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0], Std(0x100, {0x11}));
}

TEST_F(ChipOnBus, AbortBeforeStartReleasesBufferWithoutSuccess) {
    Start();
    Send(chip, Std(0x100));
    chip.WriteRegister(CMR, CMR_AT);
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS), SR_TBS);
    EXPECT_EQ(chip.ReadRegister(IR), IR_TI);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_TRUE(peer.Received().empty());
}

TEST_F(ChipOnBus, AbortDuringTransmissionLetsItFinish) {
    Start();
    Send(chip, Std(0x100, {1, 2}));
    bus.AdvanceBy(20 * kBitNs);
    ASSERT_TRUE(chip.PeekStatus() & SR_TS);
    chip.WriteRegister(CMR, CMR_AT);
    EXPECT_EQ(chip.PeekStatus() & SR_TBS, 0);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS), SR_TBS | SR_TCS);
    EXPECT_EQ(peer.Received().size(), 1u);
}

TEST_F(ChipOnBus, WindowShowsLastSentFrameWhileFifoIsEmpty) {
    Start();
    Send(chip, Std(0x3A5, {0xC3}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(RMC), 0);
    EXPECT_EQ(chip.ReadRegister(16), 0x01);  // DLC of the frame sent
    EXPECT_EQ(chip.ReadRegister(17), 0x3A5 >> 3);
}

TEST_F(ChipOnBus, SelfReceptionInSelfTestNeedsNoAcknowledge) {
    bus.Detach(&peer);
    ChipSetup s;
    s.mode = MOD_AFM | MOD_STM;
    Start(s);
    Send(chip, Std(0x7F0, {9}), CMR_SRR);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS | SR_RBS), SR_TBS | SR_TCS | SR_RBS);
    EXPECT_EQ(chip.ReadRegister(IR), IR_TI | IR_RI);
    EXPECT_EQ(TakeRx(chip), Std(0x7F0, {9}));
    EXPECT_EQ(chip.TxErrorCounter(), 0u);
}

TEST_F(ChipOnBus, SingleShotOnLoneNodeEndsAfterOneAttempt) {
    bus.Detach(&peer);
    Start();
    Send(chip, Std(0x100), CMR_TR | CMR_AT);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS), SR_TBS);
    EXPECT_EQ(chip.TxErrorCounter(), 8u);
    EXPECT_EQ(chip.ReadRegister(IR) & (IR_TI | IR_BEI), IR_TI | IR_BEI);
    EXPECT_EQ(chip.ReadRegister(ECC), 0xD9);  // ACK slot, transmitting
}

TEST_F(ChipOnBus, ListenOnlyNeitherSendsNorAcknowledges) {
    ChipSetup s;
    s.mode = MOD_AFM | MOD_LOM;
    Start(s);
    Send(chip, Std(0x100));
    EXPECT_TRUE(chip.PeekStatus() & SR_TBS);  // no transmission possible
    peer.SetRetry(false);
    peer.Send(Std(0x222, {1}));
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(peer.Attempts().size(), 1u);
    EXPECT_EQ(peer.Attempts()[0].outcome, FrameOutcome::NoAck);
    EXPECT_EQ(chip.ReadRegister(RMC), 0);  // broken by the sender's error flag
    EXPECT_EQ(chip.RxErrorCounter(), 0u);

    // With a third node acknowledging, the listener receives.
    ScriptedSender acker(&bus);
    const hwtest::Attached joined(bus, {&acker});
    peer.Send(Std(0x223, {2}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(RMC), 1);
    EXPECT_EQ(TakeRx(chip), Std(0x223, {2}));
}

// ---------------------------------------------------------------------------------
// Receive FIFO and interrupts

struct FifoCase {
    const char* what;
    CanFrame frame;
    unsigned fit;
};

class Sja1000Fifo : public ChipOnBus, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(Sja1000Fifo, CapacityByFrameSizeThenOverrunAndRecovery) {
    const FifoCase& c = GetParam();
    Start();
    for (unsigned i = 0; i < c.fit + 2; ++i) {
        CanFrame f = c.frame;
        f.id ^= i;  // tell them apart
        peer.Send(f);
    }
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(RMC), c.fit) << c.what;
    EXPECT_TRUE(chip.PeekStatus() & SR_DOS);
    // Two frames lost, one DOI: only DOS going 0 -> 1 interrupts.
    EXPECT_EQ(chip.ReadRegister(IR), IR_RI | IR_DOI);
    EXPECT_EQ(chip.ReadRegister(IR), IR_RI);
    for (unsigned i = 0; i < c.fit; ++i) {
        CanFrame expect = c.frame;
        expect.id ^= i;
        EXPECT_EQ(TakeRx(chip), expect) << c.what << " #" << i;
    }
    EXPECT_EQ(chip.ReadRegister(IR), 0);
    chip.WriteRegister(CMR, CMR_CDO);
    EXPECT_FALSE(chip.PeekStatus() & SR_DOS);
    // Room again: the next frame is stored and a new overrun would interrupt again.
    peer.Send(c.frame);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(RMC), 1);
    EXPECT_EQ(TakeRx(chip), c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Sja1000Fifo,
    ::testing::Values(FifoCase{"standard, 8 bytes", Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 5},
                      FifoCase{"standard, no data", Std(0x100), 21},
                      FifoCase{"standard remote, DLC 8", Std(0x100, {}, true, 8), 21},
                      FifoCase{"standard, 4 bytes", Std(0x100, {1, 2, 3, 4}), 9},
                      FifoCase{"extended, 8 bytes", Ext(0x1234567, {1, 2, 3, 4, 5, 6, 7, 8}), 4},
                      FifoCase{"extended, no data", Ext(0x1234567), 12},
                      FifoCase{"extended remote", Ext(0x1234567, {}, true, 3), 12}),
    CaseName<FifoCase>);

TEST_F(ChipOnBus, ReceiveBitStaysWhileFramesWait) {
    Start();
    for (int i = 0; i < 3; ++i) peer.Send(Std(0x200 + i, {uint8_t(i)}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_TRUE(chip.IrqAsserted());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chip.ReadRegister(IR) & IR_RI, IR_RI);
        EXPECT_EQ(chip.ReadRegister(IR) & IR_RI, IR_RI);  // reading does not clear it
        EXPECT_EQ(TakeRx(chip).id, 0x200u + i);
    }
    EXPECT_EQ(chip.ReadRegister(IR), 0);
    EXPECT_FALSE(chip.IrqAsserted());
    EXPECT_FALSE(chip.PeekStatus() & SR_RBS);
}

TEST_F(ChipOnBus, ReleaseWithMoreWaitingPulsesTheOutput) {
    Start();
    peer.Send(Std(0x201));
    peer.Send(Std(0x202));
    ASSERT_TRUE(bus.RunUntilIdle());
    chip.ReadRegister(IR);
    irqChanges.clear();
    chip.WriteRegister(CMR, CMR_RRB);  // RI drops and comes back: a new edge
    EXPECT_EQ(irqChanges, (std::vector<bool>{false, true}));
    irqChanges.clear();
    chip.WriteRegister(CMR, CMR_RRB);
    EXPECT_EQ(irqChanges, (std::vector<bool>{false}));
    chip.WriteRegister(CMR, CMR_RRB);  // empty: nothing moves
    EXPECT_EQ(chip.ReadRegister(RBSA), 6);
}

// The output reaches the sink once the controller's lock is let go: the driver's thread
// that an interrupt wakes reads the controller at once instead of waiting for the bus
// thread to finish its step. A thread of the sink's own looks at the chip meanwhile.
TEST_F(ChipOnBus, OutputReachesTheSinkWithTheControllerFree) {
    Start();
    chip.ReadRegister(IR);
    ASSERT_FALSE(chip.IrqAsserted());
    std::thread look;
    std::promise<void> looked;
    bool freeInSink = false;
    chip.SetIrqSink([&](bool level) {
        if (!level || look.joinable()) return;
        look = std::thread([&] {
            chip.PeekInterrupts();
            looked.set_value();
        });
        freeInSink = looked.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    peer.Send(Std(0x201));
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_TRUE(look.joinable()) << "no interrupt came";
    look.join();
    EXPECT_TRUE(freeInSink);
}

// The views and the bus's status questions take no lock: they must show what the
// registers show at every step, in both maps and every mode.
void ExpectViewsMatchRegisters(Sja1000& chip, const char* step) {
    const bool pelican = chip.ReadRegister(CDR) & CDR_PELICAN;
    const uint8_t interrupts = chip.PeekInterrupts();
    EXPECT_EQ(chip.IrqAsserted(), interrupts != 0) << step;
    if (pelican) {
        EXPECT_EQ(chip.PeekStatus(), chip.ReadRegister(SR)) << step;
        EXPECT_EQ(chip.MessagesWaiting(), chip.ReadRegister(RMC)) << step;
        EXPECT_EQ(std::min(chip.TxErrorCounter(), 255u), chip.ReadRegister(TXERR)) << step;
        EXPECT_EQ(chip.RxErrorCounter(), chip.ReadRegister(RXERR)) << step;
        const uint8_t mod = chip.ReadRegister(MOD);
        EXPECT_EQ(chip.Acknowledges(), !(mod & (MOD_LOM | MOD_SM))) << step;
        EXPECT_EQ(chip.RequiresAck(), !(mod & MOD_STM)) << step;
        const bool passive = chip.TxErrorCounter() >= 128 || chip.RxErrorCounter() >= 128;
        EXPECT_EQ(chip.SendsActiveErrorFlags(), !(mod & MOD_LOM) && !passive) << step;
    }
    EXPECT_EQ(chip.BitRate(), chip.Online() ? chip.CurrentBitRate() : 0u) << step;
    EXPECT_EQ(chip.Controller()->txErrors, std::min(chip.TxErrorCounter(), 255u)) << step;
    EXPECT_EQ(chip.BusOff(), (chip.PeekStatus() & SR_BS) != 0) << step;
}

TEST_F(ChipOnBus, ViewsWithoutTheLockFollowEveryChange) {
    ExpectViewsMatchRegisters(chip, "power-up");
    ChipSetup quiet;
    quiet.ier = IR_RI;  // IER bits sit where IR has them
    Program(chip, quiet);
    ExpectViewsMatchRegisters(chip, "joining");
    ASSERT_TRUE(bus.RunUntilIdle());
    ExpectViewsMatchRegisters(chip, "online");
    for (int i = 0; i < 3; ++i) peer.Send(Std(0x100 + i, {1, 2}));
    ASSERT_TRUE(bus.RunUntilIdle());
    ExpectViewsMatchRegisters(chip, "three frames waiting");
    chip.WriteRegister(CMR, CMR_RRB);
    ExpectViewsMatchRegisters(chip, "one released");
    bus.Detach(&peer);
    Send(chip, Std(0x200, {3}));  // alone: no acknowledgement, error passive in the end
    bus.RunUntilIdle(2'000'000);
    ExpectViewsMatchRegisters(chip, "sending alone");
    EXPECT_TRUE(chip.ErrorPassive());
    chip.WriteRegister(MOD, MOD_RM);
    ExpectViewsMatchRegisters(chip, "reset mode");
    chip.WriteRegister(TXERR, 255);
    chip.WriteRegister(MOD, MOD_LOM | MOD_STM);
    ExpectViewsMatchRegisters(chip, "bus-off forced");
    chip.WriteRegister(MOD, MOD_RM);
    chip.WriteRegister(TXERR, 0);
    chip.WriteRegister(MOD, MOD_LOM);
    bus.RunUntilIdle(1'000'000);
    ExpectViewsMatchRegisters(chip, "listen-only");
    chip.WriteRegister(MOD, MOD_RM);
    chip.WriteRegister(CDR, 0);
    chip.WriteRegister(basic::CR, 0);
    bus.RunUntilIdle(1'000'000);
    ExpectViewsMatchRegisters(chip, "BasicCAN");
    bus.Attach(&peer);
}

// A front end reads the views while the bus thread and the driver change the chip: each
// view is a whole state (run under the race detector, no torn reads, no races).
TEST_F(ChipOnBus, ViewsReadFromAnotherThreadAreWholeStates) {
    Start();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0}, torn{0};
    std::thread front([&] {
        while (!done.load()) {
            const uint8_t sr = chip.PeekStatus();
            const auto c = chip.Controller();
            // Messages waiting show as RBS in the same SR; an error-active chip here.
            torn += (sr & SR_BS) != 0 || c->state != ControllerState::ErrorActive;
            torn += chip.MessagesWaiting() > 64;
            ++reads;
        }
    });
    while (reads.load() == 0) std::this_thread::yield();  // the reader is under way
    bool ran = true;
    for (int i = 0; i < 500 && ran; ++i) {
        peer.Send(Std(0x100 + i % 16, {uint8_t(i)}));
        ran = bus.RunUntilIdle();
        while (chip.ReadRegister(SR) & SR_RBS) chip.WriteRegister(CMR, CMR_RRB);
    }
    done.store(true);
    front.join();
    EXPECT_TRUE(ran);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

// The bus thread and the driver's interrupt thread change the output at once; the line,
// which only hears the changes, must end where the output is, or an edge goes missing.
TEST_F(ChipOnBus, LineEndsWhereTheOutputIsWhenTwoThreadsChangeIt) {
    Start();
    std::atomic<int> line{-1};
    chip.SetIrqSink([&](bool level) { line.store(level ? 1 : 0); });
    std::atomic<bool> done{false};
    std::thread ist([&] {
        while (!done.load()) {
            chip.ReadRegister(IR);
            if (chip.ReadRegister(SR) & SR_RBS) chip.WriteRegister(CMR, CMR_RRB);
        }
    });
    bool ran = true;
    for (int i = 0; i < 2000 && ran; ++i) {
        peer.Send(Std(0x100 + i % 16));
        ran = bus.RunUntilIdle();
    }
    done.store(true);
    ist.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(line.load(), chip.IrqAsserted() ? 1 : 0);
}

TEST_F(ChipOnBus, InterruptEnableDecidesAtTheEvent) {
    ChipSetup s;
    s.ier = 0;
    Start(s);
    Send(chip, Std(0x100));
    peer.Send(Std(0x300));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_FALSE(chip.IrqAsserted());
    chip.WriteRegister(IER, 0xFF);
    // TI happened while disabled and stays unseen; RI is a level and shows at once.
    EXPECT_TRUE(chip.IrqAsserted());
    EXPECT_EQ(chip.ReadRegister(IR), IR_RI);
    chip.WriteRegister(IER, 0x00);
    EXPECT_FALSE(chip.IrqAsserted());
}

TEST_F(ChipOnBus, EnteringResetModeEmptiesFifoAndKeepsOnlyEi) {
    Start();
    peer.Send(Std(0x300));
    ASSERT_TRUE(bus.RunUntilIdle());
    Send(chip, Std(0x100));
    chip.WriteRegister(MOD, MOD_RM | MOD_AFM);
    EXPECT_EQ(chip.ReadRegister(RMC), 0);
    EXPECT_EQ(chip.PeekStatus() & (SR_RBS | SR_TBS | SR_RS | SR_TS), SR_TBS | SR_RS | SR_TS);
    EXPECT_EQ(chip.ReadRegister(IR), 0);
    EXPECT_FALSE(chip.IrqAsserted());
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_TRUE(peer.Received().empty());
}

TEST_F(ChipOnBus, ReceivedLayoutRepeatsRtrInIdentifierByte) {
    Start();
    peer.Send(Std(0x7FF, {}, true, 5));
    peer.Send(Ext(0x1FFFFFFF, {}, true, 2));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(16), FI_RTR | 5);
    EXPECT_EQ(chip.ReadRegister(18), 0xE0 | 0x10);
    chip.WriteRegister(CMR, CMR_RRB);
    EXPECT_EQ(chip.ReadRegister(16), FI_FF | FI_RTR | 2);
    EXPECT_EQ(chip.ReadRegister(20), 0xF8 | 0x04);
}

// In operating mode 16-28 read the receive window: the frame information, the identifier
// bytes and the data of the message at the head of the FIFO.
TEST_F(ChipOnBus, ReceiveWindowReadsTheWholeFrameInOperatingMode) {
    Start();
    peer.Send(Ext(0x12345678, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    peer.Send(Std(0x7A5, {0xDE, 0xAD}));
    ASSERT_TRUE(bus.RunUntilIdle());
    // FF, DLC 8; ID.28-21, ID.20-13, ID.12-5, ID.4-0 with RTR 0; eight data bytes.
    const uint8_t extended[13] = {0x88, 0x91, 0xA2, 0xB3, 0xC0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(chip.ReadRegister(16 + i), extended[i]) << "register " << 16 + i;
    chip.WriteRegister(CMR, CMR_RRB);
    // DLC 2; ID.28-21, ID.20-18 with RTR 0; two data bytes.
    const uint8_t standard[5] = {0x02, 0xF4, 0xA0, 0xDE, 0xAD};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(chip.ReadRegister(16 + i), standard[i]) << "register " << 16 + i;
}

// ---------------------------------------------------------------------------------
// Acceptance filter

class Sja1000Filter : public ChipOnBus, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Sja1000Filter, AcceptsExactlyPerDatasheet) {
    const FilterCase& c = GetParam();
    ChipSetup s;
    s.mode = c.single ? MOD_AFM : 0;
    std::copy(c.acr, c.acr + 4, s.acr);
    std::copy(c.amr, c.amr + 4, s.amr);
    Start(s);
    peer.Send(c.frame);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(RMC), c.accepted ? 1 : 0) << c.what;
    ASSERT_EQ(peer.Attempts().size(), 1u);
    EXPECT_EQ(peer.Attempts()[0].outcome, FrameOutcome::Success) << "acknowledged either way";
}

INSTANTIATE_TEST_SUITE_P(Single, Sja1000Filter, ::testing::ValuesIn(kSingleFilterCases), CaseName<FilterCase>);
INSTANTIATE_TEST_SUITE_P(Dual, Sja1000Filter, ::testing::ValuesIn(kDualFilterCases), CaseName<FilterCase>);

// The seeded table of every mask and code bit (filter_cases.h) holds for frames the
// controller receives from the bus.
TEST_F(ChipOnBus, RandomFilterTableHoldsForFramesFromTheBus) {
    for (const FilterCase& c : RandomFilterCases(kRandomFilterCases, kRandomFilterSeed)) {
        ChipSetup s;
        s.mode = c.single ? MOD_AFM : 0;
        std::copy(c.acr, c.acr + 4, s.acr);
        std::copy(c.amr, c.amr + 4, s.amr);
        Start(s);  // reset mode on the way empties the FIFO
        peer.Send(c.frame);
        ASSERT_TRUE(bus.RunUntilIdle());
        EXPECT_EQ(chip.ReadRegister(RMC), c.accepted ? 1 : 0)
            << std::hex << c.frame.id << (c.frame.extended ? " ext" : "") << (c.single ? " single" : " dual");
    }
}

// ---------------------------------------------------------------------------------
// Fault confinement

TEST_F(ChipOnBus, LoneNodeEndsErrorPassiveNotBusOff) {
    bus.Detach(&peer);
    Start();
    Send(chip, Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8}));
    // It retries forever: the bus never becomes idle.
    EXPECT_FALSE(bus.RunUntilIdle(20'000'000));
    EXPECT_EQ(chip.TxErrorCounter(), 128u);
    EXPECT_TRUE(chip.ErrorPassive());
    EXPECT_FALSE(chip.BusOff());
    const uint8_t sr = chip.PeekStatus();
    EXPECT_EQ(sr & (SR_BS | SR_ES | SR_TBS | SR_TCS), SR_ES);
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_RM, 0);
    EXPECT_EQ(chip.ReadRegister(IR) & (IR_EI | IR_EPI | IR_TI), IR_EI | IR_EPI);
    // Abort between attempts ends it.
    chip.WriteRegister(CMR, CMR_AT);
    bus.RunUntilIdle(1'000'000);
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS), SR_TBS);
}

TEST_F(ChipOnBus, LoneNodeReachesWarningAtTwelveAndPassiveAtSixteenAttempts) {
    bus.Detach(&peer);
    Recorder log(1000, false);
    const hwtest::Attached joined(bus, {&log});
    Start();
    Send(chip, Std(0x100));
    for (int attempts = 1; attempts <= 16; ++attempts) {
        while (log.Count() < static_cast<size_t>(attempts)) bus.AdvanceBy(kBitNs);
        EXPECT_EQ(chip.TxErrorCounter(), 8u * attempts);
        EXPECT_EQ((chip.PeekStatus() & SR_ES) != 0, attempts >= 12) << attempts;
        EXPECT_EQ(chip.ErrorPassive(), attempts >= 16) << attempts;
    }
}

// EI and EPI latch at the error that takes a count to the limit, not a step before: the
// sender's count moves by 8 per destroyed frame, a receiver's by 1.
struct LimitCase {
    const char* what;
    bool sender;
    uint8_t ewlr;
    unsigned warningAt;  // the first count at or above EWLR
};

class Sja1000Limits : public ChipOnBus, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Sja1000Limits, WarningAndPassiveInterruptsComeAtTheExactCount) {
    const LimitCase& c = GetParam();
    FaultyNode breaker;
    Recorder log(1000, false);
    const hwtest::Attached joined(bus, {&breaker, &log});
    ChipSetup s;
    s.ewlr = c.ewlr;
    Start(s);
    chip.ReadRegister(IR);
    breaker.DestroyAlways();
    if (c.sender) Send(chip, Std(0x100));
    else peer.Send(Std(0x300));
    unsigned warningAt = 0, passiveAt = 0;
    for (size_t attempts = 1; attempts <= 200 && passiveAt == 0; ++attempts) {
        while (log.Count() < attempts) bus.AdvanceBy(kBitNs);
        const unsigned count = c.sender ? chip.TxErrorCounter() : chip.RxErrorCounter();
        const uint8_t ir = chip.ReadRegister(IR);
        if ((ir & IR_EI) && warningAt == 0) warningAt = count;
        if (ir & IR_EPI) passiveAt = count;
    }
    EXPECT_EQ(warningAt, c.warningAt) << c.what;
    EXPECT_EQ(passiveAt, 128u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Sja1000Limits,
                         ::testing::Values(LimitCase{"sender, default limit", true, 96, 96},
                                           LimitCase{"sender, limit 100", true, 100, 104},
                                           LimitCase{"receiver, default limit", false, 96, 96},
                                           LimitCase{"receiver, limit 37", false, 37, 37}),
                         CaseName<LimitCase>);

TEST_F(ChipOnBus, FaultyNodeDrivesToBusOffAndRecoveryNeedsResetClearedAndIdleBits) {
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&breaker});
    Start();
    breaker.DestroyAlways();
    Send(chip, Std(0x100, {1}));
    ASSERT_TRUE(bus.RunUntilIdle());  // bus-off ends the retries
    EXPECT_EQ(breaker.Destroyed(), 32u);
    EXPECT_TRUE(chip.BusOff());
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_RM, MOD_RM);
    EXPECT_EQ(chip.PeekStatus() & (SR_BS | SR_ES | SR_TBS | SR_TCS), SR_BS | SR_ES | SR_TBS);
    EXPECT_EQ(chip.ReadRegister(TXERR), 127);
    EXPECT_EQ(chip.ReadRegister(RXERR), 0);
    EXPECT_EQ(chip.ReadRegister(IR), IR_EI);  // all else cleared by reset mode
    breaker.Stop();

    // Reset mode holds: no recovery however long the bus is idle.
    bus.AdvanceBy(10'000'000);
    EXPECT_TRUE(chip.BusOff());
    chip.WriteRegister(MOD, MOD_AFM);
    EXPECT_EQ(chip.PeekStatus() & (SR_BS | SR_RS | SR_TS), SR_BS | SR_RS | SR_TS);
    bus.AdvanceBy(128 * 11 * kBitNs - 2 * kBitNs);
    EXPECT_TRUE(chip.BusOff());
    EXPECT_LT(chip.ReadRegister(TXERR), 5);  // counting down
    bus.AdvanceBy(3 * kBitNs);
    EXPECT_FALSE(chip.BusOff());
    EXPECT_EQ(chip.PeekStatus() & (SR_BS | SR_ES | SR_RS | SR_TS), 0);
    EXPECT_EQ(chip.ReadRegister(TXERR), 0);
    EXPECT_EQ(chip.ReadRegister(IR), IR_EI);
    Send(chip, Std(0x101));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_TRUE(chip.PeekStatus() & SR_TCS);
}

TEST_F(ChipOnBus, BusOffRecoveryCountsFramesOnABusyBus) {
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&breaker});
    Start();
    breaker.DestroyMatching(0x100, 0x7FF, false);
    Send(chip, Std(0x100));
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_TRUE(chip.BusOff());
    chip.WriteRegister(MOD, MOD_AFM);
    // Back-to-back traffic: each frame's tail and intermission are one occurrence of
    // 11 recessive bits.
    for (int i = 0; i < 127; ++i) peer.Send(Std(0x200, {uint8_t(i)}));
    while (peer.Queued() > 0) bus.AdvanceBy(kBitNs);
    bus.AdvanceBy(5 * kBitNs);
    EXPECT_TRUE(chip.BusOff());
    EXPECT_EQ(chip.ReadRegister(TXERR), 0);  // 127 counted
    peer.Send(Std(0x200));
    while (peer.Queued() > 0) bus.AdvanceBy(kBitNs);
    bus.AdvanceBy(3 * kBitNs);
    EXPECT_FALSE(chip.BusOff());
}

TEST_F(ChipOnBus, SettingResetModeDuringRecoveryFreezesItAndClearingItResumes) {
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&breaker});
    Start();
    breaker.DestroyAlways();
    Send(chip, Std(0x100));
    ASSERT_TRUE(bus.RunUntilIdle());
    breaker.Stop();
    chip.WriteRegister(MOD, MOD_AFM);
    bus.AdvanceBy(64 * 11 * kBitNs);
    chip.WriteRegister(MOD, MOD_RM | MOD_AFM);
    const uint8_t frozen = chip.ReadRegister(TXERR);
    EXPECT_EQ(frozen, 127 - 64);
    bus.AdvanceBy(10'000'000);
    EXPECT_TRUE(chip.BusOff());
    EXPECT_EQ(chip.ReadRegister(TXERR), frozen);
    // TXERR is the recovery counter: clearing RM goes on from 63, 64 occurrences to go.
    chip.WriteRegister(MOD, MOD_AFM);
    bus.AdvanceBy(11 * kBitNs);
    EXPECT_EQ(chip.ReadRegister(TXERR), frozen - 1);
    bus.AdvanceBy(63 * 11 * kBitNs - 2 * kBitNs);
    EXPECT_TRUE(chip.BusOff());
    bus.AdvanceBy(3 * kBitNs);
    EXPECT_FALSE(chip.BusOff());
    EXPECT_EQ(chip.ReadRegister(TXERR), 0);
}

TEST_F(ChipOnBus, WritingTxErrorCounterEndsBusOffAfterOneBusFree) {
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&breaker});
    Start();
    breaker.DestroyAlways();
    Send(chip, Std(0x100));
    ASSERT_TRUE(bus.RunUntilIdle());
    breaker.Stop();
    chip.WriteRegister(TXERR, 0);
    chip.WriteRegister(RXERR, 0);
    EXPECT_FALSE(chip.PeekStatus() & SR_BS);
    chip.ReadRegister(IR);
    chip.WriteRegister(MOD, MOD_AFM);
    bus.AdvanceBy(11 * kBitNs);
    EXPECT_TRUE(chip.Online());
    EXPECT_EQ(chip.ReadRegister(IR) & IR_EI, IR_EI);  // ES and BS fell
}

TEST_F(ChipOnBus, TxErrorCounter255ForcesBusOffWhenResetIsLeft) {
    Program(chip);
    chip.WriteRegister(MOD, MOD_RM);
    chip.WriteRegister(TXERR, 255);
    EXPECT_FALSE(chip.BusOff());
    chip.WriteRegister(MOD, 0);
    EXPECT_TRUE(chip.BusOff());
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_RM, MOD_RM);
    EXPECT_EQ(chip.ReadRegister(TXERR), 127);
}

TEST_F(ChipOnBus, ReceiveErrorsCountAndSuccessCountsDown) {
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&breaker});
    Start();
    breaker.DestroyNext(5);
    peer.Send(Std(0x300));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.RxErrorCounter(), 5u - 1);  // five errors, then one good frame
    EXPECT_EQ(chip.ReadRegister(IR) & IR_BEI, IR_BEI);
    EXPECT_EQ(chip.ReadRegister(ECC) & ECC_RX, ECC_RX);
    EXPECT_EQ(chip.ReadRegister(RMC), 1);
}

TEST_F(ChipOnBus, ArbitrationLossCapturesBitPositionUntilRead) {
    Start();
    peer.Send(Std(0x100));
    Send(chip, Std(0x101));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(IR) & IR_ALI, IR_ALI);
    EXPECT_EQ(chip.ReadRegister(ALC), 10);
    EXPECT_EQ(TakeRx(chip), Std(0x100));  // it received the winner
    EXPECT_TRUE(chip.PeekStatus() & SR_TCS);  // and sent its own afterwards
}

TEST_F(ChipOnBus, SingleShotLosingArbitrationIsNotRetried) {
    Start();
    peer.Send(Std(0x100));
    Send(chip, Std(0x101), CMR_TR | CMR_AT);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.PeekStatus() & (SR_TBS | SR_TCS), SR_TBS);
    EXPECT_EQ(peer.Received().size(), 0u);
}

TEST_F(ChipOnBus, BitRateMismatchIsAnErrorForBoth) {
    peer.SetBitRate(500'000);
    Start();  // 1 Mbit/s
    peer.SetRetry(false);
    peer.Send(Std(0x100));
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(peer.Attempts().size(), 1u);
    EXPECT_EQ(peer.Attempts()[0].outcome, FrameOutcome::BitRateError);
    EXPECT_EQ(chip.RxErrorCounter(), 1u);
    EXPECT_EQ(chip.ReadRegister(RMC), 0);
    EXPECT_EQ(chip.ReadRegister(ECC), ECC_STUFF | ECC_RX | ECC_SEG_ID28_21);
}

// The other-rate node's error flag breaks the frame 12 bits in; the sender's error code
// names the field there, and a stuff error on a recessive stuff bit still in arbitration
// does not count (the second exception of the transmit counter rules).
struct RateBreakCase {
    const char* what;
    CanFrame frame;
    uint8_t ecc;
    unsigned txErrors;
};

class Sja1000RateBreak : public ChipOnBus, public ::testing::WithParamInterface<RateBreakCase> {};

TEST_P(Sja1000RateBreak, SenderCapturesWhereTheBusBrokeTheFrame) {
    const RateBreakCase& c = GetParam();
    peer.SetBitRate(500'000);
    Start();
    Send(chip, c.frame, CMR_TR | CMR_AT);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_FALSE(chip.PeekStatus() & SR_TCS);
    EXPECT_EQ(chip.ReadRegister(ECC), c.ecc) << c.what;
    EXPECT_EQ(chip.TxErrorCounter(), c.txErrors) << c.what;
    EXPECT_TRUE(peer.Received().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sja1000RateBreak,
    ::testing::Values(
        // 0x2AA: bits 12-15 RTR, IDE, r0, DLC.3 dominant; the stuff bit after them is the
        // first recessive one: a bit error in the control field.
        RateBreakCase{"bit error in DLC", Std(0x2AA), ECC_BIT | kSegDlc, 8},
        // 0x200: the recessive stuff bit after RTR is read dominant.
        RateBreakCase{"stuff bit in arbitration", Std(0x200), ECC_STUFF | kSegSrtr, 0}),
    CaseName<RateBreakCase>);

TEST_F(ChipOnBus, JoiningWaitsForElevenRecessiveBits) {
    Program(chip);
    EXPECT_EQ(chip.PeekStatus() & (SR_RS | SR_TS), SR_RS | SR_TS);
    bus.AdvanceBy(10 * kBitNs);
    EXPECT_FALSE(chip.Online());
    bus.AdvanceBy(1 * kBitNs);
    EXPECT_TRUE(chip.Online());
    EXPECT_EQ(chip.PeekStatus() & (SR_RS | SR_TS), 0);
}

TEST_F(ChipOnBus, SleepIsRefusedUntilBusFreeAfterReset) {
    Program(chip);
    chip.ReadRegister(IR);
    chip.WriteRegister(MOD, MOD_AFM | MOD_SM);  // still waiting for 11 recessive bits
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_SM, 0);
    EXPECT_EQ(chip.ReadRegister(IR), IR_WUI);
    bus.AdvanceBy(11 * kBitNs);
    ASSERT_TRUE(chip.Online());
    chip.WriteRegister(MOD, MOD_AFM | MOD_SM);
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_SM, MOD_SM);
    EXPECT_EQ(chip.ReadRegister(IR), 0);
}

TEST_F(ChipOnBus, SleepIsRefusedWithInterruptPendingAndEndedByBusActivity) {
    Start();
    peer.Send(Std(0x300));
    ASSERT_TRUE(bus.RunUntilIdle());
    chip.WriteRegister(MOD, MOD_AFM | MOD_SM);
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_SM, 0);
    EXPECT_EQ(chip.ReadRegister(IR), IR_RI | IR_WUI);
    TakeRx(chip);
    chip.WriteRegister(MOD, MOD_AFM | MOD_SM);
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_SM, MOD_SM);
    peer.Send(Std(0x301));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_SM, 0);
    // The frame that woke it was neither acknowledged nor received; its retry was.
    EXPECT_EQ(chip.ReadRegister(IR), IR_WUI | IR_RI);
    const auto attempts = peer.Attempts();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[1].outcome, FrameOutcome::NoAck);
    EXPECT_EQ(attempts[2].outcome, FrameOutcome::Success);
}

// ---------------------------------------------------------------------------------
// Errors bit by bit: error code capture per field, counter rules, validity at end of
// frame, reset mode during the own frame, and the bus's fault hooks.

// Two controllers (a sends, b receives) and a faulty node that acknowledges.
class TwoChips : public ::testing::Test {
protected:
    void SetUp() override {
        a.ConnectBus(&bus);
        b.ConnectBus(&bus);
        bus.Attach(&breaker);
        bus.Attach(&log);
        Program(a);
        Program(b);
        ASSERT_TRUE(bus.RunUntilIdle());
        ASSERT_TRUE(a.Online() && b.Online());
    }
    void TearDown() override {
        bus.Detach(&breaker);
        bus.Detach(&log);
    }
    // Bus time of the next start of frame after `from` (the recorder's view).
    uint64_t LastStart() const { return log.Frames().empty() ? 0 : log.Frames().back().startNs; }

    VirtualBus bus{BusClock::Virtual};
    Sja1000 a, b;
    FaultyNode breaker{true, &bus};
    Recorder log{1000, false};
};

// One bit of a field flipped on the wire: the sender captures the field it sent with the
// error the datasheet's table gives for it (bit error in the stuffed fields, form error
// in the fixed-form ones, ACK error in the slot); the receiver captures the error it meets
// in the bits that follow (the sender's error flag) with the direction bit.
struct CorruptCase {
    const char* what;
    CanFrame frame;
    uint8_t segment;
    uint8_t senderEcc;
    uint8_t receiverEcc;
};

class Sja1000Corrupt : public TwoChips, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(Sja1000Corrupt, EachSideCapturesTheFieldAndErrorType) {
    const CorruptCase& c = GetParam();
    a.ReadRegister(ECC);
    b.ReadRegister(ECC);
    breaker.CorruptNext(c.segment, 1);
    Send(a, c.frame, CMR_TR | CMR_AT);  // one attempt
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(breaker.Corrupted(), 1u);
    EXPECT_EQ(a.ReadRegister(IR) & IR_BEI, IR_BEI) << c.what;
    EXPECT_EQ(a.ReadRegister(ECC), c.senderEcc) << c.what;
    EXPECT_EQ(a.TxErrorCounter(), 8u) << c.what;
    EXPECT_EQ(b.ReadRegister(ECC), c.receiverEcc) << c.what;
    EXPECT_EQ(b.RxErrorCounter(), 1u) << c.what;
    EXPECT_EQ(b.ReadRegister(RMC), 0) << c.what;
    // The next frame goes through untouched.
    Send(a, c.frame);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(TakeRx(b), c.frame);
}

const CanFrame kData8 = Std(0x123, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});

INSTANTIATE_TEST_SUITE_P(
    Fields, Sja1000Corrupt,
    ::testing::Values(
        CorruptCase{"identifier", kData8, kSegId28_21, ECC_BIT | kSegId28_21, ECC_STUFF | ECC_RX | kSegId28_21},
        CorruptCase{"extended identifier low bits", Ext(0x1000000, {0x55, 0x55}), kSegId12_5,
                    ECC_BIT | kSegId12_5, ECC_STUFF | ECC_RX | kSegId12_5},
        CorruptCase{"data", kData8, kSegData, ECC_BIT | kSegData, ECC_STUFF | ECC_RX | kSegData},
        CorruptCase{"CRC", kData8, kSegCrc, ECC_BIT | kSegCrc, ECC_STUFF | ECC_RX | kSegCrc},
        CorruptCase{"CRC delimiter", kData8, kSegCrcDelimiter, ECC_FORM | kSegCrcDelimiter,
                    ECC_FORM | ECC_RX | kSegCrcDelimiter},
        // The acknowledging receiver drove the slot dominant and reads it recessive.
        CorruptCase{"ACK slot", kData8, kSegAckSlot, ECC_OTHER | kSegAckSlot, ECC_BIT | ECC_RX | kSegAckSlot},
        CorruptCase{"ACK delimiter", kData8, kSegAckDelimiter, ECC_FORM | kSegAckDelimiter,
                    ECC_FORM | ECC_RX | kSegAckDelimiter},
        CorruptCase{"end of frame", kData8, kSegEof, ECC_FORM | kSegEof, ECC_FORM | ECC_RX | kSegEof}),
    CaseName<CorruptCase>);

// Receives without acknowledging (it never drives the ACK slot), sends active error flags,
// and keeps the codes the bus tells it.
class SilentListener final : public BusNode {
public:
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return false; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}
    void FrameError(const FrameErrorView& view, bool, uint64_t) override { codes.push_back(view.code); }
    std::vector<uint8_t> codes;
};

// A corrupted ACK slot (driven dominant, read recessive): the sender misses its ACK (D9h)
// and flags from the ACK delimiter on, as do the receivers that drove the slot and read
// their own bit inverted (a bit error in the ACK slot, 39h); a receiver that did not
// acknowledge first notices those flags at the ACK delimiter (a form error there) and
// flags a bit later, which the acknowledging receiver meets right after its own flag (+8).
TEST_F(TwoChips, CorruptedAckSlotIsABitErrorOnlyForTheReceiversThatDroveIt) {
    SilentListener silent;
    const hwtest::Attached joined(bus, {&silent});
    breaker.CorruptNext(kSegAckSlot, 1);
    Send(a, kData8, CMR_TR | CMR_AT);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(a.ReadRegister(ECC), 0xD9);
    EXPECT_EQ(a.TxErrorCounter(), 8u);
    EXPECT_EQ(b.ReadRegister(ECC), 0x39);
    EXPECT_EQ(b.RxErrorCounter(), 1u + 8);
    ASSERT_EQ(silent.codes.size(), 1u);
    EXPECT_EQ(silent.codes[0], kErrForm | kSegAckDelimiter);
    const uint32_t slot = FrameWire(kData8).Find(kSegAckSlot);
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // The silent node's flag from slot + 2 to slot + 7, then the 8-bit delimiter.
    EXPECT_EQ(frames[0].endNs - frames[0].startNs, (slot + 2 + 6 + 8) * kBitNs);
}

TEST_F(TwoChips, CorruptionSkipsFramesWithoutTheField) {
    breaker.CorruptNext(kSegData, 1);
    Send(a, Std(0x10));  // no data field: passes
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(TakeRx(b), Std(0x10));
    EXPECT_EQ(breaker.Corrupted(), 0u);
    Send(a, Std(0x11, {1}));  // broken once, then retried
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(breaker.Corrupted(), 1u);
    EXPECT_EQ(TakeRx(b), Std(0x11, {1}));
    EXPECT_EQ(a.TxErrorCounter(), 7u);
}

// A frame broken right after its control field: with a data field the error is in it,
// without one (remote frame, DLC 0) it is in the CRC sequence.
struct AfterControlCase {
    const char* what;
    CanFrame frame;
    uint8_t segment;
};

class Sja1000AfterControl : public TwoChips, public ::testing::WithParamInterface<AfterControlCase> {};

TEST_P(Sja1000AfterControl, ErrorCodeNamesTheFieldAfterTheControlField) {
    const AfterControlCase& c = GetParam();
    breaker.DestroyNext(1);
    Send(a, c.frame, CMR_TR | CMR_AT);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(a.ReadRegister(ECC), ECC_BIT | c.segment) << c.what;
    EXPECT_EQ(b.ReadRegister(ECC), ECC_STUFF | ECC_RX | c.segment) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sja1000AfterControl,
    ::testing::Values(AfterControlCase{"data frame", Std(0x123, {1, 2, 3}), kSegData},
                      AfterControlCase{"zero-length data frame", Std(0x123), kSegCrc},
                      AfterControlCase{"remote frame", Std(0x123, {}, true, 4), kSegCrc},
                      AfterControlCase{"extended remote frame", Ext(0x123456, {}, true, 8), kSegCrc},
                      AfterControlCase{"extended zero-length", Ext(0x1ABCDEF), kSegCrc}),
    CaseName<AfterControlCase>);

// The bus held dominant on an idle bus: every controller takes the first dominant bit for
// a start of frame and meets a stuff error where a stuff bit is missing: at bit 5 when the
// recessive stuff bit due there reads dominant (a hold of 6 bits or more), else five
// recessive bits after the hold (a missing stuff bit belongs to the field of the bit before
// it: ID.28-21 either way). Its flag takes the next 6 bits. A receiver that then still reads
// dominant adds 8 at once, and 8 more at the 8th consecutive dominant bit after its flag
// (the 14th counted from the flag's first bit) and after each further 8. The error frame
// lasts until the bus is recessive after the flag, then 8 bits of delimiter.
struct HoldCase {
    const char* what;
    uint64_t bits;
    unsigned rxErrors;
    uint64_t frameBits;
};

class Sja1000Hold : public TwoChips, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(Sja1000Hold, ReceiveCounterFollowsTheDominantBitsAfterTheFlag) {
    const HoldCase& c = GetParam();
    breaker.HoldDominant(c.bits);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(breaker.Holds(), 1u);
    for (Sja1000* chip : {&a, &b}) {
        EXPECT_EQ(chip->RxErrorCounter(), c.rxErrors) << c.what;
        EXPECT_EQ(chip->TxErrorCounter(), 0u) << c.what;
        EXPECT_EQ(chip->ReadRegister(ECC), ECC_STUFF | ECC_RX | kSegId28_21) << c.what;
    }
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0].endNs - frames[0].startNs, c.frameBits * kBitNs) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sja1000Hold,
    ::testing::Values(HoldCase{"one bit: error at 6", 1, 1, 6 + 1 + 6 + 8},
                      HoldCase{"three bits: error at 8", 3, 1, 8 + 1 + 6 + 8},
                      HoldCase{"four bits: error at 9", 4, 1, 9 + 1 + 6 + 8},
                      // Bit 5, the recessive stuff bit after five dominant ones, starts the
                      // recessive run: bit 10 had to be the next stuff bit.
                      HoldCase{"five bits: error at 10", 5, 1, 10 + 1 + 6 + 8},
                      HoldCase{"six bits: error at 5", 6, 1, 5 + 1 + 6 + 8},
                      HoldCase{"flag only", 12, 1, 12 + 8},
                      HoldCase{"one dominant bit after the flag", 13, 1 + 8, 13 + 8},
                      HoldCase{"7 after the flag", 19, 1 + 8, 19 + 8},
                      HoldCase{"8 after the flag", 20, 1 + 8 + 8, 20 + 8},
                      HoldCase{"15 after the flag", 27, 1 + 8 + 8, 27 + 8},
                      HoldCase{"16 after the flag", 28, 1 + 8 + 16, 28 + 8},
                      HoldCase{"22 after the flag", 34, 1 + 8 + 16, 34 + 8},
                      HoldCase{"48 after the flag", 60, 1 + 8 + 48, 60 + 8},
                      HoldCase{"long: error passive, the count stops at 255", 3000, 255, 3000 + 8}),
    CaseName<HoldCase>);

// The bus held dominant from a recessive data bit of the sender's frame: a bit error there
// (+8), its flag in the next 6 bits, then +8 at the 8th consecutive dominant bit after the
// flag and after each further 8.
struct HoldSenderCase {
    const char* what;
    uint64_t bits;
    unsigned txErrors;
};

class Sja1000HoldSender : public TwoChips, public ::testing::WithParamInterface<HoldSenderCase> {};

TEST_P(Sja1000HoldSender, TransmitCounterFollowsTheDominantBitsAfterTheFlag) {
    const HoldSenderCase& c = GetParam();
    const FrameWire wire(kData8);
    uint32_t bit = wire.Find(kSegData);
    while (!wire.Recessive(bit)) ++bit;
    const uint64_t start = bus.NowNs();  // an idle bus: the frame starts at once
    Send(a, kData8, CMR_TR | CMR_AT);
    breaker.HoldDominant(c.bits, start + bit * kBitNs);
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(log.Frames().size(), 1u);
    ASSERT_EQ(log.Frames()[0].startNs, start);
    EXPECT_EQ(a.ReadRegister(ECC), ECC_BIT | kSegData) << c.what;
    EXPECT_EQ(a.TxErrorCounter(), c.txErrors) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Sja1000HoldSender,
                         ::testing::Values(HoldSenderCase{"7 after the flag", 14, 8},
                                           HoldSenderCase{"8 after the flag", 15, 8 + 8},
                                           HoldSenderCase{"16 after the flag", 23, 8 + 16},
                                           HoldSenderCase{"43 after the flag", 50, 8 + 40}),
                         CaseName<HoldSenderCase>);

// One dominant bit on an idle bus: a start of frame for every controller, then recessive
// identifier bits until the sixth, which had to be a dominant stuff bit. One error frame
// (flag at bits 7-12, delimiter 13-20), each receiver +1, then the bus is idle again.
TEST_F(TwoChips, OneBitGlitchOnAnIdleBusIsAStuffErrorInTheIdentifier) {
    breaker.HoldDominant(1);
    ASSERT_TRUE(bus.RunUntilIdle());
    for (Sja1000* chip : {&a, &b}) {
        EXPECT_EQ(chip->RxErrorCounter(), 1u);
        EXPECT_EQ(chip->TxErrorCounter(), 0u);
        EXPECT_EQ(chip->ReadRegister(IR) & IR_BEI, IR_BEI);
        EXPECT_EQ(chip->ReadRegister(ECC), 0xA2);  // stuff error, receiving, ID.28-21
        EXPECT_EQ(chip->ReadRegister(RMC), 0);
    }
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].outcome, FrameOutcome::Destroyed);
    EXPECT_EQ(frames[0].endNs - frames[0].startNs, 21 * kBitNs);
    Send(a, kData8);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(TakeRx(b), kData8);
    EXPECT_EQ(b.RxErrorCounter(), 0u);
}

TEST_F(TwoChips, HoldDuringAFrameTakesTheSenderToBusOffAndTheBusRecovers) {
    Send(a, kData8);
    bus.AdvanceBy(30 * kBitNs);  // in the data field
    breaker.HoldDominant(1000);
    bus.AdvanceBy(10 * kBitNs);
    EXPECT_TRUE(bus.Busy());
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_TRUE(a.BusOff());
    EXPECT_EQ(a.ReadRegister(ECC), ECC_BIT | kSegData);
    EXPECT_EQ(b.ReadRegister(ECC), ECC_STUFF | ECC_RX | kSegData);
    EXPECT_TRUE(b.ErrorPassive());
    EXPECT_EQ(b.RxErrorCounter(), 255u);
    EXPECT_EQ(b.ReadRegister(RMC), 0);
    // Released: the host restarts the sender, and a good frame brings the receiver back.
    a.WriteRegister(MOD, MOD_AFM);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_FALSE(a.BusOff());
    Send(a, kData8);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(TakeRx(b), kData8);
    EXPECT_EQ(b.RxErrorCounter(), 119u);
}

TEST_F(TwoChips, FrameIsValidForTheReceiverOneBitBeforeTheSenderSucceeds) {
    b.ReadRegister(IR);
    const CanFrame f = Std(0x321, {1, 2, 3});
    Send(a, f);
    bus.AdvanceBy((FrameBitLength(f) - 1) * kBitNs - 1);
    EXPECT_EQ(b.PeekStatus() & SR_RBS, 0);
    bus.AdvanceBy(1);  // end of the last but one bit of end of frame
    EXPECT_EQ(b.PeekStatus() & SR_RBS, SR_RBS);
    EXPECT_EQ(b.PeekInterrupts() & IR_RI, IR_RI);
    EXPECT_EQ(a.PeekStatus() & (SR_TBS | SR_TCS), 0);
    EXPECT_EQ(a.PeekInterrupts() & IR_TI, 0);
    bus.AdvanceBy(kBitNs);
    EXPECT_EQ(a.PeekStatus() & (SR_TBS | SR_TCS), SR_TBS | SR_TCS);
    EXPECT_EQ(a.PeekInterrupts() & IR_TI, IR_TI);
}

TEST_F(TwoChips, DominantLastBitOfEndOfFrameReceivesTheFrameTwice) {
    // The receiver's count starts above 0, so that an error counted for the dominant bit
    // would show.
    b.WriteRegister(MOD, MOD_RM | MOD_AFM);
    b.WriteRegister(RXERR, 10);
    b.WriteRegister(MOD, MOD_AFM);
    ASSERT_TRUE(bus.RunUntilIdle());
    // Valid for the receiver (-1), an overload condition there, no error; a form error for
    // the sender, which sends it again (-1).
    breaker.CorruptNext(kSegEof, 1, 6);
    Send(a, Std(0x321, {7}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(b.ReadRegister(RMC), 2);
    EXPECT_EQ(b.RxErrorCounter(), 8u);
    EXPECT_EQ(a.ReadRegister(ECC), ECC_FORM | kSegEof);
    EXPECT_EQ(a.TxErrorCounter(), 7u);
}

struct ResetCase {
    const char* what;
    uint32_t bitsIn;   // reset mode entered this many bits after start of frame
    bool received;     // whether the receiver still gets the frame
    uint8_t receiverEcc;
};

class Sja1000ResetDuringFrame : public TwoChips, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Sja1000ResetDuringFrame, TheOthersSeeTheFrameWhereItStopped) {
    const ResetCase& c = GetParam();
    b.ReadRegister(ECC);
    Send(a, kData8);
    bus.AdvanceBy(c.bitsIn * kBitNs);
    ASSERT_TRUE(a.PeekStatus() & SR_TS);
    a.WriteRegister(MOD, MOD_RM | MOD_AFM);
    EXPECT_EQ(a.PeekStatus() & SR_TBS, SR_TBS);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(b.ReadRegister(RMC), c.received ? 1 : 0) << c.what;
    EXPECT_EQ(b.RxErrorCounter(), c.received ? 0u : 1u) << c.what;
    if (!c.received) {
        EXPECT_EQ(b.ReadRegister(ECC), c.receiverEcc) << c.what;
    }
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].outcome, c.received ? FrameOutcome::Success : FrameOutcome::Destroyed) << c.what;
    EXPECT_EQ(a.TxErrorCounter(), 0u) << "reset mode, not an error";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sja1000ResetDuringFrame,
    ::testing::Values(ResetCase{"in the data field", 40, false, ECC_STUFF | ECC_RX | kSegData},
                      ResetCase{"in the CRC", FrameBitLength(kData8) - 20, false, ECC_STUFF | ECC_RX | kSegCrc},
                      // After the CRC delimiter the rest of the frame is recessive anyway.
                      ResetCase{"in end of frame", FrameBitLength(kData8) - 4, true, 0}),
    CaseName<ResetCase>);

TEST_F(TwoChips, OverloadFrameDelaysTheNextFrameAndCountsNothing) {
    ScriptedSender peer(&bus);
    const hwtest::Attached joined(bus, {&peer});
    const CanFrame f = Std(0x100, {1});
    peer.Send(f);
    peer.Send(f);
    ASSERT_TRUE(bus.RunUntilIdle());
    const auto plain = log.Frames();
    ASSERT_EQ(plain.size(), 2u);
    const uint64_t gap = plain[1].startNs - plain[0].endNs;
    EXPECT_EQ(gap, kIntermissionBits * kBitNs);
    log.Clear();
    breaker.OverloadAfter(1);
    peer.Send(f);
    peer.Send(f);
    ASSERT_TRUE(bus.RunUntilIdle());
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // Overload flag 6 bits, the others' flags one bit later, delimiter 8 bits.
    EXPECT_EQ(frames[1].startNs - frames[0].endNs, gap + 15 * kBitNs);
    EXPECT_EQ(breaker.Overloads(), 1u);
    EXPECT_EQ(b.RxErrorCounter() + a.RxErrorCounter() + a.TxErrorCounter(), 0u);
    EXPECT_EQ(b.ReadRegister(RMC), 4);
}

// A dominant bit in the first or second bit of intermission is an overload condition, not
// an error: no count, no bus-error interrupt. Every node sends an overload flag from the
// next bit; the bus is dominant until the later of the flag's end and the hold's, then the
// 8-bit overload delimiter and intermission again. One dominant bit at intermission bit 2
// puts the next start of frame 19 bits after the end of frame.
struct IntermissionCase {
    const char* what;
    uint32_t at;       // intermission bit, from 0
    uint64_t bits;     // held dominant
    uint64_t sofAfter;  // next start of frame, bits after the end of frame
};

class Sja1000Intermission : public TwoChips, public ::testing::WithParamInterface<IntermissionCase> {};

TEST_P(Sja1000Intermission, DominantBitIsAnOverloadNotAnError) {
    const IntermissionCase& c = GetParam();
    a.ReadRegister(IR);
    b.ReadRegister(IR);
    const CanFrame first = Std(0x100, {1});
    const uint64_t start = bus.NowNs();  // an idle bus: the frame starts at once
    Send(a, first);
    breaker.HoldDominant(c.bits, start + (FrameBitLength(first) + c.at) * kBitNs);
    bus.AdvanceBy(kBitNs);
    Send(b, Std(0x200, {2}));  // waits for the bus
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(breaker.Holds(), 1u);
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 2u) << c.what;
    EXPECT_EQ(frames[0].endNs, start + FrameBitLength(first) * kBitNs) << c.what;
    EXPECT_EQ(frames[1].startNs - frames[0].endNs, c.sofAfter * kBitNs) << c.what;
    for (Sja1000* chip : {&a, &b}) {
        EXPECT_EQ(chip->TxErrorCounter() + chip->RxErrorCounter(), 0u) << c.what;
        EXPECT_EQ(chip->ReadRegister(IR) & IR_BEI, 0) << c.what;
    }
    EXPECT_EQ(TakeRx(b), first) << c.what;
    EXPECT_EQ(TakeRx(a), Std(0x200, {2})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Sja1000Intermission,
                         ::testing::Values(IntermissionCase{"second bit", 1, 1, 19},
                                           IntermissionCase{"first bit", 0, 1, 18},
                                           IntermissionCase{"second bit, held 10 bits", 1, 10, 22}),
                         CaseName<IntermissionCase>);

// ---------------------------------------------------------------------------------
// BasicCAN: the power-up map takes part in bus traffic too, as a driver written for it
// expects (standard frames, one 8-bit filter, the BasicCAN interrupt layout).

// Programs the controller in the BasicCAN map as such a driver does.
void ProgramBasic(Sja1000& c, uint8_t acr = 0x00, uint8_t amr = 0xFF,
                  uint8_t cr = CR_RIE | CR_TIE | CR_EIE | CR_OIE) {
    c.WriteRegister(basic::CR, CR_RR);
    c.WriteRegister(basic::ACR, acr);
    c.WriteRegister(basic::AMR, amr);
    c.WriteRegister(BTR0, 0x00);  // 1 Mbit/s at 16 MHz
    c.WriteRegister(BTR1, 0x14);
    c.WriteRegister(OCR, 0x1A);
    c.WriteRegister(basic::CR, cr);
}

// Transmit buffer 10-19: ID.10-3; ID.2-0, RTR, DLC; data.
void SendBasic(Sja1000& c, const CanFrame& f, uint8_t command = CMR_TR) {
    c.WriteRegister(basic::TXBUF, static_cast<uint8_t>(f.id >> 3));
    c.WriteRegister(basic::TXBUF + 1, static_cast<uint8_t>((f.id & 7) << 5 | (f.remote ? 0x10 : 0) | (f.dlc & 0x0F)));
    for (int i = 0; i < 8; ++i) c.WriteRegister(basic::TXBUF + 2 + i, f.data[i]);
    c.WriteRegister(basic::CMR, command);
}

// Receive buffer 20-29 in the same layout, then released.
CanFrame TakeBasic(Sja1000& c) {
    const uint8_t d1 = c.ReadRegister(basic::RXBUF), d2 = c.ReadRegister(basic::RXBUF + 1);
    CanFrame f;
    f.id = uint32_t{d1} << 3 | d2 >> 5;
    f.remote = d2 & 0x10;
    f.dlc = d2 & 0x0F;
    for (int i = 0; i < f.DataBytes(); ++i) f.data[i] = c.ReadRegister(basic::RXBUF + 2 + i);
    c.WriteRegister(basic::CMR, CMR_RRB);
    return f;
}

TEST(Sja1000Basic, ControlBitSixReadsBackAsWritten) {
    Sja1000 chip;
    chip.WriteRegister(basic::CR, CR_RR | CR_SYNC);
    EXPECT_EQ(chip.ReadRegister(basic::CR), CR_SYNC | CR_ALWAYS_ONE | CR_RR);
    chip.WriteRegister(basic::CR, CR_SYNC | CR_RIE);
    EXPECT_EQ(chip.ReadRegister(basic::CR), CR_SYNC | CR_ALWAYS_ONE | CR_RIE);
    chip.WriteRegister(basic::CR, 0x80 | CR_RR);  // bit 7 reads 0
    EXPECT_EQ(chip.ReadRegister(basic::CR), CR_ALWAYS_ONE | CR_RR);
}

TEST_F(ChipOnBus, BasicCanReceivesThroughItsFilterAndAcknowledges) {
    ProgramBasic(chip, 0x24, 0x00);  // ID.10-3 = 0x24: identifiers 0x120-0x127
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_TRUE(chip.Online());
    peer.SetRetry(false);
    peer.Send(Std(0x123, {1, 2, 3}));
    peer.Send(Std(0x200, {4}));          // filtered out
    peer.Send(Ext(0x123, {5}));          // extended: tolerated, not stored
    peer.Send(Std(0x127, {}, true, 2));  // remote
    ASSERT_TRUE(bus.RunUntilIdle());
    // The controller is the only other node: it acknowledged every one of them.
    ASSERT_EQ(peer.Attempts().size(), 4u);
    for (const auto& a : peer.Attempts()) EXPECT_EQ(a.outcome, FrameOutcome::Success);
    EXPECT_TRUE(chip.IrqAsserted());
    EXPECT_EQ(chip.ReadRegister(basic::SR) & SR_RBS, SR_RBS);
    EXPECT_EQ(chip.ReadRegister(basic::IR), 0xE0 | IR_RI);
    EXPECT_EQ(TakeBasic(chip), Std(0x123, {1, 2, 3}));
    EXPECT_EQ(TakeBasic(chip), Std(0x127, {}, true, 2));
    EXPECT_EQ(chip.ReadRegister(basic::SR) & SR_RBS, 0);
    EXPECT_EQ(chip.ReadRegister(basic::IR), 0xE0);
    EXPECT_FALSE(chip.IrqAsserted());
}

TEST_F(ChipOnBus, BasicCanTransmitsWithItsInterruptLayout) {
    ProgramBasic(chip, 0x00, 0xFF, CR_TIE);
    ASSERT_TRUE(bus.RunUntilIdle());
    const CanFrame f = Std(0x321, {9, 8, 7, 6, 5, 4, 3, 2});
    SendBasic(chip, f);
    EXPECT_EQ(chip.ReadRegister(basic::SR) & (SR_TBS | SR_TCS), 0);
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0], f);
    EXPECT_EQ(chip.ReadRegister(basic::SR) & (SR_TBS | SR_TCS), SR_TBS | SR_TCS);
    EXPECT_EQ(chip.ReadRegister(basic::IR), 0xE0 | IR_TI);
    // RIE off: a received frame sets RBS but no interrupt.
    peer.Send(Std(0x111));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(basic::SR) & SR_RBS, SR_RBS);
    EXPECT_FALSE(chip.IrqAsserted());
    EXPECT_EQ(chip.ReadRegister(basic::IR), 0xE0);
    EXPECT_EQ(TakeBasic(chip), Std(0x111));
}

TEST_F(ChipOnBus, BasicCanFifoOverrunsWithItsShorterMessages) {
    ProgramBasic(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    // Ten bytes per 8-byte message: six fit in the 64-byte FIFO.
    for (int i = 0; i < 7; ++i) peer.Send(Std(0x100 + i, {1, 2, 3, 4, 5, 6, 7, uint8_t(i)}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(basic::SR) & SR_DOS, SR_DOS);
    EXPECT_EQ(chip.ReadRegister(basic::IR), 0xE0 | IR_RI | IR_DOI);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(TakeBasic(chip), Std(0x100 + i, {1, 2, 3, 4, 5, 6, 7, uint8_t(i)}));
    EXPECT_EQ(chip.ReadRegister(basic::SR) & SR_RBS, 0);
    chip.WriteRegister(basic::CMR, CMR_CDO);
    EXPECT_EQ(chip.ReadRegister(basic::SR) & SR_DOS, 0);
}

TEST_F(ChipOnBus, BasicCanLoneNodeRaisesErrorInterruptAtTheWarningLimit) {
    bus.Detach(&peer);
    ProgramBasic(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    SendBasic(chip, Std(0x100));
    EXPECT_FALSE(bus.RunUntilIdle(5'000'000));  // it retries without end
    EXPECT_EQ(chip.ReadRegister(basic::SR) & (SR_ES | SR_BS | SR_TBS), SR_ES);
    EXPECT_EQ(chip.ReadRegister(basic::IR), 0xE0 | IR_EI);  // no EPI, BEI in this map
    chip.WriteRegister(basic::CMR, CMR_AT);
    bus.RunUntilIdle(1'000'000);
    EXPECT_EQ(chip.ReadRegister(basic::SR) & (SR_TBS | SR_TCS), SR_TBS);
}

}  // namespace
