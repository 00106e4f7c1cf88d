// The acceptance filter as a function: the datasheet's cases for both PeliCAN modes (the
// same table the controller is held to on the bus) and BasicCAN's one filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "filter_cases.h"
#include "hw/sja1000_filter.h"
#include "hw_test_util.h"

namespace {

using namespace hwtest;
using hw::sja::AcceptanceFilter;
using hw::sja::FilterMode;

AcceptanceFilter Filter(const uint8_t code[4], const uint8_t mask[4]) {
    AcceptanceFilter f;
    std::copy_n(code, 4, f.code);
    std::copy_n(mask, 4, f.mask);
    return f;
}

class AcceptanceFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(AcceptanceFilterTable, AcceptsExactlyPerDatasheet) {
    const FilterCase& c = GetParam();
    const FilterMode mode = c.single ? FilterMode::Single : FilterMode::Dual;
    EXPECT_EQ(hw::sja::Accepts(Filter(c.acr, c.amr), mode, c.frame), c.accepted) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Single, AcceptanceFilterTable, ::testing::ValuesIn(kSingleFilterCases), CaseName<FilterCase>);
INSTANTIATE_TEST_SUITE_P(Dual, AcceptanceFilterTable, ::testing::ValuesIn(kDualFilterCases), CaseName<FilterCase>);

std::string Describe(const FilterCase& c) {
    char text[160];
    std::snprintf(text, sizeof text, "%s id %X%s%s dlc %d data %02X %02X, ACR %02X %02X %02X %02X AMR %02X %02X %02X %02X",
                  c.single ? "single" : "dual", c.frame.id, c.frame.extended ? " ext" : "", c.frame.remote ? " rtr" : "",
                  c.frame.dlc, c.frame.data[0], c.frame.data[1], c.acr[0], c.acr[1], c.acr[2], c.acr[3], c.amr[0],
                  c.amr[1], c.amr[2], c.amr[3]);
    return text;
}

// Masks and codes of every bit pattern, both formats, data and remote frames, both modes,
// against the bit-by-bit reference (which first has to agree with the hand-made tables).
TEST(AcceptanceFilterRandom, AgreesWithBitByBitReference) {
    for (const auto* table : {&kSingleFilterCases, &kDualFilterCases})
        for (const FilterCase& c : *table) EXPECT_EQ(ReferenceAccepts(c), c.accepted) << "reference: " << c.what;
    const std::vector<FilterCase> cases = RandomFilterCases(kRandomFilterCases, kRandomFilterSeed);
    size_t accepted = 0;
    for (const FilterCase& c : cases) {
        const FilterMode mode = c.single ? FilterMode::Single : FilterMode::Dual;
        EXPECT_EQ(hw::sja::Accepts(Filter(c.acr, c.amr), mode, c.frame), c.accepted) << Describe(c);
        accepted += c.accepted;
    }
    // Neither outcome is rare, or the table would prove little.
    EXPECT_GT(accepted, cases.size() / 5);
    EXPECT_LT(accepted, cases.size() * 4 / 5);
}

struct BasicFilterCase {
    const char* what;
    uint8_t acr, amr;
    hw::CanFrame frame;
    bool accepted;
};

class BasicAcceptanceFilter : public ::testing::TestWithParam<BasicFilterCase> {};

// One byte against ID.10-3; the rest of the frame is never compared, and extended frames
// are not stored in this map at all.
TEST_P(BasicAcceptanceFilter, ComparesIdTenToThreeOnly) {
    const BasicFilterCase& c = GetParam();
    const uint8_t code[4] = {c.acr, 0x00, 0x00, 0x00}, mask[4] = {c.amr, 0x00, 0x00, 0x00};
    EXPECT_EQ(hw::sja::Accepts(Filter(code, mask), FilterMode::Basic, c.frame), c.accepted) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Basic, BasicAcceptanceFilter,
    ::testing::Values(BasicFilterCase{"ID.10-3 equal", 0x54, 0x00, Std(0x2A5, {0x99}), true},
                      BasicFilterCase{"ID.2-0 not compared", 0x54, 0x00, Std(0x2A2), true},
                      BasicFilterCase{"ID.3 differs", 0x54, 0x00, Std(0x2AD), false},
                      BasicFilterCase{"masked bit differs", 0x54, 0x01, Std(0x2AD), true},
                      BasicFilterCase{"remote frame by identifier", 0x54, 0x00, Std(0x2A5, {}, true, 8), true},
                      BasicFilterCase{"all pass", 0x00, 0xFF, Std(0x7FF, {1, 2}), true},
                      BasicFilterCase{"extended never stored", 0x00, 0xFF, Ext(0x2A5), false}),
    CaseName<BasicFilterCase>);

}  // namespace
