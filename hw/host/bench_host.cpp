// The bench host: a bench's buses and nodes running with no application on them, the way
// a virtual CAN interface or an emulator's CAN bus runs by itself. Servers, links,
// generators, players, recorders and monitors do their work; the device's console (the
// nodes' lines: served on, joined, dropped, the monitor's load) goes to standard output.
// It runs until Ctrl-C, SIGTERM or --seconds, and ends through the platform's exit
// sequence, which stops every node in order, so that the recorders' files are complete.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ce_console.h"
#include "ce_hal.h"

namespace {

constexpr int kExitBooted = 0;
constexpr int kExitNotBooted = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string bench;     // empty: what the platform picks ($ORVAISA_BENCH, else the default)
    double seconds = 0;    // 0: until a stop signal
    bool quiet = false;
};

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: bench_host [--seconds N] [--quiet] [BENCH]\n"
                 "\n"
                 "Boots BENCH (a bench file; without it $ORVAISA_BENCH, else the default bench)\n"
                 "with its buses and nodes and no application, prints the device's console\n"
                 "(servers, links, monitors) on standard output, and runs until Ctrl-C or\n"
                 "SIGTERM, or for N seconds. The nodes then shut down in order: recorders\n"
                 "complete their files.\n"
                 "\n"
                 "  --seconds N  stop after N seconds\n"
                 "  --quiet      do not print the console\n"
                 "  --help       this text\n"
                 "\n"
                 "Exit status: 0 after a run, 130 or 143 after Ctrl-C or SIGTERM,\n"
                 "1 when the bench did not boot, 2 for bad arguments.\n");
}

bool ParseSeconds(const char* text, double* seconds) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(value) || value <= 0 || value > 1e6) return false;
    *seconds = value;
    return true;
}

// False with the message printed when the arguments are bad; *help when --help was given.
bool ParseArguments(int argc, char** argv, Options* options, bool* help) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            *help = true;
            return true;
        }
        if (a == "--quiet" || a == "-q") {
            options->quiet = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            if (!ParseSeconds(argv[++i], &options->seconds)) {
                std::fprintf(stderr, "bench_host: --seconds takes a positive number, not \"%s\"\n", argv[i]);
                return false;
            }
        } else if (a.rfind("-", 0) == 0 && a.size() > 1) {
            std::fprintf(stderr, "bench_host: unknown option \"%s\"\n", a.c_str());
            return false;
        } else if (options->bench.empty()) {
            options->bench = a;
        } else {
            std::fprintf(stderr, "bench_host: one bench at a time (\"%s\" and \"%s\")\n", options->bench.c_str(),
                         a.c_str());
            return false;
        }
    }
    return true;
}

const char* SignalName(int signal) { return signal == SIGINT ? "interrupt" : "terminate"; }

}  // namespace

int main(int argc, char** argv) {
    // Before the boot starts the bench's threads, so that they leave the signals to the watcher.
    CeWatchStopSignals();
    Options options;
    bool help = false;
    if (!ParseArguments(argc, argv, &options, &help)) {
        Usage(stderr);
        return kExitUsage;
    }
    if (help) {
        Usage(stdout);
        return kExitBooted;
    }
    if (!options.bench.empty()) setenv("ORVAISA_BENCH", options.bench.c_str(), 1);
    if (options.quiet) CeConsoleSetLogFile("/dev/null");

    std::string error;
    if (!cehal::Boot(&error)) {
        std::fprintf(stderr, "%s\nbench_host: the bench did not boot\n", error.c_str());
        return kExitNotBooted;
    }
    const std::string bench = cehal::BenchFile();
    if (options.seconds > 0) {
        std::fprintf(stderr, "bench_host: %s runs for %g s (Ctrl-C ends it sooner)\n", bench.c_str(), options.seconds);
    } else {
        std::fprintf(stderr, "bench_host: %s runs until Ctrl-C\n", bench.c_str());
    }
    const DWORD wait = options.seconds > 0 ? static_cast<DWORD>(std::llround(options.seconds * 1000)) : INFINITE;
    int stop = CeWaitStopSignal(wait);
    if (stop) {
        std::fprintf(stderr, "bench_host: %s: shutting the bench down\n", SignalName(stop));
        return 128 + stop;
    }
    std::fprintf(stderr, "bench_host: %g s passed: shutting the bench down\n", options.seconds);
    return kExitBooted;
}
