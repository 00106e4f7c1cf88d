// The module loader: file names, reference counts, entry notifications, lookups by
// name and by ordinal, and isolation of same-named exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ce_console.h"
#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"

// The program's own CAN_Init, exported from the executable: neither module may bind to it.
extern "C" CE_MODULE_EXPORT DWORD_PTR CAN_Init(LPCWSTR, LPCVOID) { return 0x77; }

namespace {

using InitFn = DWORD_PTR (*)(LPCWSTR, LPCVOID);
using CallFn = DWORD (*)();

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
        cetest::StartConsoleCapture();
    }
    void TearDown() override { cetest::StopConsoleCapture(); }
};

TEST_F(Loader, SameNamedExportsInModulesAndProgramNeverBindToEachOther) {
    HMODULE a = LoadLibrary(u"pt_module_a.dll");
    HMODULE b = LoadLibrary(u"pt_module_b.dll");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    auto initA = reinterpret_cast<InitFn>(GetProcAddress(a, u"CAN_Init"));
    auto initB = reinterpret_cast<InitFn>(GetProcAddress(b, u"CAN_Init"));
    ASSERT_NE(initA, nullptr);
    ASSERT_NE(initB, nullptr);
    EXPECT_EQ(initA(nullptr, nullptr), 0xAAu);
    EXPECT_EQ(initB(nullptr, nullptr), 0xBBu);
    // Inside each module, its own definition is the one called.
    EXPECT_EQ(reinterpret_cast<CallFn>(GetProcAddress(a, u"CallOwnInit"))(), 0xAAu);
    EXPECT_EQ(reinterpret_cast<CallFn>(GetProcAddress(b, u"CallOwnInit"))(), 0xBBu);
    EXPECT_EQ(CAN_Init(nullptr, nullptr), 0x77u);
    FreeLibrary(a);
    FreeLibrary(b);
}

TEST_F(Loader, LookupFindsOnlyTheModulesOwnExports) {
    HMODULE plain = LoadLibrary(u"pt_plain.dll");
    ASSERT_NE(plain, nullptr);
    using AnswerFn = int (*)();
    auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(plain, u"PlainAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // Hidden symbols, and exports of the libraries the module depends on, are not its own.
    for (const char16_t* name : {u"HiddenAnswer", u"CePrintf", u"CreateEvent", u"malloc", u"", u"Plain\u00e9"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(plain, name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    FreeLibrary(plain);
}

TEST_F(Loader, OrdinalsResolveThroughTheModulesTable) {
    HMODULE a = LoadLibrary(u"pt_module_a.dll");
    EXPECT_EQ(GetProcAddress(a, MAKEINTRESOURCE(1)), GetProcAddress(a, u"CAN_Init"));
    EXPECT_EQ(GetProcAddress(a, MAKEINTRESOURCE(2)), GetProcAddress(a, u"CallOwnInit"));
    for (int ordinal : {3, 7, 0xFFFF}) {  // 7 names an export that does not exist
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(a, MAKEINTRESOURCE(ordinal)), nullptr) << ordinal;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    HMODULE plain = LoadLibrary(u"pt_plain.dll");
    EXPECT_EQ(GetProcAddress(plain, MAKEINTRESOURCE(1)), nullptr) << "no ordinal table";
    FreeLibrary(plain);
    FreeLibrary(a);
}

TEST_F(Loader, ReferenceCountedWithAttachOnFirstLoadAndDetachOnLastFree) {
    HMODULE first = LoadLibrary(u"pt_module_a.dll");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "A attach\n");
    HMODULE second = LoadLibrary(u"pt_module_a.dll");
    EXPECT_EQ(second, first);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "A detach\n");
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetProcAddress(first, u"CAN_Init"), nullptr);
    // Loaded afresh: attached again.
    HMODULE third = LoadLibrary(u"pt_module_a.dll");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "A attach\n");
    FreeLibrary(third);
}

TEST_F(Loader, FileNamesAsTheDeviceWritesThem) {
    HMODULE a = LoadLibrary(u"pt_module_a.dll");
    for (const char16_t* name : {u"PT_MODULE_A.DLL", u"\\Windows\\pt_module_a.dll", u"pt_module_a"}) {
        EXPECT_EQ(LoadLibrary(name), a) << "same module";
        FreeLibrary(a);
    }
    FreeLibrary(a);
}

TEST_F(Loader, MissingModulesAndBadArguments) {
    struct Case {
        const char16_t* name;
        DWORD error;
    } cases[] = {{u"missing.dll", ERROR_MOD_NOT_FOUND}, {u"", ERROR_INVALID_PARAMETER},
                 {nullptr, ERROR_INVALID_PARAMETER}, {u"\\Windows\\", ERROR_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    for (HMODULE bad : {static_cast<HMODULE>(nullptr), static_cast<HMODULE>(event), static_cast<HMODULE>(INVALID_HANDLE_VALUE)}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(bad, u"CAN_Init"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(FreeLibrary(bad));
    }
    CloseHandle(event);
    HMODULE a = LoadLibrary(u"pt_module_a.dll");
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(a, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FreeLibrary(a);
}

TEST_F(Loader, ModuleFileNamesThePathOfTheModuleOrOfTheProgram) {
    auto endsWith = [](const std::u16string& text, std::u16string_view tail) {
        return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    WCHAR path[1024];
    DWORD length = GetModuleFileName(nullptr, path, 1024);
    ASSERT_GT(length, 0u);
    EXPECT_TRUE(endsWith(std::u16string(path, length), u"/platform_loader_tests"));

    HMODULE a = LoadLibrary(u"pt_module_a.dll");
    length = GetModuleFileName(a, path, 1024);
    EXPECT_TRUE(endsWith(std::u16string(path, length), u"/pt_module_a.dll"));

    // Too small a buffer: the text cut and terminated, the buffer's size as the answer.
    WCHAR small[5] = {u'x', u'x', u'x', u'x', u'x'};
    SetLastError(0);
    EXPECT_EQ(GetModuleFileName(a, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), std::u16string(path, 4));
    FreeLibrary(a);

    SetLastError(0);
    EXPECT_EQ(GetModuleFileName(a, path, 1024), 0u) << "freed";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Loader, ModuleDirectoryCanBeOverridden) {
    setenv("ORVAISA_MODULE_DIR", "/nonexistent-module-dir", 1);
    EXPECT_EQ(LoadLibrary(u"pt_module_a.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    unsetenv("ORVAISA_MODULE_DIR");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LoadLibrary: pt_module_a.dll not found in /nonexistent-module-dir\n");
}

// The program and the platform library share a directory here: it is searched once.
TEST_F(Loader, AMissingModuleIsReportedWithTheDirectoriesSearched) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    EXPECT_EQ(LoadLibrary(u"\\Windows\\pt_nowhere"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "LoadLibrary: pt_nowhere.dll not found in " + dir + "\n");
}

TEST_F(Loader, AModuleThatRefusesToAttachIsNotLoaded) {
    setenv("PT_REFUSE_ATTACH", "A", 1);
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(u"pt_module_a.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 1114u);
    unsetenv("PT_REFUSE_ATTACH");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "") << "no detach for a refused attach";
    HMODULE a = LoadLibrary(u"pt_module_a.dll");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "A attach\n");
    FreeLibrary(a);
}

// At exit the still-loaded modules are detached in reverse load order, while the
// platform (here: its console) still works.
TEST(LoaderAtExit, DetachesStillLoadedModulesInReverseLoadOrder) {
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
            CeConsoleSetLogFile("/dev/stderr");
            LoadLibrary(u"pt_module_a.dll");
            LoadLibrary(u"pt_module_b.dll");
            LoadLibrary(u"pt_plain.dll");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "A attach\nB attach\nB detach\nA detach\n$");
}

TEST(LoaderAtExit, AModuleFreedEarlierIsNotDetachedAgain) {
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
            CeConsoleSetLogFile("/dev/stderr");
            HMODULE a = LoadLibrary(u"pt_module_a.dll");
            LoadLibrary(u"pt_module_b.dll");
            LoadLibrary(u"pt_module_a.dll");
            FreeLibrary(a);
            FreeLibrary(a);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "A attach\nB attach\nA detach\nB detach\n$");
}

}  // namespace
