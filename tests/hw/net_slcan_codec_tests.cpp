// The SLCAN (Lawicel) command set: lines out of a stream, commands, frame lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/net/slcan_codec.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hw::net::slcan;
using hwtest::CaseName;
using hwtest::Ext;
using hwtest::Std;

TEST(SlcanLines, CrOrLfEndALineEmptyLinesVanishOverlongOnesAreSkippedWhole) {
    LineSplitter splitter(8);
    std::vector<Line> got;
    splitter.Feed("O\r\r\nt12", &got);
    splitter.Feed("30\rABCDEFGHIJKL", &got);
    splitter.Feed("MNOP\rV\n", &got);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "O");
    EXPECT_EQ(got[1].text, "t1230");
    EXPECT_TRUE(got[2].overlong);
    EXPECT_EQ(got[3].text, "V");
    EXPECT_FALSE(got[3].overlong);
}

TEST(SlcanLines, TenMegabytesWithoutAnEndGiveOneOverlongLine) {
    LineSplitter splitter;
    std::vector<Line> got;
    const std::string block(64 * 1024, 't');
    for (int i = 0; i < 160; ++i) splitter.Feed(block, &got);
    splitter.Feed("\rF\r", &got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].overlong);
    EXPECT_EQ(got[1].text, "F");
}

struct CommandCase {
    const char* what;
    const char* line;
    Command::Verb verb;
    uint32_t bitRate;
    CanFrame frame;
};

class SlcanCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SlcanCommands, Parse) {
    const CommandCase& c = GetParam();
    const Command cmd = ParseCommand(c.line);
    ASSERT_EQ(cmd.verb, c.verb);
    EXPECT_EQ(cmd.bitRate, c.bitRate);
    if (cmd.verb == Command::Transmit) {
        EXPECT_EQ(cmd.frame, c.frame);
        EXPECT_EQ(cmd.frame.extended, c.frame.extended);
        EXPECT_EQ(cmd.frame.remote, c.frame.remote);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlcanCommands,
    ::testing::Values(
        CommandCase{"open", "O", Command::Open, 0, {}}, CommandCase{"listen only", "L", Command::ListenOnly, 0, {}},
        CommandCase{"close", "C", Command::Close, 0, {}}, CommandCase{"status", "F", Command::Status, 0, {}},
        CommandCase{"version", "V", Command::Version, 0, {}}, CommandCase{"serial", "N", Command::Serial, 0, {}},
        CommandCase{"S0", "S0", Command::BitRate, 10000, {}}, CommandCase{"S4", "S4", Command::BitRate, 125000, {}},
        CommandCase{"S6", "S6", Command::BitRate, 500000, {}}, CommandCase{"S7", "S7", Command::BitRate, 800000, {}},
        CommandCase{"S8", "S8", Command::BitRate, 1000000, {}},
        CommandCase{"S9 is no rate of the set", "S9", Command::Invalid, 0, {}},
        CommandCase{"timing registers for 1 Mbit/s", "s0014", Command::Timing, 1000000, {}},
        CommandCase{"timing registers for 125 kbit/s", "s031C", Command::Timing, 125000, {}},
        CommandCase{"timestamps on", "Z1", Command::Timestamps, 0, {}},
        CommandCase{"timestamps 2", "Z2", Command::Invalid, 0, {}},
        CommandCase{"standard", "t12321122", Command::Transmit, 0, Std(0x123, {0x11, 0x22})},
        CommandCase{"standard empty", "t7FF0", Command::Transmit, 0, Std(0x7FF, {})},
        CommandCase{"extended", "T1FFFFFFF80102030405060708", Command::Transmit, 0,
                    Ext(0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8})},
        CommandCase{"remote", "r1238", Command::Transmit, 0, Std(0x123, {}, true, 8)},
        CommandCase{"remote extended", "R000000010", Command::Transmit, 0, Ext(1, {}, true, 0)},
        CommandCase{"lower-case hex", "t0aa1ff", Command::Transmit, 0, Std(0xAA, {0xFF})},
        CommandCase{"standard id too large", "t8000", Command::Invalid, 0, {}},
        CommandCase{"extended id too large", "T200000000", Command::Invalid, 0, {}},
        CommandCase{"length 9", "t1239", Command::Invalid, 0, {}},
        CommandCase{"fewer bytes than length", "t123211", Command::Invalid, 0, {}},
        CommandCase{"more bytes than length", "t12311122", Command::Invalid, 0, {}},
        CommandCase{"remote with data", "r123111", Command::Invalid, 0, {}},
        CommandCase{"bad hex", "t12G0", Command::Invalid, 0, {}},
        CommandCase{"one-letter command with more", "Ox", Command::Invalid, 0, {}},
        CommandCase{"unsupported acceptance code", "M00000000", Command::Invalid, 0, {}},
        CommandCase{"unknown", "?", Command::Invalid, 0, {}}),
    CaseName<CommandCase>);

struct FrameLine {
    const char* what;
    CanFrame frame;
    bool timestamps;
    uint64_t busNs;
    const char* line;
};

class SlcanFrames : public ::testing::TestWithParam<FrameLine> {};

TEST_P(SlcanFrames, ExactLineAndBack) {
    const FrameLine& c = GetParam();
    EXPECT_EQ(FormatFrame(c.frame, c.timestamps, c.busNs), c.line);
    if (c.timestamps) return;
    CanFrame back;
    std::string line = c.line;
    ASSERT_TRUE(ParseFrame(line.substr(0, line.size() - 1), &back));
    CanFrame expected = c.frame;
    if (expected.dlc > 8) expected.dlc = 8;
    EXPECT_EQ(back, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlcanFrames,
    ::testing::Values(FrameLine{"standard", Std(0x123, {0xAB, 0x01}), false, 0, "t1232AB01\r"},
                      FrameLine{"extended", Ext(0x1ABCDEF, {}), false, 0, "T01ABCDEF0\r"},
                      FrameLine{"remote", Std(0x7FF, {}, true, 4), false, 0, "r7FF4\r"},
                      FrameLine{"remote extended", Ext(5, {}, true, 8), false, 0, "R000000058\r"},
                      FrameLine{"DLC above 8 as 8", Std(1, {1, 2, 3, 4, 5, 6, 7, 8}, false, 15), false, 0,
                                "t00180102030405060708\r"},
                      FrameLine{"time stamp in ms", Std(0x10, {0x55}), true, 1'234'999'999, "t010155" "04D2\r"},
                      FrameLine{"time stamp wraps at 60 s", Std(0x10, {}), true, 61'000'000'000ull, "t0100" "03E8\r"}),
    CaseName<FrameLine>);

TEST(SlcanStatus, TwoHexDigits) { EXPECT_EQ(FormatStatus(kStatusOverrun | kStatusTxFull), "F0A\r"); }

}  // namespace
