// The bench host as a user runs it: a child process on a bench of its own, ended by a
// signal or by --seconds, its files read afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "test_process.h"

namespace {

using proctest::Child;

// Builds the command line: proctest::Emulated supplies the leading words for BENCH_HOST_PROGRAM,
// and the caller's arguments follow in the order given. For example, Host({"--quiet", bench_})
// ends with those two words.
std::vector<std::string> Host(std::vector<std::string> args) {
    std::vector<std::string> argv = proctest::Emulated({BENCH_HOST_PROGRAM});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A real-time bus with traffic, an ASC and a candump recorder writing into `dir`, and a
// monitor whose lines go to the console.
class BenchHost : public testing::Test {
protected:
    // Each test gets a fresh directory. The bench file written there gives the recorders absolute
    // paths inside that directory, so the tests read their output from dir_ and TearDown removes
    // it all. The generator sends id 0x123 with bytes 01 02 03 every 0x2710 µs (10 ms), and the
    // monitor reports every 0x64 ms (100 ms), so a half-second run records many frames and prints
    // several load lines.
    void SetUp() override {
        dir_ = proctest::MakeTempDir("bench-host");
        ASSERT_FALSE(dir_.empty());
        bench_ = dir_ + "/traffic.reg";
        std::ofstream(bench_) << "REGEDIT4\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n"
                                 "\"Clock\"=\"realtime\"\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Echo]\n"
                                 "\"Kind\"=\"echo\"\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Tick]\n"
                                 "\"Kind\"=\"generator\"\n"
                                 "\"Id\"=dword:00000123\n"
                                 "\"Data\"=hex:01,02,03\n"
                                 "\"PeriodUs\"=dword:00002710\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Asc]\n"
                                 "\"Kind\"=\"recorder\"\n"
                                 "\"File\"=\""
                              << dir_ << "/bus.asc\"\n\n"
                                         "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Dump]\n"
                                         "\"Kind\"=\"recorder\"\n"
                                         "\"File\"=\""
                              << dir_ << "/bus.log\"\n\n"
                                         "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Load]\n"
                                         "\"Kind\"=\"monitor\"\n"
                                         "\"IntervalMs\"=dword:00000064\n";
    }
    void TearDown() override { proctest::RemoveDir(dir_); }

    // The ASC log as written, which a complete one ends with its footer.
    std::string Asc() const { return proctest::Slurp(dir_ + "/bus.asc"); }
    // True only when the text ends with the footer and has something before it. A log cut off
    // mid-write, or one holding nothing but the footer, counts as incomplete.
    static bool Complete(const std::string& asc) {
        const std::string footer = "End TriggerBlock\n";
        return asc.size() > footer.size() && asc.compare(asc.size() - footer.size(), footer.size(), footer) == 0;
    }

    std::string dir_, bench_;
};

// One way of stopping the host: the signal sent and the exit status the host must then return.
struct StopCase {
    const char* name;
    int signal;
    int exitCode;
};
// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class BenchHostStop : public BenchHost, public testing::WithParamInterface<StopCase> {};

// The signal is sent only once the console shows output, so it interrupts a running bench rather
// than a boot. The 60 s limits only bound a hang. On failure, only the ASC log's last 400
// characters are shown, since a full log can be long.
TEST_P(BenchHostStop, ASignalShutsTheNodesDownInOrderAndCompletesTheFiles) {
    Child host;
    ASSERT_TRUE(host.Start(Host({bench_})));
    // The monitor's first line: the bench booted and its bus moves frames.
    ASSERT_TRUE(host.WaitForLine("(", 60000)) << host.Output();
    ASSERT_TRUE(host.Signal(GetParam().signal));
    EXPECT_EQ(host.Wait(60000), GetParam().exitCode) << host.Output();
    const std::string asc = Asc();
    EXPECT_TRUE(Complete(asc)) << asc.substr(asc.size() > 400 ? asc.size() - 400 : 0);
    EXPECT_NE(asc.find(" 123 "), std::string::npos) << "the generator's frames were recorded";
    EXPECT_NE(proctest::Slurp(dir_ + "/bus.log").find(" Main 123#010203"), std::string::npos);
    EXPECT_NE(host.Output().find("shutting the bench down"), std::string::npos) << host.Output();
}

// 130 and 143 are 128 plus the signal number (SIGINT 2, SIGTERM 15), the status a shell reports
// for a process ended by that signal. The lambda names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(BenchHost, BenchHostStop,
                         testing::Values(StopCase{"Interrupt", SIGINT, 130}, StopCase{"Terminate", SIGTERM, 143}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// --seconds ends the run by itself, with status 0. "Main@" marks a monitor load line;
// "bench_host:" marks the host's own messages, which must not reach standard output.
TEST_F(BenchHost, SecondsEndTheRunWithSuccessAndCompleteFiles) {
    proctest::Result r = proctest::Run(Host({"--seconds", "0.5", bench_}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Complete(Asc()));
    // The console (the monitor's load lines) went to standard output, the host's own lines elsewhere.
    EXPECT_NE(r.out.find("Main@"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bench_host:"), std::string::npos) << r.out;
}

// Even with nothing on standard output, the recorders must still write their footers.
TEST_F(BenchHost, QuietKeepsTheConsoleOffStandardOutput) {
    proctest::Result r = proctest::Run(Host({"--quiet", "--seconds", "0.5", bench_}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Complete(Asc()));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for a bench that does not boot
    int exitCode;
    const char* says;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BenchHostRefusal : public BenchHost, public testing::WithParamInterface<RefusalCase> {};

TEST_P(BenchHostRefusal, ExitStatusSaysWhatWentWrong) {
    const std::string bad = dir_ + "/bad.reg";
    std::ofstream(bad) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"sundial\"\n";
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a == "@") a = bad;
    proctest::Result r = proctest::Run(Host(args));
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE((r.out + r.err).find(GetParam().says), std::string::npos) << r.out << r.err;
}

// Status 1 means a bench that cannot be read or built, 2 a bad command line, and 0 is for --help,
// which still prints usage. TwoBenches expects the count complaint, not "cannot open", even though
// neither a.reg nor b.reg exists.
INSTANTIATE_TEST_SUITE_P(
    BenchHost, BenchHostRefusal,
    testing::Values(RefusalCase{"BenchDoesNotBoot", {"@"}, 1, "bad.reg:4: unknown clock \"sundial\""},
                    RefusalCase{"BenchMissing", {"/nonexistent/none.reg"}, 1, "cannot open the bench file"},
                    RefusalCase{"SecondsNotANumber", {"--seconds", "soon"}, 2, "--seconds takes a positive number"},
                    RefusalCase{"SecondsZero", {"--seconds", "0"}, 2, "--seconds takes a positive number"},
                    RefusalCase{"UnknownOption", {"--loud"}, 2, "unknown option \"--loud\""},
                    RefusalCase{"TwoBenches", {"a.reg", "b.reg"}, 2, "one bench at a time"},
                    RefusalCase{"Help", {"--help"}, 0, "usage: bench_host"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
