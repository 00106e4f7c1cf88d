// Port I/O, counter, caller buffers, console, wide strings and fault injection.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce_console.h"
#include "ce_hal.h"
#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"
#include "ce_crt.h"

namespace {

// Names the empty bench, whose hardware claims no ports, so only the claims a test makes itself
// are present.
void UseEmptyBench() { benchtest::NameBench(PT_BENCH_DIR, "empty.reg"); }

// Port numbers travel as the PUCHAR address the port macros take; numbers above 0xFFFF are passed
// the same way.
PUCHAR Port(uintptr_t number) { return reinterpret_cast<PUCHAR>(number); }

// Records every access with its offset.
class Recorder : public cehal::PortDevice {
public:
    // Answers 0x40 plus the offset so a read shows which offset reached it, e.g. port 0x303 on a
    // claim at 0x300 reads 0x43; offsets are logged in decimal, so a write to 0x31F logs "w31=7".
    uint8_t PortRead(uint16_t offset) override {
        log.push_back("r" + std::to_string(offset));
        return static_cast<uint8_t>(0x40 + offset);
    }
    void PortWrite(uint16_t offset, uint8_t value) override {
        log.push_back("w" + std::to_string(offset) + "=" + std::to_string(value));
    }
    std::vector<std::string> log;
};

// Ports nobody claimed, even numbers beyond the 16-bit space, read 0xFF, and writes to them reach
// nothing.
TEST(PortIo, UnclaimedPortsReadAllOnesAndSwallowWrites) {
    UseEmptyBench();
    for (uintptr_t port : {0x0u, 0x300u, 0xFFFFu, 0x10000u, 0x12345678u}) {
        EXPECT_EQ(READ_PORT_UCHAR(Port(port)), 0xFF) << port;
        WRITE_PORT_UCHAR(Port(port), 0x12);
    }
}

TEST(PortIo, AccessesReachTheClaimingDeviceAtItsOffset) {
    UseEmptyBench();
    Recorder card;
    std::string error;
    // The claim covers 0x300 to 0x31F; 0x320 and 0x2FF lie just outside and never reach the card,
    // so the log holds exactly two entries.
    ASSERT_TRUE(cehal::AttachPorts(0x300, 32, &card, &error)) << error;
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x303)), 0x43);
    WRITE_PORT_UCHAR(Port(0x31F), 7);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x320)), 0xFF) << "one past the claim";
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x2FF)), 0xFF);
    EXPECT_EQ(card.log, (std::vector<std::string>{"r3", "w31=7"}));
    // DetachPorts takes the claim's first port; afterwards reads fall back to 0xFF and the log
    // stops growing.
    cehal::DetachPorts(0x300);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x303)), 0xFF);
    EXPECT_EQ(card.log.size(), 2u);
    // The range is free again.
    EXPECT_TRUE(cehal::AttachPorts(0x310, 4, &card, &error)) << error;
    cehal::DetachPorts(0x310);
}

struct ClaimCase {
    uint16_t first;
    uint16_t count;
    bool accepted;
};

// The suites claim ports themselves: boot an empty bench, whose hardware claims none.
class EmptyBench : public ::testing::Environment {
public:
    // gtest runs this before any test of the binary; the constant below exists only to register it
    // during static initialization, and gtest owns the object from then on.
    void SetUp() override { benchtest::NameBench(PT_BENCH_DIR, "empty.reg"); }
};
const ::testing::Environment* const kEmptyBench = ::testing::AddGlobalTestEnvironment(new EmptyBench);

class PortClaims : public ::testing::TestWithParam<ClaimCase> {};

// Claims 0x300 to 0x31F first, then tries the row's range with another recorder; a refusal must
// come with a reason and an acceptance without one, and the first claim must still answer 0x40 at
// its offset 0.
TEST_P(PortClaims, OverlapsAndRangesOutsideTheSpaceAreRefused) {
    Recorder existing, other;
    std::string error;
    ASSERT_TRUE(cehal::AttachPorts(0x300, 0x20, &existing, &error));
    error.clear();
    bool accepted = cehal::AttachPorts(GetParam().first, GetParam().count, &other, &error);
    EXPECT_EQ(accepted, GetParam().accepted) << error;
    EXPECT_EQ(error.empty(), accepted) << "a refusal says why";
    if (accepted) cehal::DetachPorts(GetParam().first);
    EXPECT_EQ(READ_PORT_UCHAR(Port(0x300)), 0x40) << "the first claim is intact";
    cehal::DetachPorts(0x300);
}

// 0x2E0 plus 0x20 ends at 0x2FF, just below; starting one higher ends at 0x300 and overlaps;
// 0xFFF0 plus 0x10 ends at 0xFFFF, while 0x11 would reach 0x10000, outside the space; a count of 0
// is refused.
INSTANTIATE_TEST_SUITE_P(Table, PortClaims, ::testing::Values(
    ClaimCase{0x2E0, 0x20, true},   // just below
    ClaimCase{0x320, 0x20, true},   // just above
    ClaimCase{0x2E1, 0x20, false},  // last port overlaps
    ClaimCase{0x31F, 0x01, false},  // inside
    ClaimCase{0x200, 0x200, false}, // covers it
    ClaimCase{0x300, 0x20, false},  // the same
    ClaimCase{0xFFF0, 0x10, true},  // up to the last port
    ClaimCase{0xFFF0, 0x11, false}, // leaves the I/O space
    ClaimCase{0x400, 0, false}),    // empty
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A null device is refused with a reason; detaching a first port that has no claim does nothing.
TEST(PortIo, NullDeviceIsRefused) {
    std::string error;
    EXPECT_FALSE(cehal::AttachPorts(0x300, 4, nullptr, &error));
    EXPECT_FALSE(error.empty());
    cehal::DetachPorts(0x1234);  // nothing there: no effect
}

TEST(Counter, NeverDecreasesAcrossThreadsAndHasAFrequency) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    // Shared by both threads: last is the highest counter value any thread has published, and
    // backwards is set once a read fell below it.
    struct Shared {
        std::atomic<int64_t> last{0};
        std::atomic<bool> backwards{false};
    } shared;
    auto body = [](LPVOID p) WINAPI -> DWORD {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < 20000; ++i) {
            // A value another thread published before this read must not be later.
            int64_t seen = s->last.load();
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            // A read lower than a value published before it began means the counter went back
            // across threads.
            if (now.QuadPart < seen) s->backwards = true;
            // Publishes only upward: a failed compare_exchange_weak reloads seen, so the loop ends
            // once this value is stored or another thread has stored a higher one.
            while (seen < now.QuadPart && !s->last.compare_exchange_weak(seen, now.QuadPart)) {
            }
        }
        return 0;
    };
    HANDLE a = CreateThread(nullptr, 0, body, &shared, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, body, &shared, 0, nullptr);
    WaitForSingleObject(a, 60000);
    WaitForSingleObject(b, 60000);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_FALSE(shared.backwards.load());
    // With a null pointer the counter refuses and sets ERROR_INVALID_PARAMETER; the frequency
    // refuses too.
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

TEST(Counter, TickCountFollowsSleep) {
    DWORD before = GetTickCount();
    Sleep(20);
    // Unsigned subtraction keeps the difference right even if the tick count wraps between the two
    // reads.
    EXPECT_GE(GetTickCount() - before, 20u);
}

TEST(CallerBuffers, NullAndWrappingRangesAreRefused) {
    char buffer[16];
    // A readable range comes back unchanged, and so does a zero length at a real address.
    EXPECT_EQ(MapCallerPtr(buffer, sizeof buffer), buffer);
    EXPECT_EQ(MapCallerPtr(buffer, 0), buffer);
    struct Case {
        uintptr_t address;
        DWORD length;
    } refused[] = {{0, 0}, {0, 16}, {UINTPTR_MAX, 2}, {UINTPTR_MAX - 15, 17}};
    // Null is refused even for zero bytes; the other rows wrap: UINTPTR_MAX with 2 bytes, and
    // UINTPTR_MAX - 15 with 17 bytes, one byte past the top.
    for (const auto& c : refused) {
        SetLastError(0);
        EXPECT_EQ(MapCallerPtr(reinterpret_cast<LPVOID>(c.address), c.length), nullptr) << c.address;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

// The caller must be able to read the whole range, as the device's kernel checks its
// caller's access: a request naming memory that is not there, or not readable, fails
// with 87 instead of faulting the driver.
class CallerBufferAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // The page size is read at run time so the layout below fits any host.
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The first calls set up what the probe keeps (a sanitizer's runtime may map
        // memory for them): done before the hole is made, so nothing lands in it.
        char warm[16];
        MapCallerPtr(warm, sizeof warm);
        std::string heap(2 * static_cast<size_t>(sysconf(_SC_PAGESIZE)), '\0');
        MapCallerPtr(heap.data(), static_cast<DWORD>(heap.size()));
        // Four pages: read-write, read-only, no access, unmapped.
        void* base = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Of the four read-write pages just mapped, page 1 becomes read-only, page 2 loses all
        // access and page 3 is unmapped, at fixed offsets so Page(i) names each.
        ASSERT_NE(base, MAP_FAILED);
        base_ = static_cast<char*>(base);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_READ), 0);
        ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_NONE), 0);
        ASSERT_EQ(munmap(base_ + 3 * page_, page_), 0);
    }
    // Only three pages are unmapped here, the fourth having been gone since SetUp.
    void TearDown() override { munmap(base_, 3 * page_); }

    char* Page(int index) const { return base_ + index * page_; }

    size_t page_ = 0;
    char* base_ = nullptr;
};

// mapped says whether MapCallerPtr must hand the pointer back; otherwise it must return null and
// set ERROR_INVALID_PARAMETER.
TEST_F(CallerBufferAccess, ReadableRangesPassAndOthersAreRefused) {
    struct Case {
        const char* what;
        const char* start;
        size_t length;
        bool mapped;
    } cases[] = {
        {"a read-write page", Page(0), page_, true},
        {"a read-only page (a record to send may be const)", Page(1), page_, true},
        {"two pages, crossing between them", Page(1) - 8, 16, true},
        {"a few bytes on the stack", reinterpret_cast<const char*>(&page_), sizeof page_, true},
        {"a page without access", Page(2), 16, false},
        {"a range running into a page without access", Page(2) - 8, 16, false},
        {"only its last byte without access", Page(1), page_ + 1, false},
        {"an unmapped page", Page(3), 16, false},
        {"a low address", reinterpret_cast<const char*>(0x1000), 16, false},
        {"the top of the address space", reinterpret_cast<const char*>(UINTPTR_MAX - 15), 16, false},
    };
    // The crossing row, Page(1) - 8 for 16 bytes, spans the end of the read-write page and the
    // start of the read-only one and passes; Page(1) for page_ + 1 bytes reaches the first byte of
    // the no-access page and fails.
    for (const Case& c : cases) {
        SetLastError(0);
        LPVOID in = const_cast<char*>(c.start);
        EXPECT_EQ(MapCallerPtr(in, static_cast<DWORD>(c.length)), c.mapped ? in : nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.mapped ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    }
    // No bytes, nothing to read: the address alone passes.
    EXPECT_EQ(MapCallerPtr(Page(3), 0), Page(3));
}

// LockPages checks the access asked for: reading as MapCallerPtr does, writing also
// refuses a read-only page. The probe writes nothing: the bytes stay as they were.
TEST_F(CallerBufferAccess, LockPagesChecksTheAccessAsked) {
    // The fill lets the loop further down prove that neither probe wrote to the read-write page.
    std::memset(Page(0), 0x3C, page_);
    struct Case {
        const char* what;
        char* start;
        size_t length;
        bool readable;
        bool writable;
    } cases[] = {
        {"a read-write page", Page(0), page_, true, true},
        {"a read-only page", Page(1), page_, true, false},
        {"a range that ends on a read-only page", Page(1) - 8, 16, true, false},
        {"a page without access", Page(2), 16, false, false},
        {"an unmapped page", Page(3), 16, false, false},
        {"a few bytes on the stack", reinterpret_cast<char*>(&page_), sizeof page_, true, true},
    };
    // Each row is asked twice, for reading and for writing, and the last error is checked after
    // each call, starting from 0.
    for (const Case& c : cases) {
        const auto length = static_cast<DWORD>(c.length);
        SetLastError(0);
        EXPECT_EQ(LockPages(c.start, length, nullptr, LOCKFLAG_QUERY_ONLY | LOCKFLAG_READ), c.readable ? TRUE : FALSE)
            << c.what;
        EXPECT_EQ(GetLastError(), c.readable ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
        SetLastError(0);
        EXPECT_EQ(LockPages(c.start, length, nullptr, LOCKFLAG_QUERY_ONLY | LOCKFLAG_WRITE), c.writable ? TRUE : FALSE)
            << c.what;
        EXPECT_EQ(GetLastError(), c.writable ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    }
    for (size_t i = 0; i < page_; ++i) ASSERT_EQ(Page(0)[i], 0x3C) << "byte " << i;
    // A null start is refused.
    EXPECT_FALSE(LockPages(nullptr, 4, nullptr, LOCKFLAG_WRITE));
    DWORD frames[3] = {};
    // Eight bytes from four before the end of page 0 reach into page 1, so two frame numbers are
    // filled and the third stays 0.
    EXPECT_TRUE(LockPages(Page(0) + page_ - 4, 8, frames, LOCKFLAG_READ));
    EXPECT_EQ(frames[1], frames[0] + 1) << "one frame number per page";
    EXPECT_TRUE(UnlockPages(Page(0), 8));
}

// Many threads map at once: each answer is right, and nothing one probe leaves behind
// shows in another's.
// The write probe copies a range onto itself within the process; in a forked child that
// must be the child, or the child's bytes would land in its parent.
TEST_F(CallerBufferAccess, WriteProbeInAForkedChildLeavesTheParentAlone) {
    // This first probe runs before the fork, so whatever it sets up is inherited by the child.
    ASSERT_TRUE(LockPages(Page(0), 16, nullptr, LOCKFLAG_WRITE));  // the probe is set up here
    std::memset(Page(0), 'P', 16);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child writes its own bytes, probes them and checks they survived; _exit ends it without
    // running the parent's test teardown or exit handlers.
    if (child == 0) {
        std::memset(Page(0), 'C', 16);
        _exit(LockPages(Page(0), 16, nullptr, LOCKFLAG_WRITE) && Page(0)[0] == 'C' ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's page still holds its 'P' bytes after the child's probe.
    EXPECT_EQ(std::string(Page(0), 16), std::string(16, 'P'));
}

// Six threads alternate readable and refused starts; the length 2 * page_ - 64 from an offset
// under 64 ends within page 1, e.g. offset 63 ends at byte 2 * page_ - 2, while a start in page 2
// always fails.
TEST_F(CallerBufferAccess, ConcurrentCallersEachGetTheirAnswer) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                bool readable = (i + t) % 2 == 0;
                char* start = readable ? Page(0) + i % 64 : Page(2) + i % 64;
                LPVOID got = MapCallerPtr(start, 2 * page_ - 64);
                // A wrong answer from any thread is counted, and the atomic keeps the count exact
                // across threads.
                if (got != (readable ? start : nullptr)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Console ----

TEST(Console, CaptureKeepsWhatIsPrinted) {
    // CePrintf returns the number of characters printed: 15 for the first line, and the 2000 x's
    // bring the capture to 2015.
    cetest::StartConsoleCapture();
    EXPECT_EQ(CePrintf("ORVAISA %s %d\n", "line", 1), 15);
    CePrintf("%s", std::string(2000, 'x').c_str());  // longer than any fixed buffer
    std::string captured = cetest::TakeConsoleCapture();
    EXPECT_EQ(captured.substr(0, 15), "ORVAISA line 1\n");
    EXPECT_EQ(captured.size(), 2015u);
    // Taking the capture empties it.
    EXPECT_EQ(cetest::TakeConsoleCapture(), "") << "taken";
    cetest::StopConsoleCapture();
}

// Four platform threads print 500 lines each; a line broken by another thread's output would fail
// the comparison or change the count from 2000.
TEST(Console, LinesFromThreadsStayWhole) {
    cetest::StartConsoleCapture();
    auto body = [](LPVOID) WINAPI -> DWORD {
        for (int i = 0; i < 500; ++i) CePrintf("%s\n", "abcdefghijklmnopqrstuvwxyz");
        return 0;
    };
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) threads.push_back(CreateThread(nullptr, 0, body, nullptr, 0, nullptr));
    for (HANDLE t : threads) {
        WaitForSingleObject(t, 60000);
        CloseHandle(t);
    }
    std::istringstream lines(cetest::TakeConsoleCapture());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line, "abcdefghijklmnopqrstuvwxyz");
        ++count;
    }
    EXPECT_EQ(count, 2000);
    cetest::StopConsoleCapture();
}

// The platform's own lines reach the notice hook line by line; a line printed by code of
// another module (a driver, the application: here the test) does not.
std::vector<std::string> g_notices;
// The hook takes a plain function, so what it receives is kept in a global that the test clears
// first.
void KeepNotice(const char* line) { g_notices.push_back(line); }

// The test's own line goes through CePrintf and must not reach the hook; the failed LoadLibrary
// makes the platform print one line, which must arrive once and without its line end; the hook is
// removed before the last print.
TEST(Console, OnlyThePlatformsOwnLinesReachTheNoticeHook) {
    g_notices.clear();
    cetest::StartConsoleCapture();
    CeConsoleSetNoticeHook(KeepNotice);
    CePrintf("ORVAISA a driver's line\r\n");
    EXPECT_EQ(LoadLibrary(u"pt_notice_nowhere.dll"), nullptr);
    CeConsoleSetNoticeHook(nullptr);
    CePrintf("after the hook is gone\n");
    const std::string captured = cetest::TakeConsoleCapture();
    cetest::StopConsoleCapture();
    ASSERT_EQ(g_notices.size(), 1u) << captured;
    // rfind at position 0 checks only a prefix; the rest of the line is not compared.
    EXPECT_EQ(g_notices[0].rfind("LoadLibrary: pt_notice_nowhere.dll not found in ", 0), 0u) << g_notices[0];
    EXPECT_EQ(g_notices[0].find('\n'), std::string::npos) << "handed without its line end";
    EXPECT_NE(captured.find("ORVAISA a driver's line"), std::string::npos) << "the console still has every line";
}

TEST(Console, LogFileTakesTheOutputUntilReset) {
    // The process id in the name keeps parallel runs apart, and a file left over from an earlier
    // run is removed first.
    std::string path = testing::TempDir() + "pt_console_" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    ASSERT_TRUE(CeConsoleSetLogFile(path.c_str()));
    CePrintf("to the log %d\n", 5);
    // Resetting with nullptr ends the output to the file, so the file can then be read back whole.
    ASSERT_TRUE(CeConsoleSetLogFile(nullptr));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "to the log 5\n");
    std::remove(path.c_str());
    SetLastError(0);
    // A file that cannot be opened is refused and leaves a nonzero last error.
    EXPECT_FALSE(CeConsoleSetLogFile("/nonexistent-dir/x.log"));
    EXPECT_NE(GetLastError(), 0u);
}

TEST(Console, PrintfOfTheDeliverablesGoesToTheConsole) {
    cetest::StartConsoleCapture();
    printf("via printf %u\n", 3u);  // ce_crt.h routes printf to the console
    EXPECT_EQ(cetest::TakeConsoleCapture(), "via printf 3\n");
    cetest::StopConsoleCapture();
}

// ---- Wide strings ----

TEST(WideStrings, RoutinesWorkOn16BitText) {
    // Traced: wcschr for 0 finds the terminator at index 5 of "CAN1:", and wcsrchr finds the last
    // backslash at index 8 of "\Windows\giisr.dll".
    WCHAR buffer[16];
    EXPECT_EQ(wcslen(u"CAN1:"), 5u);
    EXPECT_EQ(wcslen(u""), 0u);
    wcscpy(buffer, u"CAN");
    wcscat(buffer, u"1:");
    EXPECT_EQ(std::u16string(buffer), u"CAN1:");
    EXPECT_EQ(wcscmp(buffer, u"CAN1:"), 0);
    EXPECT_LT(wcscmp(u"CAN1", u"CAN2"), 0);
    EXPECT_GT(wcscmp(u"\u00e9", u"e"), 0) << "compares unsigned 16-bit units";
    EXPECT_EQ(_wcsicmp(u"giisr.DLL", u"GIISR.dll"), 0);
    EXPECT_NE(_wcsicmp(u"giisr.dll", u"giisr.dl"), 0);
    EXPECT_EQ(wcsncmp(u"CAN1:", u"CAN2:", 3), 0);
    EXPECT_EQ(wcschr(buffer, u'1'), buffer + 3);
    EXPECT_EQ(wcschr(buffer, u'x'), nullptr);
    EXPECT_EQ(wcschr(buffer, u'\0'), buffer + 5);
    const WCHAR* path = u"\\Windows\\giisr.dll";
    EXPECT_EQ(wcsrchr(path, u'\\'), path + 8);
}

// With n of 5 and "ab", units 0 and 1 are copied and units 2 to 4 padded with zeros, leaving unit
// 5 as '#'; with n of 3 and a longer source, three units are copied with no terminator, and unit 3
// is the zero left from the first call.
TEST(WideStrings, WcsncpyPadsAndDoesNotTerminateWhenFull) {
    WCHAR buffer[8];
    for (auto& c : buffer) c = u'#';
    wcsncpy(buffer, u"ab", 5);
    EXPECT_EQ(buffer[0], u'a');
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[4], 0);
    EXPECT_EQ(buffer[5], u'#');
    wcsncpy(buffer, u"abcdefgh", 3);
    EXPECT_EQ(buffer[2], u'c');
    EXPECT_EQ(buffer[3], 0) << "left from before";
}

// ---- UTF-8 and 16-bit text ----

struct Utf8Case {
    // wellFormed says whether the strict conversion must succeed and the text must round-trip to
    // the same bytes.
    const char* name;
    std::string utf8;
    std::u16string lenient;  // malformed bytes replaced, one U+FFFD each
    bool wellFormed;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToWide : public testing::TestWithParam<Utf8Case> {};

// Both calls: the length asked first, then the conversion; strictly, malformed text fails.
TEST_P(Utf8ToWide, ConvertsOrReplacesAndStrictlyRefusesWhatIsMalformed) {
    // The first call, with no output, returns the needed length in 16-bit units; out is filled
    // with '#' so a unit left unwritten shows in the comparison.
    const Utf8Case& c = GetParam();
    const int count = static_cast<int>(c.utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, c.utf8.data(), count, nullptr, 0);
    ASSERT_EQ(length, static_cast<int>(c.lenient.size()));
    std::u16string out(static_cast<size_t>(length), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8.data(), count, out.data(), length), length);
    EXPECT_EQ(out, c.lenient);

    SetLastError(0);
    // The strict conversion reuses the buffer; on malformed input it must return 0 and set
    // ERROR_NO_UNICODE_TRANSLATION.
    const int strict = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(), count, out.data(), length);
    if (c.wellFormed) {
        EXPECT_EQ(strict, length);
        // And back to the same bytes.
        std::string back(c.utf8.size(), '#');
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, out.data(), length, back.data(), count, nullptr,
                                      nullptr),
                  count);
        EXPECT_EQ(back, c.utf8);
    } else {
        EXPECT_EQ(strict, 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
}

// The malformed rows give one U+FFFD per bad byte: an encoded surrogate of three bytes gives
// three, and a sequence cut short after two bytes gives two.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8ToWide,
    testing::Values(Utf8Case{"Ascii", "CAN1:", u"CAN1:", true},
                    Utf8Case{"TwoThreeAndFourBytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00FC\u20AC\U0001F600", true},
                    Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
                    Utf8Case{"LoneContinuationByte", "a\x80" "b", u"a\uFFFDb", false},
                    Utf8Case{"OverlongTwoBytes", "\xC0\xAF", u"\uFFFD\uFFFD", false},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"CutShort", "ab\xE2\x82", u"ab\uFFFD\uFFFD", false},
                    Utf8Case{"Latin1Byte", "Gr\xFC\xDF", u"Gr\uFFFD\uFFFD", false}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// Leniently the lone surrogate becomes the three bytes of U+FFFD, so 'a', those three and 'b' make
// 5; strictly the call fails.
TEST(Text, WideToUtf8ReplacesOrStrictlyRefusesALoneSurrogate) {
    const std::u16string lone = u"a\xD800" u"b";
    char out[16] = {};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone.data(), 3, out, sizeof out, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(out, 5), "a\xEF\xBF\xBD" "b");
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 3, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

// -1 counts the terminator in; a short buffer, another code page, unknown flags, a default
// character (meaningless for UTF-8) and missing buffers are refused with the reason.
TEST(Text, TerminatedInputShortBuffersAndBadArguments) {
    // A count of -1 takes the terminator in: "abc" gives 4 units, and é gives its 2 bytes plus the
    // terminator, 3.
    WCHAR wide[8] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 8), 4);
    EXPECT_EQ(std::u16string(wide), u"abc");
    char narrow[8] = {};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(narrow, "\xC3\xA9");

    BOOL used = FALSE;
    struct Refusal {
        const char* what;
        std::function<int()> call;
        DWORD error;
    };
    // Each refusal runs through a std::function capturing the buffers by reference; every call
    // must return 0 and set the given error, which is cleared before each call.
    const Refusal refusals[] = {
        {"short buffer", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abcdef", 6, wide, 3); },
         ERROR_INSUFFICIENT_BUFFER},
        {"short narrow buffer",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", 1, narrow, 1, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"other code page", [&] { return MultiByteToWideChar(1252, 0, "abc", 3, wide, 8); }, ERROR_INVALID_PARAMETER},
        {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "abc", 3, wide, 8); }, ERROR_INVALID_FLAGS},
        {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8); }, ERROR_INVALID_PARAMETER},
        {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
        {"null output with room", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 8); },
         ERROR_INVALID_PARAMETER},
        {"default character", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"used default flag", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        SetLastError(0);
        EXPECT_EQ(r.call(), 0) << r.what;
        EXPECT_EQ(GetLastError(), r.error) << r.what;
    }
}

// ---- Fault injection ----

struct FaultCase {
    const char* what;
    cetest::Fault fault;
    bool (*fails)();  // runs the operation once, cleans up, answers whether it failed
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

// Each probe runs one operation and undoes it, so calling it again and again leaves nothing
// behind.
bool AllocFails() {
    void* block = CeMalloc(16);
    CeFree(block);
    return block == nullptr;
}
bool CreateEventFails() {
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (e) CloseHandle(e);
    return e == nullptr;
}
bool CreateThreadFails() {
    // The thread is created suspended and ended at once, so its body never runs.
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID) WINAPI -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
    if (t) {
        TerminateThread(t, 0);
        CloseHandle(t);
    }
    return t == nullptr;
}
bool LoadIsrFails() {
    HANDLE isr = LoadIntChainHandler(u"giisr.dll", u"ISRHandler", 3);
    if (isr) FreeIntChainHandler(isr);
    return isr == nullptr;
}
bool KernelLibIoControlFails() {
    // The handle is loaded once, on the first call, and reused; only the io-control call is the
    // probe.
    static HANDLE isr = LoadIntChainHandler(u"giisr.dll", u"ISRHandler", 4);
    GIISR_INFO info{9, FALSE, TRUE, FALSE, 0, 1, 0xFF, 0};
    return !KernelLibIoControl(isr, IOCTL_GIISR_INFO, &info, sizeof info, nullptr, 0, nullptr);
}
bool InterruptInitializeFails() {
    // The event is made once and reused, so each probe exercises InterruptInitialize alone.
    static HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    return !InterruptInitialize(9, event, nullptr, 0);
}
bool FrequencyFails() {
    LARGE_INTEGER f;
    return !QueryPerformanceFrequency(&f);
}
bool RegOpenFails() {
    HKEY key = nullptr;
    // A null subkey opens HKEY_LOCAL_MACHINE itself; the key is closed only when the open
    // succeeded.
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return rc != ERROR_SUCCESS;
}

class Faults : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { UseEmptyBench(); }
    // Clearing in TearDown keeps a test that stops early from leaving faults for the next one.
    void TearDown() override { cetest::ClearFaults(); }
};

// As the calls show, InjectFault(fault, 2, 1) lets the first call pass, fails the next two, then
// lets calls pass again; a fresh injection of 5 is cleared at once, so the call after it passes.
TEST_P(Faults, FailTheChosenCallsOnly) {
    const FaultCase& c = GetParam();
    cetest::InjectFault(c.fault, 2, 1);
    EXPECT_FALSE(c.fails()) << "skipped";
    EXPECT_TRUE(c.fails());
    EXPECT_TRUE(c.fails());
    EXPECT_FALSE(c.fails()) << "count used up";
    cetest::InjectFault(c.fault, 5);
    cetest::ClearFaults();
    EXPECT_FALSE(c.fails()) << "cleared";
}

TEST_P(Faults, LeaveOtherOperationsAlone) {
    cetest::InjectFault(GetParam().fault, 100);
    // While the injected fault has 100 failures pending, every other operation in this list must
    // still succeed.
    for (const FaultCase& other : {FaultCase{"alloc", cetest::Fault::Alloc, AllocFails},
                                   FaultCase{"event", cetest::Fault::CreateEvent, CreateEventFails},
                                   FaultCase{"frequency", cetest::Fault::CounterFrequency, FrequencyFails},
                                   FaultCase{"reg", cetest::Fault::RegOpenKey, RegOpenFails}}) {
        if (other.fault != GetParam().fault) {
            EXPECT_FALSE(other.fails()) << other.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::Values(
    FaultCase{"Alloc", cetest::Fault::Alloc, AllocFails},
    FaultCase{"CreateEvent", cetest::Fault::CreateEvent, CreateEventFails},
    FaultCase{"CreateThread", cetest::Fault::CreateThread, CreateThreadFails},
    FaultCase{"LoadIntChainHandler", cetest::Fault::LoadIntChainHandler, LoadIsrFails},
    FaultCase{"KernelLibIoControl", cetest::Fault::KernelLibIoControl, KernelLibIoControlFails},
    FaultCase{"InterruptInitialize", cetest::Fault::InterruptInitialize, InterruptInitializeFails},
    FaultCase{"CounterFrequency", cetest::Fault::CounterFrequency, FrequencyFails},
    FaultCase{"RegOpenKey", cetest::Fault::RegOpenKey, RegOpenFails}),
    [](const auto& info) { return std::string(info.param.what); });

// With only the fault named, just the next call fails, as the second malloc shows; that failure
// sets ERROR_NOT_ENOUGH_MEMORY.
TEST(FaultsOnAlloc, MallocOfTheDeliverablesFails) {
    cetest::InjectFault(cetest::Fault::Alloc);
    SetLastError(0);
    void* block = malloc(8);  // ce_crt.h routes malloc to CeMalloc
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    block = malloc(8);
    EXPECT_NE(block, nullptr);
    free(block);
}

}  // namespace
