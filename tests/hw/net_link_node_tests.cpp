// One bus across two: a link node on one bus joined to a socketcand node on another.
// Frames cross both ways once, are arbitrated again on the far side, never come back;
// a server that is not there yet, or goes away, is waited for.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <set>
#include <string>

#include "ce_testing.h"
#include "hw/net/link_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "net_test_client.h"

namespace {

using namespace hw;
using namespace hw::net;
using hwtest::Ext;
using hwtest::Std;
using nettest::WaitFor;

// A port nothing listens on right now.
uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// One side: a real-time bus with a recorder that acknowledges and a scripted sender.
struct Side {
    explicit Side(const char* name) {
        bus.SetName(name);
        bus.Attach(&log);
        bus.Attach(&peer);
    }
    ~Side() { bus.Stop(); }
    VirtualBus bus{BusClock::RealTime, 500'000};
    Recorder log{65536, true};
    ScriptedSender peer{&bus};
};

class Link : public ::testing::Test {
protected:
    void SetUp() override { cetest::StartConsoleCapture(); }
    void TearDown() override {
        far_.bus.Stop();
        near_.bus.Stop();
        if (server_) far_.bus.Detach(server_.get());
        if (link_) near_.bus.Detach(link_.get());
        server_.reset();
        link_.reset();
        cetest::StopConsoleCapture();
    }

    void Serve(uint16_t port) {
        server_ = std::make_unique<SocketcandNode>(&far_.bus, ServerConfig{"Server", "Far", "127.0.0.1", port});
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        far_.bus.Attach(server_.get());
        far_.bus.Start();
    }
    void StopServing() {
        far_.bus.Detach(server_.get());
        server_.reset();
    }
    void LinkTo(uint16_t port) {
        link_ = std::make_unique<LinkNode>(&near_.bus, LinkConfig{"Bridge", "127.0.0.1", port, "Far"});
        std::string error;
        ASSERT_TRUE(link_->Start(&error)) << error;
        near_.bus.Attach(link_.get());
        near_.bus.Start();
    }

    Side far_{"Far"}, near_{"Near"};
    std::unique_ptr<SocketcandNode> server_;
    std::unique_ptr<LinkNode> link_;
};

// Frames of one side: a count in the data, the side in the identifier's format.
CanFrame Numbered(int i, bool fromFar) {
    CanFrame f = fromFar ? Ext(0x10000 + (i & 0xFF), {}) : Std(0x100 + (i & 0xFF), {});
    f.dlc = 2;
    f.data[0] = uint8_t(i >> 8);
    f.data[1] = uint8_t(i);
    if (i % 50 == 7) {  // now and then a remote frame, which carries its length only
        f.remote = true;
        f.dlc = uint8_t(i % 9);
    }
    return f;
}

TEST_F(Link, FramesCrossBothWaysOnceAndNeverComeBack) {
    Serve(0);
    LinkTo(server_->Port());
    ASSERT_TRUE(WaitFor([&] { return link_->Joined(); }));
    constexpr int kEach = 500;
    for (int i = 0; i < kEach; ++i) {
        far_.peer.Send(Numbered(i, true));
        near_.peer.Send(Numbered(i, false));
    }
    ASSERT_TRUE(WaitFor([&] { return far_.log.Count() >= 2 * kEach && near_.log.Count() >= 2 * kEach; }, 60000))
        << far_.log.Count() << " " << near_.log.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything echoed would show now
    for (Side* side : {&far_, &near_}) {
        const std::vector<CanFrame> frames = side->log.GoodFrames();
        ASSERT_EQ(frames.size(), size_t{2 * kEach}) << side->bus.Name();
        // Each side's own frames and the other's, each once and each side's in order.
        std::vector<CanFrame> fromFar, fromNear;
        for (const CanFrame& f : frames) (f.extended ? fromFar : fromNear).push_back(f);
        ASSERT_EQ(fromFar.size(), size_t{kEach});
        ASSERT_EQ(fromNear.size(), size_t{kEach});
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(fromFar[i], Numbered(i, true)) << side->bus.Name() << " " << i;
            EXPECT_EQ(fromNear[i], Numbered(i, false)) << side->bus.Name() << " " << i;
        }
    }
    EXPECT_EQ(link_->NotForwarded(), 0u);
}

// The link wakes the bus once for all the frames one read from the server brought: on a
// silent near bus nothing else wakes it, so a batch left unwoken would never go out.
TEST_F(Link, ABurstFromTheFarSideAloneReachesTheNearBusInOrder) {
    Serve(0);
    LinkTo(server_->Port());
    ASSERT_TRUE(WaitFor([&] { return link_->Joined(); }));
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i) far_.peer.Send(Numbered(i, true));
    ASSERT_TRUE(WaitFor([&] { return near_.log.Count() >= kBurst; }, 60000)) << near_.log.Count();
    const std::vector<CanFrame> frames = near_.log.GoodFrames();
    ASSERT_EQ(frames.size(), size_t{kBurst});
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(frames[i], Numbered(i, true)) << i;
}

// A port that skips its own frames is handed only the others'; one that does not (a
// server, which tells its clients apart by them) is handed every frame, its own marked.
TEST(BusPortHandOver, OnlyAPortThatSkipsItsOwnFramesMissesThem) {
    struct Port : BusPort {
        Port(VirtualBus* bus, bool skipOwn) : BusPort(bus, true) {
            if (skipOwn) SkipOwnFrames();
            SetListening(true);
        }
    };
    VirtualBus bus(BusClock::Virtual, 500'000);
    Port skipping(&bus, true), keeping(&bus, false);
    bus.Attach(&skipping);
    bus.Attach(&keeping);
    ASSERT_TRUE(skipping.Transmit(Std(0x100, {1}), 7));
    ASSERT_TRUE(keeping.Transmit(Std(0x200, {2}), 9));
    ASSERT_TRUE(bus.RunUntilIdle());
    std::vector<HeardFrame> bySkipping, byKeeping;
    skipping.TakeHeard(&bySkipping);
    keeping.TakeHeard(&byKeeping);
    ASSERT_EQ(bySkipping.size(), 1u);
    EXPECT_EQ(bySkipping[0].frame.id, 0x200u);
    EXPECT_EQ(bySkipping[0].origin, 0u);
    ASSERT_EQ(byKeeping.size(), 2u);
    for (const HeardFrame& h : byKeeping) EXPECT_EQ(h.origin, h.frame.id == 0x200 ? 9u : 0u) << h.frame.id;
    bus.Detach(&keeping);
    bus.Detach(&skipping);
}

TEST_F(Link, WaitsForTheServerSaysSoOnceAndComesBackAfterLosingIt) {
    const uint16_t port = FreePort();
    LinkTo(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a few retries
    EXPECT_FALSE(link_->Joined());
    std::string console = cetest::TakeConsoleCapture();
    const std::string waiting = "link node Bridge: cannot join bus \"Far\" at 127.0.0.1:" + std::to_string(port);
    EXPECT_NE(console.find(waiting), std::string::npos) << console;
    EXPECT_EQ(console.find(waiting), console.rfind(waiting)) << console;  // said once

    Serve(port);
    ASSERT_TRUE(WaitFor([&] { return link_->Joined(); }));
    near_.peer.Send(Std(0x1, {}));
    ASSERT_TRUE(WaitFor([&] { return far_.log.Count() == 1; }));

    StopServing();
    ASSERT_TRUE(WaitFor([&] { return !link_->Joined(); }));
    near_.peer.Send(Std(0x2, {}));  // the bus goes on without the far side
    ASSERT_TRUE(WaitFor([&] { return near_.log.Count() == 2; }));
    Serve(port);
    ASSERT_TRUE(WaitFor([&] { return link_->Joins() == 2; }));
    console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("link node Bridge: joined bus \"Far\""), std::string::npos) << console;
    EXPECT_NE(console.find("link node Bridge: lost bus \"Far\""), std::string::npos) << console;
}

TEST_F(Link, ABusTheServerDoesNotHaveIsReportedAndRetried) {
    Serve(0);
    link_ = std::make_unique<LinkNode>(&near_.bus, LinkConfig{"Bridge", "127.0.0.1", server_->Port(), "Nowhere"});
    std::string error;
    ASSERT_TRUE(link_->Start(&error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(link_->Joined());
    EXPECT_NE(cetest::TakeConsoleCapture().find("could not open bus Nowhere"), std::string::npos);
}

}  // namespace
