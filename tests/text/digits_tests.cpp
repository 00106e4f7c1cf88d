/*
 * Checks the cetext digit helpers against fixed tables and exhaustive byte loops. ParseHex gets
 * whole-field cases, and each refused case must leave the output untouched. HexDigit is compared
 * with a reference classification for all 256 byte values. HexByte output must parse back through
 * ParseHex in both letter cases. Hex, Decimal and Micros are checked for exact widths and padding.
 */
#include "cetext/digits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct ParseCase {
    const char* text;
    // The field width passed to ParseHex; `value` is compared only when `ok` is true.
    size_t maxDigits;
    bool ok;
    uint32_t value;
};

class ParseHexTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHexTable, AcceptsOnlyWholeFieldsOfHexDigits) {
    const ParseCase& c = GetParam();
    // Because the parser would never produce this value for the refused cases, a write on failure
    // (even of 0) shows up as a mismatch.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(cetext::ParseHex(c.text, c.maxDigits, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 0xDEADBEEF) << "a refused field leaves the output alone";
}

INSTANTIATE_TEST_SUITE_P(Table, ParseHexTable, ::testing::Values(
    ParseCase{"0", 8, true, 0},
    ParseCase{"7fF", 3, true, 0x7FF},
    ParseCase{"aBcDeF09", 8, true, 0xABCDEF09},
    ParseCase{"FFFFFFFF", 8, true, 0xFFFFFFFF},
    ParseCase{"", 8, false, 0},
    ParseCase{"123", 2, false, 0},        // longer than the field
    ParseCase{"100000000", 9, false, 0},  // would not fit 32 bits whatever the caller allows
    ParseCase{"1g", 2, false, 0},
    ParseCase{"-1", 2, false, 0},
    ParseCase{" 1", 2, false, 0},
    ParseCase{"1 ", 2, false, 0},
    ParseCase{"0x1", 3, false, 0}));

TEST(HexDigit, EveryByteValue) {
    for (int c = 0; c < 256; ++c) {
        // Where char is signed, bytes 128-255 become negative here, so the reference compares the
        // same char HexDigit receives.
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (ch >= '0' && ch <= '9') expected = c - '0';
        else if (ch >= 'a' && ch <= 'f') expected = c - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(cetext::HexDigit(ch), expected) << "byte " << c;
    }
}

TEST(HexFormat, RoundTripsThroughTheParserInBothCases) {
    for (int b = 0; b < 256; ++b) {
        for (cetext::HexCase letters : {cetext::HexCase::Upper, cetext::HexCase::Lower}) {
            char out[2];
            cetext::HexByte(out, static_cast<uint8_t>(b), letters);
            const std::string text(out, 2);
            // Only letters can differ by case, so digits 0-9 pass either way.
            const char* wrongCase = letters == cetext::HexCase::Upper ? "abcdef" : "ABCDEF";
            EXPECT_EQ(text.find_first_of(wrongCase), std::string::npos) << text;
            uint32_t back = 0;
            // ASSERT ends this test at the first unparsable output, skipping the value check that
            // would follow.
            ASSERT_TRUE(cetext::ParseHex(text, 2, &back)) << text;
            EXPECT_EQ(back, static_cast<uint32_t>(b));
        }
    }
}

struct WidthCase {
    uint32_t value;
    int digits;
    const char* text;
};

class HexWidthTable : public ::testing::TestWithParam<WidthCase> {};

TEST_P(HexWidthTable, WritesExactlyTheDigitsAsked) {
    const WidthCase& c = GetParam();
    // Sixteen bytes cover the eight digits that Hex can write at most for these cases.
    char out[16];
    char* end = cetext::Hex(out, c.value, c.digits);
    EXPECT_EQ(std::string(out, end), c.text);
}

// With width 0, 0x7FF grows to 3 digits: 0x7FF>>4 and 0x7FF>>8 are nonzero but 0x7FF>>12 is 0,
// giving "7FF".
INSTANTIATE_TEST_SUITE_P(Table, HexWidthTable, ::testing::Values(
    WidthCase{0, 0, "0"},
    WidthCase{0x7FF, 0, "7FF"},
    WidthCase{0x123, 8, "00000123"},
    WidthCase{0x1FFFFFFF, 3, "FFF"},  // a fixed width keeps the low digits
    WidthCase{0xFFFFFFFF, 0, "FFFFFFFF"}));

struct DecimalCase {
    uint64_t value;
    int width;
    char pad;
    const char* text;
};

class DecimalTable : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTable, PadsOnTheLeft) {
    const DecimalCase& c = GetParam();
    // Thirty-two bytes hold the 20 digits of the largest uint64 plus the padding used below.
    char out[32];
    char* end = cetext::Decimal(out, c.value, c.width, c.pad);
    EXPECT_EQ(std::string(out, end), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, DecimalTable, ::testing::Values(
    DecimalCase{0, 1, '0', "0"},
    DecimalCase{42, 5, '0', "00042"},
    DecimalCase{42, 5, ' ', "   42"},
    DecimalCase{123456, 3, '0', "123456"},
    DecimalCase{18446744073709551615ull, 1, '0', "18446744073709551615"}));

TEST(Micros, AlwaysSixDigits) {
    for (uint32_t micros : {0u, 7u, 1234u, 999999u}) {
        // Micros writes exactly six bytes and no terminator; 1234 splits into pairs 0, 12, 34,
        // giving "001234".
        char out[6];
        cetext::Micros(out, micros);
        char expected[8];
        std::snprintf(expected, sizeof expected, "%06u", micros);
        EXPECT_EQ(std::string(out, 6), expected);
    }
}

}  // namespace
