// RcvQueue producer/consumer throughput with 24-byte records, side by side with two
// well-known single-producer/single-consumer queues at the same capacity, and the
// allocations on the per-message paths (receive and transmit side), counted.
//
// Each run moves kItems records from a producer thread to the consumer (the benchmark
// thread); a full queue makes the producer retry (RcvQueueReserveIfFree, the reserve
// path without the overrun policy), an empty one the consumer. At the end the ratio of
// RcvQueue's rate to the better of the other two is printed per capacity.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "can_core.h"
#include "readerwriterqueue/readerwriterqueue.h"

namespace {

constexpr uint32_t kItems = 1u << 20;

CanMessageTimed Record(uint32_t seq) {
    CanMessageTimed r{};
    r.ID = seq & 0x7FF;
    r.LEN = 8;
    std::memcpy(r.DATA, &seq, 4);
    r.TIMESTAMP = seq;
    return r;
}

// Runs `produce` on a thread of its own and `consume` here; checks the sequence.
template <class Produce, class Consume>
void MoveItems(benchmark::State& state, Produce produce, Consume consume) {
    for (auto _ : state) {
        std::thread producer([&] {
            for (uint32_t i = 0; i < kItems; ++i) produce(Record(i));
        });
        CanMessageTimed r;
        uint64_t bad = 0;
        for (uint32_t i = 0; i < kItems; ++i) {
            consume(r);
            bad += r.TIMESTAMP != i;
        }
        producer.join();
        if (bad) state.SkipWithError("records out of order");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

void BM_RcvQueue(benchmark::State& state) {
    const uint32_t capacity = static_cast<uint32_t>(state.range(0));
    std::vector<CanMessageTimed> slots(capacity);
    CanCore core;
    core.Rcv.Slots = slots.data();
    core.Rcv.Length = capacity;
    MoveItems(
        state,
        [&](const CanMessageTimed& r) {
            CanMessageTimed* slot;
            while (!(slot = RcvQueueReserveIfFree(core))) {
            }
            std::memcpy(slot, &r, sizeof r);
            RcvQueueCommit(core);
        },
        [&](CanMessageTimed& r) {
            while (RcvQueueReadTimed(core, &r) != CAN_ERR_OK) {
            }
        });
}

void BM_ReaderWriterQueue(benchmark::State& state) {
    moodycamel::ReaderWriterQueue<CanMessageTimed> q(static_cast<size_t>(state.range(0)) - 1);
    MoveItems(
        state,
        [&](const CanMessageTimed& r) {
            while (!q.try_enqueue(r)) {
            }
        },
        [&](CanMessageTimed& r) {
            while (!q.try_dequeue(r)) {
            }
        });
}

void BM_SpscQueue(benchmark::State& state) {
    boost::lockfree::spsc_queue<CanMessageTimed> q(static_cast<size_t>(state.range(0)) - 1);
    MoveItems(
        state,
        [&](const CanMessageTimed& r) {
            while (!q.push(r)) {
            }
        },
        [&](CanMessageTimed& r) {
            while (!q.pop(r)) {
            }
        });
}

// Capacity in slots; each queue holds capacity - 1 records, as RcvQueue does.
BENCHMARK(BM_RcvQueue)->Arg(128)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReaderWriterQueue)->Arg(128)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpscQueue)->Arg(128)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Allocations on the per-message paths: receive reserve/commit/reads, the overrun
// policy, and both send operations with the queue take.
void BM_PerMessageAllocations(benchmark::State& state) {
    std::vector<CanMessageTimed> rcv(128);
    std::vector<CanMessage> xmt(128);
    struct Busy final : RegisterPort {  // transmit buffer busy: every send is queued
        uint8_t Read(uint8_t) override { return 0; }
        void Write(uint8_t, uint8_t) override {}
    } regs;
    CanCore core;
    core.Regs = &regs;
    core.Rcv.Slots = rcv.data();
    core.Rcv.Length = 128;
    CoreInitializeLocks(core);
    {
        CoreLockHeld held(core.XmtLock);
        core.Xmt.Slots = xmt.data();
        core.Xmt.Length = 128;
    }
    CanMessage msgs[4] = {};
    CanMessageTimed out[8];
    uint64_t allocations = 0, messages = 0;
    for (auto _ : state) {
        AllocCounter counter;
        for (int i = 0; i < 200; ++i) {  // overruns the queue too
            if (CanMessageTimed* slot = RcvQueueReserve(core)) {
                *slot = Record(i);
                RcvQueueCommit(core);
            }
        }
        RcvQueueRead(core, reinterpret_cast<CanMessage*>(out));
        RcvQueueReadTimed(core, out);
        while (RcvQueueReadMany(core, out, 8) != 0) {
        }
        uint32_t taken = 0;
        for (int i = 0; i < 40; ++i) {
            XmtSend(core, msgs[0]);
            XmtSendMany(core, msgs, 4, &taken);
        }
        {
            CoreLockHeld held(core.XmtLock);
            while (XmtQueueTake(core)) {
            }
        }
        allocations += counter.Count();
        messages += 200 + 200;
    }
    CoreDeleteLocks(core);
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_PerMessageAllocations)->Iterations(1000);

// Keeps the median rate of each queue and prints our rate against the better of the
// other two per capacity.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") continue;
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            const std::string capacity = run.run_name.args;
            rates_[capacity][name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [capacity, rates] : rates_) {
            const double ours = rates.count("BM_RcvQueue") ? rates.at("BM_RcvQueue") : 0;
            double best = 0;
            for (const auto& [name, rate] : rates) {
                if (name != "BM_RcvQueue" && rate > best) best = rate;
            }
            if (best > 0) {
                std::printf("capacity %s: RcvQueue %.1f M/s, best other %.1f M/s, ratio %.2f\n", capacity.c_str(),
                            ours / 1e6, best / 1e6, ours / best);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
