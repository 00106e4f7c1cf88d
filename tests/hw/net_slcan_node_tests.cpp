// The SLCAN node over loopback: a channel's life (rate, open, close), frames both ways,
// answers to what it does not take, a client that stops reading.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
    EXPECT_EQ(Ask("S8"), "\r");         // 1 Mbit/s on a 500 kbit/s bus:
    EXPECT_EQ(Ask("O"), "\a");          //   refused to open
    EXPECT_EQ(Ask("s031C"), "\r");      // 125 kbit/s by timing registers: refused too
    EXPECT_EQ(Ask("O"), "\a");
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
