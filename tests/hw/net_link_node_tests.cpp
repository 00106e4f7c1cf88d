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
