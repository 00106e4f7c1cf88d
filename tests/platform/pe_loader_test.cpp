// PE32 DLLs as the device loads them: mapped, relocated, bound to the platform's calls,
// entry and exports; and refused, with the reason and without running anything, when
// damaged, foreign, or needing what the platform does not provide.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

#if defined(__i386__)
constexpr bool kRunsPe = true;
#else
constexpr bool kRunsPe = false;  // a 64-bit process checks PE32 DLLs, then refuses them
#endif

// The test DLL's entry sets the loading thread to this priority at attach.
constexpr int kAttachPriority = 252;
constexpr int kNormalPriority = 251;
constexpr DWORD kErrorBadExeFormat = 193;
constexpr DWORD kErrorMachineMismatch = 216;
constexpr DWORD kErrorDllInitFailed = 1114;

class PeLoader : public ::testing::Test {
protected:
    void SetUp() override {
        benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
        cetest::StartConsoleCapture();
        // Cases share a thread: each starts from the normal priority.
        CeSetThreadPriority(GetCurrentThread(), kNormalPriority);
    }
    void TearDown() override { cetest::StopConsoleCapture(); }
    // Whether code of a loaded file ran on this thread.
    bool EntryRan() const { return CeGetThreadPriority(GetCurrentThread()) == kAttachPriority; }
};

template <class F>
F Proc(HMODULE module, LPCWSTR name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

TEST_F(PeLoader, ADevicePeIsMappedRelocatedBoundAndRun) {
    if (!kRunsPe) GTEST_SKIP() << "PE32 code runs only in the 32-bit build";
    HMODULE module = LoadLibrary(u"pt_pe.dll");
    ASSERT_NE(module, nullptr) << cetest::TakeConsoleCapture();
    EXPECT_TRUE(EntryRan()) << "the entry got attach and called the platform";
    EXPECT_EQ(Proc<int (*)()>(module, u"PeAnswer")(), 42);
    EXPECT_EQ(Proc<int (*)()>(module, u"PeSeed")(), 0x5EED) << "relocated";
    EXPECT_EQ(Proc<void* (*)()>(module, u"PeBoundGetPriority")(), reinterpret_cast<void*>(&CeGetThreadPriority));
    // Thousands of stdcall calls into the platform leave the DLL's stack where it was.
    EXPECT_EQ(Proc<int (*)(int, int)>(module, u"PePriorityRoundTrip")(253, 5000), 253);
    // Code is not writable; data is.
    EXPECT_FALSE(LockPages(reinterpret_cast<void*>(GetProcAddress(module, u"PeAnswer")), 1, nullptr, LOCKFLAG_WRITE));
    FreeLibrary(module);
}

TEST_F(PeLoader, ExportsAnswerByNameAndByOrdinal) {
    HMODULE module = LoadLibrary(u"pt_pe.dll");
    if (!kRunsPe) {
        EXPECT_EQ(module, nullptr);
        EXPECT_NE(cetest::TakeConsoleCapture().find("runs only in the 32-bit build"), std::string::npos);
        return;
    }
    ASSERT_NE(module, nullptr);
    const char16_t* names[] = {u"PeAnswer", u"PeSeed", u"PeCountCalls", u"PeWatchDetach", u"PePriorityRoundTrip",
                               u"PeBoundGetPriority", u"PeModifyEvent"};
    for (int ordinal = 1; ordinal <= 7; ++ordinal) {
        FARPROC byName = GetProcAddress(module, names[ordinal - 1]);
        EXPECT_NE(byName, nullptr) << ordinal;
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCE(ordinal)), byName) << ordinal;
    }
    for (LPCWSTR missing : {MAKEINTRESOURCE(8), MAKEINTRESOURCE(0xFFFF),
                            static_cast<LPCWSTR>(u"DllEntry"), static_cast<LPCWSTR>(u"peanswer"),
                            static_cast<LPCWSTR>(u"CeGetThreadPriority"), static_cast<LPCWSTR>(u"")}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, missing), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    FreeLibrary(module);
}

// The device's headers make SetEvent, PulseEvent and ResetEvent one call with an action.
TEST_F(PeLoader, EventCallsOfTheDevicesHeadersReachTheEvents) {
    if (!kRunsPe) GTEST_SKIP() << "PE32 code runs only in the 32-bit build";
    HMODULE module = LoadLibrary(u"pt_pe.dll");
    ASSERT_NE(module, nullptr);
    auto modify = Proc<BOOL (*)(HANDLE, DWORD)>(module, u"PeModifyEvent");
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    constexpr DWORD kPulse = 1, kReset = 2, kSet = 3;
    struct Step {
        DWORD action;
        BOOL answer;
        DWORD waited;  // what a wait of 0 ms then sees
    };
    for (Step step : {Step{kSet, TRUE, WAIT_OBJECT_0}, Step{kReset, TRUE, WAIT_TIMEOUT}, Step{kSet, TRUE, WAIT_OBJECT_0},
                      Step{kPulse, TRUE, WAIT_TIMEOUT}, Step{0, FALSE, WAIT_TIMEOUT}, Step{4, FALSE, WAIT_TIMEOUT}}) {
        SetLastError(0);
        EXPECT_EQ(modify(event, step.action), step.answer) << step.action;
        if (!step.answer) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        EXPECT_EQ(WaitForSingleObject(event, 0), step.waited) << step.action;
    }
    SetLastError(0);
    EXPECT_FALSE(modify(INVALID_HANDLE_VALUE, kSet));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    FreeLibrary(module);
}

TEST_F(PeLoader, ReferenceCountedDetachedAtLastFreeAndFreshOnReload) {
    if (!kRunsPe) GTEST_SKIP() << "PE32 code runs only in the 32-bit build";
    static volatile long detaches = 0;
    HMODULE module = LoadLibrary(u"pt_pe.dll");
    ASSERT_NE(module, nullptr);
    Proc<void (*)(volatile long*)>(module, u"PeWatchDetach")(&detaches);
    auto count = Proc<int (*)()>(module, u"PeCountCalls");
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(LoadLibrary(u"PT_PE.DLL"), module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(detaches, 0);
    EXPECT_NE(GetProcAddress(module, u"PeAnswer"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(detaches, 1);
    EXPECT_EQ(GetProcAddress(module, u"PeAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Unmapped: a new load starts from the file's values.
    HMODULE again = LoadLibrary(u"pt_pe.dll");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Proc<int (*)()>(again, u"PeCountCalls")(), 1);
    FreeLibrary(again);
}

TEST_F(PeLoader, AnEntryThatRefusesFailsTheLoad) {
    if (!kRunsPe) GTEST_SKIP() << "PE32 code runs only in the 32-bit build";
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(u"pt_pe_refuse.dll"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorDllInitFailed);
    EXPECT_TRUE(EntryRan());
    EXPECT_NE(cetest::TakeConsoleCapture().find("pt_pe_refuse.dll: its entry point refused to attach"), std::string::npos);
    // Not loaded: a second try runs the entry again.
    CeSetThreadPriority(GetCurrentThread(), kNormalPriority);
    EXPECT_EQ(LoadLibrary(u"pt_pe_refuse.dll"), nullptr);
    EXPECT_TRUE(EntryRan());
}

TEST_F(PeLoader, AnImportThePlatformLacksFailsTheLoadNamingIt) {
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(u"pt_pe_missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_FALSE(EntryRan());
    std::string console = cetest::TakeConsoleCapture();
    EXPECT_NE(console.find("pt_pe_missing.dll: imports what the platform does not provide: "
                           "FunctionTheDeviceLacks from COREDLL.dll"),
              std::string::npos)
        << console;
}

// Every call the .def files say the device's system DLLs export is one the platform gives.
TEST_F(PeLoader, EveryCallTheDefinitionFilesListIsBound) {
    HMODULE module = LoadLibrary(u"pt_pe_all_imports.dll");
    std::string console = cetest::TakeConsoleCapture();
    if (!kRunsPe) {
        EXPECT_EQ(console.find("does not provide"), std::string::npos) << console;
        return;
    }
    ASSERT_NE(module, nullptr) << console;
    auto slots = reinterpret_cast<void** const*>(GetProcAddress(module, u"PeAllImports"));
    ASSERT_NE(slots, nullptr);
    int bound = 0;
    for (; slots[bound]; ++bound) EXPECT_NE(*slots[bound], nullptr) << bound;
    EXPECT_GT(bound, 10);
    FreeLibrary(module);
}

// ---- Damaged and foreign copies of the test DLL ----

std::u16string Utf16(const char* ascii) { return std::u16string(ascii, ascii + std::strlen(ascii)); }

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b.at(at + 3) - 3, 4);
    return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b.at(at + 3) - 3, &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b.at(at + 1) - 1, &v, 2); }

// Where the headers of the file put things, as the format describes them.
struct Layout {
    explicit Layout(const std::vector<uint8_t>& b) : bytes(b) {
        pe = Get32(b, 0x3C);
        fileHeader = pe + 4;
        optional = fileHeader + 20;
        sections = optional + (b[fileHeader + 16] | b[fileHeader + 17] << 8);
        sectionCount = b[fileHeader + 2] | b[fileHeader + 3] << 8;
    }
    size_t Directory(int index) const { return optional + 96 + 8 * index; }
    uint32_t SizeOfImage() const { return Get32(bytes, optional + 56); }
    size_t Section(int i) const { return sections + 40 * i; }
    size_t FileOffset(uint32_t rva) const {
        for (int i = 0; i < sectionCount; ++i) {
            uint32_t va = Get32(bytes, Section(i) + 12), raw = Get32(bytes, Section(i) + 16);
            if (rva >= va && rva < va + raw) return Get32(bytes, Section(i) + 20) + (rva - va);
        }
        ADD_FAILURE() << "rva " << rva << " has no bytes in the file";
        return 0;
    }
    const std::vector<uint8_t>& bytes;
    size_t pe, fileHeader, optional, sections;
    int sectionCount;
};

void FirstImportNameRunsToTheImageEnd(std::vector<uint8_t>& b) {
    Layout l(b);
    // The last section's bytes end the image, and end without a terminator.
    size_t last = l.Section(l.sectionCount - 1);
    uint32_t va = Get32(b, last + 12), raw = Get32(b, last + 16), at = Get32(b, last + 20);
    Put32(b, last + 8, raw);
    Put32(b, l.optional + 56, va + raw);
    std::memset(&b.at(at + raw - 16), 'A', 16);
    uint32_t descriptor = Get32(b, l.Directory(1));
    uint32_t lookup = Get32(b, l.FileOffset(descriptor));
    Put32(b, l.FileOffset(lookup), va + raw - 16 - 2);
}

void RenameImportedDll(std::vector<uint8_t>& b) {
    static const char from[] = "coredll.dll", to[] = "notcore.dll";  // as the .def's LIBRARY line has it
    auto at = std::search(b.begin(), b.end(), from, from + sizeof from - 1);
    ASSERT_NE(at, b.end());
    std::copy(to, to + sizeof to - 1, at);
}

struct Damage {
    const char* file;
    std::function<void(std::vector<uint8_t>&)> apply;
    DWORD error;
    const char* reason;
};

TEST_F(PeLoader, DamagedAndForeignFilesAreRefusedWithTheReasonAndNothingRuns) {
    const std::vector<Damage> table = {
        {"cut_dos.dll", [](auto& b) { b.resize(40); }, kErrorBadExeFormat, "truncated inside its DOS header"},
        {"header_past_end.dll", [](auto& b) { Put32(b, 0x3C, static_cast<uint32_t>(b.size()) + 16); },
         kErrorBadExeFormat, "lies outside the file"},
        {"no_signature.dll", [](auto& b) { b[Layout(b).pe] = 'X'; }, kErrorBadExeFormat, "no PE signature"},
        {"cut_sections.dll", [](auto& b) { b.resize(Layout(b).Section(1) + 10); }, kErrorBadExeFormat,
         "truncated inside its section table"},
        {"many_sections.dll", [](auto& b) { Put16(b, Layout(b).fileHeader + 2, 0xFFFF); }, kErrorBadExeFormat,
         "truncated inside its section table"},
        {"data_past_file.dll", [](auto& b) { Put32(b, Layout(b).Section(0) + 20, static_cast<uint32_t>(b.size())); },
         kErrorBadExeFormat, "section .text lies outside the file"},
        {"section_past_image.dll",
         [](auto& b) {
             Layout l(b);
             Put32(b, l.Section(l.sectionCount - 1) + 12, l.SizeOfImage());
         },
         kErrorBadExeFormat, "lies outside the image or overlaps another"},
        {"section_misaligned.dll", [](auto& b) { Put32(b, Layout(b).Section(1) + 12, Get32(b, Layout(b).Section(1) + 12) + 0x10); },
         kErrorBadExeFormat, "is not aligned to the image's section alignment"},
        {"alignment_zero.dll", [](auto& b) { Put32(b, Layout(b).optional + 32, 0); }, kErrorBadExeFormat,
         "section alignment 0x0 is not a power of two"},
        {"relocation_past_image.dll",
         [](auto& b) {
             Layout l(b);
             Put32(b, l.FileOffset(Get32(b, l.Directory(5))), l.SizeOfImage());
         },
         kErrorBadExeFormat, "relocation at 0x"},
        {"relocation_foreign.dll",
         [](auto& b) {
             Layout l(b);
             size_t entry = l.FileOffset(Get32(b, l.Directory(5))) + 8;
             b[entry + 1] = static_cast<uint8_t>((b[entry + 1] & 0x0F) | 0xA0);
         },
         kErrorBadExeFormat, "relocation type 10 is not x86's"},
        {"import_name_unterminated.dll", FirstImportNameRunsToTheImageEnd, kErrorBadExeFormat,
         "has no terminator in the image"},
        {"import_foreign_dll.dll", RenameImportedDll, ERROR_MOD_NOT_FOUND, "from notcore.dll"},
        {"entry_past_image.dll", [](auto& b) { Put32(b, Layout(b).optional + 16, 0x7FFFFFF0); }, kErrorBadExeFormat,
         "its entry point 0x7FFFFFF0 lies outside the image"},
        {"pe32plus.dll", [](auto& b) { Put16(b, Layout(b).optional, 0x20B); }, kErrorBadExeFormat, "64-bit (PE32+)"},
        {"program.dll",
         [](auto& b) {
             size_t at = Layout(b).fileHeader + 18;
             Put16(b, at, static_cast<uint16_t>((b[at] | b[at + 1] << 8) & ~0x2000));
         },
         kErrorBadExeFormat, "an executable, not a DLL"},
        {"arm.dll", [](auto& b) { Put16(b, Layout(b).fileHeader, 0x01C0); }, kErrorMachineMismatch,
         "built for another processor (machine 0x1C0)"},
    };
    std::ifstream in(std::string(CE_MODULE_DIR) + "/pt_pe.dll", std::ios::binary);
    const std::vector<uint8_t> original{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(original.size(), 1024u);
    char dirTemplate[] = "/tmp/pe_damaged_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    setenv("ORVAISA_MODULE_DIR", dir.c_str(), 1);
    auto write = [&dir](const char* file, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir + "/" + file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
    };
    for (const Damage& damage : table) {
        SCOPED_TRACE(damage.file);
        std::vector<uint8_t> bytes = original;
        damage.apply(bytes);
        write(damage.file, bytes);
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(Utf16(damage.file).c_str()), nullptr);
        EXPECT_EQ(GetLastError(), damage.error);
        std::string console = cetest::TakeConsoleCapture();
        EXPECT_NE(console.find(dir + "/" + damage.file + ": "), std::string::npos) << console;
        EXPECT_NE(console.find(damage.reason), std::string::npos) << console;
        EXPECT_FALSE(EntryRan());
        unlink((dir + "/" + damage.file).c_str());
    }
    // The same harness with the file unharmed: it loads (where PE32 code can run).
    write("intact.dll", original);
    HMODULE intact = LoadLibrary(u"intact.dll");
    EXPECT_EQ(intact != nullptr, kRunsPe) << cetest::TakeConsoleCapture();
    EXPECT_EQ(EntryRan(), kRunsPe);
    if (intact) FreeLibrary(intact);
    unlink((dir + "/intact.dll").c_str());
    rmdir(dir.c_str());
    unsetenv("ORVAISA_MODULE_DIR");
}

}  // namespace
