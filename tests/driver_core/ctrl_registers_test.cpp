// The register layer against a recording register file: exact access sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ce_testing.h"
#include "core_harness.h"
#include "sja1000_regs.h"

using ::testing::ElementsAreArray;

namespace {

// The registers the register test exercises, in the order it walks them; every pass and the
// restore follow this order, so the expected logs below do too.
constexpr uint8_t kTestSet[] = {6, 7, 8, 13, 16, 17, 18, 19, 20, 21, 22, 23};

// The register test on registers that hold what is written and start at 0, from the
// reset-mode request on; `mod` and `cdr` are what MOD and CDR read at its start.
std::vector<Access> PassingRegisterTest(uint8_t mod, uint8_t cdr) {
    // Reset mode is requested by reading MOD and writing it back with bit 0 added, then CDR gets
    // bit 7 the same way; for a MOD of 0x08 this gives W(0, 0x09).
    std::vector<Access> s = {R(0, mod), W(0, mod | 0x01), R(31, cdr), W(31, cdr | 0x80)};
    for (uint8_t r : kTestSet) {
        // First pass saves each register, writes r + 5 and reads it back, a different value per
        // register: 6 gets 11, 23 gets 28.
        s.insert(s.end(), {R(r, 0x00), W(r, r + 5), R(r, r + 5)});
    }
    // Second pass reads the whole set again expecting r + 5, so a write that landed in another
    // register of the set would show here.
    for (uint8_t r : kTestSet) s.push_back(R(r, r + 5));
    // Third and fourth passes write and read back all zeros, then all ones, across the whole set.
    for (uint8_t pattern : {0x00, 0xFF}) {
        for (uint8_t r : kTestSet) s.insert(s.end(), {W(r, pattern), R(r, pattern)});
    }
    // Restore writes back what the first pass saved, which is 0 on these registers.
    for (uint8_t r : kTestSet) s.push_back(W(r, 0x00));
    return s;
}

// Joins expected access lists in order, so a full sequence can be written phase by phase.
std::vector<Access> Concat(std::initializer_list<std::vector<Access>> parts) {
    std::vector<Access> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CtrlInit, WritesTheFullSequenceForBitTiming0x0014WithDefaultSettings) {
    CoreHarness h;
    ASSERT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_OK);

    // Phases in the order the init performs them: two leading writes to register 31, the register
    // test, reset mode seen, CDR again, a write to register 1, acceptance code 0 and mask
    // 0xFFFFFFFF, then bit timing 0x0014 split into its high byte 0x00 for register 6 and low byte
    // 0x14 for register 7.
    const std::vector<Access> expected = Concat({
        {W(31, 0x01), W(31, 0x00)},
        PassingRegisterTest(0x00, 0x00),
        {R(0, 0x01), W(0, 0x01), R(0, 0x01)},  // reset bit requested and seen
        {R(31, 0x80), W(31, 0xC0)},
        {W(1, 0xCE)},
        {W(16, 0x00), W(17, 0x00), W(18, 0x00), W(19, 0x00)},
        {W(20, 0xFF), W(21, 0xFF), W(22, 0xFF), W(23, 0xFF)},
        {W(6, 0x00), W(7, 0x14)},
        {W(8, 0x1A)},
        {R(3, 0x00)},
        {W(13, 0x60)},
        {W(0, 0x08)},
        {W(4, 0xAF)},
    });
    // The whole log must match exactly, reads included, so any added, dropped or reordered access
    // fails.
    EXPECT_THAT(h.regs.log, ElementsAreArray(expected));
}

TEST(CtrlInit, WritesAcceptanceCodeAndMaskMostSignificantByteFirst) {
    CoreHarness h;
    h.core.Settings.AccCode = 0x12345678;
    h.core.Settings.AccMask = 0x9ABCDEF0;
    ASSERT_EQ(CtrlInit(h.core, 0xC31C), CAN_ERR_OK);
    // Only writes are compared, so the reads of the register test and of the reset handshake don't
    // matter here.
    const std::vector<Access> writes = h.regs.Writes();
    // The last 16 writes start at the second CDR write; 0x12345678 lands as 0x12, 0x34, 0x56, 0x78
    // in registers 16 to 19, the mask likewise in 20 to 23, and 0xC31C splits into 0xC3 for
    // register 6 and 0x1C for register 7.
    const std::vector<Access> tail(writes.end() - 16, writes.end());
    EXPECT_THAT(tail, ElementsAreArray({W(31, 0xC0), W(1, 0xCE), W(16, 0x12), W(17, 0x34), W(18, 0x56),
                                        W(19, 0x78), W(20, 0x9A), W(21, 0xBC), W(22, 0xDE), W(23, 0xF0),
                                        W(6, 0xC3), W(7, 0x1C), W(8, 0x1A), W(13, 0x60), W(0, 0x08),
                                        W(4, 0xAF)}));
}

// Settings flags and the MOD byte CtrlInit must write just before its final write to register 4.
struct ModeCase {
    uint8_t listenOnly;
    uint8_t dualFilter;
    uint8_t mod;
};

class CtrlInitMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CtrlInitMode, ModeByteFollowsListenOnlyAndDualFilter) {
    CoreHarness h;
    h.core.Settings.ListenOnly = GetParam().listenOnly;
    h.core.Settings.DualFilter = GetParam().dualFilter;
    ASSERT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_OK);
    const std::vector<Access> writes = h.regs.Writes();
    ASSERT_GE(writes.size(), 2u);
    // MOD is written last but one, before the closing write to register 4.
    EXPECT_EQ(writes[writes.size() - 2], W(0, GetParam().mod));
    EXPECT_EQ(writes.back(), W(4, 0xAF));
}

// Any nonzero flag counts as set: ListenOnly adds 0x02 and DualFilter clears 0x08 from the base
// 0x08, so 7 and 9 give the same 0x02 as 1 and 1.
INSTANTIATE_TEST_SUITE_P(Flags, CtrlInitMode,
                         ::testing::Values(ModeCase{0, 0, 0x08}, ModeCase{1, 0, 0x0A}, ModeCase{0, 1, 0x00},
                                           ModeCase{1, 1, 0x02}, ModeCase{7, 9, 0x02}));

// No controller at the I/O base: the bus floats to one value whatever is written.
class CtrlInitDeadBus : public ::testing::TestWithParam<uint8_t> {};

// With every read answering v, the first read-back after writing 11 to register 6 mismatches, so
// the test fails there and writes the saved v back.
TEST_P(CtrlInitDeadBus, FailsAtRegister6AndRestoresIt) {
    const uint8_t v = GetParam();
    CoreHarness h;
    // Reads ignore both the register number and the stored byte.
    h.regs.readRule = [v](uint8_t, uint8_t) { return v; };
    // Nonzero indices that CtrlInit would clear had it reached the queue reset.
    h.core.Rcv.Write.StoreRelease(5);  // queues must be left as they are
    SetXmtIndices(h.core, 0, 3);

    EXPECT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_REGTEST);

    // The log ends with the restore of register 6: no other test register is written and init goes
    // no further.
    EXPECT_THAT(h.regs.log, ElementsAreArray({W(31, 0x01), W(31, 0x00), R(0, v), W(0, v | 0x01), R(31, v),
                                              W(31, v | 0x80), R(6, v), W(6, 11), R(6, v), W(6, v)}));
    EXPECT_EQ(h.core.Rcv.Write.LoadAcquire(), 5u);
    EXPECT_EQ(XmtIndicesOf(h.core).write, 3u);
}

// Both bus levels differ from the 11 written to register 6, so each fails on the first read-back.
INSTANTIATE_TEST_SUITE_P(FloatingBus, CtrlInitDeadBus, ::testing::Values(0xFF, 0x00));

TEST(CtrlRegisterTest, FailureInALaterPassRestoresUpToTheFailingRegister) {
    CoreHarness h;
    // Saved values the restore must bring back; registers not set here save 0.
    h.regs.mem[6] = 0x11;
    h.regs.mem[20] = 0x44;
    h.regs.mem[21] = 0x55;
    // Register 20 has bit 7 stuck at 0: passes 1 to 3 hold, pass 4 (0xFF) fails there.
    h.regs.readRule = [](uint8_t reg, uint8_t stored) {
        // Only bit 7 of register 20 is lost on reads, so 25 and 0x00 read back intact and 0xFF
        // comes back as 0x7F.
        return reg == 20 ? static_cast<uint8_t>(stored & 0x7F) : stored;
    };
    EXPECT_FALSE(CtrlRegisterTest(h.core));

    std::vector<Access> writes = h.regs.Writes();
    // The failing write is the only W(20, 0xFF), since the test stops at its read-back.
    const auto failWrite = std::find(writes.begin(), writes.end(), W(20, 0xFF));
    ASSERT_NE(failWrite, writes.end());
    // Restore covers the set from register 6 up to and including register 20, writing the values
    // the first pass saved.
    const std::vector<Access> restore(failWrite + 1, writes.end());
    EXPECT_THAT(restore, ElementsAreArray({W(6, 0x11), W(7, 0), W(8, 0), W(13, 0), W(16, 0), W(17, 0),
                                           W(18, 0), W(19, 0), W(20, 0x44)}));
    EXPECT_EQ(h.regs.mem[21], 0x00) << "registers after the failing one keep the test's value";
}

TEST(CtrlInit, OnAControllerInOperatingModeRequestsResetBeforeTouchingTheTestSet) {
    CoreHarness h;
    h.regs.mem[0] = 0x08;   // operating mode, single filter
    h.regs.mem[31] = 0xC0;  // already PeliCAN
    ASSERT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_OK);

    const std::vector<Access>& log = h.regs.log;
    // Bit 0 added to MOD 0x08 gives the reset request 0x09.
    const auto reset = std::find(log.begin(), log.end(), W(0, 0x09));
    // The first write to any register of the test set marks where the register test starts.
    const auto firstTestWrite = std::find_if(log.begin(), log.end(), [](const Access& a) {
        return a.op == 'W' && std::find(std::begin(kTestSet), std::end(kTestSet), a.reg) != std::end(kTestSet);
    });
    ASSERT_NE(reset, log.end());
    EXPECT_LT(reset - log.begin(), firstTestWrite - log.begin());
    // After the two leading writes to register 31: MOD read as 0x08 and written with the reset
    // bit, then register 31 reads 0x00, not 0xC0, because those leading writes stored 0x00, and
    // gets bit 7 added.
    const std::vector<Access> start(log.begin() + 2, log.begin() + 6);
    EXPECT_THAT(start, ElementsAreArray({R(0, 0x08), W(0, 0x09), R(31, 0x00), W(31, 0x80)}));
}

TEST(CtrlInit, EmptiesBothQueuesWhenTheRegisterTestPasses) {
    CoreHarness h;
    h.core.Rcv.Read.StoreRelease(7);
    h.core.Rcv.Write.StoreRelease(9);
    SetXmtIndices(h.core, 1, 4);
    ASSERT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_OK);
    const XmtIndices xmt = XmtIndicesOf(h.core);
    // The sum is 0 only when all four indices are 0.
    EXPECT_EQ(h.core.Rcv.Read.LoadAcquire() + h.core.Rcv.Write.LoadAcquire() + xmt.read + xmt.write, 0u);
}

// A controller whose reset bit never reads back set (held in operating mode).
void NeverShowsReset(RecordingRegisters& regs) {
    // Writes still store the reset bit; only reads of MOD lose it, so every read-back misses it.
    regs.readRule = [](uint8_t reg, uint8_t stored) {
        return reg == sja::MOD ? static_cast<uint8_t>(stored & ~sja::MOD_RM) : stored;
    };
}

TEST(CtrlEnterReset, GivesUpAfterItsBoundedAttempts) {
    CoreHarness h;
    NeverShowsReset(h.regs);
    EXPECT_FALSE(CtrlEnterReset(h.core));
    // Each attempt is three accesses: read MOD, write it with the reset bit, read back.
    ASSERT_EQ(h.regs.log.size(), 3u * kEnterResetAttempts);
    for (size_t i = 0; i < h.regs.log.size(); i += 3) {
        // The write stored 0x01, yet the next attempt's read shows 0x00 again through the mask.
        EXPECT_EQ(h.regs.log[i], R(0, 0x00));
        EXPECT_EQ(h.regs.log[i + 1], W(0, 0x01));
        EXPECT_EQ(h.regs.log[i + 2], R(0, 0x00));
    }
}

TEST(CtrlEnterReset, StopsAsSoonAsTheBitReadsBack) {
    CoreHarness h;
    h.regs.mem[0] = 0x08;
    // First attempt reads 0x08 and reads back 0x08; the second reads 0x08 and reads back 0x09,
    // ending the loop after six accesses.
    h.regs.Script(0, {0x08, 0x08, 0x08, 0x09});  // shows up on the second read-back
    EXPECT_TRUE(CtrlEnterReset(h.core));
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(0, 0x08), W(0, 0x09), R(0, 0x08), R(0, 0x08), W(0, 0x09), R(0, 0x09)}));
}

TEST(CtrlInit, AnswersRegTestWhenTheResetBitNeverShows) {
    CoreHarness h;
    NeverShowsReset(h.regs);
    // Set nonzero so the check below proves the queues were emptied.
    h.core.Rcv.Write.StoreRelease(3);
    EXPECT_EQ(CtrlInit(h.core, 0x0014), CAN_ERR_REGTEST);
    EXPECT_EQ(h.regs.log.back(), R(0, 0x00)) << "nothing is written after the last attempt";
    // The register test itself passes, since only MOD reads are masked, so the queues are emptied
    // before the reset attempts give up.
    EXPECT_EQ(h.core.Rcv.Write.LoadAcquire(), 0u);
    // CtrlInit reports this failure through its return value only.
    EXPECT_TRUE(ConsoleLines().empty());
}

TEST(CtrlReset, WritesTheResetSequence) {
    CoreHarness h;
    h.regs.mem[0] = 0x08;
    h.regs.mem[31] = 0xC0;
    // Source of the R(3, 0x05) in the expected log.
    h.regs.mem[3] = 0x05;
    h.core.Rcv.Write.StoreRelease(2);
    SetXmtIndices(h.core, 0, 2);
    CtrlReset(h.core);
    // No register test here: reset seen as MOD goes from 0x08 to 0x09, register 31 reads 0x00
    // after the leading writes and gets 0xC0, registers 6 and 7 get zero, register 3 is read, and
    // MOD is written 0x09 before the last write to register 4.
    EXPECT_THAT(h.regs.log,
                ElementsAreArray({W(31, 0x01), W(31, 0x00), R(0, 0x08), W(0, 0x09), R(0, 0x09), R(31, 0x00),
                                  W(31, 0xC0), W(1, 0xCE), W(6, 0x00), W(7, 0x00), R(3, 0x05), W(8, 0x1A),
                                  W(0, 0x09), W(4, 0x00)}));
    // Queues are emptied even though no register test runs.
    EXPECT_EQ(h.core.Rcv.Write.LoadAcquire(), 0u);
    EXPECT_EQ(XmtIndicesOf(h.core).write, 0u);
    EXPECT_TRUE(ConsoleLines().empty());
}

TEST(CtrlReset, GivesUpAndSaysSoWhenTheResetBitNeverShows) {
    CoreHarness h;
    NeverShowsReset(h.regs);
    h.core.Rcv.Write.StoreRelease(4);
    CtrlReset(h.core);
    // The two leading writes to register 31, then the failed attempts, and nothing more.
    EXPECT_EQ(h.regs.log.size(), 2u + 3u * kEnterResetAttempts);
    EXPECT_EQ(h.core.Rcv.Write.LoadAcquire(), 0u);
    ASSERT_EQ(ConsoleLines().size(), 1u);
    // Unlike CtrlInit, CtrlReset also reports the failure through the Console hook, exactly once.
    EXPECT_EQ(ConsoleLines()[0], "ORVAISA ERROR Controller does not enter reset mode.\r\n");
}

TEST(CtrlReset, WithoutAConsoleHookPrintsOnThePlatformConsole) {
    CoreHarness h;
    // With no hook the same text goes to the platform console, where the cetest capture collects
    // it.
    h.core.Console = nullptr;
    NeverShowsReset(h.regs);
    cetest::StartConsoleCapture();
    CtrlReset(h.core);
    const std::string printed = cetest::TakeConsoleCapture();
    cetest::StopConsoleCapture();
    EXPECT_EQ(printed, "ORVAISA ERROR Controller does not enter reset mode.\r\n");
}

// An SR byte and the status word CtrlStatus must build from it.
struct StatusCase {
    uint8_t sr;
    DWORD word;
};

class CtrlStatusWord : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CtrlStatusWord, CombinesBusOffErrorStatusAndOverrun) {
    CoreHarness h;
    h.regs.mem[sja::SR] = GetParam().sr;
    EXPECT_EQ(CtrlStatus(h.core), GetParam().word);
    // One SR read per call and nothing else.
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(2, GetParam().sr)}));
}

// SR 0x80 maps to 0x10, 0x40 to 0x08 and 0x02 to 0x02, so 0xC2 combines into 0x1A; other bits, as
// in 0x3D, add nothing, and all ones answers CAN_ERR_RESOURCE instead of a combination.
INSTANTIATE_TEST_SUITE_P(Sr, CtrlStatusWord,
                         ::testing::Values(StatusCase{0x00, 0x00}, StatusCase{0x3D, 0x00}, StatusCase{0x80, 0x10},
                                           StatusCase{0x40, 0x08}, StatusCase{0x02, 0x02},
                                           StatusCase{0xC2, 0x1A},
                                           // No controller drives the port: nothing to report but that.
                                           StatusCase{0xFF, CAN_ERR_RESOURCE}));

TEST(CtrlSrBits, BusOffAndTransmitBufferFreeReadSrOnce) {
    CoreHarness h;
    // 0x7B is the complement of 0x84, so each function sees its bit set once and clear once.
    h.regs.mem[sja::SR] = 0x84;
    EXPECT_EQ(CtrlIsBusOff(h.core), 1);
    EXPECT_NE(CtrlTxBufferFree(h.core), 0);
    h.regs.mem[sja::SR] = 0x7B;
    EXPECT_EQ(CtrlIsBusOff(h.core), 0);
    EXPECT_EQ(CtrlTxBufferFree(h.core), 0);
    // Four calls, four accesses: each call reads SR exactly once.
    EXPECT_EQ(h.regs.log.size(), 4u);
}

TEST(CtrlBusOn, WritesNothingWhenNotBusOff) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x7F;
    // 0x7F has every bit but bit 7 set, so the controller is not bus-off and MOD is left alone.
    EXPECT_EQ(CtrlBusOn(h.core), 0);
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(2, 0x7F)}));
}

TEST(CtrlBusOn, ClearsOnlyTheResetBitWhenBusOff) {
    CoreHarness h;
    h.regs.mem[sja::SR] = 0x80;
    h.regs.mem[sja::MOD] = 0x0B;
    EXPECT_EQ(CtrlBusOn(h.core), 1);
    // MOD 0x0B loses only bit 0, giving 0x0A; the other bits stay.
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(2, 0x80), R(0, 0x0B), W(0, 0x0A)}));
}

TEST(CtrlCommand, KeepsTheTopThreeBitsAndSetsOneCommand) {
    CoreHarness h;
    // CMR reads answer 0xFF, then 0x00.
    h.regs.Script(sja::CMR, {0xFF, 0x00});
    CtrlCommand(h.core, sja::CMR_RRB);
    CtrlCommand(h.core, sja::CMR_CDO);
    // From 0xFF the top three bits 0xE0 stay and CMR_RRB makes 0xE4; from 0x00 nothing stays and
    // CMR_CDO makes 0x08.
    EXPECT_THAT(h.regs.log, ElementsAreArray({R(1, 0xFF), W(1, 0xE4), R(1, 0x00), W(1, 0x08)}));
}

// A named message and the exact accesses CtrlWriteTxBuffer must make for it.
struct TxCase {
    const char* name;
    CanMessage msg;
    std::vector<Access> expected;
};

// Msg's payload 0xA0 to 0xA7 written into eight consecutive registers from firstReg.
std::vector<Access> Data(uint8_t firstReg) {
    std::vector<Access> s;
    for (uint8_t i = 0; i < 8; ++i) s.push_back(W(firstReg + i, 0xA0 + i));
    return s;
}

// The transmit request: read CMR and write it back with 0x01 added.
const std::vector<Access> kRequest = {R(1, 0x00), W(1, 0x01)};

// Standard identifiers are shifted left by 5 over registers 17 and 18 (0x123 gives 0x24, 0x60)
// with data from 19; extended ones are shifted left by 3 over 17 to 20 (0x12345678 gives 0x91,
// 0xA2, 0xB3, 0xC0) with data from 21. Register 16 takes bit 7 for extended, bit 6 for remote and
// LEN's low four bits; remote frames write no data, others all eight bytes whatever LEN says, and
// oversized identifiers are masked.
std::vector<TxCase> DirectSendCases() {
    return {
        {"StandardLen3WritesAllEightDataRegisters", Msg(0x123, 0x00, 3),
         Concat({{W(17, 0x24), W(18, 0x60), W(16, 0x03)}, Data(19), kRequest})},
        {"StandardRemoteLen5WritesNoData", Msg(0x123, 0x01, 5),
         Concat({{W(17, 0x24), W(18, 0x60), W(16, 0x45)}, kRequest})},
        {"StandardId0xFFFFFFFFGoesOutAs0x7FF", Msg(0xFFFFFFFF, 0x00, 8),
         Concat({{W(17, 0xFF), W(18, 0xE0), W(16, 0x08)}, Data(19), kRequest})},
        {"ExtendedId0xFFFFFFFFGoesOutAs0x1FFFFFFF", Msg(0xFFFFFFFF, 0x02, 8),
         Concat({{W(17, 0xFF), W(18, 0xFF), W(19, 0xFF), W(20, 0xF8), W(16, 0x88)}, Data(21), kRequest})},
        {"ExtendedIdBytes", Msg(0x12345678, 0x02, 2),
         Concat({{W(17, 0x91), W(18, 0xA2), W(19, 0xB3), W(20, 0xC0), W(16, 0x82)}, Data(21), kRequest})},
        {"ExtendedRemote", Msg(0x1ABCDEF0, 0x03, 0),
         Concat({{W(17, 0xD5), W(18, 0xE6), W(19, 0xF7), W(20, 0x80), W(16, 0xC0)}, kRequest})},
        {"StatusTypeGoesOutAsStandardDataFrame", Msg(0x7FF, 0x80, 4),
         Concat({{W(17, 0xFF), W(18, 0xE0), W(16, 0x04)}, Data(19), kRequest})},
        {"LengthCodeIsTheLowFourBitsOfLen", Msg(0x001, 0x00, 0x1A),
         Concat({{W(17, 0x00), W(18, 0x20), W(16, 0x0A)}, Data(19), kRequest})},
    };
}

class DirectSend : public ::testing::TestWithParam<TxCase> {};

TEST_P(DirectSend, WritesIdentifierThenFrameInformationThenData) {
    CoreHarness h;
    // CtrlWriteTxBuffer runs with the transmit lock held, taken here for the whole call.
    CoreLockHeld held(h.core.XmtLock);
    CtrlWriteTxBuffer(h.core, GetParam().msg);
    EXPECT_THAT(h.regs.log, ElementsAreArray(GetParam().expected));
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Messages, DirectSend, ::testing::ValuesIn(DirectSendCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
