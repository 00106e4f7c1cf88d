// The bus live from outside the process: python-can (socketcand and slcan interfaces)
// and a second program of ours, each a separate process on loopback ports chosen at
// run time, against an application that reads and writes through busgate and the
// driver on the emulated card.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "busgate.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/net/link_node.h"
#include "hw/net/slcan_node.h"
#include "hw/net/socketcand_node.h"
#include "test_process.h"
#include "net_exchange.h"
#include "net_test_client.h"

namespace {

using proctest::Child;
using nettest::WaitFor;

constexpr int kFrames = 500;
const char* const kPython = "/usr/bin/python3";  // Debian's, where python3-can lives

// The bench: the card on a real-time bus at 125 kbit/s, with `node` (bench text of one
// node key's values) as the bus's only other node. Senders towards the card go in
// small steps that the reading side paces, so that the driver's interrupt thread,
// emulated and sanitized on a loaded machine, never falls 64 bytes behind the
// controller's FIFO: these suites are about frames crossing processes, not about the
// driver's speed (the benchmarks under perf/ are).
std::string WriteBench(const std::string& name, const std::string& node) {
    const std::string path = std::string(testing::TempDir()) + "/" + name + "-" + std::to_string(getpid()) + ".reg";
    std::ofstream out(path);
    out << "REGEDIT4\n\n"
           "[HKEY_LOCAL_MACHINE\\Drivers\\ISA\\orvaisa]\n"
           "\"Dll\"=\"orvaisa.dll\"\n\"Prefix\"=\"CAN\"\n\"Index\"=dword:00000001\n"
           "\"IoBase\"=dword:00000300\n\"Irq\"=dword:00000005\n\"Sysintr\"=dword:00000015\n"
           "\"IsrDll\"=\"giisr.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n"
           "\"QueueRCV\"=dword:00001000\n\"QueueXMT\"=dword:00000400\n\"Priority256\"=dword:00000090\n\n"
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"realtime\"\n\"BitRate\"=dword:0001e848\n\n"
           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Net]\n"
        << node
        << "\n[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card1]\n\"Type\"=\"sja1000\"\n\"IoBase\"=dword:00000300\n"
           "\"Irq\"=dword:00000005\n\"Bus\"=\"Main\"\n";
    return path;
}

// The python-can side's frame i as busgate sees it.
CanMessage PythonFrame(int i) {
    CanMessage m{};
    const int kind = i % 4;
    bool remote = false;
    if (kind == 0) {
        m.ID = (i * 7) & 0x7FF;
        m.LEN = i % 9;
    } else if (kind == 1) {
        m.ID = 0x1000 + i * 13;
        m.MSGTYPE = CAN_MSGTYPE_EXTENDED;
        m.LEN = i % 9;
    } else if (kind == 2) {
        m.ID = (i * 5) & 0x7FF;
        m.MSGTYPE = CAN_MSGTYPE_RTR;
        m.LEN = 1 + i % 8;
        remote = true;
    } else {
        m.ID = 0x7FF - (i & 0x3FF);
        m.LEN = 8;
    }
    if (!remote)
        for (int k = 0; k < m.LEN; ++k) m.DATA[k] = static_cast<uint8_t>(i + k);
    return m;
}

std::string Describe(const CanMessage& m) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "ID %X TYPE %X LEN %u DATA %02X %02X %02X", m.ID, m.MSGTYPE, m.LEN, m.DATA[0],
                  m.DATA[1], m.DATA[2]);
    return buf;
}

class Live : public ::testing::Test {
protected:
    void Open(const std::string& bench) {
        setenv("ORVAISA_BENCH", bench.c_str(), 1);
        ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
        ASSERT_EQ(CAN_Init(BUSGATE_BTR_125K), CAN_ERR_OK);
    }
    void TearDown() override {
        CAN_Close();
        CAN_CloseDevice();
    }

    // Reads `count` frames (status messages aside) from a python-can sender, telling
    // it to go on after every step it sent.
    std::vector<CanMessage> ReadFrames(Child& sender, int count, unsigned timeoutMs = 120000) {
        constexpr int kStep = 4;  // as net_python_peer.py sends
        std::vector<CanMessage> got;
        const DWORD start = GetTickCount();
        sender.WriteLine("go");
        while (static_cast<int>(got.size()) < count && GetTickCount() - start < timeoutMs) {
            CanMessage m{};
            if (CAN_Read(&m) != CAN_ERR_OK) {
                Sleep(1);
                continue;
            }
            if (m.MSGTYPE & CAN_MSGTYPE_STATUS) continue;
            got.push_back(m);
            if (got.size() % kStep == 0) sender.WriteLine("go");
        }
        return got;
    }

    void WriteFrames(int count) {
        for (int i = 0; i < count; ++i) {
            CanMessage m = PythonFrame(i);
            DWORD result;
            while ((result = CAN_Write(&m)) == CAN_ERR_XMTQUEUEFULL) {
                m = PythonFrame(i);
                Sleep(1);
            }
            ASSERT_EQ(result, CAN_ERR_OK) << i;
        }
    }

    void ExpectPythonFrames(const std::vector<CanMessage>& got) {
        ASSERT_EQ(got.size(), size_t{kFrames});
        for (int i = 0; i < kFrames; ++i) {
            const CanMessage want = PythonFrame(i);
            // Only the bytes the length gives mean anything (none for a remote frame).
            const size_t bytes = (want.MSGTYPE & CAN_MSGTYPE_RTR) ? 0 : want.LEN;
            ASSERT_TRUE(got[i].ID == want.ID && got[i].MSGTYPE == want.MSGTYPE && got[i].LEN == want.LEN &&
                        std::memcmp(got[i].DATA, want.DATA, bytes) == 0)
                << i << ": " << Describe(got[i]) << " wanted " << Describe(want);
        }
    }
};

TEST_F(Live, PythonCanSocketcandBothWays) {
    Open(WriteBench("socketcand", "\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n"));
    const uint16_t port = hw::CurrentBench()->NodeAs<hw::net::SocketcandNode>("Net")->Port();
    const std::vector<std::string> where = {"127.0.0.1", std::to_string(port), "Main", std::to_string(kFrames)};

    Child sender;
    std::vector<std::string> argv = {kPython, PYTHON_PEER, "socketcand-send"};
    argv.insert(argv.end(), where.begin(), where.end());
    ASSERT_TRUE(sender.Start(argv));
    ExpectPythonFrames(ReadFrames(sender, kFrames));
    EXPECT_EQ(sender.Wait(30000), 0) << sender.Output();

    Child receiver;
    argv[2] = "socketcand-receive";
    ASSERT_TRUE(receiver.Start(argv));
    ASSERT_TRUE(receiver.WaitForLine("ready", 30000)) << receiver.Output();
    WriteFrames(kFrames);
    EXPECT_EQ(receiver.Wait(120000), 0) << receiver.Output();
    EXPECT_NE(receiver.Output().find("ok"), std::string::npos) << receiver.Output();
}

TEST_F(Live, PythonCanSlcanOverTcpBothWays) {
    Open(WriteBench("slcan", "\"Kind\"=\"slcan\"\n\"Port\"=dword:0\n"));
    const uint16_t port = hw::CurrentBench()->NodeAs<hw::net::SlcanNode>("Net")->Port();
    const std::string url = "socket://127.0.0.1:" + std::to_string(port);

    Child sender;
    ASSERT_TRUE(sender.Start({kPython, PYTHON_PEER, "slcan-send", url, "125000", std::to_string(kFrames)}));
    ExpectPythonFrames(ReadFrames(sender, kFrames));
    EXPECT_EQ(sender.Wait(30000), 0) << sender.Output();

    Child receiver;
    ASSERT_TRUE(receiver.Start({kPython, PYTHON_PEER, "slcan-receive", url, "125000", std::to_string(kFrames)}));
    ASSERT_TRUE(receiver.WaitForLine("ready", 30000)) << receiver.Output();
    // The channel is open once python-can sent O; a frame written before would not reach it.
    ASSERT_TRUE(WaitFor([] { return hw::CurrentBench()->NodeAs<hw::net::SlcanNode>("Net")->Clients() == 1; }));
    Sleep(200);
    WriteFrames(kFrames);
    EXPECT_EQ(receiver.Wait(120000), 0) << receiver.Output();
    EXPECT_NE(receiver.Output().find("ok"), std::string::npos) << receiver.Output();
}

TEST_F(Live, TwoProcessesShareOneBusThroughALink) {
    Open(WriteBench("link-server", "\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n"));
    auto* server = hw::CurrentBench()->NodeAs<hw::net::SocketcandNode>("Net");
    char port[16];
    std::snprintf(port, sizeof port, "%08x", server->Port());
    const std::string farBench = WriteBench("link-peer", std::string("\"Kind\"=\"link\"\n\"Port\"=dword:") + port + "\n");

    constexpr int kEach = 1000;
    Child peer;
    ASSERT_TRUE(peer.Start(proctest::Emulated({BUS_PEER_PROGRAM, std::to_string(kEach)}), {{"ORVAISA_BENCH", farBench}}));
    ASSERT_TRUE(peer.WaitForLine("peer: ready", 60000)) << peer.Output();
    ASSERT_TRUE(WaitFor([&] { return server->Clients() == 1; }, 30000)) << peer.Output();
    Sleep(300);  // the link's raw mode settles before frames go to it
    peer.WriteLine("go");
    const ExchangeResult r = Exchange(0, kEach, 120000, 500);
    EXPECT_EQ(r.sent, kEach);
    EXPECT_EQ(r.received, kEach);
    EXPECT_EQ(r.unexpected, 0);  // nothing lost, doubled, or echoed back
    EXPECT_EQ(peer.Wait(150000), 0) << peer.Output();
    EXPECT_NE(peer.Output().find("peer: sent 1000 received 1000 unexpected 0"), std::string::npos) << peer.Output();
}

}  // namespace
