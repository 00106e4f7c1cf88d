// What every benchmark program prints after Google Benchmark's table: each benchmark's
// figure against its peer's from the same run. A figure alone moves with the host's
// load and with emulation; the ratio to a peer measured minutes apart on the same
// host does not move much, so it is what the figures are compared by.
//
// A benchmark that moves a bus reports its cost against the bus's frame time itself
// (counters named *_x_frame_time: the cost of one frame over the bus time one frame
// takes, from the same run); this reporter adds the pairs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace perfreport {

// `name` measured against `peer`, both as the table names them without options
// ("BM_Library_Status", "BM_ReadMany/64"). Compared per item where both count items,
// else per iteration; in CPU time unless a benchmark times real or manual time.
struct Peer {
    std::string name;
    std::string peer;
};

class PeerReporter : public benchmark::ConsoleReporter {
public:
    explicit PeerReporter(std::vector<Peer> peers) : peers_(std::move(peers)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the median stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            figures_[name] = FigureOf(run);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const Peer& p : peers_) {
            auto a = figures_.find(p.name), b = figures_.find(p.peer);
            if (a == figures_.end() || b == figures_.end() || b->second.ns <= 0) continue;
            if (!header) {
                std::printf("\n%-44s %12s   %-44s %12s %8s\n", "benchmark", "ns", "peer", "ns", "ratio");
                header = true;
            }
            const bool perItem = a->second.perItem && b->second.perItem;
            const double ours = perItem ? a->second.nsPerItem : a->second.ns;
            const double theirs = perItem ? b->second.nsPerItem : b->second.ns;
            std::printf("%-44s %12.1f   %-44s %12.1f %8.2f%s\n", p.name.c_str(), ours, p.peer.c_str(), theirs,
                        ours / theirs, perItem ? "  (per item)" : "");
        }
    }

private:
    struct Figure {
        double ns = 0;         // per iteration
        double nsPerItem = 0;  // per item, where the benchmark counts items
        bool perItem = false;
    };

    static Figure FigureOf(const Run& run) {
        const bool real = !run.run_name.time_type.empty();  // "real_time" or "manual_time"
        const double perIteration = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
        Figure f;
        f.ns = perIteration * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const auto items = run.counters.find("items_per_second");
        if (items != run.counters.end() && items->second.value > 0) {
            f.perItem = true;
            f.nsPerItem = 1e9 / items->second.value;
        }
        return f;
    }

    std::vector<Peer> peers_;
    std::map<std::string, Figure> figures_;
};

// The program's main: runs the benchmarks the command line selects, then the pairs.
inline int Main(int argc, char** argv, std::vector<Peer> peers) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerReporter reporter(std::move(peers));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace perfreport
