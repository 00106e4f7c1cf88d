// Where the device's threads and the hardware's run: the plan as a table, and what the
// first boot of a process makes of the environment, the bench and a refusing host.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_boot.h"
#include "ce_hal.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

// ---- The plan ----

struct PlanCase {
    // One row of the plan table: allowed is the set the process may use, request is the text the
    // variable holds, current is the processor the booting thread runs on (-1 in the row where it
    // runs outside the set), and emulated selects the emulated default.
    const char* name;
    std::vector<int> allowed;
    const char* request;
    int current;
    bool emulated;
    int device;                  // -1: floats
    std::vector<int> hardware;   // empty: floats
    const char* note;            // a part of the note, or "" for none
};

class ProcessorPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ProcessorPlans, DeviceOnOneHardwareOnTheRest) {
    const PlanCase& c = GetParam();
    // The request text is handed in directly, with the variable's name beside it; nothing is set
    // in the environment for these rows.
    const cetest::ProcessorPlan plan = cetest::PlanProcessors(c.allowed, c.request, "CE_DEVICE_CPU", c.current, c.emulated);
    EXPECT_EQ(plan.deviceCpu, c.device);
    EXPECT_EQ(plan.hardwareCpus, c.hardware);
    // An empty note in the row means the plan must carry none; otherwise only the fragment has to
    // appear, and the whole note is printed when it does not.
    if (*c.note == 0) EXPECT_EQ(plan.note, "");
    else EXPECT_NE(plan.note.find(c.note), std::string::npos) << plan.note;
}

// Traced rows: with {0,1,2,3} and the boot on 2 the device takes 2 and the hardware {0,1,3}; with
// only {5} allowed and "5" named, both share 5; "-1" and "99999999999" are read as unreadable, so
// the plan falls back to the boot's processor and notes it; " NONE " floats, so case and
// surrounding spaces do not matter.
INSTANTIATE_TEST_SUITE_P(Table, ProcessorPlans, ::testing::Values(
    PlanCase{"DefaultWhereTheBootRuns", {0, 1, 2, 3}, "", 2, false, 2, {0, 1, 3}, ""},
    PlanCase{"TwoCoresOneEach", {0, 1}, "", 1, false, 1, {0}, ""},
    PlanCase{"BootOutsideTheSetTakesTheFirst", {4, 6}, "", -1, false, 4, {6}, ""},
    PlanCase{"OneCoreNothingToSeparate", {3}, "", 3, false, -1, {}, ""},
    PlanCase{"NoneFloats", {0, 1, 2, 3}, " NONE ", 1, false, -1, {}, ""},
    PlanCase{"NamedProcessor", {0, 1, 2, 3}, "3", 0, false, 3, {0, 1, 2}, ""},
    PlanCase{"NamedOnlyProcessorSharesIt", {5}, "5", 5, false, 5, {5}, ""},
    PlanCase{"NamedButNotAllowedFloats", {0, 1, 2, 3, 6}, "5", 0, false, -1, {}, "processor 5, which this process may not use (0-3,6)"},
    PlanCase{"UnreadableIsIgnored", {0, 1}, "first", 0, false, 0, {1}, "\"first\" is neither a processor number nor none"},
    PlanCase{"NegativeIsUnreadable", {0, 1}, "-1", 1, false, 1, {0}, "neither"},
    PlanCase{"EmulatedFloatsByDefault", {0, 1, 2, 3}, "", 2, true, -1, {}, ""},
    PlanCase{"EmulatedStillTakesANamedProcessor", {0, 1, 2, 3}, "1", 2, true, 1, {0, 2, 3}, ""},
    PlanCase{"BeyondAnyMaskIsUnreadable", {0, 1}, "99999999999", 1, false, 1, {0}, "neither"}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// ---- The first boot ----

std::vector<int> Affinity() {
    // Reads the calling thread's mask (pid 0 means the caller) and lists its processors in
    // ascending order; the call's result is not checked, so a failure leaves the zeroed mask and
    // an empty list.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

// Entry point for a platform thread: it writes the mask it finds into the vector passed as its
// argument, which the creator reads only after the wait below.
DWORD WINAPI RecordAffinity(LPVOID out) {
    *static_cast<std::vector<int>*>(out) = Affinity();
    return 0;
}

// Goes through the platform's CreateThread, so the mask reported is the one the platform gives its
// own threads; the five-second wait makes a thread that never runs fail the test instead of
// hanging it.
std::vector<int> AffinityOfPlatformThread() {
    std::vector<int> cpus;
    HANDLE thread = CreateThread(nullptr, 0, RecordAffinity, &cpus, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    return cpus;
}

// A plain thread that declares itself hardware and reports the mask that leaves it with; joining
// before the return keeps the captured vector alive for the lambda.
std::vector<int> AffinityOfHardwareThread() {
    std::vector<int> cpus;
    std::thread([&] {
        cehal::PlaceHardwareThread();
        cpus = Affinity();
    }).join();
    return cpus;
}

// Boot's own result is ignored here: callers judge the boot by the text it printed and by the
// error string it filled.
std::string BootCapturingConsole(std::string* error) {
    cetest::StartConsoleCapture();
    cetest::Boot(error);
    std::string console = cetest::TakeConsoleCapture();
    cetest::StopConsoleCapture();
    return console;
}

// Each case is the first boot of its own process (isolated in CMake).
class ProcessorBoot : public ::testing::Test {
protected:
    // The variable is cleared and the empty bench named before the mask is read, so allowed_ is
    // the process's full set as it stands before any boot pins the thread.
    void SetUp() override {
        unsetenv("CE_DEVICE_CPU");
        benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
        allowed_ = Affinity();
    }
    std::vector<int> allowed_;
};

// A 32-bit program that the host says runs on a 32-bit machine is emulated (or on a
// 32-bit kernel): there the device's threads float unless told otherwise.
bool Emulated() {
#if defined(__i386__)
    // Only a 32-bit x86 build asks the host; a failed uname counts as not emulated.
    utsname host{};
    return uname(&host) == 0 && std::string(host.machine) != "x86_64";
#else
    return false;
#endif
}

TEST_F(ProcessorBoot, ByDefaultOneProcessor) {
    if (allowed_.size() < 2) GTEST_SKIP() << "one processor: nothing to keep apart";
    std::string error;
    EXPECT_EQ(BootCapturingConsole(&error), "");
    const int device = cetest::DeviceProcessor();
    // Emulated: no device processor, and the booting thread keeps the whole allowed set.
    if (Emulated()) {
        EXPECT_EQ(device, -1);
        EXPECT_EQ(Affinity(), allowed_);
        return;
    }
    // Otherwise the booting thread and a new platform thread are both held to the one processor.
    ASSERT_GE(device, 0);
    EXPECT_EQ(Affinity(), std::vector<int>{device});
    EXPECT_EQ(AffinityOfPlatformThread(), std::vector<int>{device});
}

TEST_F(ProcessorBoot, DeviceThreadsShareOneProcessorAndTheHardwareHasTheRest) {
    if (allowed_.size() < 2) GTEST_SKIP() << "one processor: nothing to keep apart";
    setenv("CE_DEVICE_CPU", std::to_string(allowed_.front()).c_str(), 1);
    std::string error;
    EXPECT_EQ(BootCapturingConsole(&error), "");
    const int device = cetest::DeviceProcessor();
    ASSERT_EQ(device, allowed_.front());
    const std::vector<int> one{device};
    std::vector<int> rest;
    for (int cpu : allowed_)
        if (cpu != device) rest.push_back(cpu);
    EXPECT_EQ(Affinity(), one) << "the booting thread is the application's";
    EXPECT_EQ(AffinityOfPlatformThread(), one);
    // Widens this thread's mask to every allowed processor before it starts a platform thread,
    // showing that the new thread's placement does not come from its creator's mask.
    std::thread([&] {
        cpu_set_t every;
        CPU_ZERO(&every);
        for (int cpu : allowed_) CPU_SET(cpu, &every);
        ASSERT_EQ(sched_setaffinity(0, sizeof every, &every), 0);
        EXPECT_EQ(AffinityOfPlatformThread(), one) << "though started by a thread that floats";
    }).join();
    // Started from the main thread, which is pinned to the device processor, the hardware thread
    // still gets every other allowed processor.
    EXPECT_EQ(AffinityOfHardwareThread(), rest) << "though started by a device thread";
    // Placing a thread as hardware and then as device returns it to the single device processor.
    std::thread([&] {
        cehal::PlaceHardwareThread();
        cehal::PlaceDeviceThread();
        EXPECT_EQ(Affinity(), one) << "a thread that stood for the hardware comes back";
    }).join();
}

// The environment names the last allowed processor while the bench asks for none; the environment
// wins.
TEST_F(ProcessorBoot, EnvironmentOverridesTheBench) {
    if (allowed_.size() < 2) GTEST_SKIP() << "one processor: nothing to keep apart";
    const int last = allowed_.back();
    setenv("CE_DEVICE_CPU", std::to_string(last).c_str(), 1);
    benchtest::NameBench(PT_BENCH_DIR, "device_cpu_none.reg");
    std::string error;
    EXPECT_EQ(BootCapturingConsole(&error), "");
    EXPECT_EQ(cetest::DeviceProcessor(), last);
    EXPECT_EQ(AffinityOfPlatformThread(), std::vector<int>{last});
}

struct FloatCase {
    const char* name;
    const char* env;    // nullptr: unset; "FIRST": the first processor this process may use;
                        // "OUTSIDE": one it may not use
    const char* bench;
    bool refuse;        // the host refuses every affinity call
    const char* console;  // a part of the console's text, or "" for nothing
};

class ProcessorBootFloats : public ProcessorBoot, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(ProcessorBootFloats, NothingIsPinned) {
    const FloatCase& c = GetParam();
    // OUTSIDE picks the smallest number not in the allowed set, e.g. 4 for {0,1,2,3}; the bound at
    // CPU_SETSIZE - 1 keeps the loop finite when every lower number is allowed.
    if (c.env && std::string(c.env) == "OUTSIDE") {
        int outside = 0;
        while (outside < CPU_SETSIZE - 1 && std::find(allowed_.begin(), allowed_.end(), outside) != allowed_.end())
            ++outside;
        setenv("CE_DEVICE_CPU", std::to_string(outside).c_str(), 1);
    } else if (c.env && std::string(c.env) == "FIRST") {
        setenv("CE_DEVICE_CPU", std::to_string(allowed_.front()).c_str(), 1);
    } else if (c.env) {
        setenv("CE_DEVICE_CPU", c.env, 1);
    }
    benchtest::NameBench(PT_BENCH_DIR, c.bench);
    // A count of 1000 refuses every affinity call of this boot; the faults are cleared straight
    // after the boot, before the threads used for checking are created.
    if (c.refuse) cetest::InjectFault(cetest::Fault::ProcessorAffinity, 1000);
    std::string error;
    const std::string console = BootCapturingConsole(&error);
    cetest::ClearFaults();
    // Floating is no boot error: the error stays empty even where the console explains why nothing
    // was pinned.
    EXPECT_EQ(error, "");
    if (*c.console == 0) EXPECT_EQ(console, "");
    else EXPECT_NE(console.find(c.console), std::string::npos) << console;
    // With no device processor, the booting thread, a platform thread and a hardware thread all
    // keep the whole allowed set.
    EXPECT_EQ(cetest::DeviceProcessor(), -1);
    EXPECT_EQ(Affinity(), allowed_);
    EXPECT_EQ(AffinityOfPlatformThread(), allowed_);
    EXPECT_EQ(AffinityOfHardwareThread(), allowed_);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessorBootFloats, ::testing::Values(
    FloatCase{"EnvironmentNone", "none", "empty.reg", false, ""},
    FloatCase{"BenchNone", nullptr, "device_cpu_none.reg", false, ""},
    FloatCase{"ProcessorNotAllowed", "OUTSIDE", "empty.reg", false, "which this process may not use"},
    FloatCase{"HostRefuses", "FIRST", "empty.reg", true,
              "platform: the host refuses to keep threads on chosen processors"}),
    [](const ::testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

// The environment's "none" does not rescue a bad bench value: the boot fails, and the error names
// the file and the line.
TEST_F(ProcessorBoot, UnreadableBenchValueStopsTheBootWhateverTheEnvironmentSays) {
    setenv("CE_DEVICE_CPU", "none", 1);
    benchtest::NameBench(PT_BENCH_DIR, "device_cpu_bad.reg");
    std::string error;
    EXPECT_FALSE(cetest::Boot(&error));
    EXPECT_NE(error.find("device_cpu_bad.reg:3: DeviceCpu must be a processor number or \"none\""),
              std::string::npos) << error;
}

}  // namespace
