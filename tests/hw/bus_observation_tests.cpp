// What nodes see of the bus as observers (every frame and error frame, every change of a
// controller's state), the bus's statistics, and the transmit queue nodes send through.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/transmit_queue.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hwtest;

uint64_t Ns(uint32_t bits, uint32_t rate = 1'000'000) { return uint64_t{bits} * 1'000'000'000ull / rate; }

TEST(BusObservation, SeesEveryAttemptWithItsOutcomeTimesAndBits) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender sender(&bus);
    FaultyNode breaker;
    Watcher watcher;
    const hwtest::Attached joined(bus, {&sender, &breaker, &watcher});
    const CanFrame f = Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    breaker.DestroyNext(2);
    sender.Send(f);
    ASSERT_TRUE(bus.RunUntilIdle());

    ASSERT_EQ(watcher.frames.size(), 3u);
    // The breaker's flag starts after the control field, at bit 19; the sender's first
    // recessive bit under it is bit 21 (a bit error), its flag and the receivers' (their
    // stuff error is at bit 21 too) end at bit 27, the delimiter at bit 35.
    const uint32_t destroyedBits = 36;
    for (size_t i = 0; i < 3; ++i) {
        const FrameEvent& e = watcher.frames[i];
        EXPECT_EQ(e.frame, f);
        EXPECT_EQ(e.sender, &sender);
        EXPECT_EQ(e.bitRate, 1'000'000u);
        EXPECT_EQ(e.outcome, i < 2 ? FrameOutcome::Destroyed : FrameOutcome::Success) << i;
        EXPECT_EQ(e.bits, i < 2 ? destroyedBits : FrameBitLength(f)) << i;
        EXPECT_EQ(e.endNs - e.startNs, Ns(e.bits)) << i;
        if (i > 0) {
            EXPECT_EQ(e.startNs, watcher.frames[i - 1].endNs + Ns(kIntermissionBits)) << i;
        }
    }
}

TEST(BusObservation, UnacknowledgedFrameIsSeenAsNoAck) {
    VirtualBus bus(BusClock::Virtual, 500'000);
    ScriptedSender sender(&bus);
    Watcher watcher;
    const hwtest::Attached joined(bus, {&sender, &watcher});
    sender.SetRetry(false);
    sender.Send(Ext(0x1ABCDEF, {9}));
    ASSERT_TRUE(bus.RunUntilIdle());
    ASSERT_EQ(watcher.frames.size(), 1u);
    EXPECT_EQ(watcher.frames[0].outcome, FrameOutcome::NoAck);
    EXPECT_EQ(watcher.frames[0].bitRate, 500'000u);
}

// A controller driven into bus-off and back: each change of its state reaches the
// observers once, in order, with the counters the controller shows.
TEST(BusObservation, ControllerStateChangesInOrder) {
    VirtualBus bus(BusClock::Virtual);
    Sja1000 chip;
    chip.SetName("Card1");
    chip.ConnectBus(&bus);
    EchoPeer echo;
    FaultyNode breaker;
    Watcher watcher;
    const hwtest::Attached joined(bus, {&echo, &breaker, &watcher});
    Program(chip);
    ASSERT_TRUE(bus.RunUntilIdle());
    breaker.DestroyAlways();
    Send(chip, Std(0x100));
    while (!chip.BusOff()) bus.AdvanceBy(1000);
    breaker.Stop();
    chip.WriteRegister(MOD, MOD_AFM);  // the host clears RM: recovery starts
    ASSERT_TRUE(bus.RunUntilIdle());

    std::vector<ControllerState> states;
    for (const ControllerEvent& e : watcher.controllers) {
        EXPECT_EQ(e.controller, &chip);
        EXPECT_NE(e.previous, e.current);
        if (states.empty() || states.back() != e.current.state) states.push_back(e.current.state);
    }
    const std::vector<ControllerState> expected = {
        ControllerState::ErrorActive, ControllerState::ErrorWarning, ControllerState::ErrorPassive,
        ControllerState::BusOff, ControllerState::ErrorActive};
    EXPECT_EQ(states, expected);
    // Each destroyed attempt costs 8: the counter steps are all reported.
    unsigned passiveAt = 0;
    for (const ControllerEvent& e : watcher.controllers)
        if (e.current.state == ControllerState::ErrorPassive && !passiveAt) passiveAt = e.current.txErrors;
    EXPECT_EQ(passiveAt, 128u);
    const BusFigures fig = bus.Statistics();
    ASSERT_EQ(fig.controllers.size(), 1u);
    EXPECT_EQ(fig.controllers[0].name, "Card1");
    EXPECT_EQ(fig.controllers[0].status.state, ControllerState::ErrorActive);
    EXPECT_EQ(fig.controllers[0].status.txErrors, 0u);
}

// ---------------------------------------------------------------------------------
// Statistics

TEST(BusStatistics, CountsFramesByTypeAndErrorFrames) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    ScriptedSender sender(&bus);
    FaultyNode breaker;
    const hwtest::Attached joined(bus, {&sender, &breaker});
    const CanFrame frames[] = {Std(1, {1}), Std(2, {}, true, 4), Ext(3, {1, 2}), Ext(4, {}, true, 0), Std(5)};
    for (const CanFrame& f : frames) sender.Send(f);
    breaker.DestroyNext(3);
    ASSERT_TRUE(bus.RunUntilIdle());
    const BusFigures fig = bus.Statistics();
    EXPECT_EQ(fig.frames, 5u);
    EXPECT_EQ(fig.standardFrames, 3u);
    EXPECT_EQ(fig.extendedFrames, 2u);
    EXPECT_EQ(fig.remoteFrames, 2u);
    EXPECT_EQ(fig.errorFrames, 3u);
    // Std(1, {1}): after the control field comes a stuff bit (bit 21); the breaker's flag
    // from bit 22 makes the stuff bit at 27 dominant: all detect it there, flags end at 33,
    // the delimiter at 41.
    uint64_t bits = 3ull * 42;
    for (const CanFrame& f : frames) bits += FrameBitLength(f);
    EXPECT_EQ(fig.bits, bits);
    EXPECT_EQ(fig.busyNs, Ns(static_cast<uint32_t>(bits)));

    bus.ResetStatistics();
    const BusFigures fresh = bus.Statistics();
    EXPECT_EQ(fresh.frames + fresh.errorFrames + fresh.bits, 0u);
    EXPECT_EQ(fresh.sinceNs, bus.NowNs());
}

TEST(BusStatistics, SaturatedBusLoadMatchesFrameLengths) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    GeneratorConfig cfg;
    cfg.frame = Std(0x555, {0xAA, 0x55, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    cfg.saturate = true;
    PeriodicGenerator gen(cfg);
    EchoPeer acker;
    const hwtest::Attached joined(bus, {&gen, &acker});
    bus.AdvanceBy(1'000'000'000);  // one second
    gen.SetEnabled(false);
    const BusFigures fig = bus.Statistics();
    const double bits = FrameBitLength(cfg.frame);
    const double expected = 100.0 * bits / (bits + kIntermissionBits);
    EXPECT_NEAR(fig.LoadPercent(), expected, 1.0);
    EXPECT_GT(fig.frames, 8000u);
}

// ---------------------------------------------------------------------------------
// Transmit queue

TEST(TransmitQueue, SendsInOrderRetriesAndRefusesWhenFull) {
    TransmitQueue q(3);
    for (uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(q.Push(Std(id)), id <= 3) << id;
    EXPECT_EQ(q.Refused(), 1u);
    EXPECT_FALSE(q.Done(FrameOutcome::Destroyed));  // retried: still first
    EXPECT_EQ(q.Front()->id, 1u);
    EXPECT_TRUE(q.Done(FrameOutcome::Success));
    EXPECT_TRUE(q.Done(FrameOutcome::NoAck, /*retry=*/false));
    EXPECT_EQ(q.Front()->id, 3u);
    EXPECT_TRUE(q.Push(Std(5)));  // room again, wrapping around the ring
    EXPECT_TRUE(q.Done(FrameOutcome::Success));
    EXPECT_EQ(q.Front()->id, 5u);
    EXPECT_TRUE(q.Done(FrameOutcome::Success));
    EXPECT_FALSE(q.Front());
    EXPECT_FALSE(q.Done(FrameOutcome::Success));
    EXPECT_EQ(q.Sent(), 3u);
    EXPECT_EQ(q.Failed(), 2u);
}

}  // namespace
