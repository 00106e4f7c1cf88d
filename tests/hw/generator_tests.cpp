// The generator built from bench values as can-utils' cangen makes traffic: identifier,
// length and data each fixed, incrementing or random (reproducible from a seed), a
// period and a count; the values it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce_hal.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hwtest;

const char* const kBench =
    "REGEDIT4\n"                                              // 1
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n"              // 2
    "\"Clock\"=\"virtual\"\n"                                 // 3
    "\"BitRate\"=dword:000f4240\n"                            // 4
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Ack]\n"  // 5
    "\"Kind\"=\"recorder\"\n"                                 // 6
    "\"Acknowledge\"=dword:1\n"                               // 7
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\G]\n"    // 8
    "\"Kind\"=\"generator\"\n"                                // 9
    "\"PeriodUs\"=dword:000003e8\n";                          // 10, then the case's values from 11

// Parse errors and Bench::Build refusals both come back as nullptr with `error` set. The error
// tests rely on the file name "test.reg" and on the line numbering of kBench.
std::unique_ptr<Bench> Build(const std::string& values, std::string* error) {
    cehal::BenchDocument doc;
    if (!cehal::ParseBench(kBench + values, "test.reg", &doc, error)) return nullptr;
    return Bench::Build(doc, error);
}

// The first `count` frames the bench's generator puts on the bus (one per millisecond).
std::vector<CanFrame> Generated(const std::string& values, size_t count) {
    std::string error;
    // Advancing one nanosecond short of `count` milliseconds stops before the frame after the last
    // wanted one. For 3 frames the bus advances 2,999,999 ns.
    auto bench = Build(values, &error);
    // A refused bench fails here and yields no frames, so the caller's size assertion fails
    // instead of dereferencing null.
    EXPECT_TRUE(bench) << error;
    if (!bench) return {};
    bench->Bus("Main")->AdvanceBy(count * 1'000'000 - 1);
    return bench->NodeAs<Recorder>("Ack")->GoodFrames();
}

// Std derives the DLC from the number of data bytes, so a length that differs from the data has to
// be set afterwards.
CanFrame WithDlc(CanFrame f, uint8_t dlc) {
    f.dlc = dlc;
    return f;
}

struct GeneratorCase {
    const char* what;
    std::string values;
    std::vector<CanFrame> frames;  // the first ones, in order
};

class GeneratorModes : public ::testing::TestWithParam<GeneratorCase> {};

TEST_P(GeneratorModes, MakeTheFramesOfTheirMode) {
    const GeneratorCase& c = GetParam();
    const std::vector<CanFrame> got = Generated(c.values, c.frames.size());
    // Asserting the size first keeps the loop's indexing within both vectors.
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], c.frames[i]) << i << ": id " << std::hex << got[i].id << " dlc " << int(got[i].dlc);
        // The length is also compared on its own, so a wrong DLC is reported as a number next to
        // its index.
        EXPECT_EQ(got[i].dlc, c.frames[i].dlc) << i;
    }
}

const CanFrame kAa = Std(0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22});

// Worked cases: an 11-bit identifier goes 0x7FE, 0x7FF, 0. Length counts 7, 8, 0, 1 while the
// eight data bytes stay. Data fe,00 increments as one little-endian number: fe,00 to ff,00 to
// 00,01, so the first byte carries into the second. Counter bumps only the first byte. Remote
// frames carry no data while the DLC counts 0, 1, 2. A mode name is matched regardless of case.
INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorModes,
    ::testing::Values(
        GeneratorCase{"fixed as before", "\"Id\"=dword:123\n\"Data\"=hex:11,22\n",
                      {Std(0x123, {0x11, 0x22}), Std(0x123, {0x11, 0x22}), Std(0x123, {0x11, 0x22})}},
        GeneratorCase{"counter as before", "\"Id\"=dword:5\n\"Data\"=hex:0,0,0,0,9\n\"Counter\"=dword:1\n",
                      {Std(5, {0, 0, 0, 0, 9}), Std(5, {1, 0, 0, 0, 9}), Std(5, {2, 0, 0, 0, 9})}},
        GeneratorCase{"identifier wraps at 11 bits", "\"Id\"=dword:7fe\n\"IdMode\"=\"increment\"\n",
                      {Std(0x7FE), Std(0x7FF), Std(0x000), Std(0x001)}},
        GeneratorCase{"identifier from 0", "\"IdMode\"=\"Increment\"\n\"Data\"=hex:01\n",
                      {Std(0, {1}), Std(1, {1}), Std(2, {1})}},
        GeneratorCase{"extended identifier wraps at 29 bits",
                      "\"Id\"=dword:1fffffff\n\"Extended\"=dword:1\n\"IdMode\"=\"increment\"\n",
                      {Ext(0x1FFFFFFF), Ext(0), Ext(1)}},
        GeneratorCase{"length goes 0 to 8",
                      "\"Id\"=dword:10\n\"Data\"=hex:aa,bb,cc,dd,ee,ff,11,22\n\"Dlc\"=dword:7\n\"DlcMode\"=\"increment\"\n",
                      {WithDlc(Std(0x10, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}), 7),
                       WithDlc(Std(0x10, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}), 8),
                       WithDlc(Std(0x10, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}), 0),
                       WithDlc(Std(0x10, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}), 1)}},
        GeneratorCase{"data counts little-endian", "\"Id\"=dword:20\n\"Data\"=hex:fe,00\n\"DataMode\"=\"increment\"\n",
                      {Std(0x20, {0xFE, 0x00}), Std(0x20, {0xFF, 0x00}), Std(0x20, {0x00, 0x01}),
                       Std(0x20, {0x01, 0x01})}},
        GeneratorCase{"remote frames with incrementing length",
                      "\"Id\"=dword:30\n\"Remote\"=dword:1\n\"DlcMode\"=\"increment\"\n",
                      {Std(0x30, {}, true, 0), Std(0x30, {}, true, 1), Std(0x30, {}, true, 2)}}),
    CaseName<GeneratorCase>);

// With Count 3 and identifiers from 1, the breaker destroys the first frame (id 1). It counts as
// failed and is not resent, so only ids 2 and 3 reach the recorder. Because the generator then
// finishes, RunUntilIdle can return true.
TEST(GeneratorCount, StopsAfterItsCountWhateverTheOutcome) {
    std::string error;
    auto bench = Build("\"Id\"=dword:1\n\"Count\"=dword:3\n\"IdMode\"=\"increment\"\n", &error);
    ASSERT_TRUE(bench) << error;
    auto* gen = bench->NodeAs<PeriodicGenerator>("G");
    FaultyNode breaker;
    breaker.DestroyNext(1);  // the first frame fails and is not repeated
    // The breaker is detached when the test ends, even after a failed assertion.
    const hwtest::Attached joined(*bench->Bus("Main"), {&breaker});
    EXPECT_TRUE(bench->Bus("Main")->RunUntilIdle());  // a count ends the traffic
    EXPECT_TRUE(gen->Finished());
    EXPECT_EQ(gen->Sent(), 2u);
    EXPECT_EQ(gen->Failed(), 1u);
    const std::vector<CanFrame> got = bench->NodeAs<Recorder>("Ack")->GoodFrames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 2u);
    EXPECT_EQ(got[1].id, 3u);
}

// Random mode needs no Id. Seed 7 gives the same 200 frames twice, and seed 8 gives different
// ones. The frames must also cover every length from 0 to 8 and include at least one identifier at
// or above 0x400, i.e. with the top standard bit set.
TEST(GeneratorRandom, SameSeedSameFramesOtherSeedOthers) {
    const std::string random = "\"IdMode\"=\"random\"\n\"DlcMode\"=\"random\"\n\"DataMode\"=\"random\"\n";
    const std::vector<CanFrame> a = Generated(random + "\"Seed\"=dword:7\n", 200);
    const std::vector<CanFrame> b = Generated(random + "\"Seed\"=dword:7\n", 200);
    const std::vector<CanFrame> c = Generated(random + "\"Seed\"=dword:8\n", 200);
    ASSERT_EQ(a.size(), 200u);
    ASSERT_EQ(c.size(), 200u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    bool lengths[9] = {};
    bool highId = false;
    for (const CanFrame& f : a) {
        // The bounds are asserted before `lengths[f.dlc]` is written, so a DLC above 8 stops the
        // test instead of writing past the array.
        ASSERT_LE(f.id, 0x7FFu);
        ASSERT_LE(f.dlc, 8u);
        lengths[f.dlc] = true;
        highId |= f.id >= 0x400;
    }
    for (int n = 0; n <= 8; ++n) EXPECT_TRUE(lengths[n]) << "no frame of length " << n;
    EXPECT_TRUE(highId);
}

struct BadValues {
    const char* what;
    std::string values;
    // The bench line the error must name, numbered as in kBench.
    int line;
    const char* problem;
};

class GeneratorErrors : public ::testing::TestWithParam<BadValues> {};

TEST_P(GeneratorErrors, NameTheBenchLine) {
    const BadValues& c = GetParam();
    std::string error;
    EXPECT_FALSE(Build(c.values, &error));
    ExpectBenchError(error, "test.reg", c.line, c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorErrors,
    ::testing::Values(
        BadValues{"unknown mode", "\"Id\"=dword:1\n\"IdMode\"=\"sometimes\"\n", 12, "fixed, increment, random"},
        BadValues{"fixed needs an identifier", "\"Data\"=hex:1\n", 8, "has no \"Id\""},
        BadValues{"identifier with random", "\"Id\"=dword:1\n\"IdMode\"=\"random\"\n", 11, "no use with"},
        BadValues{"data with random", "\"Id\"=dword:1\n\"Data\"=hex:1\n\"DataMode\"=\"random\"\n", 12, "no use with"},
        BadValues{"counter with incrementing data",
                  "\"Id\"=dword:1\n\"Counter\"=dword:1\n\"DataMode\"=\"increment\"\n", 12, "\"Counter\""},
        BadValues{"incrementing length above 8", "\"Id\"=dword:1\n\"Dlc\"=dword:9\n\"DlcMode\"=\"increment\"\n", 12,
                  "0 to 8"},
        BadValues{"count not a dword", "\"Id\"=dword:1\n\"Count\"=\"3\"\n", 12, "must be a dword"}),
    CaseName<BadValues>);

}  // namespace
