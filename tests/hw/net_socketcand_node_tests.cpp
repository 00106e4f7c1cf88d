// The socketcand node over loopback: the handshake, frames both ways as a node of a
// real-time bus, several clients, input no server should choke on, a client that
// stops reading, a client that sends faster than the bus.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ce_testing.h"
#include "hw/net/socketcand_codec.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "net_test_client.h"
#include "test_process.h"

namespace {

using namespace hw;
using namespace hw::net;
using hwtest::CaseName;
using hwtest::Ext;
using hwtest::Std;
using nettest::Client;
using nettest::FramesIn;
using nettest::Received;
using nettest::WaitFor;

class SocketcandServer : public ::testing::Test {
protected:
    void Boot(uint32_t bitRate = 1'000'000, size_t backlog = 8192) {
        bus_ = std::make_unique<VirtualBus>(BusClock::RealTime, bitRate);
        bus_->SetName("Main");
        node_ = std::make_unique<SocketcandNode>(bus_.get(), ServerConfig{"Net", "Main", "127.0.0.1", 0, backlog});
        std::string error;
        ASSERT_TRUE(node_->Start(&error)) << error;
        bus_->Attach(&log_);
        bus_->Attach(&peer_);
        bus_->Attach(node_.get());
        bus_->Start();
    }
    void SetUp() override { cetest::StartConsoleCapture(); }
    void TearDown() override {
        if (bus_) bus_->Stop();
        if (bus_ && node_) bus_->Detach(node_.get());
        node_.reset();
        cetest::StopConsoleCapture();
    }

    void Join(Client& c) {
        ASSERT_TRUE(c.Connect(node_->Port()));
        ASSERT_TRUE(c.ReadUntil("< hi >"));
        c.Send("< open Main >");
        ASSERT_TRUE(c.ReadUntil("< ok >"));
        c.Send("< rawmode >");
        ASSERT_TRUE(c.ReadUntil("< ok >"));
    }

    std::vector<CanFrame> GoodFramesOnBus() { return log_.GoodFrames(); }

    std::unique_ptr<VirtualBus> bus_;
    Recorder log_{65536, /*acknowledges=*/true};
    ScriptedSender peer_{nullptr};
    std::unique_ptr<SocketcandNode> node_;
};

TEST_F(SocketcandServer, HandshakeAnswersAsTheProtocolSays) {
    Boot();
    Client c;
    ASSERT_TRUE(c.Connect(node_->Port()));
    std::string got;
    ASSERT_TRUE(c.ReadUntil("< hi >", &got));
    EXPECT_EQ(got, "< hi >");  // alone: clients compare the greeting whole
    c.Send("< rawmode >");
    ASSERT_TRUE(c.ReadUntil("< error no bus open >"));
    c.Send("< open Other >");
    ASSERT_TRUE(c.ReadUntil("< error could not open bus Other >"));
    c.Send("< open main >");  // bus names compare without regard to case
    ASSERT_TRUE(c.ReadUntil("< ok >", &got));
    EXPECT_EQ(got, "< ok >");
    c.Send("< open Main >");
    ASSERT_TRUE(c.ReadUntil("< error a bus is open already >"));
    c.Send("< rawmode >");
    ASSERT_TRUE(c.ReadUntil("< ok >", &got));
    EXPECT_EQ(got, "< ok >");
    c.Send("< echo >");
    ASSERT_TRUE(c.ReadUntil("< echo >"));
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find(" connected\n"), std::string::npos) << console;
    EXPECT_NE(console.find("asked for bus \"Other\"; the bus served here is \"Main\""), std::string::npos) << console;
}

// An SLCAN client speaks first, in lines: told in this protocol's words, then closed,
// rather than left waiting for answers.
TEST_F(SocketcandServer, ClientOfAnotherProtocolIsToldAndClosed) {
    Boot();
    Client c;
    ASSERT_TRUE(c.Connect(node_->Port()));
    ASSERT_TRUE(c.ReadUntil("< hi >"));
    c.Send("S8\rO\r");
    std::string got;
    EXPECT_TRUE(c.ReadUntil(" >", &got)) << got;
    EXPECT_EQ(got, " < error this is a socketcand server; it speaks in messages between angle brackets >");
    EXPECT_TRUE(c.ClosedWithin(5000));
    EXPECT_NE(cetest::TakeConsoleCapture().find("sent \"S8\\x0DO\\x0D\" before any < > message: it speaks another "
                                                "protocol: closed"),
              std::string::npos);
}

TEST_F(SocketcandServer, FramesArriveInBusOrderWithTheirEndTimes) {
    Boot();
    Client c;
    Join(c);
    const std::vector<CanFrame> sent = {Std(0x123, {1, 2}), Ext(0x1ABCDEF, {}), Std(0x7FF, {}, true, 3),
                                        Ext(0x5, {9, 8, 7, 6, 5, 4, 3, 2})};
    for (const CanFrame& f : sent) peer_.Send(f);
    bus_->Wake();
    std::string text;
    for (size_t i = 0; i < sent.size(); ++i) {
        std::string part;
        ASSERT_TRUE(c.ReadUntil(" >", &part)) << text;
        text += part;
    }
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const std::vector<Received> got = FramesIn(text);
    const std::vector<RecordedFrame> onBus = log_.Frames();
    ASSERT_EQ(got.size(), sent.size()) << text;
    ASSERT_EQ(onBus.size(), sent.size());
    // On a real-time bus, the stamps are the system clock's, as socketcand's are: the
    // bus's start on that clock plus the microseconds of the frame's end.
    const uint64_t start = got[0].busNs - onBus[0].endNs / 1000 * 1000;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].frame, sent[i]) << i;
        EXPECT_EQ(got[i].frame.extended, sent[i].extended) << i;
        EXPECT_EQ(got[i].frame.remote, sent[i].remote) << i;
        EXPECT_EQ(got[i].busNs, start + onBus[i].endNs / 1000 * 1000) << i;
    }
    const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    EXPECT_LT(std::llabs(wallNs - static_cast<int64_t>(got.back().busNs)), 1'000'000'000) << got.back().busNs;
}

// A virtual bus has no wall-clock time: its stamps are bus time, from the bench's start.
TEST_F(SocketcandServer, VirtualBusStampsAreBusTime) {
    bus_ = std::make_unique<VirtualBus>(BusClock::Virtual, 1'000'000);
    bus_->SetName("Main");
    node_ = std::make_unique<SocketcandNode>(bus_.get(), ServerConfig{"Net", "Main", "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(node_->Start(&error)) << error;
    bus_->Attach(&log_);
    bus_->Attach(&peer_);
    bus_->Attach(node_.get());
    Client c;
    Join(c);
    bus_->AdvanceBy(2'000'000'000);
    peer_.Send(Std(0x42, {1}));
    bus_->AdvanceBy(1'000'000);
    std::string text;
    ASSERT_TRUE(c.ReadUntil(" >", &text));
    const std::vector<Received> got = FramesIn(text);
    const std::vector<RecordedFrame> onBus = log_.Frames();
    ASSERT_EQ(got.size(), 1u) << text;
    ASSERT_EQ(onBus.size(), 1u);
    EXPECT_EQ(got[0].busNs, onBus[0].endNs / 1000 * 1000);
    EXPECT_EQ(got[0].busNs / 1'000'000'000, 2u);
}

TEST_F(SocketcandServer, ClientFramesGoOnTheBusAndToEveryOtherClientButNotBack) {
    Boot();
    Client a, b;
    Join(a);
    Join(b);
    a.Send("< send 123 2 1 2 >< send 1ABCDEF 0 >< send 7FF 4 >");
    std::string text;
    for (int i = 0; i < 3; ++i) {
        std::string part;
        ASSERT_TRUE(b.ReadUntil(" >", &part)) << text;
        text += part;
    }
    const std::vector<CanFrame> expected = {Std(0x123, {1, 2}), Ext(0x1ABCDEF, {}), Std(0x7FF, {}, true, 4)};
    const std::vector<Received> got = FramesIn(text);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].frame, expected[i]) << i;
    // On the bus as a node's frames: acknowledged, in order, once each.
    EXPECT_EQ(GoodFramesOnBus(), expected);
    EXPECT_EQ(node_->Transmitted(), 3u);
    // The sender hears other nodes' frames, never its own.
    peer_.Send(Std(0x42, {}));
    bus_->Wake();
    std::string atA;
    ASSERT_TRUE(a.ReadUntil(" >", &atA));
    const std::vector<Received> aGot = FramesIn(atA);
    ASSERT_EQ(aGot.size(), 1u) << atA;
    EXPECT_EQ(aGot[0].frame, Std(0x42, {}));
}

TEST_F(SocketcandServer, ClientSendingFasterThanTheBusLosesNothing) {
    Boot(125'000);
    Client a;
    Join(a);
    // Far more than the node queues: the server stops reading until the bus catches up.
    constexpr int kFrames = 3000;
    std::string burst;
    for (int i = 0; i < kFrames; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "< send %03X 2 %X %X >", i & 0x7FF, i >> 8, i & 0xFF);
        burst += buf;
    }
    std::thread writer([&] { a.Send(burst); });
    ASSERT_TRUE(WaitFor([&] { return log_.Count() >= kFrames; }, 60000)) << log_.Count();
    writer.join();
    const std::vector<CanFrame> onBus = GoodFramesOnBus();
    ASSERT_EQ(onBus.size(), size_t{kFrames});
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(onBus[i], Std(i & 0x7FF, {uint8_t(i >> 8), uint8_t(i & 0xFF)})) << i;
}

// python-can writes a remote request as a length with no bytes. Of length 0 that is a
// data frame of length 0 as the protocol reads it, and the bus carries one.
TEST_F(SocketcandServer, PythonCanRemoteRequestsGoOnTheBusAsTheProtocolReadsThem) {
    Boot();
    const char* script =
        "import can, sys, time\n"
        "bus = can.Bus(interface='socketcand', channel='Main', host='127.0.0.1', port=int(sys.argv[1]))\n"
        "bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=0))\n"
        "bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=3))\n"
        "time.sleep(0.2)\n"
        "bus.shutdown()\n";
    proctest::Child python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", "-c", script, std::to_string(node_->Port())}));
    EXPECT_EQ(python.Wait(60000), 0) << python.Output();
    ASSERT_TRUE(WaitFor([&] { return log_.Count() == 2; })) << python.Output();
    const std::vector<CanFrame> expected = {Std(0x7FF, {}), Std(0x123, {}, true, 3)};
    const std::vector<CanFrame> onBus = GoodFramesOnBus();
    ASSERT_EQ(onBus, expected);
    EXPECT_FALSE(onBus[0].remote);
    EXPECT_TRUE(onBus[1].remote);
}

// As the SLCAN suite's slow client: one frame taken for every three the bus carries keeps
// the connection, with gaps where its output was full, counted.
TEST_F(SocketcandServer, ClientSlowerThanTheBusKeepsItsConnectionAndLosesWhatItCannotTake) {
    Boot(1'000'000, /*backlog=*/64);
    Client c;
    ASSERT_TRUE(c.Connect(node_->Port(), 4096));
    ASSERT_TRUE(c.ReadUntil("< hi >"));
    c.Send("< open Main >< rawmode >");
    ASSERT_TRUE(c.ReadUntil("< ok >"));
    ASSERT_TRUE(c.ReadUntil("< ok >"));
    GeneratorConfig cfg;
    cfg.frame = Std(0x100, {0, 0, 0, 0, 5, 6, 7, 8});
    cfg.counter = true;
    cfg.periodNs = 500'000;
    PeriodicGenerator gen(cfg);
    const hwtest::Attached joined(*bus_, {&gen});
    const uint64_t start = bus_->Stats().framesOk;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ServerConfig{}.stallMs + 3000);
    std::string text;
    size_t taken = 0;
    while (std::chrono::steady_clock::now() < until) {
        while (taken < (bus_->Stats().framesOk - start) / 3) {
            char buf[32];
            const ssize_t n = recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            taken += static_cast<size_t>(std::count(buf, buf + n, '>'));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(node_->DroppedClients(), 0u);
    EXPECT_EQ(node_->Clients(), 1u);
    EXPECT_GT(node_->FramesLost(), 0u);
    const std::vector<Received> got = FramesIn(text);
    ASSERT_GT(got.size(), 100u);
    for (size_t i = 0; i < got.size(); ++i) {
        const uint8_t* d = got[i].frame.data;
        ASSERT_EQ(got[i].frame.id, 0x100u) << i;
        ASSERT_EQ(d[7], 8) << i;
        if (i > 0) {
            const uint8_t* p = got[i - 1].frame.data;
            ASSERT_GT(d[0] | d[1] << 8 | d[2] << 16, p[0] | p[1] << 8 | p[2] << 16) << i;
        }
    }
    EXPECT_NE(cetest::TakeConsoleCapture().find("is slower than the bus"), std::string::npos);
}

struct BadInput {
    const char* what;
    std::string bytes;
    const char* answer;  // a part of the error answer; null: the connection is closed
};

class SocketcandBadInput : public SocketcandServer, public ::testing::WithParamInterface<BadInput> {};

TEST_P(SocketcandBadInput, AnsweredWithAnErrorWhileTheBusRunsOn) {
    Boot();
    Client bad, good;
    Join(bad);
    Join(good);
    ASSERT_TRUE(bad.Send(GetParam().bytes));
    std::string got;
    EXPECT_TRUE(bad.ReadUntil(GetParam().answer, &got)) << got.substr(0, 200);
    // The same connection goes on working, and so do the bus and the other client.
    bad.Send("< echo >");
    EXPECT_TRUE(bad.ReadUntil("< echo >"));
    peer_.Send(Std(0x321, {0xAA}));
    bus_->Wake();
    EXPECT_TRUE(good.ReadUntil("< frame 321 "));
    EXPECT_TRUE(bad.ReadUntil("< frame 321 "));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketcandBadInput,
    ::testing::Values(BadInput{"garbage", "hello\n", "< error text outside a command: hello"},
                      BadInput{"unknown command", "< reboot now >", "< error unknown command \"reboot\" >"},
                      BadInput{"half a send", "< send 12 >", "< error send needs an identifier and a length >"},
                      BadInput{"bad data byte", "< send 123 1 XYZ >", "< error bad data byte \"XYZ\" >"},
                      BadInput{"length and bytes disagree", "< send 123 3 1 2 >", "< error length 3 but 2 data bytes >"},
                      BadInput{"overlong", "< send 123 " + std::string(1000, '1') + " >", "< error command too long >"},
                      BadInput{"ten megabytes without an end", "<" + std::string(10 << 20, 'A') + ">",
                               "< error command too long >"},
                      BadInput{"BCM command", "< add 0 0 123 0 >", "< error add is not supported by this server >"}),
    CaseName<BadInput>);

TEST_F(SocketcandServer, HalfACommandThenGoneLeavesTheServerServing) {
    Boot();
    {
        Client half;
        Join(half);
        half.Send("< send 123 2 1");
    }
    ASSERT_TRUE(WaitFor([&] { return node_->Clients() == 0; }));
    Client next;
    Join(next);
    next.Send("< send 124 0 >");
    ASSERT_TRUE(WaitFor([&] { return log_.Count() == 1; }));
    EXPECT_EQ(GoodFramesOnBus(), std::vector<CanFrame>{Std(0x124, {})});
}

TEST_F(SocketcandServer, ClientThatStopsReadingIsDroppedAndTheBusKeepsItsPace) {
#if defined(CE_SANITIZE)
    // Sanitized and emulated among parallel suites, the real-time bus thread itself
    // falls behind and the pace it measures says nothing about the node; the drop
    // itself is covered sanitized by the SLCAN suite, on the same network loop.
    GTEST_SKIP() << "bus pace is not measurable in the sanitized build";
#endif
    Boot(1'000'000, /*backlog=*/64);
    GeneratorConfig cfg;
    cfg.frame = Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    // Half the bus, not all of it: a saturated real-time bus whose thread cannot keep up
    // (sanitized, emulated, on a loaded machine) falls ever further behind on its own.
    cfg.periodNs = 250'000;
    PeriodicGenerator gen(cfg);
    const hwtest::Attached joined(*bus_, {&gen});  // it leaves the bus before it goes, whatever fails
    auto rate = [&](int ms) {
        const uint64_t n0 = bus_->Stats().framesOk, t0 = bus_->NowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return double(bus_->Stats().framesOk - n0) * 1e9 / double(bus_->NowNs() - t0);
    };
    const double before = rate(1000);
    Client stalled;
    ASSERT_TRUE(stalled.Connect(node_->Port(), /*receiveBuffer=*/4096));
    ASSERT_TRUE(stalled.ReadUntil("< hi >"));
    stalled.Send("< open Main >< rawmode >");
    // From here on the client reads nothing. (With a backlog this small the server may
    // drop it before its first read: the acknowledgements are not waited for.) The window runs until it is dropped and
    // at least a second, so that a bus thread held up by the client would show.
    const uint64_t n0 = bus_->Stats().framesOk, t0 = bus_->NowNs();
    ASSERT_TRUE(WaitFor([&] { return node_->DroppedClients() == 1; }, 120000));
    while (bus_->NowNs() - t0 < 1'000'000'000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double during = double(bus_->Stats().framesOk - n0) * 1e9 / double(bus_->NowNs() - t0);
    // Frames per second of bus time: a bus thread that waited for the client would
    // stand still from the moment the client's buffers filled. The margin is for a
    // loaded machine, where the bus thread itself is scheduled late now and then.
    EXPECT_GT(during, 0.5 * before) << before << " " << during;
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("socketcand node Net: dropped client 127.0.0.1:"), std::string::npos) << console;
    EXPECT_NE(console.find("it stopped reading"), std::string::npos) << console;
    EXPECT_TRUE(stalled.ClosedWithin(10000));
    EXPECT_TRUE(stalled.WasReset()) << "what the kernel held for it is thrown away";
    EXPECT_EQ(node_->Clients(), 0u);
}

}  // namespace
