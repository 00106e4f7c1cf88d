// What a recorder writing a file costs the bus model: frames per second (of the bus
// thread's processor time) a saturated 1 Mbit/s virtual bus carries with no recorder and
// with one recorder writing each format to a file; the recorder's writer thread formats
// and writes on a processor of its own. Dropped records (the writer thread not keeping up
// with a bus running far faster than real time) are shown as a counter. Each format is
// set against the bus without a recorder after the table, and every run against the
// bus's frame time (x_frame_time: processor time per frame over the frame's time on the
// bus). On a loaded machine compare the best of interleaved repetitions
// (--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "hw/nodes.h"
#include "hw/recorder_file.h"
#include "hw/virtual_bus.h"
#include "hw_test_util.h"
#include "perf_report.h"

namespace {

using namespace hw;
using namespace hwtest;

void Run(benchmark::State& state, std::optional<LogFormat> format) {
    VirtualBus bus(BusClock::Virtual, 1'000'000);
    GeneratorConfig cfg;
    cfg.frame = Std(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    cfg.saturate = true;
    cfg.counter = true;
    PeriodicGenerator gen(cfg);
    Recorder acker(16, true);
    Recorder recorder(16);
    const std::string path = "/tmp/perf_hw_recorder." + std::to_string(getpid()) + "." +
                             (format ? LogFormatName(*format) : "none");
    if (format) {
        std::string error;
        LogOutput::Options options;
        options.owner = "perf";
        recorder.SetFile(RecorderFile::Open(path, *format, "Main", 0, options, &error));
        if (!recorder.File()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    bus.Attach(&gen);
    bus.Attach(&acker);
    bus.Attach(&recorder);
    const uint64_t slot = (FrameBitLength(cfg.frame) + kIntermissionBits) * 1000ull;
    for (auto _ : state) bus.AdvanceBy(slot * 100);
    state.SetItemsProcessed(static_cast<int64_t>(gen.Sent()));
    state.counters["x_frame_time"] = benchmark::Counter(double(gen.Sent()) * double(slot) / 1e9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (format) {
        recorder.Flush(60'000);
        state.counters["dropped"] = static_cast<double>(recorder.File()->Output().Dropped());
    }
    bus.Detach(&gen);
    bus.Detach(&acker);
    bus.Detach(&recorder);
    recorder.SetFile(nullptr);
    unlink(path.c_str());
}

void BM_SaturatedBus_NoRecorder(benchmark::State& state) { Run(state, std::nullopt); }
void BM_SaturatedBus_Candump(benchmark::State& state) { Run(state, LogFormat::Candump); }
void BM_SaturatedBus_Pcap(benchmark::State& state) { Run(state, LogFormat::Pcap); }
void BM_SaturatedBus_Asc(benchmark::State& state) { Run(state, LogFormat::Asc); }
BENCHMARK(BM_SaturatedBus_NoRecorder);
BENCHMARK(BM_SaturatedBus_Candump);
BENCHMARK(BM_SaturatedBus_Pcap);
BENCHMARK(BM_SaturatedBus_Asc);

}  // namespace

int main(int argc, char** argv) {
    return perfreport::Main(argc, argv,
                            {{"BM_SaturatedBus_Candump", "BM_SaturatedBus_NoRecorder"},
                             {"BM_SaturatedBus_Pcap", "BM_SaturatedBus_NoRecorder"},
                             {"BM_SaturatedBus_Asc", "BM_SaturatedBus_NoRecorder"}});
}
