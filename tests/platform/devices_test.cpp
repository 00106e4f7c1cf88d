// The device manager: activation from a driver key, the device file's round trip to
// the driver's entry points, and deactivation.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "ce_console.h"
#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"
#include "ce_crt.h"

namespace {

class Devices : public ::testing::Test {
protected:
    // Naming devices.reg selects the registry the boot reads, so every test starts from the same
    // driver keys. Capture starts after the boot, so each test's first TakeConsoleCapture holds
    // only the driver's lines from its own calls.
    void SetUp() override {
        benchtest::NameBench(PT_BENCH_DIR, "devices.reg");
        std::string error;
        ASSERT_TRUE(cetest::Boot(&error)) << error;
        cetest::StartConsoleCapture();
    }
    void TearDown() override { cetest::StopConsoleCapture(); }

    static std::u16string ReadString(const char16_t* keyPath, const char16_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
        WCHAR text[128] = {};
        // The size passed is 254 bytes, two short of the 256-byte buffer, so a value that fills
        // everything offered still leaves the last WCHAR zero and the u16string below stops there.
        DWORD size = sizeof text - sizeof(WCHAR), type = 0;
        LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
        RegCloseKey(key);
        // Failures come back as the placeholder strings rather than as an error, so a failed
        // EXPECT_EQ prints which step was missing: the key or a string value.
        return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : u"<no value>";
    }
    static bool KeyExists(const char16_t* keyPath) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    static HANDLE Open(const char16_t* name) {
        return CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(Devices, ActivationCreatesTheActiveKeyAndCallsInit) {
    // The last argument is the bus context, which the driver prints back as bus=0x1234 in its Init
    // line.
    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, reinterpret_cast<LPVOID>(0x1234));
    ASSERT_NE(device, nullptr);
    // "TST entry 1" is printed when the module is loaded and "TST entry 0" when it goes away, as
    // the fresh load in FailCleanly and the deactivations show.
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST entry 1\nTST_Init ok bus=0x1234\n");
    // The first active device gets key 01. Its Name is the driver's prefix with the index and a
    // colon, and its Key points back to the driver key it came from.
    EXPECT_EQ(ReadString(u"Drivers\\Active\\01", u"Name"), u"TST1:");
    EXPECT_EQ(ReadString(u"Drivers\\Active\\01", u"Key"), u"Drivers\\Test\\Good");
    EXPECT_TRUE(DeactivateDevice(device));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_Deinit 1000\nTST entry 0\n");
    EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
    // Clearing the error first means the ERROR_INVALID_HANDLE checked below can only come from
    // this second DeactivateDevice on the same handle.
    SetLastError(0);
    EXPECT_FALSE(DeactivateDevice(device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Devices, InitFailureRemovesTheActiveKeyAndUnloadsTheModule) {
    SetLastError(0);
    EXPECT_EQ(ActivateDeviceEx(u"Drivers\\Test\\Failing", nullptr, 0, nullptr), nullptr);
    // Only a nonzero value is required, since the reason is whatever the refusing driver leaves.
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST entry 1\nTST_Init refused bus=(nil)\nTST entry 0\n");
    EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
    EXPECT_EQ(Open(u"TST2:"), INVALID_HANDLE_VALUE);
}

TEST_F(Devices, StreamRoundTripWithResultsAndLastErrorUnchanged) {
    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    cetest::TakeConsoleCapture();
    // Lowercase "tst1:" opens the device that registered as "TST1:", so device names are matched
    // without regard to case. access=c0000000 is GENERIC_READ | GENERIC_WRITE from Open, handed
    // through unchanged.
    HANDLE file = Open(u"tst1:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_Open 1000 access=c0000000\n");

    // The driver allows one open: the second is refused with the driver's reason.
    SetLastError(0);
    EXPECT_EQ(Open(u"TST1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    BYTE in[3] = {1, 2, 3}, out[3] = {};
    DWORD returned = 0;
    // With code 1 the checks fit the input written back in reverse: {1,2,3} gives out[0]=3,
    // out[2]=1 and returned=3. A success leaves the last error at 0.
    EXPECT_TRUE(DeviceIoControl(file, 1, in, 3, out, 3, &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(GetLastError(), 0u);
    // Code 2 fails, and GetLastError reports the driver's own value 0x1234 unchanged rather than
    // one chosen by the device manager.
    EXPECT_FALSE(DeviceIoControl(file, 2, in, 3, out, 3, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 0x1234u);

    BYTE buffer[16] = {};
    DWORD count = 99;
    // count is preset to 99 so that the 5 can only come from this call. The driver fills five
    // bytes of the ten asked (buffer[4]=0xAB, buffer[5] untouched), and the 0x77 it sets survives
    // even though the read succeeded.
    EXPECT_TRUE(ReadFile(file, buffer, 10, &count, nullptr));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(buffer[4], 0xAB);
    EXPECT_EQ(buffer[5], 0);
    EXPECT_EQ(GetLastError(), 0x77u);
    // A failed read still resets count to 0, and the driver's 0x5A5A is the error seen.
    EXPECT_FALSE(ReadFile(file, buffer, 13, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), 0x5A5Au);

    BYTE data[4] = {9, 0, 0, 0};
    // The count reported is the driver's own, 9, not the 4 bytes offered. The driver's 0x78 again
    // passes through on success.
    EXPECT_TRUE(WriteFile(file, data, 4, &count, nullptr));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(GetLastError(), 0x78u);
    EXPECT_FALSE(WriteFile(file, buffer, 13, &count, nullptr));
    EXPECT_EQ(GetLastError(), 0x6B6Bu);

    // The returned position is whatever the driver's seek entry answers for a move of 5 with
    // method 1, here 11.
    EXPECT_EQ(SetFilePointer(file, 5, nullptr, 1), 11u);

    // Each power call reaches every active device: FALSE reaches PowerDown and TRUE reaches
    // PowerUp.
    DevicePowerNotify(FALSE);
    DevicePowerNotify(TRUE);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_PowerDown 1000\nTST_PowerUp 1000\n");

    // Closing reaches the driver's Close. After that the handle is gone for every call, including
    // a second CloseHandle.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_Close 1001\n");
    SetLastError(0);
    EXPECT_FALSE(ReadFile(file, buffer, 10, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(file));

    // Closed, the driver takes an open again.
    HANDLE again = Open(u"TST1:");
    // Cleanup: the file must be closed before deactivation, or DeactivateDevice would close it
    // itself, as the next test shows.
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    DeactivateDevice(device);
}

// With a file still open, deactivation calls the driver's Close, then Deinit, then unloads the
// module, in that order.
TEST_F(Devices, DeactivationClosesOpenFilesFirst) {
    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    HANDLE file = Open(u"TST1:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    cetest::TakeConsoleCapture();
    EXPECT_TRUE(DeactivateDevice(device));
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_Close 1001\nTST_Deinit 1000\nTST entry 0\n");
    BYTE buffer[4];
    DWORD count;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(file, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The stale file handle stays allocated until the caller closes it. That close frees only the
    // handle; a second close then fails.
    EXPECT_TRUE(CloseHandle(file)) << "the handle itself is released";
    EXPECT_EQ(cetest::TakeConsoleCapture(), "") << "without reaching the driver again";
    EXPECT_FALSE(CloseHandle(file));
    SetLastError(0);
    // Once deactivated, the name is gone, so opening it fails as a missing file rather than as a
    // refused open.
    EXPECT_EQ(Open(u"TST1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// At exit the devices still active are taken down, newest first, as a deactivation
// would (open files closed, then Deinit), before any module hears of the exit: a driver
// stops its threads while its module and the hardware still work. A deactivation after
// that (from a handler the program registered earlier) reaches the driver no more.
HANDLE g_exitDevice = nullptr;

// EXPECT_EXIT runs the block in a child process and matches its stderr. The log file is switched
// to stderr only after the activations, so their lines are left out. The expected order is: Third
// (newest, no files) gets Deinit; Good gets Close, then Deinit; the module is unloaded once; and
// only after that the atexit handler runs.
TEST(DevicesAtExit, StillActiveDevicesAreTakenDownBeforeTheModulesDetach) {
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "devices.reg");
            atexit([] {
                // The handler was registered before the activation. Its result is printed as 1,
                // yet no driver line follows it in the trace.
                CePrintf("late deactivation %d\n", DeactivateDevice(g_exitDevice));
            });
            g_exitDevice = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
            ActivateDeviceEx(u"Drivers\\Test\\Third", nullptr, 0, nullptr);
            CreateFile(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            CeConsoleSetLogFile("/dev/stderr");
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^TST_Deinit 1000\nTST_Close 1001\nTST_Deinit 1000\nTST entry 0\nlate deactivation 1\n$");
}

// A request that ends the process holds its device's lock on the exiting thread: that
// device is left as it is (after a bounded wait), and the exit goes on.
TEST(DevicesAtExit, AnExitFromWithinARequestDoesNotHang) {
    // Code 2 with no buffers is the request that ends the process here. The only line expected is
    // the module's entry 0, with no Close or Deinit, because the device whose lock the exiting
    // thread holds is skipped.
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "devices.reg");
            ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
            HANDLE file = CreateFile(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            CeConsoleSetLogFile("/dev/stderr");
            DeviceIoControl(file, 2, nullptr, 0, nullptr, 0, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(0), "^TST entry 0\n$");
}

TEST_F(Devices, SecondActivationOfAnActiveNameIsRefusedAndLeavesTheFirstAlone) {
    HANDLE first = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    ASSERT_NE(first, nullptr);
    cetest::TakeConsoleCapture();
    // NoIndex is refused the same way as a second Good, with ERROR_ALREADY_EXISTS, before any
    // module is loaded: the capture stays empty and the first device still opens.
    for (const char16_t* key : {u"Drivers\\Test\\Good", u"Drivers\\Test\\NoIndex"}) {
        SetLastError(0);
        EXPECT_EQ(ActivateDeviceEx(key, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    EXPECT_EQ(cetest::TakeConsoleCapture(), "") << "nothing loaded, nothing called";
    HANDLE file = Open(u"TST1:");
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    DeactivateDevice(first);
}

TEST_F(Devices, SeveralDevicesEachGetPowerNotifications) {
    HANDLE one = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    HANDLE three = ActivateDeviceEx(u"Drivers\\Test\\Third", nullptr, 0, nullptr);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    // The second active device gets key 02. Its name, TST3:, comes from its own driver key, not
    // from the order of activation.
    EXPECT_EQ(ReadString(u"Drivers\\Active\\02", u"Name"), u"TST3:");
    cetest::TakeConsoleCapture();
    DevicePowerNotify(FALSE);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_PowerDown 1000\nTST_PowerDown 1000\n");
    DeactivateDevice(one);
    // Both devices share one module, so the first deactivation calls Deinit only. The entry 0 line
    // appears when the last device goes.
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_Deinit 1000\n") << "the module stays for the other device";
    DeactivateDevice(three);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST_Deinit 1000\nTST entry 0\n");
}

TEST_F(Devices, ExtraValuesGoIntoTheActiveKey) {
    DWORD number = 0x55;
    // Each REGINI entry is written into the new active key as given. Here it is one REG_DWORD of 4
    // bytes, read back below as 0x55.
    REGINI extra[] = {{u"Extra", reinterpret_cast<LPBYTE>(&number), sizeof number, REG_DWORD}};
    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", extra, 1, nullptr);
    ASSERT_NE(device, nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\01", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD read = 0, size = 4;
    EXPECT_EQ(RegQueryValueEx(key, u"Extra", nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(read, 0x55u);
    RegCloseKey(key);
    DeactivateDevice(device);
}

// One bad activation: the driver key, which may be null, and the last error it must leave.
struct BadKeyCase {
    const char16_t* key;
    DWORD error;
};

class BadDriverKeys : public Devices, public ::testing::WithParamInterface<BadKeyCase> {};

TEST_P(BadDriverKeys, FailCleanly) {
    SetLastError(0);
    EXPECT_EQ(ActivateDeviceEx(GetParam().key, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().error);
    // A failed activation must leave no active key 01 behind, whichever step failed.
    EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));
    // Only a module found nowhere is reported on the console.
    EXPECT_EQ(cetest::TakeConsoleCapture().find("LoadLibrary: nothere.dll not found in ") == 0,
              GetParam().error == ERROR_MOD_NOT_FOUND);
    // Whatever was loaded went away again: a fresh load attaches.
    HMODULE plain = LoadLibrary(u"pt_plain.dll");
    // The module's entry prints "entry 1" only on a real load. Seeing it here shows that the
    // failed activation released every reference it took.
    HMODULE driver = LoadLibrary(u"pt_driver.dll");
    EXPECT_EQ(cetest::TakeConsoleCapture(), "TST entry 1\n");
    FreeLibrary(driver);
    FreeLibrary(plain);
}

// The parameter names are built from the index, Case0 to Case4, because gtest accepts only
// letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Table, BadDriverKeys, ::testing::Values(
    BadKeyCase{u"Drivers\\Test\\Missing", ERROR_FILE_NOT_FOUND},
    BadKeyCase{u"Drivers\\Test\\MissingDll", ERROR_MOD_NOT_FOUND},
    BadKeyCase{u"Drivers\\Test\\NoPrefix", ERROR_BAD_CONFIGURATION},
    BadKeyCase{u"Drivers\\Test\\NoEntries", ERROR_PROC_NOT_FOUND},
    BadKeyCase{nullptr, ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Devices, BadHandlesAndBuffers) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    BYTE buffer[4];
    DWORD count = 7;
    // A null handle, INVALID_HANDLE_VALUE and a live event of the wrong kind all count as bad.
    // ReadFile zeroes the preset count of 7 even on failure. SetFilePointer fails with 0xFFFFFFFF.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(bad, 1, buffer, 1, buffer, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(ReadFile(bad, buffer, 4, &count, nullptr));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(WriteFile(bad, buffer, 4, &count, nullptr));
        EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(DeactivateDevice(bad));
    }
    CloseHandle(event);
    SetLastError(0);
    EXPECT_EQ(CreateFile(nullptr, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A name without the trailing colon is not a device name, so it is not found.
    EXPECT_EQ(Open(u"TST1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    HANDLE file = Open(u"TST1:");
    SetLastError(0);
    // Null data buffers on a good file are refused with ERROR_INVALID_PARAMETER before the driver
    // is called.
    EXPECT_FALSE(ReadFile(file, nullptr, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WriteFile(file, nullptr, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(DeactivateDevice(file)) << "a file is no device";
    CloseHandle(file);
    DeactivateDevice(device);
}

// A buffer the caller cannot reach is refused with 87 before the driver sees it, as the
// device's kernel does, rather than faulting the driver: the test driver would touch
// every one of these. Data to send may sit in read-only memory.
TEST_F(Devices, RequestsWithBuffersTheCallerCannotReachAreRefused) {
    // Three adjacent pages are mapped. The first stays writable, the second is made read-only and
    // the third unreachable, so one pointer a few bytes before a page end can straddle two
    // protections.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<BYTE*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    BYTE* const writable = base;
    BYTE* const readOnly = base + page;
    BYTE* const noAccess = base + 2 * page;
    // These writes must come before mprotect: afterwards, writing the read-only page would fault.
    // The 1 is what the final check expects to find unchanged.
    writable[0] = readOnly[0] = 1;  // before the protection changes
    ASSERT_EQ(mprotect(readOnly, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(noAccess, page, PROT_NONE), 0);
    // A DWORD slot inside the read-only page, used for every returned count or length.
    auto* roCount = reinterpret_cast<DWORD*>(readOnly + 8);

    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    HANDLE file = Open(u"TST1:");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    // accepted marks the two calls whose buffers are only read by the driver, input and write data
    // in read-only memory. Every other case must fail with ERROR_INVALID_PARAMETER.
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        bool accepted;
    } cases[] = {
        {"control: input from read-only memory", [&] { return DeviceIoControl(file, 1, readOnly, 4, writable, 4, &count, nullptr); }, true},
        {"control: input without access", [&] { return DeviceIoControl(file, 1, noAccess, 4, writable, 4, &count, nullptr); }, false},
        {"control: input running into a page without access", [&] { return DeviceIoControl(file, 1, readOnly + page - 2, 4, writable, 4, &count, nullptr); }, false},
        {"control: output into read-only memory", [&] { return DeviceIoControl(file, 1, writable, 4, readOnly, 4, &count, nullptr); }, false},
        {"control: returned length into read-only memory", [&] { return DeviceIoControl(file, 1, writable, 4, writable + 8, 4, roCount, nullptr); }, false},
        {"read: into read-only memory", [&] { return ReadFile(file, readOnly, 4, &count, nullptr); }, false},
        {"read: into memory without access", [&] { return ReadFile(file, noAccess, 4, &count, nullptr); }, false},
        {"read: count into read-only memory", [&] { return ReadFile(file, writable, 4, roCount, nullptr); }, false},
        {"write: from read-only memory", [&] { return WriteFile(file, readOnly, 4, &count, nullptr); }, true},
        {"write: from memory without access", [&] { return WriteFile(file, noAccess, 4, &count, nullptr); }, false},
        {"write: count into read-only memory", [&] { return WriteFile(file, writable, 4, roCount, nullptr); }, false},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), c.accepted ? TRUE : FALSE) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
        }
    }
    EXPECT_EQ(readOnly[0], 1) << "nothing written into the read-only page";
    CloseHandle(file);
    DeactivateDevice(device);
    // This unmaps all three pages at once, whatever their protections.
    munmap(base, 3 * page);
}

// ---- Reboot: one process, several benches ----

class Reboot : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RebootOnto("devices.reg", nullptr)); }

    // With error given, a failure is left to the caller's own check of the reason. With error
    // null, the EXPECT on ok || error reports it here with the bench name.
    static bool RebootOnto(const char* bench, std::string* error) {
        benchtest::NameBench(PT_BENCH_DIR, bench);
        std::string reason;
        bool ok = cetest::Reboot(&reason);
        if (error) *error = reason;
        EXPECT_TRUE(ok || error) << bench << ": " << reason;
        return ok;
    }
    static bool KeyExists(const char16_t* keyPath) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
};

// The registry afterwards holds the new bench's keys only; a key left open on the old
// tree reads as deleted; active keys count from 01 again.
TEST_F(Reboot, TheRegistryIsTheNewBenchsAndActiveKeysCountAfresh) {
    // The key is opened on the tree of the first bench, so it can be probed after the reboot
    // replaces that tree.
    HKEY old = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\Test\\Good", 0, KEY_READ, &old), ERROR_SUCCESS);
    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(DeactivateDevice(device));
    EXPECT_FALSE(KeyExists(u"Drivers\\Active\\01"));

    ASSERT_TRUE(RebootOnto("registry.reg", nullptr));
    EXPECT_FALSE(KeyExists(u"Drivers\\Test\\Good"));
    EXPECT_TRUE(KeyExists(u"Drivers\\ISA\\Sample"));
    DWORD size = 0;
    // The stale key answers queries with 1018 instead of reading values from the old tree, yet
    // closing it still succeeds.
    EXPECT_EQ(RegQueryValueEx(old, u"Dll", nullptr, nullptr, nullptr, &size), 1018) << "key deleted";
    EXPECT_TRUE(RegCloseKey(old) == ERROR_SUCCESS);

    ASSERT_TRUE(RebootOnto("devices.reg", nullptr));
    device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    // Active keys count from 01 again after the reboots, although key 01 was used and freed before
    // them.
    EXPECT_TRUE(KeyExists(u"Drivers\\Active\\01"));
    EXPECT_TRUE(DeactivateDevice(device));
}

// What would go on using the old device refuses the reboot, with the reason, and
// nothing changes until it is gone.
TEST_F(Reboot, RefusedWhileADeviceIsActiveOrAHandlerChained) {
    HANDLE device = ActivateDeviceEx(u"Drivers\\Test\\Good", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    std::string error;
    EXPECT_FALSE(RebootOnto("registry.reg", &error));
    // The reason names the number of active devices, and the registry is left as the old bench
    // built it.
    EXPECT_EQ(error, "1 device(s) still active");
    EXPECT_TRUE(KeyExists(u"Drivers\\Test\\Good")) << "the old bench stands";
    EXPECT_TRUE(KeyExists(u"Drivers\\Active\\01"));
    ASSERT_TRUE(DeactivateDevice(device));

    HANDLE isr = LoadIntChainHandler(u"giisr.dll", u"ISRHandler", 5);
    ASSERT_NE(isr, nullptr);
    EXPECT_FALSE(RebootOnto("registry.reg", &error));
    // A chained handler also blocks the reboot, and the reason names its line. Freeing it is
    // enough for the same reboot to succeed.
    EXPECT_EQ(error, "an interrupt handler is still chained on line 5");
    EXPECT_TRUE(KeyExists(u"Drivers\\Test\\Good"));
    ASSERT_TRUE(FreeIntChainHandler(isr));
    EXPECT_TRUE(RebootOnto("registry.reg", nullptr));
}

// A bad bench leaves the device down, as a failed boot does, until a reboot from a
// good one.
TEST_F(Reboot, ABadBenchLeavesTheDeviceDownUntilAGoodOne) {
    std::string error;
    EXPECT_FALSE(RebootOnto("bad_dword.reg", &error));
    // The error gives the bench path, the line in it (4), and the value it could not read as a
    // dword.
    EXPECT_EQ(error, PT_BENCH_DIR "/bad_dword.reg:4: bad dword value '0x300'");
    std::string again;
    // After the failed reboot, Boot reports the same error: the platform stays down. Only a reboot
    // from a good bench brings it back up.
    EXPECT_FALSE(cetest::Boot(&again));
    EXPECT_EQ(again, error);
    ASSERT_TRUE(RebootOnto("devices.reg", nullptr));
    EXPECT_TRUE(cetest::Boot(&again));
    EXPECT_TRUE(KeyExists(u"Drivers\\Test\\Good"));
}

}  // namespace
