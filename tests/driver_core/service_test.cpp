// Servicing passes against a scripted register file: which registers a pass reads and
// writes for each cause, and what it stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_harness.h"
#include "sja1000_regs.h"

using ::testing::ElementsAreArray;

namespace {

// Joins the expected access sequences end to end in argument order, so each test can build its
// expected log from the shared pieces below.
std::vector<Access> Concat(std::initializer_list<std::vector<Access>> parts) {
    std::vector<Access> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The tail a receive pass leaves after taking a frame: register 1 is read, then 0x04 is written to
// it to release the buffer.
const std::vector<Access> kRelease = {R(1, 0x00), W(1, 0x04)};
// The closing read of the interrupt register that returns zero and ends the pass; most expected
// logs here end with it.
const std::vector<Access> kIdle = {R(3, 0x00)};

// One frame in the receive buffer: frame information and the bytes at 17..28.
struct RxCase {
    const char* name;
    uint8_t info;
    std::vector<uint8_t> bytes;  // registers 17 onward
    uint32_t id;
    // Expected message type: 0x00 standard data, 0x01 remote, 0x02 extended, 0x03 extended remote,
    // following bits 6 and 7 of the frame information in the cases below.
    uint16_t type;
    uint16_t len;
    // Zero for remote frames and for length codes above 8, even though LEN keeps the code as read.
    int dataRegs;  // data registers the pass must read
};

std::vector<RxCase> RxCases() {
    // With ID1 0x24 and ID2 0x7F the identifier is 0x24 << 3 | 0x7F >> 5 = 0x120 | 3 = 0x123, so
    // the low five bits of ID2 must be ignored; data starts at register 19.
    const std::vector<uint8_t> sff = {0x24, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // ID2 low bits junk
    // The four identifier bytes 0x91A2B3C7 shifted right by three give 0x12345678, dropping the
    // low three bits of 0xC7; data starts at register 21.
    const std::vector<uint8_t> eff = {0x91, 0xA2, 0xB3, 0xC7, 1, 2, 3, 4, 5, 6, 7, 8};
    // Frame information carries the extended flag in bit 7, the remote flag in bit 6 and the
    // length code in the low nibble; 0x32 checks that bits 5 and 4 change nothing.
    return {
        {"StandardData3", 0x03, sff, 0x123, 0x00, 3, 3},
        {"StandardData8", 0x08, sff, 0x123, 0x00, 8, 8},
        {"StandardLen0ReadsNoData", 0x00, sff, 0x123, 0x00, 0, 0},
        {"StandardRemoteLen5ReadsNoData", 0x45, sff, 0x123, 0x01, 5, 0},
        {"ExtendedData8", 0x88, eff, 0x12345678, 0x02, 8, 8},
        {"ExtendedRemoteLen5", 0xC5, eff, 0x12345678, 0x03, 5, 0},
        {"Len9ReadsNoData", 0x09, sff, 0x123, 0x00, 9, 0},
        {"Len15ReadsNoData", 0x0F, sff, 0x123, 0x00, 15, 0},
        {"ExtendedLen12ReadsNoData", 0x8C, eff, 0x12345678, 0x02, 12, 0},
        {"FrameInfoBits5And4Ignored", 0x32, sff, 0x123, 0x00, 2, 2},
    };
}

class ServiceReceive : public ::testing::TestWithParam<RxCase> {};

TEST_P(ServiceReceive, ReadsOnlyTheRegistersTheFrameNeeds) {
    const RxCase& c = GetParam();
    CoreHarness h;
    // Registers 17 onward are filled directly rather than scripted, since the pass reads each of
    // them at most once.
    for (size_t i = 0; i < c.bytes.size(); ++i) h.regs.mem[17 + i] = c.bytes[i];
    // IR reads RI once and then zero, so the pass takes exactly one frame before its closing read.
    h.regs.Script(sja::IR, {sja::IR_RI, 0x00});
    h.regs.Script(sja::FI, {c.info});
    // Filling the first entry at h.rcv.data() with 0xEE lets the final check tell which fields the
    // pass wrote.
    std::memset(h.rcv.data(), 0xEE, sizeof(CanMessageTimed));

    EXPECT_EQ(ServiceInterrupts(h.core), 1u);

    // Bit 7 of the frame information selects four identifier registers instead of two, which moves
    // the first data register from 19 to 21.
    const bool ext = c.info & 0x80;
    std::vector<Access> expected = {R(3, 0x01), R(16, c.info)};
    const int idRegs = ext ? 4 : 2;
    // Reads run sequentially from register 17: identifier registers, then exactly dataRegs data
    // registers; StandardData3, for example, expects reads of 17 through 21.
    for (int i = 0; i < idRegs + c.dataRegs; ++i) expected.push_back(R(17 + i, c.bytes[i]));
    expected = Concat({expected, kRelease, kIdle});
    EXPECT_THAT(h.regs.log, ElementsAreArray(expected));

    CanMessageTimed m;
    ASSERT_EQ(RcvQueueReadTimed(h.core, &m), CAN_ERR_OK);
    EXPECT_EQ(m.ID, c.id);
    EXPECT_EQ(m.MSGTYPE, c.type);
    EXPECT_EQ(m.LEN, c.len);
    // Data bytes are compared against the bytes that follow the identifier registers.
    for (int i = 0; i < c.dataRegs; ++i) EXPECT_EQ(m.DATA[i], c.bytes[idRegs + i]);
    EXPECT_EQ(m.TIMESTAMP, 0xEEEEEEEEEEEEEEEEull) << "the plain pass leaves TIMESTAMP alone";
}

INSTANTIATE_TEST_SUITE_P(Frames, ServiceReceive, ::testing::ValuesIn(RxCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// FI 0x01 gives length 1 each time; registers 17 and 19 are scripted per read, so frame i gets ID1
// i+1 and first data byte 0xA1+i while register 18 stays zero, giving ID (i+1) << 3.
TEST(ServiceReceive, ThreeWaitingFramesAreDrainedInOnePassInOrder) {
    CoreHarness h;
    h.regs.Script(sja::IR, {sja::IR_RI, sja::IR_RI, sja::IR_RI, 0x00});
    h.regs.Script(sja::FI, {0x01, 0x01, 0x01});
    h.regs.Script(17, {0x01, 0x02, 0x03});
    h.regs.Script(19, {0xA1, 0xA2, 0xA3});
    EXPECT_EQ(ServiceInterrupts(h.core), 3u);
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].ID, (i + 1) << 3);
        EXPECT_EQ(got[i].DATA[0], 0xA1 + i);
    }
}

// With three frames already stored, the pass reads only the frame information before releasing,
// touches no identifier or data register, and still counts the frame.
TEST(ServiceReceive, FullQueueDropsTheFrameUnreadButReleasesItAndCounts) {
    CoreHarness h(4);
    for (uint32_t i = 0; i < 3; ++i) h.Arrive(Frame(i, 50 + i));
    h.regs.Script(sja::IR, {sja::IR_RI, 0x00});
    h.regs.Script(sja::FI, {0x08});

    EXPECT_EQ(ServiceInterrupts(h.core), 1u);
    EXPECT_THAT(h.regs.log, ElementsAreArray(Concat({{R(3, 0x01), R(16, 0x08)}, kRelease, kIdle})));
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 3u);
    // The third drained entry becomes the overrun marker and keeps the timestamp 52 of Frame(2,
    // 52).
    EXPECT_EQ(got[2].ID, CAN_ID_RCVQUEUEOVERRUN);
    EXPECT_EQ(got[2].TIMESTAMP, 52u);
}

TEST(ServiceReceive, TimedPassStampsEveryEntryInOrder) {
    CoreHarness h;
    // Three frames plus one error and one overrun status message give five entries.
    h.regs.Script(sja::IR, {sja::IR_RI, sja::IR_RI | sja::IR_EI, sja::IR_RI | sja::IR_DOI, 0x00});
    h.regs.Script(sja::FI, {0x00, 0x00, 0x00});
    // Zeroing eight entries first means a nonzero first timestamp can only have been written by
    // the timed pass.
    std::memset(h.rcv.data(), 0, 8 * sizeof(CanMessageTimed));
    EXPECT_EQ(ServiceInterruptsTimed(h.core), 5u);
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_GT(got[0].TIMESTAMP, 0u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].TIMESTAMP, got[i - 1].TIMESTAMP) << i;
}

struct ErrorCase {
    // Status register value the pass reads.
    uint8_t sr;
    // Status code the first message must carry.
    uint8_t code;
    // Status register reads the pass makes: once when bit 7 is set, twice otherwise.
    int srReads;
};

class ServiceError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ServiceError, ErrorThenOverrunGiveTwoStatusMessagesInOrder) {
    const ErrorCase& c = GetParam();
    CoreHarness h;
    h.regs.mem[sja::SR] = c.sr;
    // EI, DOI and BEI together read as 0x8C; EI and BEI yield one status message between them, and
    // DOI yields a second.
    h.regs.Script(sja::IR, {sja::IR_EI | sja::IR_DOI | sja::IR_BEI, 0x00});

    EXPECT_EQ(ServiceInterrupts(h.core), 2u);

    std::vector<Access> expected = {R(3, 0x8C)};
    for (int i = 0; i < c.srReads; ++i) expected.push_back(R(2, c.sr));
    // After the status reads the pass reads register 1 and writes 0x08 to clear the overrun,
    // before the closing IR read.
    expected = Concat({expected, {R(1, 0x00), W(1, 0x08)}, kIdle});
    EXPECT_THAT(h.regs.log, ElementsAreArray(expected));

    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 2u);
    // Status messages carry the code in DATA[3] with DATA[0..2] zero, the error first and the
    // overrun second.
    const uint8_t codes[2] = {c.code, CAN_ERR_DATAOVERRUN};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].ID, CAN_ID_STATUS);
        EXPECT_EQ(got[i].MSGTYPE, CAN_MSGTYPE_STATUS);
        EXPECT_EQ(got[i].LEN, 4);
        const uint8_t head[4] = {0, 0, 0, codes[i]};
        EXPECT_EQ(std::memcmp(got[i].DATA, head, 4), 0) << i;
    }
}

// Bit 7 of SR wins over bit 6, so 0xC0 gives bus-off after one read; 0x40 gives bus warning and
// 0x00 bus error, each after a second read.
INSTANTIATE_TEST_SUITE_P(Sr, ServiceError,
                         ::testing::Values(ErrorCase{0x80, CAN_ERR_BUSOFF, 1}, ErrorCase{0xC0, CAN_ERR_BUSOFF, 1},
                                           ErrorCase{0x40, CAN_ERR_BUSWARNING, 2},
                                           ErrorCase{0x00, CAN_ERR_BUSERROR, 2}));

TEST(ServiceError, EachErrorBitAloneGivesOneStatusMessage) {
    for (uint8_t bit : {sja::IR_EI, sja::IR_EPI, sja::IR_BEI}) {
        CoreHarness h;
        h.regs.Script(sja::IR, {bit, 0x00});
        EXPECT_EQ(ServiceInterrupts(h.core), 1u);
        EXPECT_EQ(h.Drain().size(), 1u);
    }
}

// Capacity 2 with one frame stored: the overrun status message finds no room, yet it is counted
// and the overrun is cleared.
TEST(ServiceError, StatusMessageFindingTheQueueFullStillCounts) {
    CoreHarness h(2);
    h.Arrive(Frame(1, 9));
    h.regs.Script(sja::IR, {sja::IR_DOI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 1u);
    EXPECT_EQ(h.regs.log[h.regs.log.size() - 2], W(1, 0x08)) << "overrun still cleared";
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, CAN_ID_RCVQUEUEOVERRUN);
    // The drained entry is the overrun marker carrying the timestamp 9 of the frame it replaced.
    EXPECT_EQ(got[0].TIMESTAMP, 9u);
}

// A transmit interrupt with an empty transmit queue reads no status register and writes nothing;
// transmit work never adds to the returned count.
TEST(ServiceTransmit, TransmitOnlyPassWithNothingQueuedWritesNothingAndAnswersZero) {
    CoreHarness h;
    h.regs.Script(sja::IR, {sja::IR_TI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 0u);
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(3, 0x02), R(3, 0x00)}));
}

// With nothing scripted every register reads zero, and the log shows the interrupt register read
// twice.
TEST(ServiceTransmit, SpuriousPassReadsIrTwiceAndAnswersZero) {
    CoreHarness h;
    EXPECT_EQ(ServiceInterrupts(h.core), 0u);
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(3, 0x00), R(3, 0x00)}));
}

struct QueuedCase {
    const char* name;
    CanMessage msg;
    std::vector<Access> loads;  // identifier, frame information, data
};

// Expected writes of n data bytes starting at firstReg; byte i is expected to hold 0xA0 + i as the
// message's data.
std::vector<Access> Data(uint8_t firstReg, int n) {
    std::vector<Access> s;
    for (int i = 0; i < n; ++i) s.push_back(W(firstReg + i, 0xA0 + i));
    return s;
}

std::vector<QueuedCase> QueuedCases() {
    // 0x123 << 5 = 0x2460 splits into ID1 0x24 and ID2 0x60.
    const std::vector<Access> sffId = {W(17, 0x24), W(18, 0x60)};
    // 0x12345678 << 3 = 0x91A2B3C0 spread over registers 17 to 20.
    const std::vector<Access> effId = {W(17, 0x91), W(18, 0xA2), W(19, 0xB3), W(20, 0xC0)};
    // Register 16 gets the low nibble of LEN (0x1A gives 0x0A, 0x13 gives 0x03, 16 gives 0x00)
    // plus 0x40 for remote and 0x80 for extended; min(code, 8) data bytes follow, none for remote
    // frames.
    return {
        {"Len3WritesThree", Msg(0x123, 0, 3), Concat({sffId, {W(16, 0x03)}, Data(19, 3)})},
        {"Len0WritesNone", Msg(0x123, 0, 0), Concat({sffId, {W(16, 0x00)}})},
        {"Len8WritesEight", Msg(0x123, 0, 8), Concat({sffId, {W(16, 0x08)}, Data(19, 8)})},
        {"Len12CarriesEight", Msg(0x123, 0, 12), Concat({sffId, {W(16, 0x0C)}, Data(19, 8)})},
        {"Len16HasCodeZeroAndWritesNone", Msg(0x123, 0, 16), Concat({sffId, {W(16, 0x00)}})},
        {"Len0x1ACarriesEight", Msg(0x123, 0, 0x1A), Concat({sffId, {W(16, 0x0A)}, Data(19, 8)})},
        {"Len0x13WritesThree", Msg(0x123, 0, 0x13), Concat({sffId, {W(16, 0x03)}, Data(19, 3)})},
        {"RemoteWritesNone", Msg(0x123, 1, 5), Concat({sffId, {W(16, 0x45)}})},
        {"ExtendedLen5", Msg(0x12345678, 2, 5), Concat({effId, {W(16, 0x85)}, Data(21, 5)})},
    };
}

class ServiceQueuedTransmit : public ::testing::TestWithParam<QueuedCase> {};

// Both forms write the data bytes the frame's length code carries, no more and no fewer.
TEST_P(ServiceQueuedTransmit, WritesTheBytesTheLengthCodeCarriesThenRequests) {
    for (bool timed : {false, true}) {
        CoreHarness h;
        h.regs.mem[sja::SR] = 0x00;  // busy: the message is queued
        ASSERT_EQ(XmtSend(h.core, GetParam().msg), CAN_ERR_OK);
        h.regs.log.clear();
        h.regs.mem[sja::SR] = sja::SR_TBS;  // the frame before it has gone out
        h.regs.Script(sja::IR, {sja::IR_TI, 0x00});

        EXPECT_EQ(timed ? ServiceInterruptsTimed(h.core) : ServiceInterrupts(h.core), 0u);
        // On TI the pass reads SR, finds 0x04, loads identifier, frame information and data in
        // that order, then reads register 1 and writes 0x01 to request transmission.
        EXPECT_THAT(h.regs.log, ElementsAreArray(Concat({{R(3, 0x02), R(2, 0x04)}, GetParam().loads,
                                                         {R(1, 0x00), W(1, 0x01)}, kIdle})))
            << (timed ? "timed" : "plain");
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, ServiceQueuedTransmit, ::testing::ValuesIn(QueuedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The transmit interrupt is read outside XmtLock; a writer may have filled the buffer
// directly before the IST got the lock. The queued message then waits for the next one.
TEST(ServiceTransmit, QueuedMessageWaitsWhenAWriterFilledTheBufferMeanwhile) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    ASSERT_EQ(XmtSend(h.core, Msg(7, 0, 1)), CAN_ERR_OK);
    h.regs.log.clear();
    h.regs.Script(sja::IR, {sja::IR_TI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 0u);
    // With SR still zero the pass reads SR once, loads nothing and leaves the message queued.
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(3, 0x02), R(2, 0x00), R(3, 0x00)}));

    // Once SR shows the buffer free, the next TI loads the waiting message and ends with the
    // request write just before the idle read.
    h.regs.mem[sja::SR] = sja::SR_TBS;
    h.regs.Script(sja::IR, {sja::IR_TI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 0u);
    EXPECT_EQ(h.regs.log.back(), R(3, 0x00));
    EXPECT_EQ(h.regs.log[h.regs.log.size() - 2], W(1, 0x01));
}

TEST(ServiceTransmit, OneQueuedMessagePerTransmitInterrupt) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(XmtSend(h.core, Msg(i, 0, 0)), CAN_ERR_OK);
    h.regs.log.clear();
    h.regs.mem[sja::SR] = sja::SR_TBS;
    // Two transmit interrupts send the first two queued messages, one each, leaving the third
    // queued.
    h.regs.Script(sja::IR, {sja::IR_TI, sja::IR_TI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 0u);
    int requests = 0;
    for (const Access& a : h.regs.log) requests += a == W(1, 0x01);
    EXPECT_EQ(requests, 2);
    // XmtQueueTake is called with XmtLock held by CoreLockHeld for the rest of the scope.
    CoreLockHeld held(h.core.XmtLock);
    const CanMessage* left = XmtQueueTake(h.core);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->ID, 3u);
}

TEST(ServiceOrder, ReceiveTransmitErrorOverrunInOneIteration) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    ASSERT_EQ(XmtSend(h.core, Msg(0x123, 0, 0)), CAN_ERR_OK);
    h.regs.log.clear();
    h.regs.mem[sja::SR] = sja::SR_TBS;
    // 0xAF contains RI, TI and all of 0x8C, and the expected order within one iteration is
    // receive, transmit, error, overrun.
    h.regs.Script(sja::IR, {0xAF, 0x00});
    h.regs.Script(sja::FI, {0x00});
    h.regs.mem[17] = 0x24;
    h.regs.mem[18] = 0x60;

    // Three entries: the frame, one error and one overrun message; the transmit adds nothing.
    EXPECT_EQ(ServiceInterrupts(h.core), 3u);
    EXPECT_THAT(h.regs.log,
                ElementsAreArray(Concat({{R(3, 0xAF), R(16, 0x00), R(17, 0x24), R(18, 0x60)},
                                         kRelease,
                                         {R(2, 0x04), W(17, 0x24), W(18, 0x60), W(16, 0x00), R(1, 0x00), W(1, 0x01)},
                                         {R(2, 0x04), R(2, 0x04)},
                                         {R(1, 0x00), W(1, 0x08)},
                                         kIdle})));
    const std::vector<CanMessageTimed> got = h.Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ID, 0x123u);
    // SR 0x04 has neither bit 7 nor bit 6 set, so the error maps to bus error as in the 0x00 case,
    // after two SR reads.
    EXPECT_EQ(got[1].DATA[3], CAN_ERR_BUSERROR);
    EXPECT_EQ(got[2].DATA[3], CAN_ERR_DATAOVERRUN);
}

// At bus-off the controller drops its request without a transmit interrupt. The error
// interrupt that ends the recovery (any outside bus-off) sends the next queued message;
// at bus-off nothing is loaded (the controller sits in reset mode, where these addresses
// are the acceptance registers).
struct KickCase {
    const char* name;
    // Status register seen at the error interrupt.
    uint8_t sr;
    // Whether the queued message is loaded and requested.
    bool sends;
};

class ServiceErrorKick : public ::testing::TestWithParam<KickCase> {};

TEST_P(ServiceErrorKick, ErrorInterruptOutsideBusOffSendsTheNextQueued) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x00;
    ASSERT_EQ(XmtSend(h.core, Msg(0x123, 0, 0)), CAN_ERR_OK);
    h.regs.log.clear();
    h.regs.mem[sja::SR] = GetParam().sr;
    h.regs.Script(sja::IR, {sja::IR_EI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 1u);
    int requests = 0;
    for (const Access& a : h.regs.log) requests += a == W(1, 0x01);
    EXPECT_EQ(requests, GetParam().sends ? 1 : 0);
    // At bus-off no write may touch register 16 or above.
    if (!GetParam().sends) {
        for (const Access& a : h.regs.log) {
            EXPECT_FALSE(a.op == 'W' && a.reg >= 16) << a;
        }
    }
    CoreLockHeld held(h.core.XmtLock);
    // The queue is empty afterwards exactly when the message was sent.
    EXPECT_EQ(XmtQueueTake(h.core) == nullptr, GetParam().sends);
}

INSTANTIATE_TEST_SUITE_P(Sr, ServiceErrorKick,
                         ::testing::Values(KickCase{"RecoveredBufferFree", sja::SR_TBS, true},
                                           KickCase{"WarningBufferFree", sja::SR_ES | sja::SR_TBS, true},
                                           KickCase{"BufferBusy", 0x00, false},
                                           KickCase{"BusOff", sja::SR_BS | sja::SR_TBS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that stops answering: its ports float and read all ones, or its interrupt
// register shows bits the driver never enables. The pass stops at once, stores nothing,
// says so once on the console, and later passes leave the ports alone until an init
// finds the controller again.
class ServiceAbsentCard : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ServiceAbsentCard, PassStopsAndNothingIsServicedUntilInit) {
    CoreHarness h;
    const uint8_t ir = GetParam();
    // Counts reads so the rule returns zero after 10000 and a pass that never stops still ends.
    int reads = 0;
    // Bounded, so that a pass that never stops still ends the test.
    h.regs.readRule = [&](uint8_t reg, uint8_t) -> uint8_t {
        if (++reads > 10000) return 0;
        return reg == sja::IR ? ir : 0xFF;
    };
    EXPECT_EQ(ServiceInterrupts(h.core), 0u);
    // The pass reads the interrupt register once and stops there, with no status, command or
    // buffer register access.
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(3, ir)}));
    EXPECT_TRUE(h.Drain().empty()) << "no phantom frame or status message";
    EXPECT_TRUE(h.core.CardAbsent.LoadAcquire());
    // PassCutShort stays false, which keeps an absent card apart from a pass that merely reached
    // its iteration bound.
    EXPECT_FALSE(h.core.PassCutShort);
    EXPECT_THAT(ConsoleLines(), ElementsAreArray({std::string(kConsoleCardAbsent)}));

    h.regs.log.clear();
    EXPECT_EQ(ServiceInterruptsTimed(h.core), 0u);
    // While CardAbsent is set, the timed pass answers zero, and CtrlStatus and XmtSend return
    // CAN_ERR_RESOURCE, none of them touching a register.
    EXPECT_EQ(CtrlStatus(h.core), CAN_ERR_RESOURCE);
    EXPECT_EQ(XmtSend(h.core, Msg(1, 0, 1)), CAN_ERR_RESOURCE);
    EXPECT_TRUE(h.regs.log.empty()) << "an absent card is left alone";
    EXPECT_EQ(ConsoleLines().size(), 1u) << "said once";

    // The card answers again: an init finds it, and servicing resumes.
    h.regs.readRule = nullptr;
    // A successful CtrlInit clears CardAbsent once the ports answer again.
    ASSERT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_OK);
    EXPECT_FALSE(h.core.CardAbsent.LoadAcquire());
    h.regs.log.clear();
    h.regs.Script(sja::IR, {sja::IR_EI, 0x00});
    EXPECT_EQ(ServiceInterrupts(h.core), 1u);
    EXPECT_EQ(h.Drain().size(), 1u);
}

// WUI together with RI shows that an enabled bit beside an unexpected one still stops the pass.
INSTANTIATE_TEST_SUITE_P(Ir, ServiceAbsentCard,
                         ::testing::Values(0xFF, sja::IR_WUI, sja::IR_ALI, sja::IR_WUI | sja::IR_RI,
                                           0xE0 /* a controller back in its power-up mode */));

// A controller that keeps reporting work holds the IST for a bounded pass only: the pass
// stops after its iterations and asks for a further one, unless the status register reads
// all ones (then the card is gone).
struct BoundCase {
    const char* name;
    uint8_t sr;
    // Whether SR reads all ones at the bound, marking the card gone rather than cutting the pass
    // short.
    bool absent;
};

class ServiceBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ServiceBound, EndlessWorkEndsThePassAtItsBound) {
    CoreHarness h(1024);
    int irReads = 0;
    // IR keeps reporting RI, SR reads the case's value, FI reads 0x00 so each frame has length
    // zero, and other registers keep their stored values.
    h.regs.readRule = [&](uint8_t reg, uint8_t stored) -> uint8_t {
        if (reg == sja::IR) return ++irReads > 10000 ? 0 : sja::IR_RI;
        if (reg == sja::SR) return GetParam().sr;
        return reg == sja::FI ? 0x00 : stored;
    };
    EXPECT_EQ(ServiceInterrupts(h.core), static_cast<uint32_t>(kMaxServiceIterations));
    // IR is read exactly kMaxServiceIterations times, so the bounded pass makes no closing idle
    // read.
    EXPECT_EQ(irReads, kMaxServiceIterations);
    // The two flags exclude each other here: a live controller cuts the pass short, while an
    // all-ones SR marks the card absent.
    EXPECT_EQ(h.core.PassCutShort, !GetParam().absent);
    EXPECT_EQ(h.core.CardAbsent.LoadAcquire() != 0, GetParam().absent);
    // Each iteration stores its frame, giving one queued entry per iteration.
    EXPECT_EQ(h.Drain().size(), static_cast<size_t>(kMaxServiceIterations));
    if (GetParam().absent) return;
    // PassCutShort does not block the next pass, which again runs to its full bound.
    EXPECT_EQ(ServiceInterrupts(h.core), static_cast<uint32_t>(kMaxServiceIterations)) << "the next pass goes on";
}

INSTANTIATE_TEST_SUITE_P(Sr, ServiceBound,
                         ::testing::Values(BoundCase{"WorkingController", 0x0D, false},
                                           BoundCase{"AllOnes", 0xFF, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
