// The player node: logs that python-can wrote, played back onto a virtual bus as a node
// of it, at their logged times (scaled by the speed), through arbitration, errors and
// retries; logs and bench values it refuses, with the line that is wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ce_hal.h"
#include "hw/asc_log.h"
#include "hw/bench.h"
#include "hw/candump_log.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "tools.h"

namespace {

using namespace hw;
using namespace hwtest;

constexpr uint64_t kStartNs = 100'000;  // the bench's StartUs

uint64_t BitsNs(uint32_t bits) { return uint64_t{bits} * 1000; }  // at 1 Mbit/s

CanFrame ToFrame(const PlayedFrame& p) { return p.frame; }

// A message for python-can's writer (see log_writer.py) and the frame the bus must carry.
struct Logged {
    double time;
    int channel;
    std::string fields;  // ID KIND LENGTH [DATA]
};

// Writes `messages` with python-can's writer for the file's extension.
void WriteWithPythonCan(const std::string& path, const std::vector<Logged>& messages) {
    std::string input;
    char time[32];
    for (const Logged& m : messages) {
        std::snprintf(time, sizeof time, "%.6f", m.time);
        input += std::string(time) + " " + std::to_string(m.channel) + " " + m.fields + "\n";
    }
    std::ofstream(path + ".in") << input;
    int status = -1;
    const std::string out =
        RunTool("/usr/bin/python3 " CE_TEST_SOURCE_DIR "/log_writer.py " + path + " < " + path + ".in", &status);
    ASSERT_EQ(status, 0) << out;
}

std::string PlayerBench(const std::string& log, const std::string& values = "") {
    return "REGEDIT4\n"                                                        // 1
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n"                        // 2
           "\"Clock\"=\"virtual\"\n"                                           // 3
           "\"BitRate\"=dword:000f4240\n"                                      // 4
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Ack]\n"            // 5
           "\"Kind\"=\"recorder\"\n"                                           // 6
           "\"Acknowledge\"=dword:1\n"                                         // 7
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\P]\n"              // 8
           "\"Kind\"=\"player\"\n"                                             // 9
           "\"File\"=\"" + log + "\"\n"                                        // 10
           "\"StartUs\"=dword:00000064\n" + values;                            // 11, then the values
}

std::unique_ptr<Bench> Build(const std::string& text, std::string* error) {
    cehal::BenchDocument doc;
    if (!cehal::ParseBench(text, "test.reg", &doc, error)) return nullptr;
    return Bench::Build(doc, error);
}

// A bench with a player, a watcher on its bus, taken down in order.
class PlayerBenchTest : public ::testing::Test {
protected:
    void Boot(const std::string& log, const std::string& values = "") {
        std::string error;
        bench = Build(PlayerBench(log, values), &error);
        ASSERT_TRUE(bench) << error;
        bus = bench->Bus("Main");
        player = bench->NodeAs<LogPlayer>("P");
        ASSERT_TRUE(player);
        bus->Attach(&watcher);
    }
    void TearDown() override {
        if (bus) bus->Detach(&watcher);
    }

    TempDir dir;
    std::unique_ptr<Bench> bench;
    VirtualBus* bus = nullptr;
    LogPlayer* player = nullptr;
    Watcher watcher;
};

// ---------------------------------------------------------------------------------
// Times

// Offsets at least 500 us apart (more than the longest frame even at speed 2), an error
// frame the player skips, and frames of every kind.
const std::vector<Logged> kTraffic = {
    {1000.0, 0, "123 d 3 010203"},
    {1000.001, 0, "1ABCDEFx d 8 0102030405060708"},
    {1000.0015, 0, "100 r 0"},
    {1000.004, 0, "7FF d 0"},
    {1000.0045, 0, "0 e 0"},
    {1000.010, 0, "0AB d 2 FFFE"},
};
const uint64_t kOffsetsNs[] = {0, 1'000'000, 1'500'000, 4'000'000, 10'000'000};
const CanFrame kFrames[] = {Std(0x123, {1, 2, 3}), Ext(0x1ABCDEF, {1, 2, 3, 4, 5, 6, 7, 8}), Std(0x100, {}, true),
                            Std(0x7FF), Std(0x0AB, {0xFF, 0xFE})};

struct SpeedCase {
    const char* what;
    const char* file;   // its extension picks python-can's writer and the player's reader
    const char* speed;  // the bench value
    double factor;
};

class PlayerTimes : public PlayerBenchTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(PlayerTimes, EachFrameStartsAtItsLoggedOffsetDividedByTheSpeed) {
    const SpeedCase& c = GetParam();
    const std::string log = dir / c.file;
    WriteWithPythonCan(log, kTraffic);
    Boot(log, std::string("\"Speed\"=") + c.speed + "\n");
    EXPECT_EQ(player->FrameCount(), 5u);
    ASSERT_TRUE(bus->RunUntilIdle());

    ASSERT_EQ(watcher.frames.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const FrameEvent& e = watcher.frames[i];
        EXPECT_EQ(e.frame, kFrames[i]) << i;
        EXPECT_EQ(e.outcome, FrameOutcome::Success) << i;
        EXPECT_EQ(e.sender, player) << i;
        EXPECT_EQ(e.startNs, kStartNs + static_cast<uint64_t>(kOffsetsNs[i] / c.factor)) << i;
    }
    EXPECT_EQ(player->Sent(), 5u);
    EXPECT_EQ(player->Late(), 0u);
    EXPECT_TRUE(player->Finished());
    EXPECT_EQ(bench->NodeAs<Recorder>("Ack")->GoodFrames().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Logs, PlayerTimes,
                         ::testing::Values(SpeedCase{"candump", "bus.log", "\"1\"", 1.0},
                                           SpeedCase{"candump twice as fast", "bus.log", "dword:00000002", 2.0},
                                           SpeedCase{"candump half speed", "bus.log", "\"0.5\"", 0.5},
                                           SpeedCase{"asc", "bus.asc", "\"1\"", 1.0},
                                           SpeedCase{"asc twice as fast", "bus.asc", "\"2\"", 2.0}),
                         CaseName<SpeedCase>);

struct InterfaceCase {
    const char* what;
    const char* file;
    const char* interface;  // python-can's channel 1 as the format names it
};

class PlayerInterface : public PlayerBenchTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(PlayerInterface, PicksOneBusOfALogWithSeveral) {
    const std::string log = dir / GetParam().file;
    WriteWithPythonCan(log, {{5.0, 0, "001 d 1 00"},
                             {5.002, 1, "101 d 1 01"},
                             {5.003, 0, "002 d 1 02"},
                             {5.005, 1, "102 d 1 03"}});
    Boot(log, std::string("\"Interface\"=\"") + GetParam().interface + "\"\n");
    ASSERT_TRUE(bus->RunUntilIdle());
    ASSERT_EQ(watcher.frames.size(), 2u);
    EXPECT_EQ(watcher.frames[0].frame, Std(0x101, {1}));
    EXPECT_EQ(watcher.frames[1].frame, Std(0x102, {3}));
    // Offsets count from the first frame of the interface chosen.
    EXPECT_EQ(watcher.frames[0].startNs, kStartNs);
    EXPECT_EQ(watcher.frames[1].startNs, kStartNs + 3'000'000);
}

INSTANTIATE_TEST_SUITE_P(Logs, PlayerInterface,
                         ::testing::Values(InterfaceCase{"candump", "two.log", "can1"},
                                           InterfaceCase{"asc", "two.asc", "2"}),
                         CaseName<InterfaceCase>);

// ---------------------------------------------------------------------------------
// A node of the bus

TEST_F(PlayerBenchTest, LateFramesGoAsSoonAsTheBusAllowsAndCountTheirDelay) {
    const std::string log = dir / "close.log";
    // The second frame is due 10 us after the first, while the first is still on the
    // bus; the third is due together with a frame of higher priority from another node.
    WriteWithPythonCan(log, {{1.0, 0, "200 d 8 0011223344556677"},
                             {1.00001, 0, "201 d 1 01"},
                             {1.002, 0, "300 d 1 02"}});
    Boot(log);
    ScriptedSender other(bus);
    const hwtest::Attached joined(*bus, {&other});
    // Another node takes the bus 20 us before the third frame is due, and has a frame of
    // higher priority waiting when that one ends.
    bus->AdvanceBy(kStartNs + 2'000'000 - 20'000);
    other.Send(Std(0x001, {1, 2, 3, 4, 5, 6, 7, 8}));
    other.Send(Std(0x002, {9}));
    ASSERT_TRUE(bus->RunUntilIdle());

    ASSERT_EQ(watcher.frames.size(), 5u);
    const FrameEvent& first = watcher.frames[0];
    const FrameEvent& second = watcher.frames[1];
    const FrameEvent& busy = watcher.frames[2];
    const FrameEvent& winner = watcher.frames[3];
    const FrameEvent& third = watcher.frames[4];
    EXPECT_EQ(first.startNs, kStartNs);
    EXPECT_EQ(second.startNs, first.endNs + BitsNs(kIntermissionBits));
    EXPECT_EQ(busy.frame.id, 0x001u);
    EXPECT_GT(busy.endNs, kStartNs + 2'000'000);
    EXPECT_EQ(winner.frame, Std(0x002, {9}));  // won arbitration against the player's frame
    EXPECT_EQ(winner.startNs, busy.endNs + BitsNs(kIntermissionBits));
    EXPECT_EQ(third.frame, Std(0x300, {2}));
    EXPECT_EQ(third.startNs, winner.endNs + BitsNs(kIntermissionBits));
    const uint64_t secondDelay = second.startNs - (kStartNs + 10'000);
    const uint64_t thirdDelay = third.startNs - (kStartNs + 2'000'000);
    EXPECT_EQ(player->Late(), 2u);
    EXPECT_EQ(player->DelayNs(), secondDelay + thirdDelay);
    EXPECT_EQ(player->MaxDelayNs(), std::max(secondDelay, thirdDelay));
    EXPECT_EQ(player->Sent(), 3u);
}

TEST_F(PlayerBenchTest, DestroyedFrameIsRetriedUntilItGoesThrough) {
    const std::string log = dir / "one.log";
    WriteWithPythonCan(log, {{1.0, 0, "123 d 2 AABB"}, {1.005, 0, "124 d 0"}});
    Boot(log);
    FaultyNode breaker;
    breaker.DestroyNext(2);
    bus->Attach(&breaker);
    ASSERT_TRUE(bus->RunUntilIdle());
    bus->Detach(&breaker);

    ASSERT_EQ(watcher.frames.size(), 4u);
    EXPECT_EQ(watcher.frames[0].outcome, FrameOutcome::Destroyed);
    EXPECT_EQ(watcher.frames[1].outcome, FrameOutcome::Destroyed);
    EXPECT_EQ(watcher.frames[2].outcome, FrameOutcome::Success);
    EXPECT_EQ(watcher.frames[2].frame, Std(0x123, {0xAA, 0xBB}));
    EXPECT_EQ(watcher.frames[3].startNs, kStartNs + 5'000'000);  // the next frame keeps its time
    EXPECT_EQ(player->Failed(), 2u);
    EXPECT_EQ(player->Sent(), 2u);
    EXPECT_EQ(player->Late(), 1u);
    EXPECT_EQ(player->DelayNs(), watcher.frames[2].startNs - kStartNs);
}

TEST_F(PlayerBenchTest, LoopStartsTheLogOverAtItsLastFramesTime) {
    const std::string log = dir / "loop.log";
    WriteWithPythonCan(log, {{1.0, 0, "001 d 0"}, {1.001, 0, "002 d 0"}, {1.002, 0, "003 d 0"}});
    Boot(log, "\"Loop\"=dword:1\n");
    EXPECT_FALSE(bus->RunUntilIdle(7'000'000));  // a loop never ends
    EXPECT_GE(player->Passes(), 3u);
    EXPECT_FALSE(player->Finished());
    // Pass k's frames are due at 2 ms * k plus their offset; a pass's first frame comes
    // right after the previous pass's last one.
    for (const FrameEvent& e : watcher.frames) {
        const uint64_t t = e.startNs - kStartNs;
        if (e.frame.id == 2) {
            EXPECT_EQ(t % 2'000'000, 1'000'000u) << t;
        } else if (e.frame.id == 3) {
            EXPECT_EQ(t % 2'000'000, 0u) << t;
        }
    }
    ASSERT_GE(watcher.frames.size(), 7u);
    EXPECT_EQ(watcher.frames[3].frame.id, 1u);
    EXPECT_EQ(watcher.frames[3].startNs, watcher.frames[2].endNs + BitsNs(kIntermissionBits));
}

TEST(PlayerRealTime, PlaysOnARealTimeBusAtItsDueTimesOrCountsTheDelay) {
    TempDir dir;
    const std::string log = dir / "rt.log";
    std::vector<Logged> messages;
    for (int i = 0; i < 20; ++i) messages.push_back({2.0 + i * 0.002, 0, "05" + std::to_string(i % 10) + " d 1 00"});
    WriteWithPythonCan(log, messages);
    VirtualBus bus(BusClock::RealTime, 1'000'000);
    PlayerConfig config;
    PlayerLog read;
    PlayerLogProblem problem;
    ASSERT_TRUE(ReadPlayerLog(log, LogFormat::Candump, "", 100, &read, &problem)) << problem.problem;
    config.frames = read.frames;
    LogPlayer player(config);
    Recorder acker(100, true);
    Watcher watcher;
    bus.Attach(&acker);
    bus.Attach(&watcher);
    bus.Attach(&player);
    bus.Start();
    ASSERT_TRUE(acker.WaitForCount(20, 20'000));
    bus.Stop();
    bus.Detach(&player);
    bus.Detach(&watcher);
    bus.Detach(&acker);
    // However the bus thread was scheduled: in order, none before its time, and every
    // start after it counted as delay.
    ASSERT_EQ(watcher.frames.size(), 20u);
    uint64_t delays = 0;
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(watcher.frames[i].frame, ToFrame(read.frames[i])) << i;
        const uint64_t due = player.DueNs(i);
        ASSERT_GE(watcher.frames[i].startNs, due) << i;
        delays += watcher.frames[i].startNs - due;
    }
    EXPECT_EQ(player.DelayNs(), delays);
}

// The card joins half a second after the bus started: until then nobody acknowledges the
// player's first frame, which it sends again and again, and every later frame falls
// overdue. Once the card acknowledges, every frame goes, in order.
struct LateCard {
    const char* what;
    uint32_t bitRate;
    uint8_t btr0, btr1;  // the card's timing for that rate at 16 MHz
};

class PlayerLateCard : public ::testing::TestWithParam<LateCard> {};

TEST_P(PlayerLateCard, FirstFrameWaitingForACardThatJoinsLaterDeliversEveryFrame) {
    const LateCard& c = GetParam();
    constexpr int kFrames = 50;
    PlayerConfig config;
    for (int i = 0; i < kFrames; ++i)
        config.frames.push_back({uint64_t(i) * 1'000'000, Std(0x100 + i, {uint8_t(i), 1, 2, 3, 4, 5, 6, 7})});
    LogPlayer player(config);
    VirtualBus bus(BusClock::RealTime, c.bitRate);
    Sja1000 card;
    card.ConnectBus(&bus);
    Recorder log(10'000, false);
    const hwtest::Attached joined(bus, {&player, &log});
    bus.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ChipSetup s;
    s.btr0 = c.btr0;
    s.btr1 = c.btr1;
    s.ier = 0;
    Program(card, s);
    // The bound is for a stopped bus.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!player.Finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bus.Stop();
    EXPECT_GE(player.Failed(), 1u);
    const std::vector<CanFrame> good = log.GoodFrames();
    ASSERT_EQ(good.size(), size_t{kFrames}) << "bus time " << bus.NowNs() << ", slips " << bus.Stats().slips;
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(good[i], config.frames[i].frame) << i;
}

INSTANTIATE_TEST_SUITE_P(BitRates, PlayerLateCard,
                         ::testing::Values(LateCard{"1M", 1'000'000, 0x00, 0x14}, LateCard{"125k", 125'000, 0x03, 0x1C}),
                         CaseName<LateCard>);

// ---------------------------------------------------------------------------------
// Refused logs and values

struct BadLog {
    const char* what;
    const char* file;
    std::string text;
    int line;
    const char* problem;
};

class PlayerBadLogs : public ::testing::TestWithParam<BadLog> {};

TEST_P(PlayerBadLogs, FailTheBootWithTheLogsFileAndLine) {
    const BadLog& c = GetParam();
    TempDir dir;
    const std::string log = dir / c.file;
    std::ofstream(log) << c.text;
    std::string error;
    EXPECT_FALSE(Build(PlayerBench(log), &error));
    ExpectBenchError(error, log, c.line, c.problem);
    EXPECT_EQ(error.find("player \"P\": "), log.size() + std::to_string(c.line).size() + 3) << error;
}

const char* const kAscHead =
    "date Thu Jan 01 12:00:00.000 am 1970\n"
    "base hex  timestamps absolute\n"
    "internal events logged\n"
    "Begin Triggerblock Thu Jan 01 12:00:00.000 am 1970\n"
    "   0.000000 Start of measurement\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, PlayerBadLogs,
    ::testing::Values(
        BadLog{"odd data", "a.log", "(1.0) can0 123#11\n(1.1) can0 123#1\n", 2, "pairs of hex digits"},
        BadLog{"blank lines count", "b.log", "\n(1.0) can0 123#11\n\n(x) can0 1#\n", 4, "bad time"},
        BadLog{"direction not R or T", "c.log", "(1.0) can0 123#11 X\n", 1, "at most R or T"},
        BadLog{"fd frame", "d.log", "(1.0) can0 123#11\n(1.0) can0 123##1AA\n", 2, "CAN FD"},
        BadLog{"asc identifier", "e.asc", std::string(kAscHead) + "   0.1 1  800             Rx   d 1 00\n", 6,
               "bad identifier"},
        BadLog{"asc data", "f.asc", std::string(kAscHead) + "   0.1 1  123             Rx   d 2 00\n", 6,
               "expected 2 data bytes"}),
    CaseName<BadLog>);

// A line is taken up to the longest a format allows (with room to spare over the longest
// valid one); one character more is refused at that line.
struct LineBound {
    const char* what;
    const char* file;
    std::string head;   // lines before the long one
    std::string frame;  // a valid frame line, padded with blanks to the length tested
    size_t bound;
};

class PlayerLineBound : public ::testing::TestWithParam<LineBound> {};

TEST_P(PlayerLineBound, TakesTheLongestLineAndRefusesOneMore) {
    const LineBound& c = GetParam();
    TempDir dir;
    const std::string log = dir / c.file;
    const int line = static_cast<int>(std::count(c.head.begin(), c.head.end(), '\n')) + 1;
    for (size_t length : {c.bound, c.bound + 1}) {
        std::string padded = c.frame;
        padded.resize(length, ' ');
        std::ofstream(log) << c.head << padded << "\n" << c.frame << "\n";
        std::string error;
        const bool built = Build(PlayerBench(log), &error) != nullptr;
        if (length == c.bound) {
            EXPECT_TRUE(built) << error;
        } else {
            EXPECT_FALSE(built);
            ExpectBenchError(error, log, line, "line longer than " + std::to_string(c.bound) + " characters");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlayerLineBound,
    ::testing::Values(LineBound{"candump", "a.log", "(1.0) can0 123#11\n", "(1.1) can0 123#22", candump::kMaxReadLine},
                      LineBound{"asc", "b.asc", kAscHead, "   0.1 1  123             Rx   d 1 00", asc::kMaxReadLine}),
    CaseName<LineBound>);

// A line without end, as a pipe can give: the reader refuses it having read little more
// than the longest line, not the whole line into memory. The writer stops when the
// reader closes the pipe; without a bound it would write all of kLineBytes.
TEST(PlayerLogReader, RefusesAnEndlessLineWithoutReadingItAll) {
    TempDir dir;
    const std::string fifo = dir / "endless.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    constexpr size_t kLineBytes = 64u << 20;
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a closed reader is EPIPE, not a signal
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string chunk = "(1.0) can0 123#" + std::string(65536 - 15, 'A');
        while (written.load() < kLineBytes) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            written.fetch_add(static_cast<size_t>(n));
        }
        close(fd);
    });
    PlayerLog read;
    PlayerLogProblem problem;
    const bool ok = ReadPlayerLog(fifo, LogFormat::Candump, "", 100, &read, &problem);
    writer.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(problem.line, 1);
    EXPECT_NE(problem.problem.find("line longer than"), std::string::npos) << problem.problem;
    EXPECT_LT(written.load(), size_t{4} << 20);
}

struct BadValue {
    const char* what;
    std::string log;    // written to "bus.log" first when not empty
    std::string value;  // replaces the value lines from line 10 on
    int line;
    const char* problem;
};

class PlayerBadValues : public ::testing::TestWithParam<BadValue> {};

TEST_P(PlayerBadValues, FailTheBootAtTheBenchLine) {
    const BadValue& c = GetParam();
    TempDir dir;
    const std::string log = dir / "bus.log";
    if (!c.log.empty()) std::ofstream(log) << c.log;
    std::string text = PlayerBench(log);
    text = text.substr(0, text.find("\"File\"")) + c.value;
    size_t at;
    while ((at = text.find("LOG")) != std::string::npos) text.replace(at, 3, log);
    std::string error;
    EXPECT_FALSE(Build(text, &error));
    ExpectBenchError(error, "test.reg", c.line, c.problem);
}

const char* const kOneFrame = "(1.0) can0 123#11\n";

INSTANTIATE_TEST_SUITE_P(
    Values, PlayerBadValues,
    ::testing::Values(BadValue{"no file", kOneFrame, "\"Speed\"=\"2\"\n", 8, "has no \"File\""},
                      BadValue{"missing log", "", "\"File\"=\"LOG\"\n", 10, "cannot open"},
                      BadValue{"pcap", kOneFrame, "\"File\"=\"LOG\"\n\"Format\"=\"pcap\"\n", 11, "for a player"},
                      BadValue{"unknown extension", kOneFrame, "\"File\"=\"x.trc\"\n", 10, "does not end in .log or .asc"},
                      BadValue{"speed not a number", kOneFrame, "\"File\"=\"LOG\"\n\"Speed\"=\"fast\"\n", 11,
                               "must be a number"},
                      BadValue{"speed zero", kOneFrame, "\"File\"=\"LOG\"\n\"Speed\"=dword:0\n", 11, "0.001 to 1000"},
                      BadValue{"only error frames", "(1.0) can0 20000080#\n", "\"File\"=\"LOG\"\n", 10,
                               "holds no frames to play"},
                      BadValue{"interface absent", kOneFrame, "\"File\"=\"LOG\"\n\"Interface\"=\"can7\"\n", 10,
                               "no frames to play of interface \"can7\" (it has \"can0\")"},
                      BadValue{"loop not a flag", kOneFrame, "\"File\"=\"LOG\"\n\"Loop\"=dword:2\n", 11, "0 or 1"}),
    CaseName<BadValue>);

TEST(PlayerLogReading, KeepsLogOrderAndPlaysATimeGoingBackRightAfter) {
    TempDir dir;
    const std::string log = dir / "back.log";
    std::ofstream(log) << "(10.000000) can0 001#\n(10.002000) can0 002#\n(10.001000) can0 003#\n(10.004) can0 004#\n";
    PlayerLog read;
    PlayerLogProblem problem;
    ASSERT_TRUE(ReadPlayerLog(log, LogFormat::Candump, "", 100, &read, &problem)) << problem.problem;
    ASSERT_EQ(read.frames.size(), 4u);
    const uint64_t expected[] = {0, 2'000'000, 2'000'000, 4'000'000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read.frames[i].frame.id, i + 1);
        EXPECT_EQ(read.frames[i].offsetNs, expected[i]) << i;
    }
    EXPECT_FALSE(ReadPlayerLog(log, LogFormat::Candump, "", 3, &read, &problem));
    EXPECT_EQ(problem.line, 4);
    EXPECT_NE(problem.problem.find("more than 3 frames"), std::string::npos) << problem.problem;
}

}  // namespace
