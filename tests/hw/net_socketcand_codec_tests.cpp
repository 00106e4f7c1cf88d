// The socketcand text protocol: splitting a stream into messages whatever the peer
// sends, the client's commands, and the server's frame messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/net/socketcand_codec.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hw::net::socketcand;
using hwtest::CaseName;
using hwtest::Ext;
using hwtest::Std;

// --- splitting -----------------------------------------------------------------------

struct SplitCase {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::pair<Piece::Kind, std::string>> pieces;
};

class Splitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, PiecesAsTheyComplete) {
    Splitter splitter(32);
    std::vector<Piece> got;
    for (const std::string& chunk : GetParam().chunks) splitter.Feed(chunk, &got);
    std::vector<std::pair<Piece::Kind, std::string>> seen;
    for (const Piece& p : got) seen.emplace_back(p.kind, p.text);
    EXPECT_EQ(seen, GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Splitting,
    ::testing::Values(
        SplitCase{"one message", {"< hi >"}, {{Piece::Message, "hi"}}},
        SplitCase{"cut anywhere", {"<", " se", "nd 123 0", " ", ">"}, {{Piece::Message, "send 123 0"}}},
        SplitCase{"several, blanks and newlines between",
                  {"< open Main >\n\r\t< rawmode >< echo >"},
                  {{Piece::Message, "open Main"}, {Piece::Message, "rawmode"}, {Piece::Message, "echo"}}},
        SplitCase{"garbage before a message, reported once per run",
                  {"hello there", " again< echo >"},
                  {{Piece::Garbage, "hello there agai"}, {Piece::Message, "echo"}}},
        SplitCase{"a message cut short by the next", {"< send 12< echo >"},
                  {{Piece::Garbage, "< send 12"}, {Piece::Message, "echo"}}},
        SplitCase{"overlong message skipped to its end",
                  {"< " + std::string(40, 'x'), std::string(100, 'y') + " >< echo >"},
                  {{Piece::Overlong, std::string(16, 'x')}, {Piece::Message, "echo"}}},
        SplitCase{"a stray '>' is garbage", {"> < echo >"}, {{Piece::Garbage, "> "}, {Piece::Message, "echo"}}},
        SplitCase{"unfinished message waits", {"< send 123"}, {}}),
    CaseName<SplitCase>);

TEST(Splitting, TenMegabytesWithoutAnEndGiveOnePieceAndTheStreamRecovers) {
    Splitter splitter;
    std::vector<Piece> got;
    const std::string block(64 * 1024, 'A');
    splitter.Feed("<", &got);
    for (int i = 0; i < 160; ++i) splitter.Feed(block, &got);  // 10 MiB inside one message
    splitter.Feed("> < echo >", &got);
    for (int i = 0; i < 160; ++i) splitter.Feed(block, &got);  // 10 MiB outside any message
    splitter.Feed("< echo >", &got);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, Piece::Overlong);
    EXPECT_EQ(got[1].text, "echo");
    EXPECT_EQ(got[2].kind, Piece::Garbage);
    EXPECT_EQ(got[3].text, "echo");
}

// --- commands ------------------------------------------------------------------------

struct CommandCase {
    const char* what;
    const char* text;
    Command::Verb verb;
    CanFrame frame;          // Send
    const char* detail;      // Open: the bus; errors: a part of the words
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, Parse) {
    const CommandCase& c = GetParam();
    const Command cmd = ParseCommand(c.text);
    ASSERT_EQ(cmd.verb, c.verb) << cmd.error;
    if (cmd.verb == Command::Send) {
        EXPECT_EQ(cmd.frame, c.frame);
        EXPECT_EQ(cmd.frame.extended, c.frame.extended);
        EXPECT_EQ(cmd.frame.remote, c.frame.remote);
    } else if (cmd.verb == Command::Open) {
        EXPECT_EQ(cmd.bus, c.detail);
    } else if (c.detail) {
        EXPECT_NE(cmd.error.find(c.detail), std::string::npos) << cmd.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"open", "open Main", Command::Open, {}, "Main"},
        CommandCase{"open without bus", "open", Command::Malformed, {}, "bus name"},
        CommandCase{"rawmode", "rawmode", Command::RawMode, {}, nullptr},
        CommandCase{"bcmmode", "bcmmode", Command::BcmMode, {}, nullptr},
        CommandCase{"rawmode with argument", "rawmode now", Command::Malformed, {}, "no arguments"},
        CommandCase{"echo", "echo", Command::Echo, {}, nullptr},
        CommandCase{"send empty", "send 123 0", Command::Send, Std(0x123, {}), nullptr},
        CommandCase{"send as python-can writes it", "send 7FF 8 1 2 3 a b c d ff", Command::Send,
                    Std(0x7FF, {1, 2, 3, 0xA, 0xB, 0xC, 0xD, 0xFF}), nullptr},
        CommandCase{"extended by its digits", "send 0001 1 ab", Command::Send, Ext(1, {0xAB}), nullptr},
        CommandCase{"extended by its value", "send 800 0", Command::Send, Ext(0x800, {}), nullptr},
        CommandCase{"extended, 8 digits", "send 1FFFFFFF 2 1 2", Command::Send, Ext(0x1FFFFFFF, {1, 2}), nullptr},
        CommandCase{"length without bytes is remote", "send 123 4", Command::Send, Std(0x123, {}, true, 4), nullptr},
        // python-can writes a remote request of length 0 so; the protocol reads it as data.
        CommandCase{"length 0 without bytes is data", "send 7FF 0  ", Command::Send, Std(0x7FF, {}), nullptr},
        CommandCase{"remote flag, length 0", "send 40000123 0", Command::Send, Std(0x123, {}, true, 0), nullptr},
        CommandCase{"remote extended flags", "send C0001234 2", Command::Send, Ext(0x1234, {}, true, 2), nullptr},
        CommandCase{"remote flag with its zero bytes", "send 40000123 2 0 0", Command::Send, Std(0x123, {}, true, 2),
                    nullptr},
        CommandCase{"extended flag", "send 80000005 0", Command::Send, Ext(5, {}), nullptr},
        CommandCase{"length above 8", "send 123 9", Command::Malformed, {}, "0 to 8"},
        CommandCase{"fewer bytes than length", "send 123 2 11", Command::Malformed, {}, "length 2 but 1"},
        CommandCase{"more bytes than length", "send 123 1 11 22", Command::Malformed, {}, "length 1 but 2"},
        CommandCase{"byte of three digits", "send 123 1 1FF", Command::Malformed, {}, "data byte"},
        CommandCase{"no length", "send 123", Command::Malformed, {}, "identifier and a length"},
        CommandCase{"identifier not hex", "send 12G 0", Command::Malformed, {}, "identifier"},
        CommandCase{"identifier of 9 digits", "send 123456789 0", Command::Malformed, {}, "identifier"},
        CommandCase{"error flag", "send 20000001 0", Command::Malformed, {}, "error frames"},
        CommandCase{"standard remote out of range", "send 40000800 0", Command::Malformed, {}, "out of range"},
        CommandCase{"BCM command", "add 1 0 123 0", Command::Unsupported, {}, "not supported"},
        CommandCase{"ISO-TP mode", "isotpmode", Command::Unsupported, {}, "not supported"},
        CommandCase{"unknown verb", "dance 1 2", Command::Unknown, {}, "unknown command \"dance\""},
        CommandCase{"empty", "", Command::Unknown, {}, "empty"}),
    CaseName<CommandCase>);

// --- what a server writes ------------------------------------------------------------

struct FrameText {
    const char* what;
    CanFrame frame;
    uint64_t busNs;
    const char* text;
};

class FrameMessages : public ::testing::TestWithParam<FrameText> {};

TEST_P(FrameMessages, ExactTextAndBack) {
    const FrameText& c = GetParam();
    EXPECT_EQ(FormatFrame(c.frame, c.busNs), c.text);
    // The inside parses back to the frame (a DLC above 8 travels as 8 bytes).
    std::string inside = c.text;
    inside = inside.substr(3, inside.size() - 5);
    CanFrame back;
    uint64_t ns = 0;
    ASSERT_TRUE(ParseFrame(inside, &back, &ns)) << inside;
    CanFrame expected = c.frame;
    if (expected.dlc > 8) expected.dlc = 8;
    EXPECT_EQ(back, expected);
    EXPECT_EQ(back.extended, expected.extended);
    EXPECT_EQ(back.remote, expected.remote);
    EXPECT_EQ(ns, c.busNs / 1000 * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameMessages,
    ::testing::Values(
        FrameText{"standard", Std(0x123, {0x11, 0x22}), 1'000'001'999, " < frame 123 1.000001 1122 >"},
        FrameText{"no data keeps the data word's place", Std(0x7, {}), 0, " < frame 007 0.000000  >"},
        FrameText{"extended", Ext(0x1ABCDEF, {0, 0xFF, 1, 2, 3, 4, 5, 6}), 62'500'000'000ull,
                  " < frame 01ABCDEF 62.500000 00FF010203040506 >"},
        FrameText{"remote shows its length as zero bytes", Std(0x123, {}, true, 3), 5'000,
                  " < frame 40000123 0.000005 000000 >"},
        FrameText{"remote extended", Ext(0x10, {}, true, 0), 0, " < frame C0000010 0.000000  >"},
        FrameText{"DLC above 8", Std(0x1, {1, 2, 3, 4, 5, 6, 7, 8}, false, 12), 0,
                  " < frame 001 0.000000 0102030405060708 >"}),
    CaseName<FrameText>);

TEST(SendMessages, EveryKindOfFrameSurvivesTheWayThroughSendAndCommand) {
    const CanFrame frames[] = {Std(0, {}), Std(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), Ext(0, {}), Ext(0x7FF, {9}),
                               Ext(0x1FFFFFFF, {1, 2}), Std(0x100, {}, true, 0), Std(0x100, {}, true, 8),
                               Ext(0x12345, {}, true, 1)};
    for (const CanFrame& f : frames) {
        const std::string text = FormatSend(f);
        ASSERT_EQ(text.substr(0, 3), " < ");
        ASSERT_EQ(text.substr(text.size() - 2), " >");
        const Command cmd = ParseCommand(text.substr(3, text.size() - 5));
        ASSERT_EQ(cmd.verb, Command::Send) << text << cmd.error;
        EXPECT_EQ(cmd.frame, f) << text;
        EXPECT_EQ(cmd.frame.extended, f.extended) << text;
        EXPECT_EQ(cmd.frame.remote, f.remote) << text;
    }
}

TEST(ErrorMessages, WordsCannotEndTheMessageEarly) {
    EXPECT_EQ(FormatError("bad <thing>"), " < error bad ?thing? >");
}

}  // namespace
