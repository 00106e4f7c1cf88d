// Many processes on one bus: a hub process serves its real-time 1 Mbit/s bus through a
// socketcand node, with a counting generator at a given share of the bus's capacity, and
// N peer processes each join it with a link node and count what reaches their own bus.
// Reported: the frames each peer lost (the worst peer, and all peers together), every
// peer's CPU as a share of a core, and the hub process's. A peer lost a frame when a
// count of the generator's did not reach its bus.
//
// A peer is either a busgate application on its own card (the driver, its IST, a reader)
// or, to show what the link and the bus cost alone, a bus that counts what reaches it.
// Each peer is this program started again with `--peer PORT [card]` (posix_spawn: the hub has
// threads running, which a fork would copy without). It answers `joined` once its link
// is in, and `frames N cpu_ns C status S` to each `?`; the end of its input ends it. A peer
// that does not join within kJoinSeconds, or does not answer, fails the run rather than
// hangs it. The peers' CPU is taken from the generator's start to the last count.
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

#include <fstream>

#include "busgate.h"
#include "hw/bench.h"
#include "hw/net/link_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCountedId = 0x123;
constexpr int kJoinSeconds = 20;
// After the generator stops, the peers are asked for their counts until none grew for
// kSettledRounds rounds kRoundMs apart (a peer whose bus fell behind real time is still
// carrying the hub's frames), or for kDrainSeconds at most.
constexpr int kRoundMs = 100;
constexpr int kSettledRounds = 3;
constexpr int kDrainSeconds = 15;

int Seconds() {
    const char* s = std::getenv("PROCS_PERF_SECONDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

uint64_t ProcessCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Whether the generator's count `count` is new after `last` (the first always is).
bool NextCount(bool* any, uint32_t* last, uint32_t count) {
    if (*any && static_cast<int32_t>(count - *last) <= 0) return false;
    *any = true;
    *last = count;
    return true;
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
        if (NextCount(&any_, &last_, count)) seen_.fetch_add(1, std::memory_order_relaxed);
    }
    const std::atomic<uint64_t>& Seen() const { return seen_; }

private:
    bool any_ = false;  // the bus thread's only
    uint32_t last_ = 0;
    std::atomic<uint64_t> seen_{0};
};

// A peer's side of the conversation: a `?` on standard input is answered with the count so
// far and the process's CPU since the peer joined; the end of the input ends the peer.
void AnswerUntilClosed(const std::atomic<uint64_t>& frames, const std::atomic<uint64_t>& status) {
    const uint64_t cpu0 = ProcessCpuNs();
    char in[64];
    ssize_t n;
    while ((n = read(0, in, sizeof in)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (in[i] != '?') continue;
            std::printf("frames %llu cpu_ns %llu status %llu\n", static_cast<unsigned long long>(frames.load()),
                        static_cast<unsigned long long>(ProcessCpuNs() - cpu0),
                        static_cast<unsigned long long>(status.load()));
            std::fflush(stdout);
        }
    }
}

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
    const std::atomic<uint64_t> none{0};
    AnswerUntilClosed(counted.Seen(), none);
    bus.Stop();
    bus.Detach(&link);
    bus.Detach(&counted);
    return 0;
}

// A peer that is a busgate application: its card on a bus linked to the hub's, read as
// an application reads (CAN_ReadEx until the queue is empty, then the driver's event).
int CardPeerMain(uint16_t port) {
    const std::string path = "/tmp/perf_hw_procs-" + std::to_string(getpid()) + ".reg";
    std::ofstream(path) << "REGEDIT4\n\n"
                           "[HKEY_LOCAL_MACHINE\\Drivers\\ISA\\orvaisa]\n"
                           "\"Dll\"=\"orvaisa.dll\"\n\"Prefix\"=\"CAN\"\n\"Index\"=dword:1\n"
                           "\"IoBase\"=dword:300\n\"Irq\"=dword:5\n\"Sysintr\"=dword:15\n"
                           "\"IsrDll\"=\"giisr.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n"
                           "\"QueueRCV\"=dword:1000\n\"QueueXMT\"=dword:80\n\"Priority256\"=dword:90\n\n"
                           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"realtime\"\n"
                           "\"BitRate\"=dword:000f4240\n\n"
                           "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Hub]\n"
                           "\"Kind\"=\"link\"\n\"Port\"=dword:"
                        << std::hex << port << std::dec
                        << "\n\"Bus\"=\"Main\"\n\n"
                           "[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card1]\n\"Type\"=\"sja1000\"\n"
                           "\"IoBase\"=dword:300\n\"Irq\"=dword:5\n\"Bus\"=\"Main\"\n";
    setenv("ORVAISA_BENCH", path.c_str(), 1);
    static const WCHAR kEvent[] = u"PerfProcsRx";
    const bool open = CAN_OpenDevice(BUSGATE_DEFAULT_KEY) == CAN_ERR_OK;
    unlink(path.c_str());
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, kEvent);
    if (!open || event == nullptr ||
        CAN_SetParam(CAN_PARAM_EVENTNAME, const_cast<WCHAR*>(kEvent), sizeof kEvent / 2 - 1) != CAN_ERR_OK ||
        CAN_Init(BUSGATE_BTR_1M) != CAN_ERR_OK) {
        std::printf("error the device did not open\n");
        return 1;
    }
    hw::net::LinkNode* link = hw::CurrentBench()->NodeAs<hw::net::LinkNode>("Hub");
    const auto deadline = Clock::now() + std::chrono::seconds(kJoinSeconds);
    while (link && !link->Joined() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf(link && link->Joined() ? "joined\n" : "error not joined\n");
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0}, overruns{0};
    std::thread watch([&] {
        AnswerUntilClosed(frames, overruns);
        stop.store(true);
    });
    bool any = false;
    uint32_t last = 0;
    while (!stop.load()) {
        CanMessageTimed msg;
        DWORD result;
        while ((result = CAN_ReadEx(&msg)) == CAN_ERR_OK) {
            if (msg.MSGTYPE == CAN_MSGTYPE_STATUS) {
                ++overruns;
                continue;
            }
            uint32_t count = 0;
            std::memcpy(&count, msg.DATA, 4);
            if (msg.ID == kCountedId && NextCount(&any, &last, count)) ++frames;
        }
        WaitForSingleObject(event, 50);
    }
    watch.join();
    CAN_Close();
    CAN_CloseDevice();
    CloseHandle(event);
    return 0;
}

struct Peer {
    pid_t pid = -1;
    int toPeer = -1;    // `?` asks for its count; closing it ends the peer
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

struct Answer {
    unsigned long long frames = 0, cpuNs = 0, status = 0;
};

bool Ask(Peer& p, Answer* a) {
    return write(p.toPeer, "?", 1) == 1 &&
           std::sscanf(ReadLine(p, "frames", 10'000).c_str(), "frames %llu cpu_ns %llu status %llu", &a->frames,
                       &a->cpuNs, &a->status) == 3;
}

bool Spawn(Peer& p, uint16_t port, bool card) {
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
    // The program's own path rather than /proc/self/exe, which under a user-mode emulator
    // would name the emulator.
    char self[4096] = "/proc/self/exe";
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) self[length] = 0;
    char flag[] = "--peer";
    char kind[] = "card";
    char* argv[] = {self, flag, const_cast<char*>(portText.c_str()), card ? kind : nullptr, nullptr};
    const int rc = posix_spawn(&p.pid, self, &actions, nullptr, argv, environ);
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

// Args: peers, load in percent of the bus's capacity for 8-byte frames, whether each peer
// is a busgate application on a card (else its bus alone counts the frames).
void BM_PeersOnOneHub(benchmark::State& state) {
    const int peers = int(state.range(0));
    const int loadPct = int(state.range(1));
    const bool card = state.range(2) != 0;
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
        for (Peer& p : ps) ok = ok && Spawn(p, server.Port(), card);
        for (Peer& p : ps)
            if (ok && ReadLine(p, "joined", kJoinSeconds * 1000 + 5000) != "joined") ok = false;
        std::vector<Answer> before(ps.size());
        for (size_t i = 0; i < ps.size() && ok; ++i) ok = Ask(ps[i], &before[i]);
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
        std::vector<Answer> answers(ps.size());
        bool answered = true;
        int settled = 0;
        for (const auto drainEnd = Clock::now() + std::chrono::seconds(kDrainSeconds);
             answered && settled < kSettledRounds && Clock::now() < drainEnd;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
            bool grew = false;
            for (size_t i = 0; i < ps.size() && answered; ++i) {
                Answer a;
                answered = Ask(ps[i], &a);
                grew = grew || a.frames != answers[i].frames;
                answers[i] = a;
            }
            settled = grew ? 0 : settled + 1;
        }
        const double drained = std::chrono::duration<double>(Clock::now() - t0).count() - seconds;

        uint64_t worstLost = 0, totalLost = 0, statusMessages = 0;
        double cpuSum = 0, cpuMax = 0;
        for (const Answer& a : answers) {
            const uint64_t lost = sent > a.frames ? sent - a.frames : 0;
            worstLost = std::max(worstLost, lost);
            totalLost += lost;
            statusMessages += a.status;
            // Its CPU over the time it carried frames (what it spent waiting to join is not counted).
            const double cpu = double(a.cpuNs - before[&a - answers.data()].cpuNs) / 1e9 / (seconds + drained);
            cpuSum += cpu;
            cpuMax = std::max(cpuMax, cpu);
        }
        for (Peer& p : ps) Reap(p);
        bus.Stop();
        bus.Detach(&server);
        bus.Detach(&gen);
        if (!answered) return state.SkipWithError("a peer did not answer");

        state.SetIterationTime(seconds);
        state.counters["frames_sent"] = double(sent);
        state.counters["frames_per_s"] = double(sent) / seconds;
        state.counters["lost_worst_peer"] = double(worstLost);
        state.counters["lost_all_peers"] = double(totalLost);
        state.counters["peer_cpu_pct_mean"] = 100 * cpuSum / double(peers);
        state.counters["peer_cpu_pct_max"] = 100 * cpuMax;
        state.counters["drain_s"] = drained;
        state.counters["hub_cpu_pct"] = 100 * double(hubCpu) / 1e9 / seconds;
        state.counters["server_lost"] = double(server.FramesLost());
        if (card) state.counters["peer_status_msgs"] = double(statusMessages);
    }
}
BENCHMARK(BM_PeersOnOneHub)
    ->ArgNames({"peers", "load_pct", "card"})
    ->Args({1, 50, 1})
    ->Args({4, 50, 1})
    ->Args({16, 50, 1})
    ->Args({32, 50, 1})
    ->Args({1, 100, 1})
    ->Args({1, 50, 0})
    ->Args({4, 50, 0})
    ->Args({16, 50, 0})
    ->Args({32, 50, 0})
    ->Args({16, 100, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) {
        const uint16_t port = uint16_t(std::atoi(argv[2]));
        return argc == 4 && std::strcmp(argv[3], "card") == 0 ? CardPeerMain(port) : PeerMain(port);
    }
    // A peer that dies mid-write must not end the hub.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
