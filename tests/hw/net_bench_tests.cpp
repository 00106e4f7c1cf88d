// Network nodes in bench files: their values, a port in use, an address that is not
// this machine's, and the SocketCAN bridge on a kernel with or without CAN.
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ce_hal.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/net/slcan_node.h"
#include "hw/net/socketcan_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "net_test_client.h"
#include "stream_reader.h"

namespace {

using namespace hw;
using hwtest::CaseName;
using hwtest::Std;

cehal::BenchDocument Parse(const std::string& text) {
    cehal::BenchDocument doc;
    std::string error;
    EXPECT_TRUE(cehal::ParseBench(text, "test.reg", &doc, &error)) << error;
    return doc;
}

// A bus and one node whose values follow on line 5 on.
std::string WithNode(const std::string& values) {
    return "REGEDIT4\n"                                            // 1
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n"            // 2
           "\"Clock\"=\"realtime\"\n"                              // 3
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Net]\n"  // 4
           + values;
}

std::string BuildError(const std::string& text) {
    std::string error;
    EXPECT_EQ(Bench::Build(Parse(text), &error), nullptr);
    return error;
}

// Network nodes take their sockets when the bench starts: what Start answers.
std::string StartError(const std::string& text) {
    std::string error;
    auto bench = Bench::Build(Parse(text), &error);
    EXPECT_TRUE(bench) << error;
    if (!bench) return error;
    EXPECT_FALSE(bench->Start(&error));
    return error;
}

struct BadNode {
    const char* what;
    std::string values;
    int line;
    const char* problem;
};

class NetNodeErrors : public ::testing::TestWithParam<BadNode> {};

TEST_P(NetNodeErrors, NameFileLineAndProblem) {
    const std::string error = BuildError(WithNode(GetParam().values));
    const std::string prefix = "test.reg:" + std::to_string(GetParam().line) + ": ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().problem), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetNodeErrors,
    ::testing::Values(
        BadNode{"server without port", "\"Kind\"=\"socketcand\"\n", 4, "has no \"Port\""},
        BadNode{"port beyond 65535", "\"Kind\"=\"slcan\"\n\"Port\"=dword:10000\n", 6, "not 1 to 65535"},
        BadNode{"address not IPv4", "\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n\"Address\"=\"localhost\"\n", 7,
                "\"localhost\" is not an IPv4 address"},
        BadNode{"link port 0", "\"Kind\"=\"link\"\n\"Port\"=dword:0\n", 6, "not 1 to 65535"},
        BadNode{"link host not IPv4", "\"Kind\"=\"link\"\n\"Port\"=dword:1\n\"Host\"=\"far.example\"\n", 7,
                "is not an IPv4 address"},
        BadNode{"backlog 0", "\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n\"Backlog\"=dword:0\n", 7,
                "\"Backlog\" must be 1 to 1000000"},
        BadNode{"no clients", "\"Kind\"=\"slcan\"\n\"Port\"=dword:0\n\"MaxClients\"=dword:0\n", 7,
                "\"MaxClients\" must be 1 to 65536"},
        BadNode{"value of another kind", "\"Kind\"=\"slcan\"\n\"Port\"=dword:0\n\"Host\"=\"127.0.0.1\"\n", 7,
                "unknown value \"Host\""},
        BadNode{"bridge without interface", "\"Kind\"=\"socketcan\"\n", 4, "has no \"Interface\""}),
    CaseName<BadNode>);

TEST(NetNodes, BuildingTakesNoPortStartingDoesAndAPortInUseFailsTheStartAtItsLine) {
    std::string error;
    const std::string text = WithNode("\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n");
    auto first = Bench::Build(Parse(text), &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->NodeAs<net::SocketcandNode>("Net")->Port(), 0u);
    ASSERT_TRUE(first->Start(&error)) << error;
    const uint16_t port = first->NodeAs<net::SocketcandNode>("Net")->Port();
    ASSERT_NE(port, 0u);
    char values[64];
    std::snprintf(values, sizeof values, "\"Kind\"=\"slcan\"\n\"Port\"=dword:%08x\n", port);
    EXPECT_EQ(StartError(WithNode(values)),
              "test.reg:6: slcan node \"Net\": port " + std::to_string(port) + " on 127.0.0.1 is in use");
}

TEST(NetNodes, AnAddressThisMachineDoesNotHaveFailsTheStart) {
    // A documentation address: binding fails at once, nothing is sent anywhere.
    EXPECT_EQ(StartError(WithNode("\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n\"Address\"=\"192.0.2.1\"\n")),
              "test.reg:7: socketcand node \"Net\": 192.0.2.1 is not an address of this machine");
}

TEST(NetNodes, ServerSaysOnTheConsoleWhereItListens) {
    cetest::StartConsoleCapture();
    std::string error;
    auto bench = Bench::Build(Parse(WithNode("\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n")), &error);
    ASSERT_TRUE(bench) << error;
    ASSERT_TRUE(bench->Start(&error)) << error;
    const uint16_t port = bench->NodeAs<net::SocketcandNode>("Net")->Port();
    EXPECT_EQ(cetest::TakeConsoleCapture(),
              "socketcand node Net: bus \"Main\" served on 127.0.0.1:" + std::to_string(port) + "\n");
    cetest::StopConsoleCapture();
}

TEST(NetNodes, ClientBoundAndVerboseComeFromTheBench) {
    cetest::StartConsoleCapture();
    std::string error;
    auto bench = Bench::Build(
        Parse(WithNode("\"Kind\"=\"slcan\"\n\"Port\"=dword:0\n\"MaxClients\"=dword:1\n\"Verbose\"=dword:1\n")),
        &error);
    ASSERT_TRUE(bench) << error;
    ASSERT_TRUE(bench->Start(&error)) << error;
    const uint16_t port = bench->NodeAs<net::SlcanNode>("Net")->Port();
    nettest::Client first, second;
    ASSERT_TRUE(first.Connect(port));
    first.Send("V\r");
    ASSERT_TRUE(first.ReadUntil("V0101\r"));
    ASSERT_TRUE(second.Connect(port));
    std::string got;
    EXPECT_TRUE(second.ReadUntil("\a", &got)) << got;
    EXPECT_TRUE(second.ClosedWithin(5000));
    const std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("sent \"V\""), std::string::npos) << console;
    EXPECT_NE(console.find("refusing clients beyond 1,"), std::string::npos) << console;
    cetest::StopConsoleCapture();
}

// Whether this kernel gives raw CAN sockets; the reason when not.
bool KernelHasCan(std::string* why) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

TEST(SocketCanBridge, KernelWithoutCanRefusesTheBootWithTheReason) {
    std::string why;
    if (KernelHasCan(&why)) GTEST_SKIP() << "this kernel has CAN; the refusal shows only on one without";
    const std::string error = StartError(WithNode("\"Kind\"=\"socketcan\"\n\"Interface\"=\"can0\"\n"));
    EXPECT_EQ(error, "test.reg:6: socketcan node \"Net\": cannot open a CAN socket for \"can0\": " + why +
                         " (this kernel has no CAN support; the socketcan node needs the can and can_raw modules)");
}

TEST(SocketCanBridge, FramesBothWaysThroughAVirtualCanInterface) {
    std::string why;
    if (!KernelHasCan(&why)) GTEST_SKIP() << "no CAN in this kernel (socket(PF_CAN): " << why << ")";
    const std::string name = "vcanT" + std::to_string(getpid() % 10000);
    if (std::system(("ip link add dev " + name + " type vcan 2>/dev/null && ip link set " + name + " up").c_str()) != 0)
        GTEST_SKIP() << "cannot create a vcan interface here (needs the vcan module and root)";
    struct Remove {
        std::string name;
        ~Remove() { [[maybe_unused]] int rc = std::system(("ip link delete " + name).c_str()); }
    } remove{name};

    VirtualBus bus(BusClock::RealTime, 500'000);
    Recorder log(1024, true);
    ScriptedSender peer(&bus);
    net::SocketCanNode node(&bus, "Can", name);
    ASSERT_TRUE(node.Start(&why)) << why;
    const hwtest::Attached joined(bus, {&log, &peer, &node});
    bus.Start();

    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    can_frame out{};
    out.can_id = 0x123;
    out.len = 2;
    out.data[0] = 0xAB;
    ASSERT_EQ(write(fd, &out, sizeof out), ssize_t(sizeof out));
    ASSERT_TRUE(nettest::WaitFor([&] { return log.Count() == 1; }));
    EXPECT_EQ(log.GoodFrames()[0], Std(0x123, {0xAB, 0}));

    peer.Send(Std(0x321, {1}));
    can_frame in{};
    std::string bytes;
    ASSERT_TRUE(streamtest::StreamReader(fd).ReadBytes(sizeof in, &bytes, 5000));
    std::memcpy(&in, bytes.data(), sizeof in);
    EXPECT_EQ(in.can_id, 0x321u);
    EXPECT_EQ(in.len, 1);
    close(fd);
    bus.Stop();
}

}  // namespace
