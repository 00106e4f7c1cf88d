// Bench files: the hardware keys, their errors with file and line, starting and
// stopping a bench, and the booted bench reached through CurrentBench().
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_settle.h"
#include "ce_hal.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "windows.h"

namespace {

using namespace hw;
using namespace hw::sja;
using namespace hwtest;

// Reads in binary so the parser sees the line endings as stored. A file that cannot be opened
// yields an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A parse failure is only a non-fatal expectation, and the document is still returned, so callers
// go on to build from it. `file` prefixes every error message; BenchErrors relies on the default
// "test.reg".
cehal::BenchDocument Parse(const std::string& text, const std::string& file = "test.reg") {
    cehal::BenchDocument doc;
    std::string error;
    EXPECT_TRUE(cehal::ParseBench(text, file, &doc, &error)) << error;
    return doc;
}

// Shipped benches are parsed under their full path, so any error names the real file.
cehal::BenchDocument ParseFile(const std::string& name) {
    const std::string path = std::string(CE_BENCH_DIR) + "/" + name;
    return Parse(ReadFile(path), path);
}

// The HAL port calls take an address-typed port, so the number is widened to uintptr_t and then
// cast, as a driver would pass it.
uint8_t InPort(unsigned port) { return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(port))); }
void OutPort(unsigned port, uint8_t v) {
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(port)), v);
}

// A valid bench to break one line at a time: line numbers below refer to it.
const char* const kGood =
    "REGEDIT4\n"                                            // 1
    "\n"                                                    // 2
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n"            // 3
    "\"Clock\"=\"virtual\"\n"                               // 4
    "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Echo]\n"  // 5
    "\"Kind\"=\"echo\"\n"                                   // 6
    "[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card1]\n"           // 7
    "\"Type\"=\"sja1000\"\n"                                // 8
    "\"IoBase\"=dword:00000300\n"                           // 9
    "\"Irq\"=dword:00000005\n"                              // 10
    "\"Bus\"=\"Main\"\n";                                   // 11

const char* const kSecondCard =
    "[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card2]\n"  // 12
    "\"Type\"=\"sja1000\"\n"                       // 13
    "\"IoBase\"=dword:%x\n"                        // 14
    "\"Irq\"=dword:%x\n"                           // 15
    "\"Bus\"=\"Main\"\n";                          // 16

std::string WithSecondCard(unsigned ioBase, unsigned irq) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kSecondCard, ioBase, irq);
    return std::string(kGood) + buf;
}

// Replaces only the first occurrence of `from`. A pattern missing from the text records a failure
// naming that pattern.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// `line` is the 1-based line the message must name; `problem` need only appear somewhere in it.
struct BadBench {
    const char* what;
    std::string text;
    int line;
    const char* problem;  // a part of the message
};

class BenchErrors : public ::testing::TestWithParam<BadBench> {};

// Build must refuse by returning null, and the message must start with "test.reg:<line>: ".
// rfind(prefix, 0) == 0 is a starts-with test.
TEST_P(BenchErrors, NameFileLineAndProblem) {
    const BadBench& c = GetParam();
    std::string error;
    EXPECT_EQ(Bench::Build(Parse(c.text), &error), nullptr) << c.what;
    const std::string prefix = "test.reg:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BenchErrors,
    ::testing::Values(
        BadBench{"unknown node kind", Replace(kGood, "\"echo\"", "\"parrot\""), 6, "unknown node kind \"parrot\""},
        BadBench{"node without kind", Replace(kGood, "\"Kind\"=\"echo\"\n", "\"Backlog\"=dword:10\n"), 5,
                 "has no \"Kind\""},
        BadBench{"overlapping I/O", WithSecondCard(0x310, 7), 14, "overlap card \"Card1\""},
        BadBench{"IRQ used twice", WithSecondCard(0x340, 5), 15, "IRQ 5"},
        BadBench{"dword as string", Replace(kGood, "\"Irq\"=dword:00000005", "\"Irq\"=\"5\""), 10,
                 "\"Irq\" must be a dword"},
        BadBench{"string as dword", Replace(kGood, "\"Bus\"=\"Main\"", "\"Bus\"=dword:1"), 11,
                 "\"Bus\" must be a string"},
        BadBench{"unknown card type", Replace(kGood, "\"sja1000\"", "\"i82527\""), 8, "unknown card type"},
        BadBench{"bus not found", Replace(kGood, "\"Bus\"=\"Main\"", "\"Bus\"=\"Other\""), 11,
                 "no bus \"Other\""},
        BadBench{"card without IoBase", Replace(kGood, "\"IoBase\"=dword:00000300\n", ""), 7,
                 "has no \"IoBase\""},
        BadBench{"IRQ beyond ISA", Replace(kGood, "dword:00000005", "dword:00000010"), 10, "not an ISA line"},
        BadBench{"ports beyond the I/O space", Replace(kGood, "dword:00000300", "dword:0000fff0"), 9,
                 "no room for 32 ports"},
        BadBench{"unknown clock", Replace(kGood, "\"virtual\"", "\"sundial\""), 4, "unknown clock"},
        BadBench{"unknown value", Replace(kGood, "\"Kind\"=\"echo\"\n", "\"Kind\"=\"echo\"\n\"Colour\"=\"red\"\n"), 7,
                 "unknown value \"Colour\""},
        BadBench{"unknown key", std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Lamps\\L1]\n", 12,
                 "unknown bench key"},
        BadBench{"node on a missing bus",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Side\\Nodes\\N]\n\"Kind\"=\"echo\"\n", 12,
                 "no bus \"Side\""},
        BadBench{"generator without period",
                 std::string(kGood) +
                     "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\G]\n\"Kind\"=\"generator\"\n\"Id\"=dword:1\n",
                 12, "\"PeriodUs\""},
        BadBench{"generator id too wide",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\G]\n\"Kind\"=\"generator\"\n"
                                      "\"Id\"=dword:800\n\"PeriodUs\"=dword:10\n",
                 14, "11-bit"},
        BadBench{"generator data too long",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\G]\n\"Kind\"=\"generator\"\n"
                                      "\"Id\"=dword:1\n\"PeriodUs\"=dword:10\n\"Data\"=hex:1,2,3,4,5,6,7,8,9\n",
                 16, "more than 8 bytes"},
        BadBench{"flag not 0 or 1",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\R]\n\"Kind\"=\"recorder\"\n"
                                      "\"Acknowledge\"=dword:2\n",
                 14, "0 or 1"},
        BadBench{"faulty mode unknown",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\F]\n\"Kind\"=\"faulty\"\n"
                                      "\"Mode\"=\"sometimes\"\n",
                 14, "unknown mode"},
        BadBench{"corrupt without field",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\F]\n\"Kind\"=\"faulty\"\n"
                                      "\"Mode\"=\"corrupt\"\n\"Count\"=dword:1\n",
                 12, "has no \"Field\""},
        BadBench{"corrupt unknown field",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\F]\n\"Kind\"=\"faulty\"\n"
                                      "\"Mode\"=\"corrupt\"\n\"Field\"=\"payload\"\n\"Count\"=dword:1\n",
                 15, "unknown field \"payload\""},
        BadBench{"dominant without bits",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\F]\n\"Kind\"=\"faulty\"\n"
                                      "\"Mode\"=\"dominant\"\n",
                 12, "has no \"Bits\""},
        BadBench{"dominant for 0 bits",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\F]\n\"Kind\"=\"faulty\"\n"
                                      "\"Mode\"=\"dominant\"\n\"Bits\"=dword:0\n",
                 15, "\"Bits\" must be 1 to"},
        BadBench{"node name twice",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\B2]\n"
                                      "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\B2\\Nodes\\echo]\n\"Kind\"=\"echo\"\n",
                 13, "used twice"},
        BadBench{"bit rate above 1 Mbit/s", Replace(kGood, "\"Clock\"=\"virtual\"\n", "\"BitRate\"=dword:f4241\n"), 4,
                 "above 1000000"},
        BadBench{"value on the root key besides DeviceCpu",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench]\n\"DeviceCpu\"=\"none\"\n\"Colour\"=\"red\"\n", 14,
                 "unknown value \"Colour\""},
        BadBench{"values on a container key",
                 std::string(kGood) + "[HKEY_LOCAL_MACHINE\\Bench\\Cards]\n\"Count\"=dword:1\n", 13,
                 "unknown value"}),
    CaseName<BadBench>);

// Each fault a faulty node carries, from the bench file: a virtual bus, a card and a sender.
struct FaultBench {
    const char* what;
    // Whole value lines, pasted under the faulty node's key after its Kind.
    std::string values;
    FrameOutcome firstOutcome;  // the sender's first attempt
    unsigned rxErrors;          // the card's receive count afterwards
};

class BenchFaults : public ::testing::TestWithParam<FaultBench> {};

// The bench is kGood plus a faulty node F and a scripted sender S on Main. Card 0 is programmed
// and stepped to idle before S sends, so it has joined the bus. The first attempt must show the
// fault and the last must succeed, so the fault has to pass rather than block the bus. The card's
// receive error counter must end at rxErrors.
TEST_P(BenchFaults, FaultyNodeValuesReachTheBus) {
    const FaultBench& c = GetParam();
    const std::string text = std::string(kGood) +
                             "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\F]\n\"Kind\"=\"faulty\"\n" + c.values +
                             "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\S]\n\"Kind\"=\"scripted\"\n";
    std::string error;
    auto bench = Bench::Build(Parse(text), &error);
    ASSERT_NE(bench, nullptr) << error;
    Sja1000* card = bench->Card(0);
    Program(*card);
    ASSERT_TRUE(bench->RunUntilIdle());
    auto* sender = bench->NodeAs<ScriptedSender>("S");
    sender->Send(Std(0x123, {0x55, 0x55, 0x55, 0x55}));
    ASSERT_TRUE(bench->RunUntilIdle());
    const auto attempts = sender->Attempts();
    ASSERT_FALSE(attempts.empty()) << c.what;
    EXPECT_EQ(attempts[0].outcome, c.firstOutcome) << c.what;
    EXPECT_EQ(attempts.back().outcome, FrameOutcome::Success) << c.what;
    EXPECT_EQ(card->RxErrorCounter(), c.rxErrors) << c.what;
}

// The overload case leaves the first attempt a success and no receive errors; the corrupt cases
// end at 0 because the good frame takes back the one error.
INSTANTIATE_TEST_SUITE_P(
    Table, BenchFaults,
    ::testing::Values(
        FaultBench{"corrupt data", "\"Mode\"=\"corrupt\"\n\"Field\"=\"data\"\n\"Count\"=dword:1\n",
                   FrameOutcome::Destroyed, 0},  // one error, then one good frame
        FaultBench{"corrupt ack delimiter", "\"Mode\"=\"corrupt\"\n\"Field\"=\"ack-delimiter\"\n\"Count\"=dword:1\n",
                   FrameOutcome::Destroyed, 0},
        // 100 us in (dword:64; the card has joined), the bus is dominant for 64 bits (dword:40): its flag
        // ends at bit 12 and 52 dominant bits follow: +1 for the error, +8 for the first of
        // them, +8 for each 8 of them (6 x 8); the sender's good frame and the echo peer's copy
        // of it then take two off.
        FaultBench{"dominant", "\"Mode\"=\"dominant\"\n\"Bits\"=dword:40\n\"AtUs\"=dword:64\n",
                   FrameOutcome::Success, 1 + 8 + 8 * (52 / 8) - 2},
        FaultBench{"overload", "\"Mode\"=\"overload\"\n\"Count\"=dword:1\n", FrameOutcome::Success, 0}),
    CaseName<FaultBench>);

// Every .reg file in CE_BENCH_DIR must build with at least one card. Requiring at least five files
// keeps an empty or wrongly filtered directory from passing with nothing checked.
TEST(BenchFiles, EveryShippedBenchBuilds) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CE_BENCH_DIR)) {
        if (entry.path().extension() != ".reg") continue;
        ++count;
        std::string error;
        auto bench = Bench::Build(ParseFile(entry.path().filename().string()), &error);
        ASSERT_NE(bench, nullptr) << error;
        EXPECT_GE(bench->CardCount(), 1u) << entry.path();
    }
    EXPECT_GE(count, 5);
}

// Checks the card values from default.reg. NodeAs must return null when the named node is of
// another kind. The driver key is found by ORing over every key, so its position among the keys
// does not matter.
TEST(BenchFiles, DefaultBenchIsOneCardWithAnEchoPeerInRealTime) {
    const cehal::BenchDocument doc = ParseFile("default.reg");
    std::string error;
    auto bench = Bench::Build(doc, &error);
    ASSERT_NE(bench, nullptr) << error;
    ASSERT_EQ(bench->CardCount(), 1u);
    EXPECT_EQ(bench->Info(0).ioBase, 0x300);
    EXPECT_EQ(bench->Info(0).irq, 5u);
    EXPECT_EQ(bench->Info(0).crystalHz, 16'000'000u);
    ASSERT_NE(bench->Bus("main"), nullptr);  // names ignore case
    EXPECT_EQ(bench->Bus("Main")->Clock(), BusClock::RealTime);
    EXPECT_NE(bench->NodeAs<EchoPeer>("Echo"), nullptr);
    EXPECT_EQ(bench->NodeAs<Recorder>("Echo"), nullptr);
    // The driver's key sits beside the hardware.
    bool driverKey = false;
    for (const cehal::BenchKey& k : doc.keys) driverKey |= k.path == u"Drivers\\ISA\\orvaisa";
    EXPECT_TRUE(driverKey);
}

// Port I/O boots the device; boot one without hardware so that the test's own bench
// owns the ports.
void BootEmptyDevice() {
    // The pid in the name keeps parallel test processes from sharing one file. The inner block
    // closes the file before the boot reads it, and setenv overwrites whatever bench an earlier
    // test chose. A boot with zero cards leaves every port free for the bench built afterwards.
    const std::string path = ::testing::TempDir() + "empty-bench-" + std::to_string(getpid()) + ".reg";
    {
        std::ofstream out(path);
        out << "REGEDIT4\n";
    }
    setenv("ORVAISA_BENCH", path.c_str(), 1);
    std::string error;
    ASSERT_TRUE(cetest::Boot(&error)) << error;
    ASSERT_EQ(CurrentBench()->CardCount(), 0u);
}

// The reads show two-cards.reg's cards at 0x300 and 0x340. 0x31F is the last of Card1's 32 ports,
// the one ReadRegister(CDR) reads back, so the write must reach that controller. Card names ignore
// case, so Card(1) and "card2" are the same card. After Stop, both cards' ports read 0xFF again.
TEST(BenchStart, AttachesCardsAndStopDetaches) {
    BootEmptyDevice();
    std::string error;
    auto bench = Bench::Build(ParseFile("two-cards.reg"), &error);
    ASSERT_NE(bench, nullptr) << error;
    ASSERT_EQ(bench->CardCount(), 2u);
    ASSERT_TRUE(bench->Start(&error)) << error;
    EXPECT_EQ(InPort(0x300) & 0xA1, 0x21);  // BasicCAN after power-up
    EXPECT_EQ(InPort(0x342), 0x0C);
    OutPort(0x31F, CDR_PELICAN);
    EXPECT_EQ(bench->Card("Card1")->ReadRegister(CDR), CDR_PELICAN);
    EXPECT_EQ(bench->Card(1), bench->Card("card2"));
    bench->Stop();
    EXPECT_EQ(InPort(0x300), 0xFF);  // floating bus again
    EXPECT_EQ(InPort(0x340), 0xFF);
}

// A card pulled from its slot (or one the bench starts without) leaves its ports
// floating; put back, it answers with the state its controller kept.
TEST(BenchStart, CardVanishesAndComesBack) {
    // Present=0 is added under Card1's Type. While the card is out, reads return 0xFF and writes
    // are lost: CDR stays 0x00. Once inserted, it shows its power-up status. A CDR written while
    // present survives removal, though all 32 ports float meanwhile. SetCardPresent returns false
    // for an index with no card.
    BootEmptyDevice();
    std::string error;
    auto bench = Bench::Build(Parse(Replace(kGood, "\"Type\"=\"sja1000\"\n", "\"Type\"=\"sja1000\"\n\"Present\"=dword:0\n")),
                              &error);
    ASSERT_NE(bench, nullptr) << error;
    ASSERT_TRUE(bench->Start(&error)) << error;
    const unsigned base = bench->Info(0).ioBase;
    EXPECT_FALSE(bench->CardPresent(0));
    EXPECT_EQ(InPort(base + SR), 0xFF);
    OutPort(base + CDR, CDR_PELICAN);  // goes nowhere
    EXPECT_EQ(bench->Card(0)->ReadRegister(CDR), 0x00);

    ASSERT_TRUE(bench->SetCardPresent(0, true));
    EXPECT_EQ(InPort(base + SR), 0x0C);  // power-up status
    OutPort(base + CDR, CDR_PELICAN);
    ASSERT_TRUE(bench->SetCardPresent(0, false));
    for (unsigned r = 0; r < 32; ++r) EXPECT_EQ(InPort(base + r), 0xFF) << r;
    ASSERT_TRUE(bench->SetCardPresent(0, true));
    EXPECT_EQ(InPort(base + CDR), CDR_PELICAN) << "the controller kept its state";
    EXPECT_FALSE(bench->SetCardPresent(1, false)) << "no second card";
    bench->Stop();
}

// A device squatting on ports the bench wants.
class Squatter : public cehal::PortDevice {
public:
    // Reads return a fixed byte other than 0xFF, so they are visibly not a floating bus.
    uint8_t PortRead(uint16_t) override { return 0x5A; }
    void PortWrite(uint16_t, uint8_t) override {}
};

// The squatter holds 0x350–0x353, inside the second card's 32 ports from 0x340. The first card
// attaches and then the second fails, so Start must undo the first. The error must still name the
// bench file. The squatter is local, so its ports are released here.
TEST(BenchStart, FailedAttachUndoesEverything) {
    BootEmptyDevice();
    Squatter squatter;
    std::string error;
    ASSERT_TRUE(cehal::AttachPorts(0x350, 4, &squatter, &error)) << error;
    auto bench = Bench::Build(ParseFile("two-cards.reg"), &error);
    ASSERT_NE(bench, nullptr) << error;
    EXPECT_FALSE(bench->Start(&error));
    EXPECT_NE(error.find("two-cards.reg:"), std::string::npos) << error;
    EXPECT_NE(error.find("overlap"), std::string::npos) << error;
    EXPECT_EQ(InPort(0x300), 0xFF);  // the first card was detached again
    cehal::DetachPorts(0x350);
}

// On a virtual clock, nothing moves until RunUntilIdle steps the bus. ier = 0 keeps the card from
// raising interrupts while the test polls it. RMC reads 1, one message waiting. The Log recorder
// sees the card's frame and the echo peer's copy, then two more after the second send.
TEST(BenchBoot, BootedBenchIsReachableThroughCurrentBench) {
    setenv("ORVAISA_BENCH", (std::string(CE_BENCH_DIR) + "/echo-virtual.reg").c_str(), 1);
    std::string error;
    cetest::StartConsoleCapture();
    ASSERT_TRUE(cetest::Boot(&error)) << error;
    // Including hw/bench.h declares that this program steps clocks: no warning that nothing does.
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
    cetest::StopConsoleCapture();
    Bench* bench = CurrentBench();
    ASSERT_NE(bench, nullptr);
    Sja1000* card = bench->Card(0);
    ASSERT_NE(card, nullptr);
    VirtualBus* bus = bench->Bus("Main");
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(bus->Clock(), BusClock::Virtual);
    // Program the card through its ports as a driver would, then step the bus.
    ChipSetup s;
    s.ier = 0;
    Program(*card, s);
    ASSERT_TRUE(bench->RunUntilIdle());
    Send(*card, Std(0x5A5, {1, 2, 3}));
    ASSERT_TRUE(bench->RunUntilIdle());
    EXPECT_EQ(InPort(0x300 + RMC), 1);
    EXPECT_EQ(TakeRx(*card), Std(0x5A5, {1, 2, 3}));
    auto* log = bench->NodeAs<Recorder>("Log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->GoodFrames().size(), 2u);  // there and back

    // Settle steps until quiet even when nothing else is in the loop.
    Send(*card, Std(0x5A6));
    EXPECT_TRUE(benchtest::Settle(*bench));
    EXPECT_EQ(log->GoodFrames().size(), 4u);
    EXPECT_EQ(TakeRx(*card), Std(0x5A6));
}

// With ORVAISA_BENCH unset, the boot takes the default bench. The writes follow a driver's setup:
// PeliCAN mode, acceptance mask all ones so every id passes, bit timing, then MOD with only AFM
// set. The real-time bus moves by itself, so SR's receive-buffer bit is polled every 100 µs, up to
// 20 000 times (about 2 s).
TEST(BenchBoot, DefaultBenchBootsAndEchoesInRealTime) {
    unsetenv("ORVAISA_BENCH");
    std::string error;
    ASSERT_TRUE(cetest::Boot(&error)) << error;
    Bench* bench = CurrentBench();
    ASSERT_NE(bench, nullptr);
    ASSERT_EQ(bench->CardCount(), 1u);
    EXPECT_EQ(bench->Bus(size_t{0})->Clock(), BusClock::RealTime);
    // Through the ports, as the driver will: the frame written is the next frame read.
    OutPort(0x300 + CDR, CDR_PELICAN);
    for (unsigned r = AMR0; r < AMR0 + 4; ++r) OutPort(0x300 + r, 0xFF);
    OutPort(0x300 + BTR0, 0x00);
    OutPort(0x300 + BTR1, 0x14);
    OutPort(0x300 + MOD, MOD_AFM);
    Send(*bench->Card(0), Std(0x123, {0xCA, 0xFE}));
    for (int i = 0; i < 20'000 && !(InPort(0x300 + SR) & SR_RBS); ++i) usleep(100);
    ASSERT_TRUE(InPort(0x300 + SR) & SR_RBS);
    EXPECT_EQ(TakeRx(*bench->Card(0)), Std(0x123, {0xCA, 0xFE}));
}

// The expected message also lists every node kind the parser accepts, in order. After the failed
// boot, CurrentBench is null. Claiming all 32 ports at 0x300 succeeds only if the bad bench
// attached nothing there.
TEST(BenchBoot, BadBenchFailsTheBootWithFileAndLine) {
    const std::string path = ::testing::TempDir() + "bad-bench-" + std::to_string(getpid()) + ".reg";
    {
        std::ofstream out(path);
        out << Replace(kGood, "\"echo\"", "\"parrot\"");
    }
    setenv("ORVAISA_BENCH", path.c_str(), 1);
    std::string error;
    EXPECT_FALSE(cetest::Boot(&error));
    EXPECT_EQ(error, path + ":6: unknown node kind \"parrot\" for node \"Echo\" (echo, generator, recorder, "
                              "faulty, scripted, player, monitor, socketcand, slcan, link, socketcan)");
    EXPECT_EQ(CurrentBench(), nullptr);
    // Nothing was left attached (port I/O itself would end the process after a failed
    // boot, so claim the card's ports instead).
    Squatter probe;
    EXPECT_TRUE(cehal::AttachPorts(0x300, 32, &probe, &error)) << error;
    cehal::DetachPorts(0x300);
}

}  // namespace
