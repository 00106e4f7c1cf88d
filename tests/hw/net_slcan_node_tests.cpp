// The SLCAN node over loopback: a channel's life (rate, open, close), frames both ways,
// answers to what it does not take, what the console says of clients, a client that
// reads slower than the bus, one that stops reading, one that waits to be greeted.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "ce_testing.h"
#include "hw/net/slcan_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "net_test_client.h"

namespace {

using namespace hw;
using namespace hw::net;
using hwtest::Ext;
using hwtest::Std;
using nettest::Client;
using nettest::WaitFor;

class SlcanServer : public ::testing::Test {
protected:
    void SetUp() override {
        cetest::StartConsoleCapture();
        bus_.SetName("Main");
        std::string error;
        ASSERT_TRUE(node_.Start(&error)) << error;
        bus_.Attach(&log_);
        bus_.Attach(&peer_);
        bus_.Attach(&node_);
        bus_.Start();
        ASSERT_TRUE(client_.Connect(node_.Port()));
    }
    void TearDown() override {
        bus_.Stop();
        bus_.Detach(&node_);
        cetest::StopConsoleCapture();
    }

    // Sends one command and answers what came back up to the first CR or BEL.
    std::string Ask(const std::string& command) {
        client_.Send(command + "\r");
        std::string got;
        return client_.ReadUntilAnyOf("\r\a", &got) ? got : got + "<nothing>";
    }

    VirtualBus bus_{BusClock::RealTime, 500'000};
    Recorder log_{65536, /*acknowledges=*/true};
    ScriptedSender peer_{&bus_};
    SlcanNode node_{&bus_, ServerConfig{"Serial", "Main", "127.0.0.1", 0, 8192}};
    Client client_;
};

TEST_F(SlcanServer, ChannelOpensOnlyAtTheBusRateAndAnswersByTheCommandSet) {
    EXPECT_EQ(Ask("V"), "V0101\r");
    EXPECT_EQ(Ask("N"), "N0001\r");
    EXPECT_EQ(Ask("F"), "\a");          // status of a closed channel
    EXPECT_EQ(Ask("t1230"), "\a");      // sending on a closed channel
    EXPECT_EQ(Ask("C"), "\a");          // closing a closed channel
    EXPECT_EQ(Ask("S8"), "\r");         // a rate counts only when the channel opens
    EXPECT_EQ(Ask("S6"), "\r");
    EXPECT_EQ(Ask("O"), "\r");
    EXPECT_EQ(Ask("O"), "\a");          // open already
    EXPECT_EQ(Ask("S6"), "\a");         // no rate change while open
    EXPECT_EQ(Ask("Z1"), "\a");         // nor time stamps
    EXPECT_EQ(Ask("F"), "F00\r");
    EXPECT_EQ(Ask("M00000000"), "\a");  // acceptance filters are not offered
    EXPECT_EQ(Ask("C"), "\r");
}

TEST_F(SlcanServer, FramesBothWaysWhileOpen) {
    EXPECT_EQ(Ask("O"), "\r");  // no rate given: the bus's
    EXPECT_EQ(Ask("t12321122"), "z\r");
    EXPECT_EQ(Ask("T1ABCDEF00"), "Z\r");
    EXPECT_EQ(Ask("r7FF3"), "z\r");
    EXPECT_EQ(Ask("R000000058"), "Z\r");
    const std::vector<CanFrame> expected = {Std(0x123, {0x11, 0x22}), Ext(0x1ABCDEF0, {}), Std(0x7FF, {}, true, 3),
                                            Ext(5, {}, true, 8)};
    ASSERT_TRUE(WaitFor([&] { return log_.Count() == expected.size(); }));
    EXPECT_EQ(log_.GoodFrames(), expected);

    peer_.Send(Std(0x42, {1, 2, 3}));
    peer_.Send(Ext(0x1FFFFFFF, {}, true, 2));
    std::string got;
    ASSERT_TRUE(client_.ReadUntil("R1FFFFFFF2\r", &got)) << got;
    EXPECT_EQ(got, "t0423010203\rR1FFFFFFF2\r");
}

TEST_F(SlcanServer, TimeStampsAreBusMillisecondsAndListenOnlyCannotSend) {
    EXPECT_EQ(Ask("Z1"), "\r");
    EXPECT_EQ(Ask("L"), "\r");
    EXPECT_EQ(Ask("t1230"), "\a");
    peer_.Send(Std(0x10, {}));
    std::string got;
    ASSERT_TRUE(client_.ReadUntil("\r", &got));
    ASSERT_EQ(got.size(), 10u) << got;  // "t0100" + 4 hex digits + CR
    EXPECT_EQ(got.substr(0, 5), "t0100");
    const unsigned ms = std::stoul(got.substr(5, 4), nullptr, 16);
    const std::vector<RecordedFrame> onBus = log_.Frames();
    ASSERT_EQ(onBus.size(), 1u);
    EXPECT_EQ(ms, onBus[0].endNs / 1'000'000 % 60000);
}

TEST_F(SlcanServer, WhatItCannotTakeIsRefusedAndTheChannelGoesOn) {
    EXPECT_EQ(Ask("O"), "\r");
    const std::string refused[] = {"hello", "t12", "t1239", "t8000", "T2000000000", "x", std::string(200, 't'),
                                   std::string(10 << 20, 'A')};
    for (const std::string& line : refused) EXPECT_EQ(Ask(line), "\a") << line.substr(0, 20);
    EXPECT_EQ(Ask("t1000"), "z\r");
    ASSERT_TRUE(WaitFor([&] { return log_.Count() == 1; }));
}

struct WrongRate {
    const char* what;
    const char* rate;   // the command that sets it
    const char* open;   // O or L
    const char* said;   // on the console
};

class SlcanWrongRate : public SlcanServer, public ::testing::WithParamInterface<WrongRate> {};

// python-can's client ignores the refusal byte and would wait for frames for ever.
TEST_P(SlcanWrongRate, RefusedThenClosedWithTheBusRateOnTheConsole) {
    EXPECT_EQ(Ask(GetParam().rate), "\r");
    EXPECT_EQ(Ask(GetParam().open), "\a");
    EXPECT_TRUE(client_.ClosedWithin(5000));
    EXPECT_FALSE(client_.WasReset()) << "an orderly end, after the refusal";
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find(GetParam().said), std::string::npos) << console;
    EXPECT_TRUE(WaitFor([&] { return node_.Clients() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlcanWrongRate,
    ::testing::Values(WrongRate{"faster", "S8", "O", "asked for 1000000 bit/s; the bus runs at 500000 bit/s: closed"},
                      WrongRate{"by timing registers", "s031C", "O", "asked for 125000 bit/s; the bus runs at 500000"},
                      WrongRate{"listen only", "S4", "L", "asked for 125000 bit/s; the bus runs at 500000"}),
    hwtest::CaseName<WrongRate>);

TEST_F(SlcanServer, ConsoleSaysWhoCameTheFirstMalformedCommandAndWhoLeft) {
    EXPECT_EQ(Ask("x1"), "\a");
    EXPECT_EQ(Ask("t12"), "\a");
    EXPECT_EQ(Ask(std::string(100, 'y')), "\a");
    EXPECT_EQ(Ask("V"), "V0101\r");
    client_.Close();
    ASSERT_TRUE(WaitFor([&] { return node_.Clients() == 0; }));
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("slcan node Serial: client 127.0.0.1:"), std::string::npos) << console;
    EXPECT_NE(console.find(" connected\n"), std::string::npos) << console;
    EXPECT_NE(console.find("sent \"x1\", which is not a command"), std::string::npos) << console;
    EXPECT_EQ(console.find("t12"), std::string::npos) << "only the first is said: " << console;
    EXPECT_NE(console.find(" left (3 malformed commands)"), std::string::npos) << console;
    EXPECT_EQ(console.find("sent \"V\""), std::string::npos) << "commands are said only when verbose";
}

TEST_F(SlcanServer, VerboseSaysEveryCommand) {
    ServerConfig config{"Loud", "Main", "127.0.0.1", 0};
    config.verbose = true;
    SlcanNode loud(&bus_, config);
    std::string error;
    ASSERT_TRUE(loud.Start(&error)) << error;
    Client c;
    ASSERT_TRUE(c.Connect(loud.Port()));
    c.Send("V\rN\r");
    ASSERT_TRUE(c.ReadUntil("N0001\r"));
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("sent \"V\"\n"), std::string::npos) << console;
    EXPECT_NE(console.find("sent \"N\"\n"), std::string::npos) << console;
}

// A socketcand client waits for a greeting; on this port it would wait for ever.
TEST_F(SlcanServer, ClientThatSaysNothingIsToldAndClosed) {
    std::string got;
    EXPECT_TRUE(client_.ReadUntil(" >", &got, 20000)) << got;
    EXPECT_EQ(got, "< error this is an SLCAN server: it sends no greeting >");
    EXPECT_TRUE(client_.ClosedWithin(5000));
    EXPECT_NE(cetest::TakeConsoleCapture().find("said nothing for 5 s"), std::string::npos);
}

// A client that takes a third of what the bus carries keeps its channel: it gets frames
// in bus order with gaps where its output was full, counted and said on the console.
TEST_F(SlcanServer, ClientSlowerThanTheBusKeepsItsChannelAndLosesWhatItCannotTake) {
    ServerConfig config{"Slow", "Main", "127.0.0.1", 0, /*backlog=*/64};
    SlcanNode slow(&bus_, config);
    std::string error;
    ASSERT_TRUE(slow.Start(&error)) << error;
    const hwtest::Attached served(bus_, {&slow});
    Client c;
    ASSERT_TRUE(c.Connect(slow.Port(), 4096));
    c.Send("O\r");
    std::string got;
    ASSERT_TRUE(c.ReadUntil("\r", &got));
    GeneratorConfig cfg;
    cfg.frame = Std(0x100, {0, 0, 0, 0, 5, 6, 7, 8});
    cfg.counter = true;
    cfg.periodNs = 500'000;
    PeriodicGenerator gen(cfg);
    const hwtest::Attached joined(bus_, {&gen});
    // Past the stall limit, reading one frame for every three the bus carries.
    const uint64_t start = bus_.Stats().framesOk;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.stallMs + 3000);
    std::string lines;
    size_t taken = 0;
    while (std::chrono::steady_clock::now() < until) {
        const size_t due = (bus_.Stats().framesOk - start) / 3;
        while (taken < due) {
            char buf[22];  // one frame line: "t1008" + 16 digits + CR
            const ssize_t n = recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            lines.append(buf, static_cast<size_t>(n));
            taken = lines.size() / sizeof buf;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(slow.DroppedClients(), 0u);
    EXPECT_EQ(slow.Clients(), 1u);
    EXPECT_GT(slow.FramesLost(), 0u);
    // Every frame whole, in bus order, none twice.
    uint32_t last = 0;
    size_t frames = 0;
    for (size_t at = 0; at + 22 <= lines.size(); at += 22, ++frames) {
        const std::string line = lines.substr(at, 22);
        CanFrame f;
        ASSERT_EQ(line.back(), '\r') << frames;
        ASSERT_TRUE(slcan::ParseFrame(line.substr(0, 21), &f)) << frames << ": " << line;
        ASSERT_EQ(f.id, 0x100u) << frames;
        const uint32_t count = f.data[0] | f.data[1] << 8 | f.data[2] << 16;
        if (frames) {
            ASSERT_GT(count, last) << frames;
        }
        last = count;
    }
    EXPECT_GT(frames, 100u);
    // The status says frames were lost; the console, at most once a second.
    c.Send("F\r");
    ASSERT_TRUE(c.ReadUntil("F0", &got, 20000));
    const std::string console = cetest::TakeConsoleCapture();
    size_t lossLines = 0;
    for (size_t at = console.find("is slower than the bus"); at != std::string::npos;
         at = console.find("is slower than the bus", at + 1))
        ++lossLines;
    EXPECT_GE(lossLines, 1u) << console;
    EXPECT_LE(lossLines, size_t(config.stallMs / 1000 + 4)) << console;
}

TEST_F(SlcanServer, ClientThatStopsReadingIsDropped) {
    Client stalled;
    ASSERT_TRUE(stalled.Connect(node_.Port(), 4096));
    stalled.Send("O\r");
    GeneratorConfig cfg;
    cfg.frame = Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    // Half the bus, not all of it: a saturated real-time bus whose thread cannot keep up
    // (sanitized, emulated, on a loaded machine) falls ever further behind on its own.
    cfg.periodNs = 250'000;
    PeriodicGenerator gen(cfg);
    {
        const hwtest::Attached joined(bus_, {&gen});
        EXPECT_TRUE(WaitFor([&] { return node_.DroppedClients() == 1; }, 60000));
    }
    EXPECT_TRUE(stalled.ClosedWithin(10000));
    EXPECT_TRUE(stalled.WasReset()) << "what the kernel held for it is thrown away";
    EXPECT_NE(cetest::TakeConsoleCapture().find("slcan node Serial: dropped client 127.0.0.1:"), std::string::npos);
}

}  // namespace
