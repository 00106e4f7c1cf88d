// The two servers (socketcand, SLCAN) against clients that misbehave, on loopback:
//  - a client that sends commands as fast as it can and never reads: the process's RSS
//    second by second (the curve goes to standard error), and its peak;
//  - the network thread's CPU while the process is at a low descriptor limit (256) and
//    clients keep connecting, and whether a client that comes later is served;
//  - how long a fresh client waits for its `V` answer while 200 half-open SLCAN clients
//    (channel open, one byte read every half second) stall on a bus of 1,000 frames a
//    second, and of 8,000 (about all a 1 Mbit/s bus carries), with the network thread's
//    CPU meanwhile.
//  - python-can's SLCAN client on a saturated bus: the frames it takes a second, those lost
//    for it, and whether it keeps its connection.
// NET_PERF_SECONDS sets how long the never-reading client sends and python-can reads
// (default 10).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hw/net/slcan_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "net_test_client.h"
#include "test_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using hw::net::ServerConfig;

int Seconds() {
    const char* s = std::getenv("NET_PERF_SECONDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

double RssMb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The stat file of the process's (last) thread named `name`, kept open so that it can be
// read at the descriptor limit; -1 if there is none.
int FindThreadStat(const char* name) {
    int found = -1;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        if (found >= 0) close(found);
        found = open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    }
    closedir(dir);
    return found;
}

// A thread names itself once it runs: wait for that.
int OpenThreadStat(const char* name) {
    int fd = -1;
    for (int i = 0; i < 200 && (fd = FindThreadStat(name)) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fd;
}

// CPU seconds the thread used so far.
double ThreadCpu(int statFd) {
    char buf[1024];
    const ssize_t n = statFd < 0 ? -1 : pread(statFd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    // After the name: state, then fields 4 to 13; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<hw::net::ServerNode> MakeServer(bool slcan, hw::VirtualBus* bus) {
    ServerConfig config{"Net", "Main", "127.0.0.1", 0};
    if (slcan) return std::make_unique<hw::net::SlcanNode>(bus, config);
    return std::make_unique<hw::net::SocketcandNode>(bus, config);
}

// A real-time 1 Mbit/s bus whose generator sends 8-byte frames (every `periodNs`, or as
// fast as the bus takes them when 0), acknowledged by a recorder, served by SLCAN.
struct ServedBus {
    explicit ServedBus(uint64_t periodNs) : bus(hw::BusClock::RealTime, 1'000'000), gen(Generator(periodNs)) {
        bus.SetName("Main");
        node = MakeServer(true, &bus);
    }
    bool Start(std::string* error) {
        if (!node->Start(error)) return false;
        bus.Attach(&ack);
        bus.Attach(&gen);
        bus.Attach(node.get());
        bus.Start();
        return true;
    }
    void Stop() {
        bus.Stop();
        bus.Detach(node.get());
    }
    static hw::GeneratorConfig Generator(uint64_t periodNs) {
        hw::GeneratorConfig g;
        g.frame.id = 0x123;
        g.frame.dlc = 8;
        g.periodNs = periodNs;
        g.saturate = periodNs == 0;
        return g;
    }

    hw::VirtualBus bus;
    hw::PeriodicGenerator gen;
    hw::Recorder ack{1024, true};
    std::unique_ptr<hw::net::ServerNode> node;
};

void BM_CommandsNeverRead(benchmark::State& state) {
    const bool slcan = state.range(0) != 0;
    for (auto _ : state) {
        hw::VirtualBus bus(hw::BusClock::RealTime, 1'000'000);
        bus.SetName("Main");
        auto node = MakeServer(slcan, &bus);
        std::string error;
        if (!node->Start(&error)) return state.SkipWithError(error.c_str());
        nettest::Client c;
        if (!c.Connect(node->Port())) return state.SkipWithError("no server");
        std::string burst;
        while (burst.size() < 64 * 1024) burst += slcan ? "V\r" : "< echo >";
        const double start = RssMb();
        double peak = start;
        std::fprintf(stderr, "%s RSS MB by second:", slcan ? "slcan" : "socketcand");
        const auto begin = Clock::now();
        bool ended = false;
        for (int second = 1; second <= Seconds() && !ended; ++second) {
            while (Clock::now() - begin < std::chrono::seconds(second)) {
                const ssize_t n = send(c.Fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ended = true;  // the server let the client go
                    break;
                }
                if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double rss = RssMb();
            peak = std::max(peak, rss);
            std::fprintf(stderr, " %.0f", rss);
        }
        std::fprintf(stderr, "%s\n", ended ? " (dropped)" : "");
        state.counters["rss_start_mb"] = start;
        state.counters["rss_peak_mb"] = peak;
        state.counters["dropped"] = node->DroppedClients();
    }
}
BENCHMARK(BM_CommandsNeverRead)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A child process (its own descriptors) keeps connecting while the server's process is
// held at 256 descriptors.
void BM_AcceptAtDescriptorLimit(benchmark::State& state) {
    for (auto _ : state) {
        rlimit old;
        getrlimit(RLIMIT_NOFILE, &old);
        hw::VirtualBus bus(hw::BusClock::RealTime, 1'000'000);
        bus.SetName("Main");
        auto node = MakeServer(true, &bus);
        std::string error;
        if (!node->Start(&error)) return state.SkipWithError(error.c_str());
        const int stat = OpenThreadStat("bus-net");
        rlimit low = old;
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        const uint16_t port = node->Port();
        const pid_t child = fork();
        if (child == 0) {
            // Only system calls here: the parent's other threads may have held a lock
            // of the C library when it forked.
            setrlimit(RLIMIT_NOFILE, &old);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < 400; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                    [[maybe_unused]] ssize_t n = write(fd, "V\r", 2);  // a client that speaks is kept
            }
            pause();
            _exit(0);
        }
        // Connections the listening socket could not queue are tried again by the kernel
        // after 1, 3, 7 s: time for the server to reach its limit.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        const double cpu0 = ThreadCpu(stat);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = (ThreadCpu(stat) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
        const size_t atLimit = node->Clients();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // Once the others are gone, a newcomer is served again.
        const auto gone = Clock::now();
        bool served = false;
        while (!served && Clock::now() - gone < std::chrono::seconds(10)) {
            nettest::Client late;
            if (late.Connect(port)) {
                late.Send("V\r");
                std::string got;
                served = late.ReadUntil("V0101\r", &got, 1000);
            }
        }
        setrlimit(RLIMIT_NOFILE, &old);
        if (stat >= 0) close(stat);
        state.counters["net_thread_cpu_pct"] = 100 * cpu;
        state.counters["clients"] = atLimit;
        state.counters["late_client_served"] = served;
    }
}
BENCHMARK(BM_AcceptAtDescriptorLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshClientAnswerBesideHalfOpenOnes(benchmark::State& state) {
    constexpr int kHalfOpen = 200;
    for (auto _ : state) {
        ServedBus served(static_cast<uint64_t>(1e9 / double(state.range(0))));
        auto& node = served.node;
        std::string error;
        if (!served.Start(&error)) return state.SkipWithError(error.c_str());
        const nettest::HalfOpenClients stalled(node->Port(), kHalfOpen, "O\r");
        if (!stalled.Connected()) return state.SkipWithError("no server");
        // Answer times while the half-open clients' outputs fill, and once they are full.
        const int stat = OpenThreadStat("bus-net");
        const double cpu0 = ThreadCpu(stat);
        const auto t0 = Clock::now();
        std::vector<double> waits;
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            nettest::Client fresh;
            const auto asked = Clock::now();
            if (!fresh.Connect(node->Port())) break;
            fresh.Send("V\r");
            std::string got;
            const bool answered = fresh.ReadUntil("V0101\r", &got, 10000);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            waits.push_back(answered ? ms : 10000.0);
            std::fprintf(stderr, " %.0f", waits.back());
        }
        std::fprintf(stderr, " ms to the V answer, one probe every 1.5 s\n");
        const double cpu = (ThreadCpu(stat) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
        if (stat >= 0) close(stat);
        served.Stop();
        std::sort(waits.begin(), waits.end());
        state.counters["answer_ms_min"] = waits.empty() ? -1 : waits.front();
        state.counters["answer_ms_median"] = waits.empty() ? -1 : waits[waits.size() / 2];
        state.counters["answer_ms_max"] = waits.empty() ? -1 : waits.back();
        state.counters["net_thread_cpu_pct"] = 100 * cpu;
    }
}
BENCHMARK(BM_FreshClientAnswerBesideHalfOpenOnes)
    ->Arg(1000)
    ->Arg(8000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// python-can's SLCAN client, which takes a few thousand frames a second, on a saturated
// 1 Mbit/s bus: what it takes, what it loses, and whether it keeps its connection.
void BM_PythonCanSlcanOnSaturatedBus(benchmark::State& state) {
    const char* script =
        "import can, sys, time\n"
        "bus = can.Bus(interface='slcan', channel='socket://127.0.0.1:' + sys.argv[1], bitrate=1000000,\n"
        "              sleep_after_open=0)\n"
        "n, end = 0, time.monotonic() + float(sys.argv[2])\n"
        "try:\n"
        "    while time.monotonic() < end:\n"
        "        if bus.recv(timeout=1.0) is not None: n += 1\n"
        "    print('frames', n, flush=True)\n"
        "except Exception as e:\n"
        "    print('lost the connection after', n, 'frames:', e, flush=True)\n"
        "bus.shutdown()\n";
    for (auto _ : state) {
        ServedBus served(0);
        auto& node = served.node;
        std::string error;
        if (!served.Start(&error)) return state.SkipWithError(error.c_str());
        const int seconds = Seconds();
        const uint64_t onBus0 = served.bus.Stats().framesOk;
        proctest::Child python;
        if (!python.Start({"/usr/bin/python3", "-c", script, std::to_string(node->Port()), std::to_string(seconds)}))
            return state.SkipWithError("python3 did not start");
        python.Wait((seconds + 30) * 1000);
        const uint64_t onBus = served.bus.Stats().framesOk - onBus0;
        served.Stop();
        std::fprintf(stderr, "python-can: %s", python.Output().c_str());
        const size_t at = python.Output().find("frames ");
        const double frames = at == std::string::npos ? 0 : std::atof(python.Output().c_str() + at + 7);
        state.counters["python_frames_per_s"] = frames / seconds;
        state.counters["bus_frames"] = onBus;
        state.counters["python_frames"] = frames;
        state.counters["lost_for_it"] = node->FramesLost();
        state.counters["dropped"] = node->DroppedClients();
    }
}
BENCHMARK(BM_PythonCanSlcanOnSaturatedBus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
