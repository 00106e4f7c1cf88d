// Modules the program links at build time (pt_linked_a.dll, then pt_linked_b.dll): the
// host's loader maps them, the boot adopts them. Their entries run once at boot in load
// order, LoadLibrary answers the same module, and at exit they are detached after the
// modules loaded later, while the platform still answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ce_console.h"
#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"

extern "C" {
LONG LinkedUseA(void);
LONG LinkedUseB(void);
HINSTANCE LinkedInstanceA(void);
HINSTANCE LinkedInstanceB(void);
}

namespace {

class Linked : public ::testing::Test {
protected:
    void SetUp() override {
        benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
        cetest::StartConsoleCapture();
    }
    void TearDown() override { cetest::StopConsoleCapture(); }
};

TEST_F(Linked, TheBootAttachesEachLinkedModuleOnceInLoadOrder) {
    EXPECT_EQ(LinkedInstanceA(), nullptr) << "nothing is attached before the device is used";
    ASSERT_TRUE(cetest::Boot(nullptr));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LA attach\nLB attach\n");
    EXPECT_NE(LinkedInstanceA(), nullptr);
    EXPECT_NE(LinkedInstanceB(), nullptr);
    EXPECT_NE(LinkedInstanceA(), LinkedInstanceB());
    ASSERT_TRUE(cetest::Boot(nullptr));
    EXPECT_EQ(LinkedUseA(), ERROR_SUCCESS);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LA use 0\n");
}

TEST_F(Linked, AModulesFirstRequestFindsItsEntryAlreadyRun) {
    // The program's first call goes to the module, whose request boots the device.
    EXPECT_EQ(LinkedUseB(), ERROR_SUCCESS);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LA attach\nLB attach\nLB use 0\n");
}

TEST_F(Linked, LoadLibraryAnswersTheLinkedModuleAndNeverUnloadsIt) {
    HMODULE a = LoadLibrary(u"PT_LINKED_A.DLL");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, static_cast<HMODULE>(LinkedInstanceA())) << "the handle its entry was given";
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LA attach\nLB attach\n") << "no second attach";
    EXPECT_EQ(GetProcAddress(a, u"LinkedUseA"), reinterpret_cast<FARPROC>(&LinkedUseA));
    EXPECT_EQ(GetProcAddress(a, u"LinkedUseB"), nullptr) << "the other module's export";
    EXPECT_EQ(LoadLibrary(u"\\Windows\\pt_linked_a"), a);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(a));
    // The program's own link is left: freeing it is refused and nothing is detached.
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
    EXPECT_EQ(LinkedUseA(), ERROR_SUCCESS);
    EXPECT_EQ(LoadLibrary(u"pt_linked_a.dll"), a);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LA use 0\n");
}

TEST_F(Linked, OnlyModulesOfTheModuleDirectoryAreAdopted) {
    setenv("ORVAISA_MODULE_DIR", "/nonexistent-module-dir", 1);
    ASSERT_TRUE(cetest::Boot(nullptr));
    unsetenv("ORVAISA_MODULE_DIR");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
    EXPECT_EQ(LinkedInstanceA(), nullptr);
}

TEST_F(Linked, AModuleThatRefusesToAttachFailsTheBootAndTheEarlierOnesAreDetached) {
    setenv("PT_REFUSE_ATTACH", "LB", 1);
    std::string error;
    EXPECT_FALSE(cetest::Boot(&error));
    unsetenv("PT_REFUSE_ATTACH");
    EXPECT_THAT(error, ::testing::EndsWith("/pt_linked_b.dll: the module's entry refused to attach"));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LA attach\nLA detach 0\n");
}

TEST(LinkedAtExit, DetachedAfterLaterModulesInReverseLoadOrderWhileThePlatformWorks) {
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
            CeConsoleSetLogFile("/dev/stderr");
            LinkedUseA();
            LoadLibrary(u"pt_module_a.dll");
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^LA attach\nLB attach\nLA use 0\nA attach\nA detach\nLB detach 0\nLA detach 0\n$");
}

TEST(LinkedAtExit, AProgramThatNeverUsesTheDeviceHearsNothing) {
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
            CeConsoleSetLogFile("/dev/stderr");
            fputs("no device\n", stderr);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^no device\n$");
}

TEST(LinkedAtExit, ARefusedAttachStopsAnImplicitBootWithTheReason) {
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
            setenv("PT_REFUSE_ATTACH", "LA", 1);
            LinkedUseB();
            exit(0);
        },
        ::testing::ExitedWithCode(1), "/pt_linked_a\\.dll: the module's entry refused to attach\n$");
}

}  // namespace
