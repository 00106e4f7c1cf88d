// The receive and transmit rings and the two send operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_harness.h"
#include "sja1000_regs.h"

namespace {

// Compares every byte of the record, so ID, type, length, data and timestamp must all match; a
// mismatch reports both IDs in hex.
void ExpectFrame(const CanMessageTimed& got, const CanMessageTimed& want) {
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "ID 0x" << std::hex << got.ID << " want 0x" << want.ID;
}

// The marker replaces the newest entry in place: its first four data bytes are fixed while bytes 4
// to 7 and the timestamp stay those of the replaced frame, keeping timestamps in order.
void ExpectOverrunMarkerOver(const CanMessageTimed& got, const CanMessageTimed& replaced) {
    EXPECT_EQ(got.ID, CAN_ID_RCVQUEUEOVERRUN);
    EXPECT_EQ(got.MSGTYPE, CAN_MSGTYPE_STATUS);
    EXPECT_EQ(got.LEN, 4);
    const uint8_t head[4] = {0x00, 0x00, 0x00, 0x40};
    EXPECT_EQ(std::memcmp(got.DATA, head, 4), 0);
    EXPECT_EQ(std::memcmp(&got.DATA[4], &replaced.DATA[4], 4), 0) << "DATA[4..7] kept";
    EXPECT_EQ(got.TIMESTAMP, replaced.TIMESTAMP) << "TIMESTAMP kept";
}

// The full policy for several lengths and numbers of arrivals beyond capacity.
struct FullCase {
    // Ring length and how many frames arrive with no read in between.
    uint32_t length;
    uint32_t arrivals;
};

class RcvQueueFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(RcvQueueFull, KeepsLengthMinusTwoMessagesThenTheMarker) {
    const auto [length, arrivals] = GetParam();
    CoreHarness h(length);
    uint32_t stored = 0;
    // Counts the arrivals Arrive accepted; the rest found no free slot.
    for (uint32_t i = 0; i < arrivals; ++i) stored += h.Arrive(Frame(i, 1000 + i)) ? 1 : 0;
    // A ring of length L stores at most L - 1 frames, one slot staying free.
    EXPECT_EQ(stored, length - 1);

    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), length - 1);
    // The first L - 2 frames come back intact and frame L - 2 was overwritten by the marker at the
    // first rejected arrival; for L = 4 that is frames 0 and 1, then the marker over frame 2, and
    // for L = 2 only the marker.
    for (uint32_t i = 0; i + 2 < length; ++i) ExpectFrame(got[i], Frame(i, 1000 + i));
    ExpectOverrunMarkerOver(got.back(), Frame(length - 2, 1000 + length - 2));

    // Filled beforehand to show that an empty read writes nothing into it.
    CanMessageTimed untouched = Frame(77);
    EXPECT_EQ(RcvQueueReadTimed(h.core, &untouched), CAN_ERR_RCVQUEUEEMPTY);
    ExpectFrame(untouched, Frame(77));
}

// Arrivals equal to the length already overrun by one; the larger counts show that further
// rejections add no second marker.
INSTANTIATE_TEST_SUITE_P(Lengths, RcvQueueFull,
                         ::testing::Values(FullCase{128, 128}, FullCase{128, 300}, FullCase{2, 2}, FullCase{2, 5},
                                           FullCase{4, 4}, FullCase{1024, 1100}));

TEST(RcvQueue, HoldsLengthMinusOneWithoutAMarker) {
    CoreHarness h(128);
    // 127 frames fill a ring of 128; with no rejected arrival no marker appears.
    for (uint32_t i = 0; i < 127; ++i) ASSERT_TRUE(h.Arrive(Frame(i)));
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 127u);
    for (uint32_t i = 0; i < 127; ++i) ExpectFrame(got[i], Frame(i));
}

TEST(RcvQueue, FirstArrivalAfterAnOverrunIsStoredBehindTheMarker) {
    CoreHarness h(4);
    // Frames 0 and 1 stay, frame 2 becomes the marker, frames 3 to 5 are rejected.
    for (uint32_t i = 0; i < 6; ++i) h.Arrive(Frame(i));
    CanMessageTimed m;
    // Reading frame 0 frees a slot, so frame 9 is stored behind the marker instead of replacing
    // anything.
    ASSERT_EQ(RcvQueueReadTimed(h.core, &m), CAN_ERR_OK);
    ExpectFrame(m, Frame(0));
    ASSERT_TRUE(h.Arrive(Frame(9)));
    const std::vector<CanMessageTimed> rest = h.Drain();
    ASSERT_EQ(rest.size(), 3u);
    ExpectFrame(rest[0], Frame(1));
    EXPECT_EQ(rest[1].ID, CAN_ID_RCVQUEUEOVERRUN);
    ExpectFrame(rest[2], Frame(9));
}

// A reader copying the newest entry holds its claim; the IST must neither wait nor write
// into the entry being copied. The reader gets the entry whole, and the marker follows it.
class RcvQueueClaimed : public ::testing::TestWithParam<bool> {};

TEST_P(RcvQueueClaimed, OverrunWhileAReaderCopiesTheNewestEntryPutsTheMarkerAfterIt) {
    // Selects what stores the held-back marker: a pass of ServiceInterrupts or the next arrival.
    const bool flushByPass = GetParam();
    CoreHarness h(4);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(h.Arrive(Frame(i, 10 + i)));
    // With Claim nonzero the IST must leave the newest entry, frame 2, alone.
    h.core.Rcv.Claim.StoreRelease(1);  // a reader's claim
    // Rejected because the ring is full; the marker cannot replace the claimed entry, so it is
    // held back.
    EXPECT_FALSE(h.Arrive(Frame(3, 13)));
    // Slot 2 still holds frame 2 unchanged.
    ExpectFrame(h.rcv[2], Frame(2, 12));
    h.core.Rcv.Claim.StoreRelease(0);

    std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 3u);
    ExpectFrame(got[2], Frame(2, 12));

    if (flushByPass) {
        EXPECT_EQ(ServiceInterrupts(h.core), 0u);  // nothing pending in the controller
    } else {
        // The held-back marker goes in before frame 4, keeping order.
        ASSERT_TRUE(h.Arrive(Frame(4, 14)));
    }
    got = h.Drain();
    ASSERT_EQ(got.size(), flushByPass ? 1u : 2u);
    EXPECT_EQ(got[0].ID, CAN_ID_RCVQUEUEOVERRUN);
    EXPECT_EQ(got[0].TIMESTAMP, 12u) << "in order with the entry before it";
    if (!flushByPass) ExpectFrame(got[1], Frame(4, 14));
}

INSTANTIATE_TEST_SUITE_P(StoredBy, RcvQueueClaimed, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Pass" : "NextArrival"); });

// Only an entry whose commit filled the queue can turn into the overrun marker while it is
// the newest; a reader takes any other newest entry without asking for the claim, and a
// flagged one only once the IST has let the claim go.
TEST(RcvQueue, ReaderClaimsTheNewestEntryOnlyWhenItsCommitFilledTheQueue) {
    // The flag bit tested in Write's value, and the Claim value this test uses for the IST's
    // claim.
    constexpr uint32_t kFilled = 0x80000000u;
    constexpr uint32_t kIstClaim = 2;
    CoreHarness h(4);
    ASSERT_TRUE(h.Arrive(Frame(0)));
    // One entry in a ring of 4 did not fill it, so no flag.
    EXPECT_EQ(h.core.Rcv.Write.LoadAcquire() & kFilled, 0u);
    // The IST's claim is set, yet the read below must not wait for it.
    h.core.Rcv.Claim.StoreRelease(kIstClaim);
    CanMessageTimed m;
    ASSERT_EQ(RcvQueueReadTimed(h.core, &m), CAN_ERR_OK) << "no claim needed";
    ExpectFrame(m, Frame(0));

    // With the read index at 1, frames 1 to 3 make three entries, the most a ring of 4 holds.
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(h.Arrive(Frame(i)));
    EXPECT_NE(h.core.Rcv.Write.LoadAcquire() & kFilled, 0u) << "the third entry filled the queue";
    CanMessageTimed two[2];
    // Frames 1 and 2 are read without the claim; frame 3 is left as the flagged newest entry.
    ASSERT_EQ(RcvQueueReadMany(h.core, two, 2), 2u) << "older entries need no claim";
    ExpectFrame(two[1], Frame(2));
    std::atomic<bool> done{false};
    // Blocks on the flagged newest entry until Claim drops to 0.
    std::thread reader([&] {
        EXPECT_EQ(RcvQueueReadTimed(h.core, &m), CAN_ERR_OK);
        done = true;
    });
    // Gives the reader time to reach the claim; it must still be waiting afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "the flagged newest entry waits for the IST's claim";
    // Releasing the IST's claim lets the reader take frame 3.
    h.core.Rcv.Claim.StoreRelease(0);
    reader.join();
    ExpectFrame(m, Frame(3));
    // The reader lets its own claim go after copying.
    EXPECT_EQ(h.core.Rcv.Claim.LoadAcquire(), 0u);
}

TEST(RcvQueue, MarkerHeldBackWhileStillFullReplacesTheNewestOnceTheClaimIsGone) {
    CoreHarness h(4);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(h.Arrive(Frame(i)));
    // A reader's claim during the first rejection holds the marker back in MarkerPending.
    h.core.Rcv.Claim.StoreRelease(1);
    EXPECT_FALSE(h.Arrive(Frame(3)));
    h.core.Rcv.Claim.StoreRelease(0);
    // Still full, so frame 4 is rejected too, but with the claim gone the held-back marker now
    // replaces frame 2.
    EXPECT_FALSE(h.Arrive(Frame(4)));
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 3u);
    ExpectFrame(got[1], Frame(1));
    EXPECT_EQ(got[2].ID, CAN_ID_RCVQUEUEOVERRUN);
    // Storing the marker clears the pending flag.
    EXPECT_FALSE(h.core.Rcv.MarkerPending.LoadAcquire());
}

TEST(RcvQueue, KeepsOrderAcrossManyWrapArounds) {
    // Bursts of 1 to 7 frames each fit the 7 usable slots of a ring of 8, so nothing is rejected
    // while the indices wrap many times over 100 rounds.
    CoreHarness h(8);
    uint32_t next = 0, expect = 0;
    for (int round = 0; round < 100; ++round) {
        const uint32_t burst = 1 + round % 7;
        for (uint32_t i = 0; i < burst; ++i) ASSERT_TRUE(h.Arrive(Frame(next++)));
        for (const CanMessageTimed& m : h.Drain()) ExpectFrame(m, Frame(expect++));
    }
    EXPECT_EQ(expect, next);
}

TEST(RcvQueue, PlainReadCopiesSixteenBytesAndTimedReadTwentyFour) {
    CoreHarness h;
    h.Arrive(Frame(5, 0x1122334455667788ull));
    h.Arrive(Frame(6, 0x99));
    // Guard bytes right after the 16-byte record catch a read that writes more than a CanMessage.
    struct {
        CanMessage msg;
        uint8_t guard[8];
    } plain;
    std::memset(&plain, 0xEE, sizeof plain);
    ASSERT_EQ(RcvQueueRead(h.core, &plain.msg), CAN_ERR_OK);
    // The plain read copies just the first 16 bytes of the stored entry.
    EXPECT_EQ(std::memcmp(&plain.msg, &h.rcv[0], 16), 0);
    for (uint8_t b : plain.guard) EXPECT_EQ(b, 0xEE);
    CanMessageTimed timed;
    ASSERT_EQ(RcvQueueReadTimed(h.core, &timed), CAN_ERR_OK);
    // A timed read then takes the next entry whole.
    ExpectFrame(timed, Frame(6, 0x99));
}

TEST(RcvQueue, EmptyReadLeavesTheRecordUntouched) {
    CoreHarness h;
    // ID 1 and LEN 3 must both survive the empty read.
    CanMessage m = Msg(1, 2, 3);
    EXPECT_EQ(RcvQueueRead(h.core, &m), CAN_ERR_RCVQUEUEEMPTY);
    EXPECT_EQ(m.ID, 1u);
    EXPECT_EQ(m.LEN, 3);
}

TEST(RcvQueueReadMany, CountZeroCopiesNothing) {
    CoreHarness h;
    h.Arrive(Frame(1));
    // Filled in advance so the check shows that count 0 writes nothing.
    CanMessageTimed out[1] = {Frame(42)};
    EXPECT_EQ(RcvQueueReadMany(h.core, out, 0), 0u);
    ExpectFrame(out[0], Frame(42));
    // The stored frame was not consumed either.
    EXPECT_EQ(h.Drain().size(), 1u);
}

TEST(RcvQueueReadMany, LargerCountThanStoredAnswersTheNumberStoredAndEmptiesTheQueue) {
    CoreHarness h;
    for (uint32_t i = 0; i < 5; ++i) h.Arrive(Frame(i));
    // Pre-filled with frame 99 so the untouched tail shows.
    std::vector<CanMessageTimed> out(40, Frame(99));
    // Answers the number stored, not the count asked for.
    EXPECT_EQ(RcvQueueReadMany(h.core, out.data(), 40), 5u);
    for (uint32_t i = 0; i < 5; ++i) ExpectFrame(out[i], Frame(i));
    ExpectFrame(out[5], Frame(99));
    // One call emptied the queue.
    EXPECT_EQ(RcvQueueReadMany(h.core, out.data(), 40), 0u);
}

TEST(RcvQueueReadMany, StopsAtCount) {
    CoreHarness h;
    for (uint32_t i = 0; i < 5; ++i) h.Arrive(Frame(i));
    CanMessageTimed out[3];
    // Stops after three and leaves the other two queued.
    EXPECT_EQ(RcvQueueReadMany(h.core, out, 3), 3u);
    ExpectFrame(out[2], Frame(2));
    EXPECT_EQ(h.Drain().size(), 2u);
}

// As CtrlInit and CtrlReset call it: with the IST and the writers kept out.
void ResetQueues(CanCore& core) {
    // Service lock first, then the transmit lock, both held across QueueReset.
    CoreLockHeld service(core.ServiceLock);
    CoreLockHeld xmt(core.XmtLock);
    QueueReset(core);
}

TEST(QueueReset, EmptiesBothQueuesWithoutClearingContents) {
    CoreHarness h;
    h.Arrive(Frame(1));
    h.regs.mem[sja::SR] = 0x00;  // transmit buffer busy: queued
    ASSERT_EQ(XmtSend(h.core, Msg(3, 0, 1)), CAN_ERR_OK);
    ResetQueues(h.core);
    CanMessageTimed m;
    EXPECT_EQ(RcvQueueReadTimed(h.core, &m), CAN_ERR_RCVQUEUEEMPTY);
    CoreLockHeld held(h.core.XmtLock);
    EXPECT_EQ(XmtQueueTake(h.core), nullptr);
    // QueueReset moves only indices: slot 0 still holds frame 1.
    EXPECT_EQ(h.rcv[0].ID, 1u);
}

TEST(QueueReset, DropsAMarkerStillHeldBack) {
    // A ring of 2 is full with one frame, so under a claim the next arrival leaves a marker
    // pending.
    CoreHarness h(2);
    ASSERT_TRUE(h.Arrive(Frame(1)));
    h.core.Rcv.Claim.StoreRelease(1);
    EXPECT_FALSE(h.Arrive(Frame(2)));
    h.core.Rcv.Claim.StoreRelease(0);
    // The reset drops the pending marker along with the entries, so frame 3 is the only one read
    // back.
    ResetQueues(h.core);
    ASSERT_TRUE(h.Arrive(Frame(3)));
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 1u);
    ExpectFrame(got[0], Frame(3));
}

TEST(QueueLength, PowersOfTwoFromTwoAreValid) {
    // Valid lengths are powers of two from 2 up to 1 << 31; 0, 1, non-powers and all ones are
    // rejected.
    for (uint32_t ok : {2u, 4u, 128u, 1u << 20, 1u << 31}) EXPECT_TRUE(QueueLengthIsValid(ok)) << ok;
    for (uint32_t bad : {0u, 1u, 3u, 100u, 129u, 0xFFFFFFFFu}) EXPECT_FALSE(QueueLengthIsValid(bad)) << bad;
}

// ---- Transmit side ----

std::vector<uint32_t> TakeAll(CoreHarness& h) {
    // Takes queued messages under the transmit lock until the queue answers null, collecting their
    // IDs in queue order.
    std::vector<uint32_t> ids;
    CoreLockHeld held(h.core.XmtLock);
    while (const CanMessage* m = XmtQueueTake(h.core)) ids.push_back(m->ID);
    return ids;
}

TEST(XmtSend, SendsDirectlyWhenNothingIsQueuedAndTheBufferIsFree) {
    CoreHarness h;
    // Buffer free and SR_BS clear.
    h.regs.mem[sja::SR] = sja::SR_TBS;
    EXPECT_EQ(XmtSend(h.core, Msg(0x123, 0, 3)), CAN_ERR_OK);
    const std::vector<Access> w = h.regs.Writes();
    ASSERT_FALSE(w.empty());
    // A direct send ends with the transmit request write to register 1.
    EXPECT_EQ(w.back(), W(1, 0x01));
    EXPECT_TRUE(TakeAll(h).empty());
}

TEST(XmtSend, QueuesWhenTheBufferIsBusy) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    EXPECT_EQ(XmtSend(h.core, Msg(0x10, 0, 1)), CAN_ERR_OK);
    // A queued send only reads SR and writes no register.
    EXPECT_TRUE(h.regs.Writes().empty());
    EXPECT_EQ(TakeAll(h), std::vector<uint32_t>{0x10});
}

TEST(XmtSend, NeverOvertakesAQueuedMessageEvenWithTheBufferFree) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    ASSERT_EQ(XmtSend(h.core, Msg(1, 0, 1)), CAN_ERR_OK);
    // Message 2 goes behind message 1 though the buffer is now free, so the queue keeps the
    // sending order.
    h.regs.mem[sja::SR] = sja::SR_TBS;
    ASSERT_EQ(XmtSend(h.core, Msg(2, 0, 1)), CAN_ERR_OK);
    EXPECT_TRUE(h.regs.Writes().empty());
    EXPECT_EQ(TakeAll(h), (std::vector<uint32_t>{1, 2}));
}

TEST(XmtSend, BusOffStoresNothingEvenWithRoom) {
    CoreHarness h;
    h.regs.mem[sja::SR] = sja::SR_BS | sja::SR_TBS;
    // Bus-off wins over a free buffer: nothing written, nothing queued.
    EXPECT_EQ(XmtSend(h.core, Msg(1, 0, 1)), CAN_ERR_BUSOFF);
    EXPECT_TRUE(h.regs.Writes().empty());
    EXPECT_TRUE(TakeAll(h).empty());
}

TEST(XmtSend, BusOffIsReportedBeforeQueueFull) {
    // A transmit ring of 4 holds three messages.
    CoreHarness h(128, 4);
    h.regs.mem[sja::SR] = 0x00;
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(XmtSend(h.core, Msg(i, 0, 1)), CAN_ERR_OK);
    EXPECT_EQ(XmtSend(h.core, Msg(9, 0, 1)), CAN_ERR_XMTQUEUEFULL);
    h.regs.mem[sja::SR] = sja::SR_BS;
    // The queue is still full, but bus-off is reported instead, so it is tested first.
    EXPECT_EQ(XmtSend(h.core, Msg(9, 0, 1)), CAN_ERR_BUSOFF);
    EXPECT_EQ(TakeAll(h), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(XmtSendMany, TwoHundredIntoABusyBufferQueues127AndReportsFull) {
    CoreHarness h(128, 128);
    h.regs.mem[sja::SR] = 0x00;
    std::vector<CanMessage> msgs;
    for (uint32_t i = 0; i < 200; ++i) msgs.push_back(Msg(i, 0, 8));
    uint32_t taken = 999;
    // A ring of 128 holds 127; the next message fails with queue full and taken counts the stored
    // ones.
    EXPECT_EQ(XmtSendMany(h.core, msgs.data(), 200, &taken), CAN_ERR_XMTQUEUEFULL);
    EXPECT_EQ(taken, 127u);
    const std::vector<uint32_t> ids = TakeAll(h);
    ASSERT_EQ(ids.size(), 127u);
    // Queued in their original order.
    for (uint32_t i = 0; i < 127; ++i) EXPECT_EQ(ids[i], i);
}

TEST(XmtSendMany, FirstMessageDirectTheRestQueuedOnceTheBufferIsBusy) {
    CoreHarness h;
    // Free for the first message's test only; the controller is busy with it afterwards.
    h.regs.mem[sja::SR] = 0x00;
    // SR reads answer 0x00, then SR_TBS, then the stored 0x00: the first message finds no bus-off
    // and a free buffer and goes out directly, and later messages find the buffer busy.
    h.regs.Script(sja::SR, {0x00, sja::SR_TBS});
    std::vector<CanMessage> msgs = {Msg(1, 0, 1), Msg(2, 0, 1), Msg(3, 0, 1)};
    uint32_t taken = 0;
    EXPECT_EQ(XmtSendMany(h.core, msgs.data(), 3, &taken), CAN_ERR_OK);
    // taken counts the direct send together with the queued ones.
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(TakeAll(h), (std::vector<uint32_t>{2, 3}));
}

TEST(XmtSendMany, StopsAtBusOffAndReportsHowManyWereTaken) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    int srReads = 0;
    // SR reads: the first message tests bus-off and the buffer, the queued ones bus-off
    // only; the fourth message's test (read 5) finds the controller bus-off.
    h.regs.readRule = [&srReads](uint8_t reg, uint8_t stored) -> uint8_t {
        if (reg != sja::SR) return stored;
        // Counts every SR read; from the fifth on, SR answers SR_BS alone.
        return ++srReads > 4 ? sja::SR_BS : 0x00;
    };
    std::vector<CanMessage> msgs;
    for (uint32_t i = 0; i < 10; ++i) msgs.push_back(Msg(i, 0, 1));
    uint32_t taken = 0;
    EXPECT_EQ(XmtSendMany(h.core, msgs.data(), 10, &taken), CAN_ERR_BUSOFF);
    // Messages 0 to 2 were queued before message 3 met bus-off, so taken is 3 and no later message
    // is tried.
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(TakeAll(h), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(XmtSendMany, CountZeroDoesNothing) {
    CoreHarness h;
    uint32_t taken = 5;
    // Count 0 never touches the message pointer, so null is accepted, and taken is set to 0.
    EXPECT_EQ(XmtSendMany(h.core, nullptr, 0, &taken), CAN_ERR_OK);
    EXPECT_EQ(taken, 0u);
    // No register access either.
    EXPECT_TRUE(h.regs.log.empty());
    // A null taken pointer is accepted too.
    EXPECT_EQ(XmtSendMany(h.core, nullptr, 0, nullptr), CAN_ERR_OK);
}

TEST(XmtQueue, HoldsLengthMinusOneAndGivesThemBackInOrder) {
    // A transmit ring of 2 holds one message.
    CoreHarness h(128, 2);
    CoreLockHeld held(h.core.XmtLock);
    CanMessage* first = XmtQueueReserve(h.core);
    ASSERT_NE(first, nullptr);
    first->ID = 0x55;
    // The second reservation fails because one slot always stays free.
    EXPECT_EQ(XmtQueueReserve(h.core), nullptr);
    CanMessage* taken = XmtQueueTake(h.core);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->ID, 0x55u);
    EXPECT_EQ(XmtQueueTake(h.core), nullptr);
    // Taking freed the slot, so a new reservation succeeds.
    EXPECT_NE(XmtQueueReserve(h.core), nullptr);
}

}  // namespace
