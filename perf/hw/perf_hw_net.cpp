// The bus's socketcand node under load, on a real-time 1 Mbit/s bus:
//  - frames per second from a network client through the node onto the bus and into
//    the driver's receive queue (read through busgate), from a C client and from
//    python-can's socketcand interface, with the frames the node put on the bus and
//    those lost on the way to the driver;
//  - the latency the node adds from a frame's end on the bus to a client's receive
//    (p50, p99), with the bus saturated by 8-byte frames, and the frames per second the
//    client gets.
// The goal: a saturated bus (about 8 400 8-byte frames/s) forwarded with no loss.
//
// NET_PERF_FRAMES sets the frames a client sends (default 20000; python-can 5000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "busgate.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/net/socketcand_codec.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "test_process.h"
#include "net_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

int Frames(int fallback) {
    const char* n = std::getenv("NET_PERF_FRAMES");
    return n && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

double IdealPerSecond() {
    hw::CanFrame f;
    f.id = 0x123;
    f.dlc = 8;
    for (int i = 0; i < 8; ++i) f.data[i] = 0x55;
    return 1e6 / (hw::FrameBitLength(f) + hw::kIntermissionBits);
}

// The booted device: the card at 1 Mbit/s on a real-time bus a socketcand node serves.
uint16_t BootOnce() {
    static uint16_t port = []() -> uint16_t {
        const std::string path = "/tmp/perf_hw_net-" + std::to_string(getpid()) + ".reg";
        std::ofstream(path) << "REGEDIT4\n\n"
                               "[HKEY_LOCAL_MACHINE\\Drivers\\ISA\\orvaisa]\n"
                               "\"Dll\"=\"orvaisa.dll\"\n\"Prefix\"=\"CAN\"\n\"Index\"=dword:1\n"
                               "\"IoBase\"=dword:300\n\"Irq\"=dword:5\n\"Sysintr\"=dword:15\n"
                               "\"IsrDll\"=\"giisr.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n"
                               "\"QueueRCV\"=dword:10000\n\"QueueXMT\"=dword:400\n\"Priority256\"=dword:90\n\n"
                               "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"BitRate\"=dword:000f4240\n\n"
                               "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Net]\n"
                               "\"Kind\"=\"socketcand\"\n\"Port\"=dword:0\n\n"
                               "[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card1]\n\"Type\"=\"sja1000\"\n"
                               "\"IoBase\"=dword:300\n\"Irq\"=dword:5\n\"Bus\"=\"Main\"\n";
        setenv("ORVAISA_BENCH", path.c_str(), 1);
        if (CAN_OpenDevice(BUSGATE_DEFAULT_KEY) != CAN_ERR_OK || CAN_Init(BUSGATE_BTR_1M) != CAN_ERR_OK) return 0;
        return hw::CurrentBench()->NodeAs<hw::net::SocketcandNode>("Net")->Port();
    }();
    return port;
}

struct Arrival {
    int received = 0, lost = 0;
    double seconds = 0;  // first to last frame
};

// Reads the numbered frames (count in the first four data bytes) out of the driver's
// receive queue until `count` or a quiet second.
Arrival ReadNumbered(int count) {
    Arrival a;
    Clock::time_point first{}, last{}, quietSince = Clock::now();
    uint32_t expected = 0;
    // Up to 30 s for the first frame (a client starting), then 2 s of quiet end it.
    while (a.received + a.lost < count &&
           Clock::now() - quietSince < std::chrono::seconds(a.received ? 2 : 30)) {
        CanMessage m;
        if (CAN_Read(&m) != CAN_ERR_OK) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (m.MSGTYPE & CAN_MSGTYPE_STATUS) continue;
        last = quietSince = Clock::now();
        if (a.received == 0) first = last;
        uint32_t n;
        std::memcpy(&n, m.DATA, 4);
        if (n > expected) a.lost += static_cast<int>(n - expected);
        expected = n + 1;
        ++a.received;
    }
    a.lost += count - a.received - a.lost;
    a.seconds = std::chrono::duration<double>(last - first).count();
    return a;
}

void Report(benchmark::State& state, const Arrival& a, uint64_t onBus) {
    state.counters["on_bus"] = double(onBus);  // what the node put on the bus for the client
    state.counters["frames"] = a.received;
    state.counters["lost"] = a.lost;
    state.counters["frames_per_s"] = a.seconds > 0 ? (a.received - 1) / a.seconds : 0;
    state.counters["ideal_per_s"] = IdealPerSecond();
}

void BM_CClientIntoDriver(benchmark::State& state) {
    const uint16_t port = BootOnce();
    if (!port) return state.SkipWithError("the device did not come up");
    const int count = Frames(20000);
    for (auto _ : state) {
        nettest::Client c;
        if (!c.Connect(port) || !c.ReadUntil("< hi >")) return state.SkipWithError("no server");
        c.Send("< open Main >< rawmode >");
        c.ReadUntil("< ok >");
        c.ReadUntil("< ok >");
        std::thread writer([&] {
            std::string burst;
            char buf[96];
            for (int i = 0; i < count; ++i) {
                std::snprintf(buf, sizeof buf, "< send 123 8 %X %X %X %X 55 55 55 55 >", i & 0xFF, (i >> 8) & 0xFF,
                              (i >> 16) & 0xFF, (i >> 24) & 0xFF);
                burst += buf;
            }
            c.Send(burst);  // as fast as the node takes it; it stops reading while the bus is behind
        });
        auto* node = hw::CurrentBench()->NodeAs<hw::net::SocketcandNode>("Net");
        const uint64_t before = node->Transmitted();
        const Arrival a = ReadNumbered(count);
        writer.join();
        Report(state, a, node->Transmitted() - before);
    }
}
BENCHMARK(BM_CClientIntoDriver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonCanIntoDriver(benchmark::State& state) {
    const uint16_t port = BootOnce();
    if (!port) return state.SkipWithError("the device did not come up");
    const int count = Frames(5000);
    const std::string script =
        "import can, struct, sys\n"
        "bus = can.Bus(interface='socketcand', channel='Main', host='127.0.0.1', port=int(sys.argv[1]))\n"
        "for i in range(int(sys.argv[2])):\n"
        "    bus.send(can.Message(arbitration_id=0x123, is_extended_id=False,\n"
        "                         data=struct.pack('<I', i) + b'\\x55' * 4))\n"
        "bus.shutdown()\n";
    for (auto _ : state) {
        proctest::Child python;
        if (!python.Start({"/usr/bin/python3", "-c", script, std::to_string(port), std::to_string(count)}))
            return state.SkipWithError("python3 did not start");
        auto* node = hw::CurrentBench()->NodeAs<hw::net::SocketcandNode>("Net");
        const uint64_t before = node->Transmitted();
        const Arrival a = ReadNumbered(count);
        if (python.Wait(10000) != 0) std::fprintf(stderr, "python-can: %s\n", python.Output().c_str());
        Report(state, a, node->Transmitted() - before);
    }
}
BENCHMARK(BM_PythonCanIntoDriver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latency from the end of a frame on the bus to the client's receive, on a bus of its
// own (no driver) saturated by a generator.
void BM_BusToClientLatency(benchmark::State& state) {
    for (auto _ : state) {
        hw::VirtualBus bus(hw::BusClock::RealTime, 1'000'000);
        bus.SetName("Main");
        hw::GeneratorConfig g;
        g.frame.id = 0x123;
        g.frame.dlc = 8;
        g.saturate = true;
        g.counter = true;
        hw::PeriodicGenerator gen(g);
        hw::net::SocketcandNode node(&bus, hw::net::ServerConfig{"Net", "Main", "127.0.0.1", 0});
        std::string error;
        if (!node.Start(&error)) return state.SkipWithError(error.c_str());
        bus.Attach(&node);
        bus.Start();
        nettest::Client c;
        c.Connect(node.Port());
        c.ReadUntil("< hi >");
        c.Send("< open Main >< rawmode >");
        c.ReadUntil("< ok >");
        c.ReadUntil("< ok >");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the raw mode's settling
        bus.Attach(&gen);
        std::vector<uint64_t> latencies;
        latencies.reserve(200000);
        uint64_t frames = 0, lost = 0;
        uint32_t expected = 0;
        const auto end = Clock::now() + std::chrono::seconds(2);
        hw::net::socketcand::Splitter splitter;
        std::vector<hw::net::socketcand::Piece> pieces;
        std::vector<char> buf(1 << 16);
        while (Clock::now() < end) {
            pollfd p{c.Fd(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = recv(c.Fd(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            const uint64_t now = bus.NowNs();
            pieces.clear();
            splitter.Feed(std::string_view(buf.data(), size_t(n)), &pieces);
            for (const auto& p : pieces) {
                hw::CanFrame f;
                uint64_t endNs;
                if (!hw::net::socketcand::ParseFrame(p.text, &f, &endNs)) continue;
                uint32_t n;
                std::memcpy(&n, f.data, 4);
                if (frames && n > expected) lost += n - expected;
                expected = n + 1;
                ++frames;
                latencies.push_back(now > endNs ? now - endNs : 0);
            }
        }
        bus.Detach(&gen);
        bus.Stop();
        bus.Detach(&node);
        std::sort(latencies.begin(), latencies.end());
        auto pct = [&](double p) {
            return latencies.empty() ? 0.0 : latencies[size_t(p * double(latencies.size() - 1))] / 1000.0;
        };
        state.counters["frames_per_s"] = double(frames) / 2.0;
        state.counters["lost"] = double(lost + node.HeardDropped());
        state.counters["p50_us"] = pct(0.50);
        state.counters["p99_us"] = pct(0.99);
        state.counters["ideal_per_s"] = IdealPerSecond();
    }
}
BENCHMARK(BM_BusToClientLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
