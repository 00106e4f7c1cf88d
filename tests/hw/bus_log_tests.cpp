// The log formats as pure units: candump lines written and read, pcap records, ASC lines
// written and read, and the error frames the bus's events become.
#include <gtest/gtest.h>

#include <linux/can/error.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/asc_log.h"
#include "hw/candump_log.h"
#include "hw/pcap_log.h"
#include "hw/socketcan_error.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hwtest;

// Builds a raw socketcan frame for the tables: the 0xFF default for len means "use the data's
// size", so Sock(0x100 | CAN_RTR_FLAG, {}, 4) gives a remote frame with len 4 and no bytes, and
// len8 goes straight into len8_dlc; the frame is value-initialized first, so unused data bytes
// stay zero.
can_frame Sock(canid_t id, std::vector<uint8_t> data = {}, uint8_t len = 0xFF, uint8_t len8 = 0) {
    can_frame f{};
    f.can_id = id;
    f.len = len == 0xFF ? static_cast<uint8_t>(data.size()) : len;
    f.len8_dlc = len8;
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return f;
}

// Compares all 8 data bytes, not just len of them, so a parser that leaves stray bytes past the
// length fails too; this relies on both frames having zeroed tails.
bool SameFrame(const can_frame& a, const can_frame& b) {
    return a.can_id == b.can_id && a.len == b.len && a.len8_dlc == b.len8_dlc && std::memcmp(a.data, b.data, 8) == 0;
}

// ---------------------------------------------------------------------------------
// candump

struct CandumpCase {
    // Names the instantiated test through CaseName.
    const char* what;
    uint64_t timeNs;
    can_frame frame;
    // The expected text without its trailing newline, which FormatLine adds and ParseLine does not
    // need.
    const char* line;
};

class CandumpLines : public ::testing::TestWithParam<CandumpCase> {};

// Each case is checked both ways: formatted into a kMaxLine buffer and compared, then the same
// text parsed back into an equal frame.
TEST_P(CandumpLines, WrittenAsCanUtilsWritesAndReadBack) {
    const CandumpCase& c = GetParam();
    char out[candump::kMaxLine];
    const size_t n = candump::FormatLine(c.timeNs, "vbus0", c.frame, out);
    EXPECT_EQ(std::string(out, n), std::string(c.line) + "\n");
    std::string error;
    const auto e = candump::ParseLine(c.line, &error);
    ASSERT_TRUE(e) << error;
    EXPECT_TRUE(SameFrame(e->frame, c.frame));
    EXPECT_EQ(e->iface, "vbus0");
    // The line keeps only microseconds, so the parsed time is truncated: 1'700'000'000'123'456'789
    // ns reads back as ...123'456'000, and the "empty" case's 7 ns reads back as 0.
    EXPECT_EQ(e->timeNs, c.timeNs / 1000 * 1000);
}

// The cases cover the id widths (3 hex digits standard, 8 extended), "R" with an optional length
// for remote frames, "_F" for a length code above 8 after exactly 8 bytes, and an error frame
// written as an 8-digit id that carries the error flag.
INSTANTIATE_TEST_SUITE_P(
    Formats, CandumpLines,
    ::testing::Values(
        CandumpCase{"standard", 1'500'000'000, Sock(0x123, {0x11, 0x22, 0xAB}), "(0000000001.500000) vbus0 123#1122AB"},
        CandumpCase{"empty", 7, Sock(0x7FF), "(0000000000.000000) vbus0 7FF#"},
        CandumpCase{"extended", 1'700'000'000'123'456'789ull, Sock(0x1ABCDEF | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}),
                    "(1700000000.123456) vbus0 01ABCDEF#0102030405060708"},
        CandumpCase{"remote", 2'000, Sock(0x100 | CAN_RTR_FLAG, {}, 4), "(0000000000.000002) vbus0 100#R4"},
        CandumpCase{"remote empty", 0, Sock(0x5 | CAN_EFF_FLAG | CAN_RTR_FLAG), "(0000000000.000000) vbus0 00000005#R"},
        CandumpCase{"length code above 8", 0, Sock(0x42, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 0xF),
                    "(0000000000.000000) vbus0 042#0102030405060708_F"},
        CandumpCase{"error frame", 0, Sock(CAN_ERR_FLAG | CAN_ERR_ACK | CAN_ERR_PROT | CAN_ERR_BUSERROR, {0, 0, 0x80, 0x19, 0, 0, 0, 0}),
                    "(0000000000.000000) vbus0 200000A8#0000801900000000"}),
    CaseName<CandumpCase>);

TEST(Candump, InterfaceNameFitsLinux) {
    EXPECT_EQ(candump::InterfaceName("Main"), "Main");
    // Names are cut to 15 characters, as a Linux interface name allows, and spaces become
    // underscores.
    EXPECT_EQ(candump::InterfaceName("a very long bus name"), "a_very_long_bus");
    // The candump line syntax's own characters '#', '(' and ')' are replaced too, so the name can
    // be parsed back.
    EXPECT_EQ(candump::InterfaceName("x#y(z)"), "x_y_z_");
}

struct BadLine {
    const char* what;
    const char* line;
    // Only a substring of the error text is required, so the full wording can change without
    // breaking the case.
    const char* problem;  // part of the message
};

class CandumpBadLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(CandumpBadLines, AreRefusedWithTheirProblem) {
    std::string error;
    EXPECT_FALSE(candump::ParseLine(GetParam().line, &error));
    // A refused line must both return nothing and explain why.
    EXPECT_NE(error.find(GetParam().problem), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Problems, CandumpBadLines,
    ::testing::Values(BadLine{"two fields", "(1.0) can0", "expected"},
                      BadLine{"time", "(1,5) can0 123#", "bad time"},
                      BadLine{"no hash", "(1.0) can0 123", "no '#'"},
                      BadLine{"id length", "(1.0) can0 1234#", "3 or 8 hex digits"},
                      BadLine{"id digits", "(1.0) can0 12G#", "3 or 8 hex digits"},
                      BadLine{"standard range", "(1.0) can0 800#", "above 7FF"},
                      BadLine{"odd data", "(1.0) can0 123#123", "pairs of hex digits"},
                      BadLine{"nine bytes", "(1.0) can0 123#000102030405060708", "more than 8"},
                      BadLine{"remote length", "(1.0) can0 123#R9", "0 to 8"},
                      BadLine{"len8 after 7", "(1.0) can0 123#01020304050607_9", "must follow 8 bytes"},
                      BadLine{"fd", "(1.0) can0 123##1AABB", "CAN FD"}),
    CaseName<BadLine>);

// ---------------------------------------------------------------------------------
// pcap

TEST(Pcap, HeaderAndRecordBytes) {
    // The file header is compared byte for byte against a fixed table, so any change to a header
    // field breaks this expectation.
    uint8_t header[pcap::kFileHeaderBytes];
    pcap::FileHeader(header);
    const uint8_t expectedHeader[] = {0x4D, 0x3C, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 227, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(header, expectedHeader, sizeof header));

    uint8_t rec[pcap::kRecordBytes];
    // An extended frame with two data bytes; the comparison covers the whole kRecordBytes record,
    // zero padding included.
    pcap::Record(3'000'000'123ull, Sock(0x1ABCDEF | CAN_EFF_FLAG, {0xDE, 0xAD}), rec);
    const uint8_t expected[] = {3, 0, 0, 0, 0x7B, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0,
                                0x81, 0xAB, 0xCD, 0xEF, 2, 0, 0, 0, 0xDE, 0xAD, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(rec, expected, sizeof rec));
}

// ---------------------------------------------------------------------------------
// ASC

struct AscCase {
    const char* what;
    can_frame frame;
    const char* line;
};

class AscLines : public ::testing::TestWithParam<AscCase> {};

TEST_P(AscLines, WrittenAndReadBack) {
    const AscCase& c = GetParam();
    char out[asc::kMaxLine];
    // 12'345'678'000 ns formats as "12.345678" seconds, on channel 1, for every case.
    const size_t n = asc::FormatFrame(12'345'678'000ull, 1, c.frame, out);
    EXPECT_EQ(std::string(out, n), std::string(c.line) + "\n");
    asc::Reader reader;
    asc::Entry e;
    std::string error;
    // A fresh Reader is used, so the absolute time comes from this line alone.
    ASSERT_EQ(reader.Line(c.line, &e, &error), asc::Reader::Result::Entry) << error;
    EXPECT_EQ(e.timeNs, 12'345'678'000ull);
    EXPECT_EQ(e.channel, 1);
    // The ASC error line carries no class bits, so for error frames only the flag is checked after
    // reading back.
    if (!(c.frame.can_id & CAN_ERR_FLAG)) EXPECT_TRUE(SameFrame(e.frame, c.frame));
    else EXPECT_TRUE(e.frame.can_id & CAN_ERR_FLAG);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AscLines,
    ::testing::Values(
        AscCase{"standard", Sock(0x123, {0x11, 0x22}), "  12.345678 1  123             Rx   d 2 11 22"},
        AscCase{"extended", Sock(0x1ABCDEF | CAN_EFF_FLAG), "  12.345678 1  1ABCDEFx        Rx   d 0"},
        AscCase{"remote", Sock(0x10 | CAN_RTR_FLAG, {}, 3), "  12.345678 1  10              Rx   r 3"},
        AscCase{"length code above 8", Sock(0x7, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 0xC),
                "  12.345678 1  7               Rx   d C 01 02 03 04 05 06 07 08"},
        AscCase{"error frame", Sock(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {}, 8), "  12.345678 1  ErrorFrame"}),
    CaseName<AscCase>);

// The header, comment, trigger block, start-of-measurement and status lines must be accepted
// without producing entries; only the two frame lines do.
TEST(Asc, ReaderSkipsHeaderAndEventsAndFollowsRelativeTimes) {
    const char* lines[] = {"date Thu Jan 01 12:00:00.000 am 1970", "base hex  timestamps relative",
                           "internal events logged", "// version 9.0.0", "Begin Triggerblock Thu Jan 01 12:00:00.000 am 1970",
                           "   0.000000 Start of measurement", "   0.500000 CAN 1 Status:chip status error active",
                           "   1.000000 1  100 Rx d 1 AA", "   0.250000 2  200 Tx d 0", "End TriggerBlock"};
    asc::Reader reader;
    std::vector<asc::Entry> entries;
    for (const char* line : lines) {
        asc::Entry e;
        std::string error;
        const auto r = reader.Line(line, &e, &error);
        // Any Error result stops the test and prints the offending line.
        ASSERT_NE(r, asc::Reader::Result::Error) << line << ": " << error;
        if (r == asc::Reader::Result::Entry) entries.push_back(e);
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].timeNs, 1'000'000'000u);
    // Timestamps are relative here, so the second frame's 0.25 s is added to the first's 1.0 s,
    // giving 1'250'000'000 ns.
    EXPECT_EQ(entries[1].timeNs, 1'250'000'000u);
    EXPECT_EQ(entries[1].channel, 2);
    EXPECT_EQ(entries[1].frame.can_id, 0x200u);
}

// Broken lines in turn: a non-hex id digit, an unknown frame type, a DLC of 2 with one byte, a
// three-digit byte, and a CAN FD line.
TEST(Asc, ReaderRefusesBrokenFrameLines) {
    const char* lines[] = {"1.0 1 12Z Rx d 1 00", "1.0 1 123 Rx q 1 00", "1.0 1 123 Rx d 2 00", "1.0 1 123 Rx d 1 100",
                           "1.0 CANFD 1 Rx 123 1 0 8 8 00 00 00 00 00 00 00 00"};
    for (const char* line : lines) {
        // A new reader per line, so no state left by an earlier line can change the result.
        asc::Reader reader;
        asc::Entry e;
        std::string error;
        EXPECT_EQ(reader.Line(line, &e, &error), asc::Reader::Result::Error) << line;
        EXPECT_FALSE(error.empty());
    }
}

// ---------------------------------------------------------------------------------
// Error frames for the bus's events

struct FrameErrorCase {
    const char* what;
    FrameOutcome outcome;
    canid_t classes;
    // The expected protocol error type and location, checked in data[2] and data[3], where
    // linux/can/error.h puts them.
    uint8_t type, location;
};

class FrameErrors : public ::testing::TestWithParam<FrameErrorCase> {};

// For each bus outcome the error frame must have the error flag plus exactly the listed class
// bits, length CAN_ERR_DLC, and the expected type and location.
TEST_P(FrameErrors, CarryTheClassBitsOfALinuxDriver) {
    const FrameErrorCase& c = GetParam();
    FrameEvent ev;
    ev.frame = Std(0x123, {1});
    ev.outcome = c.outcome;
    const auto e = socketcan::ErrorFrameFor(ev);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->can_id, CAN_ERR_FLAG | c.classes);
    EXPECT_EQ(e->len, CAN_ERR_DLC);
    EXPECT_EQ(e->data[2], c.type);
    EXPECT_EQ(e->data[3], c.location);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FrameErrors,
    ::testing::Values(
        FrameErrorCase{"no ack", FrameOutcome::NoAck, CAN_ERR_ACK | CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_ACK},
        FrameErrorCase{"destroyed", FrameOutcome::Destroyed, CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_DATA},
        FrameErrorCase{"rate", FrameOutcome::BitRateError, CAN_ERR_PROT | CAN_ERR_BUSERROR, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_ID28_21}),
    CaseName<FrameErrorCase>);

TEST(FrameErrors, SuccessIsNoError) {
    // A default-constructed event is expected to yield no error frame at all.
    FrameEvent ev;
    EXPECT_FALSE(socketcan::ErrorFrameFor(ev));
}

struct StateCase {
    const char* what;
    ControllerState from, to;
    uint8_t tx, rx;
    // Also decides whether counters are checked: only when CAN_ERR_CNT is among the classes.
    canid_t classes;  // 0: no error frame
    // The controller problem bits expected in data[1].
    uint8_t ctrl;
};

class StateErrors : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateErrors, CarryTheClassBitsOfALinuxDriver) {
    const StateCase& c = GetParam();
    ControllerEvent ev;
    ev.previous.state = c.from;
    // Only the previous state is set; the current status brings the counters the frame should
    // report.
    ev.current = {c.to, c.tx, c.rx};
    const auto e = socketcan::ErrorFrameFor(ev);
    if (!c.classes) {
        EXPECT_FALSE(e);
        return;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->can_id, CAN_ERR_FLAG | c.classes);
    EXPECT_EQ(e->data[1], c.ctrl);
    // The transmit and receive counters are in data[6] and data[7].
    if (c.classes & CAN_ERR_CNT) {
        EXPECT_EQ(e->data[6], c.tx);
        EXPECT_EQ(e->data[7], c.rx);
    }
}

using CS = ControllerState;
// Warning and passive changes report the counters and which side crossed the limit; bus-off and
// recovery use their own classes without counters. Starting, stopping and a counter change that
// keeps the state produce no frame.
INSTANTIATE_TEST_SUITE_P(
    Changes, StateErrors,
    ::testing::Values(
        StateCase{"tx warning", CS::ErrorActive, CS::ErrorWarning, 96, 0, CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_CRTL_TX_WARNING},
        StateCase{"rx warning", CS::ErrorActive, CS::ErrorWarning, 0, 96, CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_CRTL_RX_WARNING},
        StateCase{"tx passive", CS::ErrorWarning, CS::ErrorPassive, 128, 5, CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_CRTL_TX_PASSIVE},
        StateCase{"both passive", CS::ErrorWarning, CS::ErrorPassive, 128, 128, CAN_ERR_CRTL | CAN_ERR_CNT,
                  CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_RX_PASSIVE},
        StateCase{"back to active", CS::ErrorWarning, CS::ErrorActive, 95, 0, CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_CRTL_ACTIVE},
        StateCase{"bus off", CS::ErrorPassive, CS::BusOff, 127, 0, CAN_ERR_BUSOFF, 0},
        StateCase{"recovered", CS::BusOff, CS::ErrorActive, 0, 0, CAN_ERR_RESTARTED, 0},
        StateCase{"started", CS::Stopped, CS::ErrorActive, 0, 0, 0, 0},
        StateCase{"reset", CS::ErrorPassive, CS::Stopped, 130, 0, 0, 0},
        StateCase{"counter only", CS::ErrorActive, CS::ErrorActive, 8, 0, 0, 0}),
    CaseName<StateCase>);

TEST(SocketCanFrames, ConvertBothWays) {
    // Covers the largest standard and extended ids, an extended remote frame with DLC 5, and a
    // data frame with DLC 13, which travels as 8 bytes.
    const CanFrame frames[] = {Std(0x7FF, {1, 2}), Ext(0x1FFFFFFF, {}, true, 5), Std(0x1, {1, 2, 3, 4, 5, 6, 7, 8}, false, 13)};
    for (const CanFrame& f : frames) {
        const can_frame s = socketcan::FromCanFrame(f);
        const auto back = socketcan::ToCanFrame(s);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, f);
        // The dlc is checked on its own, so a DLC above 8 must survive the trip through socketcan.
        EXPECT_EQ(back->dlc, f.dlc);
    }
    // Error frames and a standard id above 0x7FF (0x800 without CAN_EFF_FLAG) cannot become a
    // CanFrame.
    EXPECT_FALSE(socketcan::ToCanFrame(Sock(CAN_ERR_FLAG | CAN_ERR_BUSOFF)));
    EXPECT_FALSE(socketcan::ToCanFrame(Sock(0x800)));
}

}  // namespace
