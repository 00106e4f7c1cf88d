// Recorders writing files, checked by the tools that own the formats: python-can reads
// the candump and ASC files, can-utils converts the candump file, tshark decodes the
// pcap file, live from a named pipe too. A bench that cannot open its file fails.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ce_hal.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "tools.h"

namespace {

using namespace hw;
using namespace hw::sja;
using namespace hwtest;

// Splits tool output into lines, trimming trailing spaces and carriage returns and dropping empty
// lines, so CRLF or padded output compares equal; for example "a \r\n\nb" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Ends every line with a newline, so comparing two joined strings shows the whole difference in
// one failure message; an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The source name "test.reg" is the file name that parse and build errors cite. The result is
// nullptr with error filled if either step fails.
std::unique_ptr<Bench> BuildBench(const std::string& text, std::string* error) {
    cehal::BenchDocument doc;
    if (!cehal::ParseBench(text, "test.reg", &doc, error)) return nullptr;
    return Bench::Build(doc, error);
}

// The text stops right after the "File" value, so callers can append more values to the same key,
// as PipeBench does with "Format". The path is inserted without escaping.
std::string RecorderKey(const std::string& name, const std::string& file) {
    return "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\" + name + "]\n\"Kind\"=\"recorder\"\n\"File\"=\"" + file +
           "\"\n";
}

// Two uppercase hex digits per byte with no separators, so {0xFF, 0xFE} gives "FFFE"; n of 0 gives
// an empty string.
std::string Hex(const uint8_t* data, int n) {
    std::string out;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", data[i]);
        out += b;
    }
    return out;
}

// The class bits the error frames must carry, spelled out as a Linux SJA1000 driver sets them.
canid_t ExpectedClasses(const Watcher::Event& e) {
    // Frame events: a missing ACK adds the ACK class to protocol and bus-error; any other frame
    // event gets protocol and bus-error only. Callers filter out Success frames before asking.
    if (e.frame) {
        return e.f.outcome == FrameOutcome::NoAck ? CAN_ERR_ACK | CAN_ERR_PROT | CAN_ERR_BUSERROR
                                                  : CAN_ERR_PROT | CAN_ERR_BUSERROR;
    }
    // State events: no error frame when the state is unchanged or either end is Stopped. Leaving
    // BusOff is a restart, entering BusOff is bus-off, and any other change reports controller
    // status plus counters.
    const ControllerState from = e.c.previous.state, to = e.c.current.state;
    if (from == to || to == ControllerState::Stopped || from == ControllerState::Stopped) return 0;
    if (from == ControllerState::BusOff) return CAN_ERR_RESTARTED;
    if (to == ControllerState::BusOff) return CAN_ERR_BUSOFF;
    return CAN_ERR_CRTL | CAN_ERR_CNT;
}

// Gives "time D|R[x] id dlc [data]" with the id in hex. For example, an extended remote frame with
// id 5 and dlc 0 at 1234 us gives "1234 Rx 5 0". Data is appended only when DataBytes() is
// nonzero.
std::string FrameLine(uint64_t us, const CanFrame& f) {
    char head[64];
    std::snprintf(head, sizeof head, "%llu %s%s %X %u", static_cast<unsigned long long>(us), f.remote ? "R" : "D",
                  f.extended ? "x" : "", f.id, f.dlc);
    return head + (f.DataBytes() ? " " + Hex(f.data, f.DataBytes()) : std::string());
}

// A virtual-clock bench where a scripted sender, a faulty node and a controller give
// every kind of record: frames of each format, a missing ACK, destroyed frames, and a
// controller's way through warning, passive and bus-off back to error active.
class RecordedBench : public ::testing::Test {
protected:
    // Builds a bench on a virtual clock at 0x000f4240 = 1,000,000 bit/s. Neither Src nor Breaker
    // acknowledges, so a frame on the bus succeeds only once the SJA1000 card is programmed and
    // acknowledges it. The three recorders write the candump, pcap and ASC files into the
    // temporary directory.
    void SetUp() override {
        const std::string text = std::string("REGEDIT4\n") +
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"virtual\"\n"
                                 "\"BitRate\"=dword:000f4240\n"
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Src]\n\"Kind\"=\"scripted\"\n"
                                 "\"Acknowledge\"=dword:0\n"
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Breaker]\n\"Kind\"=\"faulty\"\n"
                                 "\"Acknowledge\"=dword:0\n" +
                                 RecorderKey("Dump", dir / "bus.log") + RecorderKey("Cap", dir / "bus.pcap") +
                                 RecorderKey("Asc", dir / "bus.asc") +
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card1]\n\"Type\"=\"sja1000\"\n"
                                 "\"IoBase\"=dword:00000300\n\"Irq\"=dword:00000005\n\"Bus\"=\"Main\"\n";
        std::string error;
        bench = BuildBench(text, &error);
        ASSERT_TRUE(bench) << error;
        bus = bench->Bus("Main");
        // The watcher is attached only around Drive, so its events are the ones the expected lines
        // are built from.
        bus->Attach(&watcher);
        Drive();
        bus->Detach(&watcher);
        // Every recorder must flush and drop nothing; otherwise the files would hold fewer records
        // than the watcher saw and every comparison would fail.
        for (const char* r : {"Dump", "Cap", "Asc"}) ASSERT_TRUE(bench->NodeAs<Recorder>(r)->Flush());
        for (const char* r : {"Dump", "Cap", "Asc"}) EXPECT_EQ(bench->NodeAs<Recorder>(r)->File()->Output().Dropped(), 0u);
        bench.reset();  // closes the files (the ASC footer)
    }

    void Drive() {
        auto* src = bench->NodeAs<ScriptedSender>("Src");
        auto* breaker = bench->NodeAs<FaultyNode>("Breaker");
        Sja1000* card = bench->Card(0);
        // With retries off, the unacknowledged frame is sent once and yields exactly one NoAck,
        // which BusHadEveryKindOfRecord counts.
        src->SetRetry(false);
        src->Send(Std(0x010, {0xEE}));  // nobody acknowledges yet
        ASSERT_TRUE(bus->RunUntilIdle());
        // Once programmed, the card acknowledges, so the frames sent after this succeed.
        Program(*card);
        ASSERT_TRUE(bus->RunUntilIdle());
        src->SetRetry(true);
        // The frames cover standard and extended identifiers, eight, three, two and no data bytes,
        // and the remote-request form.
        sent = {Std(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), Ext(0x1ABCDEF, {1, 2, 3}),
                Std(0x100, {}, true, 4), Ext(0x5, {}, true, 0), Std(0x7FF), Std(0x0AB, {0xFF, 0xFE})};
        for (const CanFrame& f : sent) src->Send(f);
        ASSERT_TRUE(bus->RunUntilIdle());
        // Two transmissions are destroyed, and the retry then delivers the frame.
        breaker->DestroyNext(2);
        src->Send(Std(0x321, {0xAA}));
        ASSERT_TRUE(bus->RunUntilIdle());
        breaker->DestroyAlways();
        Send(*card, Std(0x555, {5}));
        // Each destroyed transmission raises the transmit error counter by 8 under CAN rules, so
        // 32 destroyed frames reach 256 and bus-off. The loop bound keeps a card that never goes
        // bus-off from hanging the test.
        for (int i = 0; i < 100000 && !card->BusOff(); ++i) bus->AdvanceBy(1000);
        ASSERT_TRUE(card->BusOff());
        breaker->Stop();
        // Writes MOD keeping only MOD_AFM, so the reset-mode bit is clear.
        card->WriteRegister(MOD, MOD_AFM);  // recovery on the idle bus
        ASSERT_TRUE(bus->RunUntilIdle());
        EXPECT_FALSE(card->BusOff());
        src->Send(Std(0x556, {6}));  // the recovered card acknowledges it
        ASSERT_TRUE(bus->RunUntilIdle());
    }

    // What python-can must read from the candump file. It takes error frames without
    // the bus-error class for extended frames whose identifier is the class word.
    std::vector<std::string> ExpectedCandump() const {
        std::vector<std::string> out;
        for (const auto& e : watcher.events) {
            const uint64_t us = (e.frame ? e.f.endNs : e.c.atNs) / 1000;
            if (e.frame && e.f.outcome == FrameOutcome::Success) {
                out.push_back(FrameLine(us, e.f.frame));
                continue;
            }
            const canid_t classes = ExpectedClasses(e);
            if (!classes) continue;
            if (classes & CAN_ERR_BUSERROR) {
                out.push_back(std::to_string(us) + " E 0 0");
            } else {
                uint8_t data[8] = {};
                if (classes & CAN_ERR_CNT) {
                    data[6] = e.c.current.txErrors;
                    data[7] = e.c.current.rxErrors;
                }
                if (classes & CAN_ERR_CRTL) {
                    const auto s = e.c.current.state;
                    // Ties go to the transmit side, so equal counters report TX warning or TX
                    // passive.
                    const bool tx = e.c.current.txErrors >= e.c.current.rxErrors;
                    // Any state other than active and warning is reported as passive.
                    data[1] = s == ControllerState::ErrorActive   ? CAN_ERR_CRTL_ACTIVE
                              : s == ControllerState::ErrorWarning ? (tx ? CAN_ERR_CRTL_TX_WARNING : CAN_ERR_CRTL_RX_WARNING)
                                                                   : (tx ? CAN_ERR_CRTL_TX_PASSIVE : CAN_ERR_CRTL_RX_PASSIVE);
                }
                char head[48];
                std::snprintf(head, sizeof head, "%llu Dx %X 8 ", static_cast<unsigned long long>(us), classes);
                out.push_back(head + Hex(data, 8));
            }
        }
        return out;
    }

    // ASC holds frames and bus errors; controller states are status lines readers skip.
    std::vector<std::string> ExpectedAsc() const {
        std::vector<std::string> out;
        for (const auto& e : watcher.events) {
            if (!e.frame) continue;
            const uint64_t us = e.f.endNs / 1000;
            out.push_back(e.f.outcome == FrameOutcome::Success ? FrameLine(us, e.f.frame) : std::to_string(us) + " E 0 0");
        }
        return out;
    }

    // The bools add 0 or 1 per event: a successful frame counts toward frames, and any other event
    // with error classes counts toward errors.
    size_t Count(bool frames, bool errors) const {
        size_t n = 0;
        for (const auto& e : watcher.events) {
            if (e.frame && e.f.outcome == FrameOutcome::Success) n += frames;
            else if (ExpectedClasses(e)) n += errors;
        }
        return n;
    }

    // Declared before bench, so the directory is destroyed after the bench and its files.
    TempDir dir;
    std::unique_ptr<Bench> bench;
    // Points into bench, which SetUp destroys, so only Drive and SetUp use it.
    VirtualBus* bus = nullptr;
    Watcher watcher;
    std::vector<CanFrame> sent;
};

TEST_F(RecordedBench, BusHadEveryKindOfRecord) {
    size_t noAck = 0, destroyed = 0, busOff = 0, restarted = 0;
    for (const auto& e : watcher.events) {
        if (e.frame) {
            noAck += e.f.outcome == FrameOutcome::NoAck;
            destroyed += e.f.outcome == FrameOutcome::Destroyed;
        } else {
            // ExpectedClasses returns exactly CAN_ERR_BUSOFF or CAN_ERR_RESTARTED only for state
            // events, which keeps these counts separate from frame errors.
            busOff += ExpectedClasses(e) == CAN_ERR_BUSOFF;
            restarted += ExpectedClasses(e) == CAN_ERR_RESTARTED;
        }
    }
    EXPECT_EQ(noAck, 1u);
    // Two destroyed by DestroyNext plus the 32 that drove the transmit counter from 0 to 256.
    EXPECT_EQ(destroyed, 2u + 32u);
    EXPECT_EQ(busOff, 1u);
    EXPECT_EQ(restarted, 1u);
}

TEST_F(RecordedBench, PythonCanReadsTheCandumpFile) {
    int status = -1;
    // log_reader.py is given the recorded file and must print the lines ExpectedCandump builds.
    const std::string out = RunTool("/usr/bin/python3 " CE_TEST_SOURCE_DIR "/log_reader.py " + dir / "bus.log", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Join(Lines(out)), Join(ExpectedCandump()));
}

TEST_F(RecordedBench, PythonCanReadsTheAscFile) {
    int status = -1;
    const std::string out = RunTool("/usr/bin/python3 " CE_TEST_SOURCE_DIR "/log_reader.py " + dir / "bus.asc", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Join(Lines(out)), Join(ExpectedAsc()));
    std::ifstream in(dir / "bus.asc");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("Status:chip status busoff"), std::string::npos);
    // "End TriggerBlock\n" is 17 characters, so its last occurrence starting at size minus 17
    // means the footer ends the file.
    EXPECT_EQ(all.rfind("End TriggerBlock\n"), all.size() - 17);
}

TEST_F(RecordedBench, Log2ascConvertsTheCandumpFile) {
    int status = -1;
    // The trailing argument is the channel name log2asc writes.
    const std::string out = RunTool("log2asc -I " + dir / "bus.log" + " -O " + dir / "converted.asc" + " Main", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string read = RunTool("/usr/bin/python3 " CE_TEST_SOURCE_DIR "/log_reader.py " + dir / "converted.asc", &status);
    ASSERT_EQ(status, 0) << read;
    // log2asc counts time from the first record; every record is an error frame or a frame.
    const std::vector<std::string> lines = Lines(read);
    // The count covers every successful frame plus every event that has error classes, which is
    // the number of records in the candump file.
    ASSERT_EQ(lines.size(), Count(true, true)) << read;
    std::vector<std::string> frames;
    // The leading timestamp is cut because log2asc rebases time; error lines are left out and only
    // frames are compared.
    for (const std::string& l : lines)
        if (l.find(" E ") == std::string::npos) frames.push_back(l.substr(l.find(' ') + 1));
    std::vector<std::string> expected;
    for (const std::string& l : ExpectedAsc())
        if (l.find(" E ") == std::string::npos) expected.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(Join(frames), Join(expected));
}

// Wireshark's own names for what it decoded: identifier and flags of frames, the
// classes and details of error frames.
TEST_F(RecordedBench, TsharkDecodesThePcapFile) {
    int status = -1;
    const std::string out = RunTool("tshark -r " + dir / "bus.pcap" +
                                        " -T fields -E separator=, -e frame.time_epoch -e can.id -e can.flags.xtd"
                                        " -e can.flags.rtr -e can.flags.err -e can.len -e data.data -e can.err.ack"
                                        " -e can.err.busoff -e can.err.restarted -e can.err.ctrl.tx_warning"
                                        " -e can.err.ctrl.tx_passive -e can.err.ctrl.active -e can.err.prot.type.stuff"
                                        " -e can.err.prot.location",
                                    &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> decoded;
    for (const std::string& l : Lines(out))
        if (l.rfind("Running as", 0) != 0) decoded.push_back(l);
    std::vector<std::string> expected;
    for (const auto& e : watcher.events) {
        // The expected lines print this as "0." plus nine digits, so they match only while the
        // virtual clock stays below one second.
        const uint64_t ns = e.frame ? e.f.endNs : e.c.atNs;
        char line[160];
        if (e.frame && e.f.outcome == FrameOutcome::Success) {
            const CanFrame& f = e.f.frame;
            // tshark shows a remote frame's data as dlc zero bytes in lowercase hex; for example a
            // remote frame with dlc 4 gives "00000000".
            std::string data = f.remote ? std::string(2 * f.DataBytes(), '0') : Hex(f.data, f.DataBytes());
            if (f.remote) data = std::string(2u * f.dlc, '0');  // the requested length, as zeros
            for (char& c : data) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Fields follow the -e order: id, xtd, rtr, err (0 here), len and data, then eight
            // empty error fields.
            std::snprintf(line, sizeof line, "0.%09llu,%u,%d,%d,0,%u,%s,,,,,,,,", static_cast<unsigned long long>(ns), f.id,
                          f.extended, f.remote, f.dlc, data.c_str());
            expected.push_back(line);
            continue;
        }
        const canid_t classes = ExpectedClasses(e);
        if (!classes) continue;
        // The details of a class are decoded only when the class is present.
        std::string ctrl = ",,", prot = ",";
        if (classes & CAN_ERR_CRTL) {
            const ControllerState to = e.c.current.state;
            ctrl = std::to_string(to == ControllerState::ErrorWarning) + "," +
                   std::to_string(to == ControllerState::ErrorPassive) + "," +
                   std::to_string(to == ControllerState::ErrorActive);
        }
        if (classes & CAN_ERR_PROT) {
            const bool noAck = e.f.outcome == FrameOutcome::NoAck;
            // A missing ACK is reported with stuff 0 at the ACK location; a destroyed frame with
            // stuff 1 in the data field. e.f is read only here, where the class set means the
            // event is a frame.
            prot = std::string(noAck ? "0," : "1,") + std::to_string(noAck ? CAN_ERR_PROT_LOC_ACK : CAN_ERR_PROT_LOC_DATA);
        }
        // An error frame has no id, flags it with err 1 and has a length of 8.
        std::snprintf(line, sizeof line, "0.%09llu,,,,1,8,,%d,%d,%d,%s,%s", static_cast<unsigned long long>(ns),
                      (classes & CAN_ERR_ACK) != 0, (classes & CAN_ERR_BUSOFF) != 0, (classes & CAN_ERR_RESTARTED) != 0,
                      ctrl.c_str(), prot.c_str());
        expected.push_back(line);
    }
    EXPECT_EQ(Join(decoded), Join(expected));
}

// ---------------------------------------------------------------------------------
// Named pipes and bench errors

std::string PipeBench(const std::string& fifo) {
    // "Format" is given explicitly because a .pipe name has none of the extensions the recorder
    // accepts.
    return "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"virtual\"\n"
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Src]\n\"Kind\"=\"scripted\"\n"
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Ack]\n\"Kind\"=\"faulty\"\n" +
           RecorderKey("Live", fifo) + "\"Format\"=\"pcap\"\n";
}

TEST(RecorderPipe, TsharkFollowsTheBusLive) {
    TempDir dir;
    const std::string fifo = dir / "bus.pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    auto bench = BuildBench(PipeBench(fifo), &error);
    ASSERT_TRUE(bench) << error;
    proctest::Child tshark;
    // -c 5 makes tshark exit after five packets, and -l flushes each line as it is decoded.
    ASSERT_TRUE(tshark.Start({"tshark", "-l", "-i", fifo, "-c", "5", "-T", "fields", "-e", "can.id", "-e", "data.data"},
                             {}, /*keepErrors=*/false));
    auto* live = bench->NodeAs<Recorder>("Live");
    // Waits up to 3000 times 10 ms, which is 30 s, for tshark to open the pipe's read end.
    for (int i = 0; i < 3000 && !live->File()->Output().Connected(); ++i) usleep(10'000);
    ASSERT_TRUE(live->File()->Output().Connected());
    auto* src = bench->NodeAs<ScriptedSender>("Src");
    for (uint8_t i = 1; i <= 5; ++i) src->Send(Std(0x100u + i, {i}));
    ASSERT_TRUE(bench->Bus("Main")->RunUntilIdle());
    EXPECT_EQ(tshark.Wait(60000), 0);
    // Ids 0x101 to 0x105 print in decimal as 257 to 261, and the data in lowercase hex.
    EXPECT_EQ(Join(Lines(tshark.Output())), "257\t01\n258\t02\n259\t03\n260\t04\n261\t05\n");
}

TEST(RecorderPipe, WithoutAReaderTheBusGoesOnAndDropsAreCounted) {
    TempDir dir;
    const std::string fifo = dir / "bus.pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    auto bench = BuildBench(PipeBench(fifo), &error);
    ASSERT_TRUE(bench) << error;
    auto* src = bench->NodeAs<ScriptedSender>("Src");
    src->SetRetry(false);
    for (uint8_t i = 0; i < 20; ++i) src->Send(Std(i, {i}));
    ASSERT_TRUE(bench->Bus("Main")->RunUntilIdle());
    auto* live = bench->NodeAs<Recorder>("Live");
    ASSERT_TRUE(live->Flush());
    // No reader ever opens the pipe, so all 20 records are dropped and none are written, yet the
    // bus still ran to idle.
    EXPECT_EQ(live->File()->Output().Dropped(), 20u);
    EXPECT_EQ(live->File()->Output().Written(), 0u);
}

struct BadRecorder {
    const char* what;
    std::string values;  // below "Kind"
    int line;            // of the value at fault
    const char* problem;
};

class RecorderBenchErrors : public ::testing::TestWithParam<BadRecorder> {};

TEST_P(RecorderBenchErrors, NameFileLineAndProblem) {
    const BadRecorder& c = GetParam();
    const std::string text = "REGEDIT4\n"                                                  // 1
                             "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n"               // 2
                             "\"Clock\"=\"virtual\"\n"                                    // 3
                             "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Log]\n"  // 4
                             "\"Kind\"=\"recorder\"\n" +                                  // 5
                             c.values;                                                       // 6...
    std::string error;
    EXPECT_FALSE(BuildBench(text, &error));
    // The error must cite test.reg, the given line and the problem text.
    ExpectBenchError(error, "test.reg", c.line, c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecorderBenchErrors,
    ::testing::Values(
        BadRecorder{"missing directory", "\"File\"=\"/nonexistent/dir/bus.log\"\n", 6, "cannot open \"/nonexistent/dir/bus.log\""},
        BadRecorder{"directory", "\"File\"=\"/tmp\"\n\"Format\"=\"pcap\"\n", 6, "is a directory"},
        BadRecorder{"unknown extension", "\"File\"=\"/tmp/bus.txt\"\n", 6, "does not end in .log, .pcap or .asc"},
        BadRecorder{"unknown format", "\"File\"=\"/tmp/bus.log\"\n\"Format\"=\"blf\"\n", 7, "unknown format \"blf\""},
        BadRecorder{"format without file", "\"Format\"=\"asc\"\n", 6, "has no \"File\""},
        BadRecorder{"capacity too large", "\"Capacity\"=dword:00989680\n", 6, "\"Capacity\" must be 1 to 4000000"}),
    CaseName<BadRecorder>);

// Buffers are allocated as the bench is built, within a documented total: benches that
// would not fit are refused at the value that crosses the limit, not aborted later.
TEST(BenchMemory, NodesBeyondTheLimitAreRefusedAtTheirLine) {
    struct Case {
        const char* kind;
        const char* value;
        int nodes;
    } cases[] = {{"echo", "\"Backlog\"=dword:000f4240\n", 300}, {"recorder", "\"Capacity\"=dword:003d0900\n", 12}};
    for (const Case& c : cases) {
        std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"virtual\"\n";
        for (int i = 0; i < c.nodes; ++i) {
            text += "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\N" + std::to_string(i) + "]\n\"Kind\"=\"" +
                    c.kind + "\"\n" + c.value;
        }
        std::string error;
        EXPECT_FALSE(BuildBench(text, &error)) << c.kind;
        EXPECT_NE(error.find("above the 256.0 MiB a bench may use"), std::string::npos) << error;
        // The node that crosses the limit names its own value's line.
        EXPECT_EQ(error.rfind("test.reg:", 0), 0u) << error;
        // Skips the 9 characters of "test.reg:", and stoi stops at the next colon.
        const int line = std::stoi(error.substr(9));
        // Node i has its key at 4+3i, Kind at 5+3i and its value at 6+3i, so a value line is a
        // multiple of 3. Being above 6 means it is not the first node.
        EXPECT_EQ((line - 3) % 3, 0) << error;
        EXPECT_GT(line, 6) << error;
    }
}

}  // namespace
