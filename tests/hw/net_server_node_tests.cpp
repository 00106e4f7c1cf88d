// What both servers (socketcand and SLCAN) share, run against each: the bound on what
// waits for a client holds for answers as for frames, the bound on clients, a process
// out of descriptors, and clients that stall while others are served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ce_testing.h"
#include "hw/net/slcan_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "net_test_client.h"

namespace {

using namespace hw;
using namespace hw::net;
using nettest::Client;
using nettest::WaitFor;

struct Protocol {
    const char* what;
    bool slcan;
    const char* hello;    // what a client reads first ("" for none)
    const char* command;  // a command answered at once
    const char* answer;
    const char* listen;   // what makes a client take the bus's frames
    const char* refusal;  // what a client over the bound reads
};

class Servers : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        cetest::StartConsoleCapture();
        bus_.SetName("Main");
        bus_.Attach(&ack_);
        bus_.Start();
    }
    void TearDown() override {
        bus_.Stop();
        if (node_) bus_.Detach(node_.get());
        node_.reset();
        cetest::StopConsoleCapture();
    }

    void Serve(ServerConfig config, bool onBus = false) {
        config.node = "Net";
        config.busName = "Main";
        if (GetParam().slcan) node_ = std::make_unique<SlcanNode>(&bus_, config);
        else node_ = std::make_unique<SocketcandNode>(&bus_, config);
        std::string error;
        ASSERT_TRUE(node_->Start(&error)) << error;
        if (onBus) bus_.Attach(node_.get());
    }

    // Connects and checks that the server answers.
    void Served(Client& c, int receiveBuffer = 0) {
        ASSERT_TRUE(c.Connect(node_->Port(), receiveBuffer));
        if (*GetParam().hello) {
            ASSERT_TRUE(c.ReadUntil(GetParam().hello));
        }
        c.Send(GetParam().command);
        std::string got;
        ASSERT_TRUE(c.ReadUntil(GetParam().answer, &got)) << got;
    }

    VirtualBus bus_{BusClock::RealTime, 1'000'000};
    Recorder ack_{1024, /*acknowledges=*/true};
    std::unique_ptr<ServerNode> node_;
};

// A client that sends commands and never reads their answers: once its answers fill its
// bound the server stops reading it (its sends block), and when it has taken nothing
// for the stall limit it is dropped. Others are served all along.
TEST_P(Servers, ClientThatNeverReadsItsAnswersIsNoLongerReadThenDropped) {
    ServerConfig config;
    config.backlog = 4;
    config.stallMs = 3000;
    Serve(config);
    Client flood;
    ASSERT_TRUE(flood.Connect(node_->Port(), 4096));
    std::string burst;
    while (burst.size() < 16 * 1024) burst += GetParam().command;
    // The server stops reading: the client's sends stop going through.
    bool blocked = false;
    auto idleSince = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000 && !blocked; ++i) {
        const ssize_t n = send(flood.Fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) idleSince = std::chrono::steady_clock::now();
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // dropped already
        blocked = std::chrono::steady_clock::now() - idleSince > std::chrono::milliseconds(300);
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(blocked) << "the server went on reading a client that takes none of its answers";
    Client other;
    Served(other);
    ASSERT_TRUE(WaitFor([&] { return node_->DroppedClients() == 1; }, 30000));
    EXPECT_TRUE(flood.ClosedWithin(10000));
    EXPECT_TRUE(flood.WasReset());
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("dropped client 127.0.0.1:"), std::string::npos) << console;
    EXPECT_NE(console.find("it stopped reading"), std::string::npos) << console;
    other.Send(GetParam().command);
    EXPECT_TRUE(other.ReadUntil(GetParam().answer));
    EXPECT_EQ(node_->Clients(), 1u);
}

TEST_P(Servers, ClientsBeyondTheBoundAreToldSoAndClosed) {
    ServerConfig config;
    config.maxClients = 2;
    Serve(config);
    Client a, b, over1, over2;
    Served(a);
    Served(b);
    for (Client* over : {&over1, &over2}) {
        ASSERT_TRUE(over->Connect(node_->Port()));
        std::string got;
        EXPECT_TRUE(over->ReadUntil(GetParam().refusal, &got)) << got;
        EXPECT_TRUE(over->ClosedWithin(5000));
    }
    EXPECT_EQ(node_->RefusedClients(), 2u);
    a.Close();
    ASSERT_TRUE(WaitFor([&] { return node_->Clients() == 1; }));
    Client later;
    Served(later);
    const std::string console = cetest::TakeConsoleCapture();
    const size_t said = console.find("refusing clients beyond 2");
    EXPECT_NE(said, std::string::npos) << console;
    EXPECT_EQ(console.find("refusing clients beyond 2", said + 1), std::string::npos) << "said once: " << console;
}

// The lowest descriptor number free now: with the limit there, the process has none left.
rlim_t LowestFreeDescriptor() {
    const int fd = dup(0);
    close(fd);
    return static_cast<rlim_t>(fd);
}

// Out of descriptors, a client is closed unserved, not left waiting while the network
// thread spins on the listening socket; served again once descriptors come free.
TEST_P(Servers, OutOfDescriptorsNewClientsAreClosedUntilDescriptorsComeFree) {
    Serve(ServerConfig{});
    Client first, second, later;
    Served(first);
    // The clients' own sockets exist before the limit falls: connecting needs none more.
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(later.Open());
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = LowestFreeDescriptor();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool connected = second.ConnectOpened(node_->Port());
    const bool closed = second.ClosedWithin(5000);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(closed);
    EXPECT_GE(node_->RefusedClients(), 1u);
    ASSERT_TRUE(later.ConnectOpened(node_->Port()));
    if (*GetParam().hello) {
        ASSERT_TRUE(later.ReadUntil(GetParam().hello));
    }
    later.Send(GetParam().command);
    EXPECT_TRUE(later.ReadUntil(GetParam().answer));
    EXPECT_NE(cetest::TakeConsoleCapture().find("cannot take new clients: Too many open files"), std::string::npos);
}

// Clients that listen but read almost nothing (a byte every half second) cost the server
// a count of the frames they lose, not a formatting of every frame for each of them: a
// fresh client is answered while they stall.
TEST_P(Servers, FreshClientIsAnsweredWhileHalfOpenClientsStall) {
    ServerConfig config;
    config.backlog = 64;     // their outputs fill at once
    config.stallMs = 60000;  // and they are kept
    Serve(config, /*onBus=*/true);
    constexpr int kStalled = 200;
    const nettest::HalfOpenClients stalled(node_->Port(), kStalled, GetParam().listen);
    ASSERT_TRUE(stalled.Connected());
    GeneratorConfig cfg;
    cfg.frame = hwtest::Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    cfg.periodNs = 1'000'000;
    PeriodicGenerator gen(cfg);
    {
        const hwtest::Attached joined(bus_, {&gen});
        EXPECT_TRUE(WaitFor([&] { return node_->FramesLost() > kStalled * 1000u; }, 60000)) << node_->FramesLost();
        Client fresh;
        ASSERT_TRUE(fresh.Connect(node_->Port()));
        if (*GetParam().hello) {
            EXPECT_TRUE(fresh.ReadUntil(GetParam().hello, nullptr, 2000));
        }
        fresh.Send(GetParam().command);
        EXPECT_TRUE(fresh.ReadUntil(GetParam().answer, nullptr, 2000));
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Servers,
                         ::testing::Values(Protocol{"socketcand", false, "< hi >", "< echo >", "< echo >",
                                                    "< open Main >< rawmode >",
                                                    "< error this server takes no more clients >"},
                                           Protocol{"slcan", true, "", "V\r", "V0101\r", "O\r", "\a"}),
                         hwtest::CaseName<Protocol>);

}  // namespace
