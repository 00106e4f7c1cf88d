// A process that ends (or unloads the library) with its connection open: the library's
// entry sends the close request before the device file closes, then undoes its own
// activation. Watched through the stand-in driver's log in a child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "busgate_loader.h"
#include "test_process.h"

namespace apitest {
namespace {

// Runs the child in `mode`; answers its exit status and the driver's log lines.
int RunChild(const std::string& mode, std::vector<std::string>* log,
             const std::string& program = "busgate_exit_child") {
    char logPath[] = "/tmp/busgate_exit_XXXXXX";
    int fd = mkstemp(logPath);
    if (fd < 0) return -1;
    close(fd);
    UseBench("recorder.reg");
    const proctest::Result r =
        proctest::Run(proctest::Emulated({proctest::ProgramDir() + "/" + program, mode}), {{"APIREC_LOG", logPath}});
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) log->push_back(line);
    unlink(logPath);
    return r.exitCode;
}

const std::vector<std::string> kOpenAndInit = {
    "apirec: init",
    "apirec: open",
    "apirec: ioctl 0x220328 in=16 out=4",
};
const std::vector<std::string> kCloseSequence = {
    "apirec: ioctl 0x220338 in=0 out=4",  // the controller is reset first,
    "apirec: close",                      // then the file is closed,
    "apirec: deinit",                     // then the library's activation is undone
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BusgateExit, ProcessEndingWithTheConnectionOpenClosesItInOrder) {
    std::vector<std::string> log;
    ASSERT_EQ(RunChild("exit", &log), 0);
    EXPECT_EQ(log, Join(kOpenAndInit, kCloseSequence));
}

TEST(BusgateExit, UnloadingTheLibraryClosesTheConnectionBeforeFreeLibraryReturns) {
    std::vector<std::string> log;
    ASSERT_EQ(RunChild("freelibrary", &log), 0);
    EXPECT_EQ(log, Join(Join(kOpenAndInit, kCloseSequence), {"child: freed"}));
}

TEST(BusgateExit, ProcessThatClosedItselfSendsNothingMoreAtExit) {
    std::vector<std::string> log;
    ASSERT_EQ(RunChild("closed", &log), 0);
    EXPECT_EQ(log, Join(kOpenAndInit, kCloseSequence));
}

// An application linking the library at build time: the host's loader maps it, and the
// platform still gives it its detach at exit.
TEST(BusgateExit, LinkedApplicationEndingWithTheConnectionOpenClosesItInOrder) {
    std::vector<std::string> log;
    ASSERT_EQ(RunChild("exit", &log, "busgate_linked_child"), 0);
    EXPECT_EQ(log, Join(kOpenAndInit, kCloseSequence));
}

TEST(BusgateExit, LinkedApplicationThatClosedItselfSendsNothingMoreAtExit) {
    std::vector<std::string> log;
    ASSERT_EQ(RunChild("closed", &log, "busgate_linked_child"), 0);
    EXPECT_EQ(log, Join(kOpenAndInit, kCloseSequence));
}

}  // namespace
}  // namespace apitest
