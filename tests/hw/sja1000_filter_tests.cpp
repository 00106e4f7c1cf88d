// The acceptance filter as a function: the datasheet's cases for both PeliCAN modes (the
// same table the controller is held to on the bus) and BasicCAN's one filter.
#include <gtest/gtest.h>

#include <algorithm>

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
