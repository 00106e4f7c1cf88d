// The virtual bus: arbitration, acknowledgement, timing, the nodes, two controllers,
// and the real-time clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hw::sja;
using namespace hwtest;

// ---------------------------------------------------------------------------------
// Arbitration

struct ArbitrationCase {
    const char* what;
    std::vector<CanFrame> frames;  // queued by one sender each, at the same time
    std::vector<size_t> order;     // indices of frames in the order they go out
};

class BusArbitration : public ::testing::TestWithParam<ArbitrationCase> {};

TEST_P(BusArbitration, SimultaneousFramesGoOutInIdentifierOrder) {
    const ArbitrationCase& c = GetParam();
    VirtualBus bus(BusClock::Virtual, 500'000);
    Recorder log(100, true);
    const hwtest::Attached joined(bus, {&log});
    std::vector<std::unique_ptr<ScriptedSender>> senders;
    for (const CanFrame& f : c.frames) {
        senders.push_back(std::make_unique<ScriptedSender>(&bus));
        bus.Attach(senders.back().get());
        senders.back()->Send(f);
    }
    ASSERT_TRUE(bus.RunUntilIdle());
    const std::vector<CanFrame> seen = log.GoodFrames();
    ASSERT_EQ(seen.size(), c.order.size()) << c.what;
    for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(seen[i], c.frames[c.order[i]]) << c.what << " #" << i;
    for (auto& s : senders) bus.Detach(s.get());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusArbitration,
    ::testing::Values(
        ArbitrationCase{"lower identifier first", {Std(0x300), Std(0x100), Std(0x200)}, {1, 2, 0}},
        ArbitrationCase{"data before remote", {Std(0x100, {}, true), Std(0x100, {1})}, {1, 0}},
        ArbitrationCase{"standard before extended, same base",
                        {Ext(0x100u << 18), Std(0x100), Std(0x100, {}, true)},
                        {1, 2, 0}},
        ArbitrationCase{"extended with lower base beats standard", {Std(0x101), Ext(0x100u << 18 | 0x3FFFF)}, {1, 0}},
        ArbitrationCase{"extended by low bits", {Ext(0x1000005), Ext(0x1000003), Ext(0x1000004)}, {1, 2, 0}},
        ArbitrationCase{"extended data before remote", {Ext(0x55, {}, true), Ext(0x55, {7})}, {1, 0}},
        // Two senders of the identical frame both succeed with one frame on the wire.
        ArbitrationCase{"identical frames travel once", {Std(0x123, {1, 2}), Std(0x123, {1, 2})}, {0}}),
    CaseName<ArbitrationCase>);

TEST(BusArbitration, IdenticalFramesSucceedForBothSenders) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender a(&bus), b(&bus);
    Recorder log(10, true);
    bus.Attach(&a);
    bus.Attach(&b);
    bus.Attach(&log);
    a.Send(Std(0x123, {1}));
    b.Send(Std(0x123, {1}));
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(a.Attempts().size(), 1u);
    ASSERT_EQ(b.Attempts().size(), 1u);
    EXPECT_EQ(a.Attempts()[0].outcome, FrameOutcome::Success);
    EXPECT_EQ(b.Attempts()[0].outcome, FrameOutcome::Success);
    EXPECT_EQ(log.Count(), 1u);
    for (BusNode* n : std::initializer_list<BusNode*>{&a, &b, &log}) bus.Detach(n);
}

TEST(BusArbitration, SameIdentifierOtherDataCollidesWithBitError) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender a(&bus), b(&bus);
    const hwtest::Attached joined(bus, {&a, &b});
    a.SetRetry(false);
    b.SetRetry(false);
    a.Send(Std(0x123, {0x10}));
    b.Send(Std(0x123, {0x20}));  // recessive first where they differ: it loses
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(a.Attempts().size(), 1u);
    ASSERT_EQ(b.Attempts().size(), 1u);
    EXPECT_EQ(a.Attempts()[0].outcome, FrameOutcome::Destroyed);  // the loser's active flag
    EXPECT_EQ(b.Attempts()[0].outcome, FrameOutcome::BitError);
}

TEST(BusArbitration, LoserReceivesWinnerThenSends) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    ScriptedSender peer(&bus);
    const hwtest::Attached joined(bus, {&peer});
    Program(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    Send(chip, Ext(0x0800000));
    peer.Send(Std(0x001));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(ALC), 5);  // ID.23: 00000100000 against 00000000001
    EXPECT_EQ(TakeRx(chip), Std(0x001));
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0], Ext(0x0800000));
}

// A node that puts a controller into reset mode at the moment the bus asks it for a
// frame, as a driver thread may do while the bus arbitrates.
class ResetsControllerWhenAsked final : public BusNode {
public:
    explicit ResetsControllerWhenAsked(Sja1000& chip) : chip_(chip) {}
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override {
        chip_.WriteRegister(MOD, MOD_RM);
        return std::nullopt;
    }
    bool Acknowledges() const override { return true; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}

private:
    Sja1000& chip_;
};

TEST(BusArbitration, ControllerEnteringResetWhileTheBusArbitratesSendsNothing) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    Recorder log(10, true);
    bus.Attach(&log);
    Program(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    ResetsControllerWhenAsked resetter(chip);
    bus.Attach(&resetter);  // asked after the controller: its frame was already offered
    Send(chip, Std(0x123, {1, 2}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(chip.ReadRegister(MOD) & MOD_RM, MOD_RM);
    EXPECT_EQ(chip.PeekStatus() & SR_TBS, SR_TBS);  // the request went with reset mode
    bus.Detach(&resetter);
    bus.Detach(&log);
}

// ---------------------------------------------------------------------------------
// Acknowledgement

TEST(BusAck, NeedsOneOtherNodeThatAcknowledges) {
    struct Case {
        const char* what;
        bool addRecorder, recorderAcks;
        FrameOutcome outcome;
    } cases[] = {
        {"alone", false, false, FrameOutcome::NoAck},
        {"only a silent recorder", true, false, FrameOutcome::NoAck},
        {"a recorder that acknowledges", true, true, FrameOutcome::Success},
    };
    for (const Case& c : cases) {
        VirtualBus bus(BusClock::Virtual, 250'000);
        ScriptedSender sender(&bus);
        Recorder log(10, c.recorderAcks);
        bus.Attach(&sender);
        if (c.addRecorder) bus.Attach(&log);
        sender.SetRetry(false);
        sender.Send(Std(0x10, {1}));
        ASSERT_TRUE(bus.RunUntilIdle());
        ASSERT_EQ(sender.Attempts().size(), 1u) << c.what;
        EXPECT_EQ(sender.Attempts()[0].outcome, c.outcome) << c.what;
        bus.Detach(&sender);
        bus.Detach(&log);
    }
}

TEST(BusAck, ControllerInResetModeNeitherReceivesNorAcknowledges) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    Program(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    chip.WriteRegister(MOD, MOD_RM);
    ScriptedSender sender(&bus);
    const hwtest::Attached joined(bus, {&sender});
    sender.SetRetry(false);
    sender.Send(Std(0x10));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(sender.Attempts()[0].outcome, FrameOutcome::NoAck);
}

// ---------------------------------------------------------------------------------
// Time

struct DurationCase {
    const char* what;
    CanFrame frame;
    uint32_t bitRate;
};

class BusTiming : public ::testing::TestWithParam<DurationCase> {};

TEST_P(BusTiming, FrameTakesItsStuffedLengthPlusIntermission) {
    const DurationCase& c = GetParam();
    VirtualBus bus(BusClock::Virtual, c.bitRate);
    ScriptedSender sender(&bus);
    Recorder log(10, true);
    const hwtest::Attached joined(bus, {&sender, &log});
    sender.Send(c.frame);
    sender.Send(c.frame);
    ASSERT_TRUE(bus.RunUntilIdle());
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 2u);
    const uint64_t bitNs = 1'000'000'000ull / c.bitRate;
    const uint32_t bits = FrameBitLength(c.frame);
    EXPECT_EQ(frames[0].endNs - frames[0].startNs, bits * bitNs) << c.what;
    EXPECT_EQ(frames[1].startNs - frames[0].endNs, kIntermissionBits * bitNs) << c.what;
    // Between the stuff-free and the worst-case lengths.
    const uint32_t n = c.frame.DataBytes();
    const uint32_t plain = (c.frame.extended ? 64 : 44) + 8 * n;
    const uint32_t stuffable = (c.frame.extended ? 54 : 34) + 8 * n;
    EXPECT_GE(bits, plain);
    EXPECT_LE(bits, plain + (stuffable - 1) / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusTiming,
    ::testing::Values(DurationCase{"std 0 bytes 1M", Std(0x555), 1'000'000},
                      DurationCase{"std 8 bytes 1M", Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8}), 1'000'000},
                      DurationCase{"std all zero 8 bytes 1M", Std(0x000, {0, 0, 0, 0, 0, 0, 0, 0}), 1'000'000},
                      DurationCase{"std remote 1M", Std(0x7FF, {}, true, 8), 1'000'000},
                      DurationCase{"ext 8 bytes 1M", Ext(0x1ABCDEF, {9, 8, 7, 6, 5, 4, 3, 2}), 1'000'000},
                      DurationCase{"std 8 bytes 125k", Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8}), 125'000},
                      DurationCase{"ext 0 bytes 125k", Ext(0x1FFFFFFF), 125'000},
                      DurationCase{"ext remote 125k", Ext(0x0000001, {}, true, 4), 125'000}),
    CaseName<DurationCase>);

TEST(BusTiming, KnownLengthsWithoutStuffing) {
    // 0x555 alternates, so no stuff bits arise in the header of an empty frame except
    // where the CRC runs; check the total against the bit stream arithmetic.
    const CanFrame f = Std(0x555, {0x55, 0x55});
    EXPECT_EQ(FrameBitLength(f), 60u + FrameStuffBits(f));
    const CanFrame full = Std(0x000, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(FrameBitLength(full), 108u + FrameStuffBits(full));
}

// Asks for every frame's bits and lets it pass: the bus then works out the bit image of
// every frame, which it otherwise skips.
class BitReader final : public BusNode {
public:
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return false; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}
    std::optional<uint32_t> FlipsBit(const CanFrame&, const FrameWire& wire, uint64_t) override {
        detailedBeforeAsked += wire.Detailed();
        for (uint32_t i = 0; i < wire.Length(); ++i) stuffBits += wire.StuffBit(i);
        return std::nullopt;
    }
    uint64_t detailedBeforeAsked = 0;
    uint64_t stuffBits = 0;
};

TEST(BusTiming, FramesEndAtTheSameTimesWhetherOrNotTheirBitsAreAskedFor) {
    std::mt19937 rng(1217);
    std::vector<CanFrame> frames;
    for (int i = 0; i < 300; ++i) {
        CanFrame f = (rng() & 1) ? Ext(rng() & 0x1FFFFFFF) : Std(rng() & 0x7FF);
        f.dlc = static_cast<uint8_t>(rng() % 9);
        for (uint8_t& b : f.data) b = static_cast<uint8_t>(rng() % 2 ? rng() : 0);
        frames.push_back(f);
    }
    auto run = [&](BitReader* reader) {
        VirtualBus bus(BusClock::Virtual, 500'000);
        ScriptedSender sender(&bus);
        Recorder log(1000, true);
        const hwtest::Attached joined(bus, {&sender, &log});
        if (reader) bus.Attach(reader);
        for (const CanFrame& f : frames) sender.Send(f);
        EXPECT_TRUE(bus.RunUntilIdle());
        if (reader) bus.Detach(reader);
        return log.Frames();
    };
    const auto quick = run(nullptr);
    BitReader reader;
    const auto detailed = run(&reader);
    ASSERT_EQ(quick.size(), frames.size());
    ASSERT_EQ(detailed.size(), frames.size());
    uint64_t stuffBits = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(quick[i].frame, frames[i]) << i;
        EXPECT_EQ(quick[i].outcome, FrameOutcome::Success) << i;
        EXPECT_EQ(quick[i].startNs, detailed[i].startNs) << i;
        EXPECT_EQ(quick[i].endNs, detailed[i].endNs) << i;
        stuffBits += FrameStuffBits(frames[i]);
    }
    EXPECT_EQ(reader.detailedBeforeAsked, 0u);  // the bus itself never needed them
    EXPECT_EQ(reader.stuffBits, stuffBits);
}

TEST(BusTiming, ErrorPassiveSenderWaitsEightMoreBits) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    Recorder log(100, false);
    const hwtest::Attached joined(bus, {&log});
    Program(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    Send(chip, Std(0x100, {1}));  // alone: ACK errors until error passive
    bus.RunUntilIdle(5'000'000);
    const auto frames = log.Frames();
    ASSERT_GT(frames.size(), 20u);
    // Attempts 1-16 are error active (3-bit intermission), later ones passive (+8).
    EXPECT_EQ(frames[5].startNs - frames[4].endNs, 3'000u);
    EXPECT_EQ(frames[19].startNs - frames[18].endNs, 11'000u);
    // An attempt that meets no ACK ends after its 6-bit flag and 8-bit delimiter.
    EXPECT_EQ(frames[0].endNs - frames[0].startNs, (FrameBitLength(frames[0].frame) - 8 + 14) * 1000u);
    EXPECT_EQ(frames[0].outcome, FrameOutcome::NoAck);
}

struct IdleRequestCase {
    const char* what;
    bool afterFrame;   // the idle bus follows a frame's intermission (else the join wait)
    uint64_t idleBits; // the last step ends this many bits after that
};

class BusIdleRequest : public ::testing::TestWithParam<IdleRequestCase> {};

TEST_P(BusIdleRequest, StartsAtTheCurrentBusTimeWhateverTheSteps) {
    const IdleRequestCase& c = GetParam();
    constexpr uint64_t kBit = 1000;
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    Recorder log(10, true);
    const hwtest::Attached joined(bus, {&log});
    Program(chip);
    if (c.afterFrame) {
        bus.AdvanceBy(11 * kBit);
        const CanFrame first = Std(0x100, {1});
        Send(chip, first);
        bus.AdvanceBy((FrameBitLength(first) + kIntermissionBits + c.idleBits) * kBit);
    } else {
        bus.AdvanceBy((11 + c.idleBits) * kBit);
    }
    ASSERT_TRUE(chip.Online());
    const uint64_t requestedAt = bus.NowNs();
    Send(chip, Std(0x200, {2}));
    bus.AdvanceBy(200 * kBit);
    const auto frames = log.Frames();
    ASSERT_FALSE(frames.empty()) << c.what;
    EXPECT_EQ(frames.back().frame, Std(0x200, {2})) << c.what;
    EXPECT_EQ(frames.back().startNs, requestedAt) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, BusIdleRequest,
                         ::testing::Values(IdleRequestCase{"step ends with the join wait", false, 0},
                                           IdleRequestCase{"step ends 5 bits after joining", false, 5},
                                           IdleRequestCase{"step ends with the intermission", true, 0},
                                           IdleRequestCase{"step ends 40 bits into idle", true, 40}),
                         CaseName<IdleRequestCase>);

TEST(BusTiming, RunUntilIdleStopsAtItsBoundWhenTrafficNeverEnds) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    GeneratorConfig cfg;
    cfg.frame = Std(0x10, {1});
    cfg.saturate = true;
    PeriodicGenerator gen(cfg);
    Recorder log(100000, true);
    const hwtest::Attached joined(bus, {&gen, &log});
    EXPECT_FALSE(bus.RunUntilIdle(10'000'000));
    EXPECT_EQ(bus.NowNs(), 10'000'000u);
    const uint64_t perFrame = (FrameBitLength(cfg.frame) + kIntermissionBits) * 1000u;
    EXPECT_NEAR(static_cast<double>(gen.Sent()), 10'000'000.0 / perFrame, 1.0);
}

// ---------------------------------------------------------------------------------
// Nodes

TEST(Nodes, GeneratorKeepsItsPeriod) {
    VirtualBus bus(BusClock::Virtual, 500'000);
    GeneratorConfig cfg;
    cfg.frame = Std(0x321, {0, 0, 0, 0, 0xAA});
    cfg.periodNs = 1'000'000;
    cfg.startNs = 250'000;
    cfg.counter = true;
    PeriodicGenerator gen(cfg);
    Recorder log(100, true);
    const hwtest::Attached joined(bus, {&gen, &log});
    bus.AdvanceBy(10'500'000);
    const auto frames = log.Frames();
    ASSERT_EQ(frames.size(), 11u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].startNs, 250'000 + i * 1'000'000);
        EXPECT_EQ(frames[i].frame.data[0], static_cast<uint8_t>(i));  // counter
        EXPECT_EQ(frames[i].frame.data[4], 0xAA);
    }
}

TEST(Nodes, EchoPeerReturnsBurstWholeAndInOrder) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender sender(&bus);
    EchoPeer echo(4096);
    Recorder log(10000, false);
    bus.Attach(&sender);
    bus.Attach(&echo);
    bus.Attach(&log);
    constexpr int kBurst = 3000;
    for (int i = 0; i < kBurst; ++i)
        sender.Send(Std(0x100 + (i % 7), {uint8_t(i), uint8_t(i >> 8)}));
    ASSERT_TRUE(bus.RunUntilIdle(10'000'000'000ull));
    const auto echoed = sender.Received();
    ASSERT_EQ(echoed.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(echoed[i], Std(0x100 + (i % 7), {uint8_t(i), uint8_t(i >> 8)}));
    // The echo waited for the burst to end: no collision, no frame lost.
    EXPECT_EQ(log.GoodFrames().size(), 2u * kBurst);
    EXPECT_EQ(bus.Stats().framesFailed, 0u);
    EXPECT_EQ(echo.Dropped(), 0u);
    for (BusNode* n : std::initializer_list<BusNode*>{&sender, &echo, &log}) bus.Detach(n);
}

TEST(Nodes, EchoPeerBacklogFullDropsNewest) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender sender(&bus);
    EchoPeer echo(3);
    const hwtest::Attached joined(bus, {&sender, &echo});
    for (int i = 0; i < 5; ++i) sender.Send(Std(0x10 + i));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(echo.Dropped(), 2u);
    const auto back = sender.Received();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2], Std(0x12));
}

TEST(Nodes, EchoPeerAnswersAControllerFrameByFrame) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    EchoPeer echo;
    const hwtest::Attached joined(bus, {&echo});
    Program(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    for (int i = 0; i < 20; ++i) {
        const CanFrame f = Ext(0x1000 + i, {uint8_t(i), 1, 2, 3, 4, 5, 6, 7});
        Send(chip, f);
        ASSERT_TRUE(bus.RunUntilIdle());
        ASSERT_EQ(chip.ReadRegister(RMC), 1);
        EXPECT_EQ(TakeRx(chip), f);
    }
    EXPECT_EQ(echo.Echoed(), 20u);
}

TEST(Nodes, FaultyNodeDestroysOnlyWhatItIsToldTo) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender sender(&bus);
    FaultyNode breaker;
    Recorder log(100, false);
    bus.Attach(&sender);
    bus.Attach(&breaker);
    bus.Attach(&log);
    breaker.DestroyMatching(0x200, 0x7F0, false);
    sender.SetRetry(false);
    for (uint32_t id : {0x100u, 0x205u, 0x20Fu, 0x210u}) sender.Send(Std(id));
    sender.Send(Ext(0x205));
    ASSERT_TRUE(bus.RunUntilIdle());
    const auto attempts = sender.Attempts();
    ASSERT_EQ(attempts.size(), 5u);
    const FrameOutcome expect[] = {FrameOutcome::Success, FrameOutcome::Destroyed, FrameOutcome::Destroyed,
                                   FrameOutcome::Success, FrameOutcome::Success};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(attempts[i].outcome, expect[i]) << i;
    EXPECT_EQ(breaker.Destroyed(), 2u);
    breaker.DestroyNext(1);
    sender.Send(Std(0x100));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(sender.Attempts().back().outcome, FrameOutcome::Destroyed);
    EXPECT_EQ(breaker.Mode(), FaultMode::Off);
    for (BusNode* n : std::initializer_list<BusNode*>{&sender, &breaker, &log}) bus.Detach(n);
}

TEST(Nodes, FaultyNodeTakesControllerThroughWarningPassiveAndBusOff) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    EchoPeer echo;
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&echo, &breaker});
    ChipSetup s;
    s.ier = IR_EI | IR_EPI;
    Program(chip, s);
    ASSERT_TRUE(bus.RunUntilIdle());
    struct Step {
        unsigned tec;  // the count at which the state changes
        uint8_t ir;
        uint8_t srErrorBits;
    } steps[] = {
        {96, IR_EI, SR_ES},    // warning limit
        {128, IR_EPI, SR_ES},  // error passive
        {0, IR_EI, SR_ES | SR_BS},  // above 255: bus-off (TXERR shows 127)
    };
    breaker.DestroyAlways();
    Send(chip, Std(0x100));
    for (const Step& step : steps) {
        if (step.tec) {
            while (chip.TxErrorCounter() < step.tec) bus.AdvanceBy(1000);
            EXPECT_EQ(chip.TxErrorCounter(), step.tec);
        } else {
            while (!chip.BusOff()) bus.AdvanceBy(1000);
        }
        EXPECT_EQ(chip.ReadRegister(IR), step.ir) << step.tec;
        EXPECT_EQ(chip.PeekStatus() & (SR_ES | SR_BS), step.srErrorBits) << step.tec;
    }
    EXPECT_EQ(breaker.Destroyed(), 32u);
}

// ---------------------------------------------------------------------------------
// Two controllers

TEST(TwoCards, FramesCrossAndEachDrivesItsOwnLine) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 a, b;
    std::vector<bool> lineA, lineB;
    a.SetIrqSink([&](bool level) { lineA.push_back(level); });
    b.SetIrqSink([&](bool level) { lineB.push_back(level); });
    a.ConnectBus(&bus);
    b.ConnectBus(&bus);
    ChipSetup s;
    s.ier = IR_RI | IR_TI;
    Program(a, s);
    Program(b, s);
    ASSERT_TRUE(bus.RunUntilIdle());
    lineA.clear();
    lineB.clear();
    Send(a, Std(0x111, {1}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(lineA, std::vector<bool>{true});  // TI
    EXPECT_EQ(lineB, std::vector<bool>{true});  // RI
    EXPECT_EQ(a.ReadRegister(IR), IR_TI);
    EXPECT_EQ(lineA, (std::vector<bool>{true, false}));
    EXPECT_EQ(TakeRx(b), Std(0x111, {1}));
    EXPECT_EQ(lineB, (std::vector<bool>{true, false}));
    Send(b, Ext(0x222, {2}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(TakeRx(a), Ext(0x222, {2}));
}

TEST(TwoCards, DifferentBitRatesDoNotUnderstandEachOther) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 a, b;
    a.ConnectBus(&bus);
    b.ConnectBus(&bus);
    Program(a);  // 1 Mbit/s
    ChipSetup slow;
    slow.btr1 = 0x1C;  // 500 kbit/s
    Program(b, slow);
    ASSERT_TRUE(bus.RunUntilIdle());
    Send(a, Std(0x111, {1}), CMR_TR | CMR_AT);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_FALSE(a.PeekStatus() & SR_TCS);
    EXPECT_EQ(a.TxErrorCounter(), 8u);
    EXPECT_EQ(b.RxErrorCounter(), 1u);
    EXPECT_EQ(b.ReadRegister(RMC), 0);
    EXPECT_EQ(b.ReadRegister(IR) & IR_BEI, IR_BEI);
}

TEST(TwoCards, SameRateAtDifferentCrystals) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 a(16'000'000), b(8'000'000);
    a.ConnectBus(&bus);
    b.ConnectBus(&bus);
    ChipSetup s16;
    s16.btr0 = 0x01;  // 16 MHz: 500 kbit/s with 16 tq
    s16.btr1 = 0x1C;
    ChipSetup s8;
    s8.btr0 = 0x00;  // 8 MHz: 500 kbit/s with 16 tq
    s8.btr1 = 0x1C;
    Program(a, s16);
    Program(b, s8);
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(a.CurrentBitRate(), 250'000u);
    EXPECT_EQ(b.CurrentBitRate(), 250'000u);
    Send(a, Std(0x7, {7}));
    ASSERT_TRUE(bus.RunUntilIdle());
    EXPECT_EQ(TakeRx(b), Std(0x7, {7}));
}

// ---------------------------------------------------------------------------------
// Real-time clock

TEST(RealTimeBus, PacesFramesAtTheBitRate) {
    VirtualBus bus(BusClock::RealTime, 1'000'000);
    GeneratorConfig cfg;
    cfg.frame = Std(0x10, {1, 2, 3, 4, 5, 6, 7, 8});
    cfg.saturate = true;
    PeriodicGenerator gen(cfg);
    Recorder log(1000, true);
    const hwtest::Attached joined(bus, {&gen, &log});
    bus.Start();
    ASSERT_TRUE(log.WaitForCount(200, 20'000));
    bus.Stop();
    const auto frames = log.Frames();
    const uint64_t frameNs = FrameBitLength(cfg.frame) * 1000u;
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].endNs - frames[i].startNs, frameNs);
        EXPECT_GE(frames[i].startNs, frames[i - 1].endNs + 3000u);
    }
}

TEST(RealTimeBus, ControllerFrameEchoedWithoutStepping) {
    VirtualBus bus(BusClock::RealTime);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    EchoPeer echo;
    const hwtest::Attached joined(bus, {&echo});
    bus.Start();
    Program(chip);
    Send(chip, Std(0x42, {4, 2}));
    // Bounded poll: the bus thread carries the frame there and back.
    for (int i = 0; i < 20'000 && chip.MessagesWaiting() == 0; ++i) usleep(100);
    ASSERT_EQ(chip.MessagesWaiting(), 1u);
    EXPECT_EQ(TakeRx(chip), Std(0x42, {4, 2}));
    bus.Stop();
}

TEST(RealTimeBus, DriverLikeLoopsMeetTheBusThread) {
    // One thread sends and drains through the registers while the bus thread carries
    // frames and the echo answers; every frame must come back, in order.
    VirtualBus bus(BusClock::RealTime);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    EchoPeer echo;
    const hwtest::Attached joined(bus, {&echo});
    bus.Start();
    ChipSetup s;
    s.ier = 0;
    Program(chip, s);
    constexpr int kFrames = 200;
    int sent = 0, received = 0;
    for (int spins = 0; received < kFrames && spins < 2'000'000; ++spins) {
        if (sent < kFrames && sent - received < 3 && (chip.ReadRegister(SR) & SR_TBS)) {
            Send(chip, Std(0x400 + (sent % 16), {uint8_t(sent)}));
            ++sent;
        }
        while (chip.ReadRegister(SR) & SR_RBS) {
            EXPECT_EQ(TakeRx(chip), Std(0x400 + (received % 16), {uint8_t(received)}));
            ++received;
        }
        if (spins % 64 == 63) usleep(50);
    }
    bus.Stop();
    EXPECT_EQ(received, kFrames);
    EXPECT_FALSE(chip.PeekStatus() & SR_DOS);
}

// Acknowledges frames and holds the bus thread once, at its tenth frame, as a host that
// does not run the thread for a while would.
class StallingNode final : public BusNode {
public:
    explicit StallingNode(std::chrono::milliseconds stall) : stall_(stall) {}
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return true; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {
        if (++frames_ == 10) std::this_thread::sleep_for(stall_);
    }

private:
    const std::chrono::milliseconds stall_;
    int frames_ = 0;  // bus thread only
};

// The frames that fell due while the bus thread did not run are not carried back to back
// at once (a receiving controller's FIFO would overflow): bus time slips behind real time
// by about the stall, and the bus counts the slip.
TEST(RealTimeBus, LateBusThreadSlipsBusTimeRatherThanBurstingTheOverdueFrames) {
    const auto start = std::chrono::steady_clock::now();  // before the bus's clock starts
    VirtualBus bus(BusClock::RealTime, 1'000'000);
    GeneratorConfig cfg;
    cfg.frame = Std(0x10, {1, 2, 3, 4, 5, 6, 7, 8});
    cfg.saturate = true;
    PeriodicGenerator gen(cfg);
    StallingNode stall(std::chrono::milliseconds(30));
    Recorder log(1000, false);
    const hwtest::Attached joined(bus, {&gen, &stall, &log});
    bus.Start();
    ASSERT_TRUE(log.WaitForCount(50, 20'000));
    bus.Stop();
    // A stopped real-time bus's time still follows real time: read it before the clock.
    const uint64_t busNs = bus.NowNs();
    const uint64_t realNs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    const BusStats stats = bus.Stats();
    EXPECT_GE(stats.slips, 1u);
    // The stall less the one frame's lateness the bus accepts.
    EXPECT_GE(stats.slippedNs, 25'000'000u);
    // What slipped is not made up later: bus time stays behind real time by all of it.
    EXPECT_LE(busNs + stats.slippedNs, realNs)
        << "bus time " << busNs << " slipped " << stats.slippedNs << " in " << stats.slips;
}

// Acknowledges frames and, at the start of the bus's first frame, holds the bus thread
// until the bus's clock is half a bit past that frame's end: the thread then looks at the
// bus inside the intermission, with the other frames that fell due with the first overdue.
class LateIntoIntermission final : public BusNode {
public:
    LateIntoIntermission(const VirtualBus& bus, uint32_t bitRate) : bus_(bus), bitRate_(bitRate) {}
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return true; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}
    void FrameStarted(const CanFrame& frame, bool, uint64_t nowNs) override {
        if (held_) return;
        held_ = true;
        const uint64_t bitNs = 1'000'000'000ull / bitRate_;
        const uint64_t target = nowNs + FrameBitLength(frame) * 1'000'000'000ull / bitRate_ + bitNs / 2;
        // Sleeps are too coarse for an intermission of 3 us: sleep most of the way, then spin.
        for (uint64_t now = bus_.NowNs(); now < target; now = bus_.NowNs()) {
            if (target - now > 2'000'000) std::this_thread::sleep_for(std::chrono::nanoseconds((target - now) / 2));
        }
    }

private:
    const VirtualBus& bus_;
    const uint32_t bitRate_;
    bool held_ = false;  // bus thread only
};

// Two generators fall due together at bus time 0, so the second frame is overdue when the
// first ends; the bus thread first looks again inside the intermission after it. The bus
// must start the overdue frame at the end of the intermission and go on carrying frames.
class RealTimeLateThread : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RealTimeLateThread, InsideAnIntermissionStillCarriesFramesASecondLater) {
    const uint32_t rate = GetParam();
    VirtualBus bus(BusClock::RealTime, rate);
    GeneratorConfig a, b;
    a.frame = Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    a.periodNs = 50'000'000;
    b.frame = Ext(0x18FEF100, {8, 7, 6, 5, 4, 3, 2, 1});
    b.periodNs = 50'000'000;
    PeriodicGenerator genA(a), genB(b);
    LateIntoIntermission late(bus, rate);
    Recorder log(1000, false);
    const hwtest::Attached joined(bus, {&genA, &genB, &late, &log});
    bus.Start();
    // 2 frames every 50 ms: 60 frames take 1.5 s of bus time. The bound is for a stopped bus.
    const bool carried = log.WaitForCount(60, 30'000);
    bus.Stop();
    const auto frames = log.Frames();
    ASSERT_TRUE(carried) << frames.size() << " frames, bus time " << bus.NowNs() << ", slips " << bus.Stats().slips;
    EXPECT_GE(frames.back().startNs, 1'000'000'000u);
    // The overdue frame went at the first start of frame after the held one.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].startNs, frames[0].endNs + kIntermissionBits * (1'000'000'000ull / rate));
    for (const auto& f : frames) EXPECT_EQ(f.outcome, FrameOutcome::Success);
}

INSTANTIATE_TEST_SUITE_P(BitRates, RealTimeLateThread, ::testing::Values(10'000u, 20'000u, 33'333u, 125'000u, 1'000'000u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

TEST(VirtualClockThreads, SteppingThreadAndRegisterThreadMeet) {
    // A test steps the virtual clock while an interrupt thread works the registers.
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.ConnectBus(&bus);
    EchoPeer echo;
    const hwtest::Attached joined(bus, {&echo});
    ChipSetup s;
    s.ier = 0;
    Program(chip, s);
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        while (!done.load()) bus.AdvanceBy(20'000);
    });
    constexpr int kFrames = 100;
    int sent = 0, received = 0;
    // Bounded by time, not by spins: a native build spins far faster than the stepper
    // runs on a loaded host.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < kFrames && std::chrono::steady_clock::now() < deadline) {
        if (sent < kFrames && sent == received && (chip.ReadRegister(SR) & SR_TBS)) {
            Send(chip, Ext(0x10000 + sent, {uint8_t(sent), 0xEE}));
            ++sent;
        }
        if (chip.ReadRegister(SR) & SR_RBS) {
            EXPECT_EQ(TakeRx(chip), Ext(0x10000 + received, {uint8_t(received), 0xEE}));
            ++received;
        }
    }
    done.store(true);
    stepper.join();
    EXPECT_EQ(received, kFrames);
}

}  // namespace
