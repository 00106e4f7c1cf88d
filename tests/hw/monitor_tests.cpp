// The monitor node: one canbusload-style line per interval of bus time, with the
// figures of the bus's own statistics, printed on the console or standard error
// without holding up the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ce_hal.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using namespace hwtest;

struct LineCase {
    const char* what;
    uint32_t bitRate;
    BusFigures figures;
    const char* line;
};

// Builds figures for the one-second interval that ends at `until`. Standard frames are `frames -
// ext`, so `ext` must not exceed `frames` or the unsigned count wraps.
BusFigures Figures(uint64_t until, uint64_t frames, uint64_t bits, uint64_t busyNs, uint64_t ext = 0, uint64_t rtr = 0,
                   uint64_t errors = 0) {
    BusFigures f;
    f.sinceNs = until - 1'000'000'000;
    f.untilNs = until;
    f.frames = frames;
    f.standardFrames = frames - ext;
    f.extendedFrames = ext;
    f.remoteFrames = rtr;
    f.errorFrames = errors;
    f.bits = bits;
    f.busyNs = busyNs;
    return f;
}

// The controllers are given by name only, with no controller object behind them. Their two
// counters print as 128/3 and 0/0.
BusFigures WithControllers(BusFigures f) {
    f.controllers.push_back({nullptr, "Card1", {ControllerState::ErrorPassive, 128, 3}});
    f.controllers.push_back({nullptr, "Card2", {ControllerState::ErrorActive, 0, 0}});
    return f;
}

class MonitorLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(MonitorLines, ReadLikeCanbusload) {
    const LineCase& c = GetParam();
    char out[256];
    // The returned length is taken as the line's end, and it must include the trailing newline.
    const size_t n = FormatMonitorLine("Main", c.bitRate, c.figures, out, sizeof out);
    EXPECT_EQ(std::string(out, n), std::string(c.line) + "\n");
}

// The time prints in seconds with six decimals, so 12,000,000,000 ns becomes 12.000000. A rate in
// whole thousands prints as 1000k or 500k, 33,333 prints as is, and 0 prints as "?". In the mixed
// case std is 120 - 20 = 100.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorLines,
    ::testing::Values(
        LineCase{"saturated", 1'000'000, Figures(12'000'000'000, 8403, 999'963, 999'000'000),
                 "(12.000000) Main@1000k   8403   999963  99.9%  std 8403 ext 0 rtr 0 err 0"},
        LineCase{"mixed with controllers", 500'000,
                 WithControllers(Figures(3'250'000'000, 120, 14'000, 28'000'000, 20, 5, 2)),
                 "(3.250000) Main@500k    120    14000   2.8%  std 100 ext 20 rtr 5 err 2  Card1 error-passive 128/3  "
                 "Card2 error-active 0/0"},
        LineCase{"odd rate", 33'333, Figures(1'000'000'000, 0, 0, 0), "(1.000000) Main@33333      0        0   0.0%  std 0 ext 0 rtr 0 err 0"},
        LineCase{"rate not known yet", 0, Figures(1'000'000'000, 0, 0, 0),
                 "(1.000000) Main@?      0        0   0.0%  std 0 ext 0 rtr 0 err 0"}),
    CaseName<LineCase>);

// A 100-byte buffer fits the figures and Card1 but not Card2. Card2 is dropped entirely rather
// than cut off, and the line still ends in a newline within the buffer's size.
TEST(MonitorLines, ControllersThatDoNotFitAreLeftOut) {
    BusFigures f = WithControllers(Figures(1'000'000'000, 1, 100, 100'000));
    char out[100];  // room for the figures and one controller
    const size_t n = FormatMonitorLine("Main", 1'000'000, f, out, sizeof out);
    const std::string line(out, n);
    EXPECT_LE(n, sizeof out);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("Card1"), std::string::npos) << line;
    EXPECT_EQ(line.find("Card2"), std::string::npos) << line;
}

// A saturated 1 Mbit/s bus with a controller, a faulty node breaking a few frames, and
// a monitor of 10 ms intervals.
class MonitoredBus : public ::testing::Test {
protected:
    // The card is connected before Program, so its register writes reach a controller that is
    // already on the bus. It then shows up in the monitor's controller list.
    void SetUp() override {
        GeneratorConfig cfg;
        cfg.frame = Std(0x155, {1, 2, 3, 4, 5, 6, 7, 8});
        cfg.saturate = true;
        gen = std::make_unique<PeriodicGenerator>(cfg);
        card.SetName("Card1");
        for (BusNode* n : std::initializer_list<BusNode*>{gen.get(), &breaker, &monitor}) bus.Attach(n);
        card.ConnectBus(&bus);
        Program(card);
    }
    // Undoes SetUp so no node stays attached to the bus when the fixture's members are destroyed.
    void TearDown() override {
        card.ConnectBus(nullptr);
        for (BusNode* n : std::initializer_list<BusNode*>{gen.get(), &breaker, &monitor}) bus.Detach(n);
    }

    VirtualBus bus{BusClock::Virtual, 1'000'000};
    // 16 MHz matches ChipSetup's default timing for 1 Mbit/s, the bus's rate.
    Sja1000 card{16'000'000};
    std::unique_ptr<PeriodicGenerator> gen;
    FaultyNode breaker;
    // The interval is 10,000,000 ns, i.e. 10 ms.
    BusMonitor monitor{"Main", 10'000'000, nullptr, false};
};

// The first 20 ms close two intervals. Statistics are reset at 20 ms, and three frames are
// destroyed before 30 ms. The snapshot taken at 30 ms therefore matches the third interval. The
// extra 5 ms reaches 35 ms, short of the fourth interval's end at 40 ms. Three destroyed frames
// leave the card error-active.
TEST_F(MonitoredBus, EachIntervalHoldsTheBusStatisticsOfThatInterval) {
    bus.AdvanceBy(20'000'000);
    bus.ResetStatistics();
    breaker.DestroyNext(3);
    bus.AdvanceBy(10'000'000);
    const BusFigures expected = bus.Statistics();  // [20 ms, 30 ms]
    bus.AdvanceBy(5'000'000);

    EXPECT_EQ(monitor.Intervals(), 3u);
    const BusFigures got = monitor.LastInterval();
    EXPECT_EQ(got.sinceNs, 20'000'000u);
    EXPECT_EQ(got.untilNs, 30'000'000u);
    EXPECT_EQ(got.frames, expected.frames);
    EXPECT_EQ(got.standardFrames, expected.standardFrames);
    EXPECT_EQ(got.errorFrames, 3u);
    EXPECT_EQ(got.errorFrames, expected.errorFrames);
    EXPECT_EQ(got.bits, expected.bits);
    EXPECT_EQ(got.busyNs, expected.busyNs);
    EXPECT_DOUBLE_EQ(got.LoadPercent(), expected.LoadPercent());
    EXPECT_GT(got.LoadPercent(), 90.0);
    ASSERT_EQ(got.controllers.size(), 1u);
    EXPECT_EQ(got.controllers[0].name, "Card1");
    EXPECT_EQ(got.controllers[0].status.state, ControllerState::ErrorActive);
    EXPECT_EQ(got.controllers[0].status.rxErrors, expected.controllers[0].status.rxErrors);
}

// With the generator off, the monitor's periodic intervals alone must not stop RunUntilIdle from
// finding the bus idle.
TEST_F(MonitoredBus, KeepsNoVirtualBusFromBeingIdle) {
    gen->SetEnabled(false);
    EXPECT_TRUE(bus.RunUntilIdle());
}

// Takes clock, interval and output through snprintf. The interval uses %x because dword values are
// hex. The rate is 0x7a120 = 500,000 bit/s and the generator period is 0x1f4 = 500 us.
const char* const kMonitorBench =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"%s\"\n\"BitRate\"=dword:0007a120\n"
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\G]\n\"Kind\"=\"generator\"\n\"Id\"=dword:100\n"
    "\"PeriodUs\"=dword:000001f4\n"
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Ack]\n\"Kind\"=\"recorder\"\n\"Acknowledge\"=dword:1\n"
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Load]\n\"Kind\"=\"monitor\"\n\"IntervalMs\"=dword:%x\n"
    "\"Output\"=\"%s\"\n";

std::unique_ptr<Bench> MonitorBench(const char* clock, unsigned intervalMs, const char* output, std::string* error) {
    char text[1024];
    std::snprintf(text, sizeof text, kMonitorBench, clock, intervalMs, output);
    cehal::BenchDocument doc;
    if (!cehal::ParseBench(text, "test.reg", &doc, error)) return nullptr;
    return Bench::Build(doc, error);
}

TEST(MonitorBench, PrintsOneLinePerIntervalOnTheConsole) {
    cetest::StartConsoleCapture();
    std::string error;
    auto bench = MonitorBench("virtual", 5, "console", &error);
    ASSERT_TRUE(bench) << error;
    auto* monitor = bench->NodeAs<BusMonitor>("Load");
    ASSERT_TRUE(monitor);
    bench->Bus("Main")->AdvanceBy(20'000'000);
    // Printing does not hold up the bus, so the lines are flushed before the capture is taken.
    ASSERT_TRUE(monitor->Flush());
    const std::string printed = cetest::TakeConsoleCapture();
    cetest::StopConsoleCapture();
    EXPECT_EQ(monitor->Intervals(), 4u);
    // A frame every 500 us: ten per interval, 48 bits each, at 500 kbit/s.
    EXPECT_EQ(monitor->LastInterval().frames, 10u);
    EXPECT_NE(printed.find("(0.005000) Main@500k "), std::string::npos) << printed;
    // Ten frames of 48 bits make 480 bits. At 500 kbit/s that is 960 us of a 5000 us interval,
    // which prints as 19.2%.
    const char* const lastLine = "(0.020000) Main@500k     10      480  19.2%  std 10 ext 0 rtr 0 err 0\n";
    EXPECT_NE(printed.find(lastLine), std::string::npos) << printed;
    size_t lines = 0;
    for (char c : printed) lines += c == '\n';
    EXPECT_EQ(lines, 4u) << printed;
}

TEST(MonitorBench, WakesARealTimeBusAtEachInterval) {
    std::string error;
    auto bench = MonitorBench("realtime", 10, "stderr", &error);
    ASSERT_TRUE(bench) << error;
    bench->NodeAs<PeriodicGenerator>("G")->SetEnabled(false);  // a quiet bus still reports
    ASSERT_TRUE(bench->Start(&error)) << error;
    auto* monitor = bench->NodeAs<BusMonitor>("Load");
    // Waits at most 1000 × 10 ms for three intervals on the real-time clock.
    for (int i = 0; i < 1000 && monitor->Intervals() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bench->Stop();
    EXPECT_GE(monitor->Intervals(), 3u);
    EXPECT_EQ(monitor->LastInterval().frames, 0u);
}

struct BadMonitor {
    const char* what;
    unsigned intervalMs;
    const char* output;
    const char* problem;
};

class MonitorErrors : public ::testing::TestWithParam<BadMonitor> {};

TEST_P(MonitorErrors, NameTheBenchLine) {
    std::string error;
    EXPECT_FALSE(MonitorBench("virtual", GetParam().intervalMs, GetParam().output, &error));
    EXPECT_NE(error.find(GetParam().problem), std::string::npos) << error;
    // The message must begin with the file name. The line number is not checked here.
    EXPECT_EQ(error.rfind("test.reg:", 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, MonitorErrors,
                         ::testing::Values(BadMonitor{"interval zero", 0, "console", "\"IntervalMs\" must be 1 to"},
                                           BadMonitor{"unknown output", 10, "printer", "unknown output \"printer\""}),
                         CaseName<BadMonitor>);

}  // namespace
