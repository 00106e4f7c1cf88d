// Many processes on one bus: a hub process serves its real-time 1 Mbit/s bus through a
// socketcand node, with a counting generator at a given share of the bus's capacity, and
// N peer processes each join it with a link node and count what reaches their own bus.
// Reported: the frames each peer lost (the worst peer, and all peers together), every
// peer's CPU as a share of a core, and the hub process's. A peer lost a frame when a
// count of the generator's did not reach its bus.
//
// Each peer is this program started again with `--peer PORT` (posix_spawn: the hub has
// threads running, which a fork would copy without). It answers `joined` once its link
// is in, and `frames N cpu_ns C` when its standard input closes; a peer that does not
// join within kJoinSeconds, or does not answer, fails the run rather than hangs it.
//
// PROCS_PERF_SECONDS sets how long the generator sends (default 5). Loopback only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hw/net/link_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCountedId = 0x123;
constexpr int kJoinSeconds = 20;
// Frames still on their way when the generator stops: the link's network hop and the
// peer's bus take well under this.
constexpr auto kDrain = std::chrono::milliseconds(500);

int Seconds() {
    const char* s = std::getenv("PROCS_PERF_SECONDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

uint64_t ProcessCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Counts the generator's frames that ended well on this bus, each count once.
class CountedFrames final : public hw::BusNode {
public:
    uint32_t BitRate() const override { return hw::kBusBitRate; }
    std::optional<hw::CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return true; }
    bool SendsActiveErrorFlags() const override { return false; }
    void FrameDone(const hw::CanFrame&, hw::FrameOutcome, bool, uint64_t) override {}
    void ObserveFrame(const hw::FrameEvent& event) override {
        if (event.outcome != hw::FrameOutcome::Success || event.frame.id != kCountedId) return;
        uint32_t count = 0;
        std::memcpy(&count, event.frame.data, 4);
        // Counts arrive in order over one TCP stream: anything else is a repeat.
        if (seen_.load(std::memory_order_relaxed) != 0 && count <= last_) return;
        last_ = count;
        seen_.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t Seen() const { return seen_.load(std::memory_order_relaxed); }

private:
    uint32_t last_ = 0;  // the bus thread's only
    std::atomic<uint64_t> seen_{0};
};

// A peer: its own real-time bus, joined to the hub's, with the counter on it.
int PeerMain(uint16_t port) {
    hw::VirtualBus bus(hw::BusClock::RealTime, hw::kBusBitRate);
    bus.SetName("Peer");
    CountedFrames counted;
    hw::net::LinkNode link(&bus, hw::net::LinkConfig{"Hub", "127.0.0.1", port, "Main"});
    std::string error;
    if (!link.Start(&error)) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    bus.Attach(&counted);
    bus.Attach(&link);
    bus.Start();
    const auto deadline = Clock::now() + std::chrono::seconds(kJoinSeconds);
    while (!link.Joined() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf(link.Joined() ? "joined\n" : "error not joined\n");
    std::fflush(stdout);
    const uint64_t cpu0 = ProcessCpuNs();
    char sink[64];
    while (read(0, sink, sizeof sink) > 0) {
    }
    std::printf("frames %llu cpu_ns %llu\n", static_cast<unsigned long long>(counted.Seen()),
                static_cast<unsigned long long>(ProcessCpuNs() - cpu0));
    std::fflush(stdout);
    bus.Stop();
    bus.Detach(&link);
    bus.Detach(&counted);
    return 0;
}

struct Peer {
    pid_t pid = -1;
    int toPeer = -1;    // closing it ends the peer's count
    int fromPeer = -1;  // its lines
    std::string lines;
};

// The peer's next line starting with `word` within `timeoutMs` (its console lines, which
// share its output, are passed over); empty when it gave none.
std::string ReadLine(Peer& p, const char* word, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t end = p.lines.find('\n');
        if (end != std::string::npos) {
            std::string line = p.lines.substr(0, end);
            p.lines.erase(0, end + 1);
            if (line.rfind(word, 0) == 0 || line.rfind("error", 0) == 0) return line;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        pollfd pfd{p.fromPeer, POLLIN, 0};
        if (poll(&pfd, 1, int(left)) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(p.fromPeer, buffer, sizeof buffer);
        if (n <= 0) return {};
        p.lines.append(buffer, size_t(n));
    }
}

bool Spawn(Peer& p, uint16_t port) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string portText = std::to_string(port);
    char self[] = "/proc/self/exe";
    char flag[] = "--peer";
    char* argv[] = {self, flag, const_cast<char*>(portText.c_str()), nullptr};
    const int rc = posix_spawn(&p.pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    p.toPeer = in[1];
    p.fromPeer = out[0];
    return rc == 0;
}

void Reap(Peer& p) {
    if (p.toPeer >= 0) close(p.toPeer);
    if (p.fromPeer >= 0) close(p.fromPeer);
    if (p.pid > 0) {
        // A peer that answered exits by itself; one that did not is not waited for.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (waitpid(p.pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(p.pid, SIGKILL);
                waitpid(p.pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    p = Peer{};
}

// Args: peers, load in percent of the bus's capacity for 8-byte frames.
void BM_PeersOnOneHub(benchmark::State& state) {
    const int peers = int(state.range(0));
    const int loadPct = int(state.range(1));
    for (auto _ : state) {
        hw::VirtualBus bus(hw::BusClock::RealTime, hw::kBusBitRate);
        bus.SetName("Main");
        // An 8-byte standard frame with its intermission takes about 115 bit times.
        hw::GeneratorConfig g;
        g.frame.id = kCountedId;
        g.frame.dlc = 8;
        g.counter = true;
        g.periodNs = uint64_t(115'000.0 * 100.0 / double(loadPct));
        hw::PeriodicGenerator gen(g);
        gen.SetEnabled(false);
        hw::net::SocketcandNode server(&bus, hw::net::ServerConfig{"Hub", "Main", "127.0.0.1", 0});
        std::string error;
        if (!server.Start(&error)) return state.SkipWithError(error.c_str());
        bus.Attach(&gen);
        bus.Attach(&server);
        bus.Start();

        std::vector<Peer> ps(static_cast<size_t>(peers));
        bool ok = true;
        for (Peer& p : ps) ok = ok && Spawn(p, server.Port());
        for (Peer& p : ps)
            if (ok && ReadLine(p, "joined", kJoinSeconds * 1000 + 5000) != "joined") ok = false;
        if (!ok) {
            for (Peer& p : ps) Reap(p);
            bus.Stop();
            bus.Detach(&server);
            return state.SkipWithError("a peer did not join");
        }

        const uint64_t hubCpu0 = ProcessCpuNs();
        const auto t0 = Clock::now();
        gen.SetEnabled(true);
        bus.Wake();
        std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
        gen.SetEnabled(false);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const uint64_t hubCpu = ProcessCpuNs() - hubCpu0;
        const uint64_t sent = gen.Sent();
        std::this_thread::sleep_for(kDrain);
        for (Peer& p : ps) {
            close(p.toPeer);
            p.toPeer = -1;
        }

        uint64_t worstLost = 0, totalLost = 0, answered = 0;
        double cpuSum = 0, cpuMax = 0;
        for (Peer& p : ps) {
            unsigned long long frames = 0, cpuNs = 0;
            const std::string line = ReadLine(p, "frames", 10'000);
            if (std::sscanf(line.c_str(), "frames %llu cpu_ns %llu", &frames, &cpuNs) != 2) continue;
            ++answered;
            const uint64_t lost = sent > frames ? sent - frames : 0;
            worstLost = std::max(worstLost, lost);
            totalLost += lost;
            const double cpu = double(cpuNs) / 1e9 / (seconds + 0.5);
            cpuSum += cpu;
            cpuMax = std::max(cpuMax, cpu);
        }
        for (Peer& p : ps) Reap(p);
        bus.Stop();
        bus.Detach(&server);
        bus.Detach(&gen);
        if (answered != ps.size()) return state.SkipWithError("a peer did not answer");

        state.SetIterationTime(seconds);
        state.counters["frames_sent"] = double(sent);
        state.counters["frames_per_s"] = double(sent) / seconds;
        state.counters["lost_worst_peer"] = double(worstLost);
        state.counters["lost_all_peers"] = double(totalLost);
        state.counters["peer_cpu_pct_mean"] = 100 * cpuSum / double(peers);
        state.counters["peer_cpu_pct_max"] = 100 * cpuMax;
        state.counters["hub_cpu_pct"] = 100 * double(hubCpu) / 1e9 / seconds;
        state.counters["server_lost"] = double(server.FramesLost());
    }
}
BENCHMARK(BM_PeersOnOneHub)
    ->ArgNames({"peers", "load_pct"})
    ->Args({1, 50})
    ->Args({4, 50})
    ->Args({16, 50})
    ->Args({32, 50})
    ->Args({16, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return PeerMain(uint16_t(std::atoi(argv[2])));
    // A peer that dies mid-write must not end the hub.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
