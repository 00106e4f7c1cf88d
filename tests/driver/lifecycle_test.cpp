// Open and close of "CAN1:": the per-open set-up, its failures and what survives, and
// the end of a process that never closed it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "ce_hal.h"
#include "driver_fixture.h"
#include "module_symbols.h"
#include "test_process.h"

namespace drvtest {
namespace {

using LifecycleTest = DriverTest;

TEST_F(LifecycleTest, OpenCloseOpenTurnsTimestampsOffAndKeepsAcceptance) {
    Bring();
    SetParameter(CAN_PARAM_ACCCODE, 0x12345678);
    SetParameter(CAN_PARAM_ACCMASK, 0x0000FFFF);
    SetParameter(CAN_PARAM_LISTENONLY, 1);
    SetParameter(CAN_PARAM_DUALFILTER, 1);
    SetParameter(CAN_PARAM_TIMESTAMP, 1);
    InitController();
    CloseDevice();

    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetParameter(CAN_PARAM_TIMESTAMP), 0u);
    EXPECT_EQ(GetParameter(CAN_PARAM_ACCCODE), 0x12345678u);
    EXPECT_EQ(GetParameter(CAN_PARAM_ACCMASK), 0x0000FFFFu);
    EXPECT_EQ(GetParameter(CAN_PARAM_LISTENONLY), 1u);
    EXPECT_EQ(GetParameter(CAN_PARAM_DUALFILTER), 1u);
}

// The reopened device works end to end: a new IST, a new interrupt binding.
TEST_F(LifecycleTest, ReopenedDeviceExchangesFrames) {
    Bring();
    InitController();
    Echo(Frame(0x123, {1}));
    CloseDevice();
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    Echo(Frame(0x124, {2}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x124u);
}

TEST_F(LifecycleTest, SecondOpenIsRefusedAlsoAfterAnotherInit) {
    Bring("two_keys.reg");
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    // A further activation runs CAN_Init again on the same driver; the device stays
    // open and its one client keeps it.
    ASSERT_NE(Activate(u"Drivers\\ISA\\orvaisa_two"), nullptr);
    EXPECT_EQ(OpenDevice(u"CAN2:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    InitController();
    Echo(Frame(0x55, {5}));
    EXPECT_EQ(Drain().size(), 1u);
}

// Never resumed, the IST cannot see the stop flag: close terminates it after its
// wait and still succeeds; the next open starts afresh.
TEST_F(LifecycleTest, CloseRightAfterOpen) {
    Bring();
    CloseDevice();
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    Echo(Frame(0x7, {}));
    EXPECT_EQ(Drain().size(), 1u);
}

// Detach with the device still open (nobody closed it before the module goes, as at
// process exit): the IST is stopped, so nothing of the driver runs on; the close that
// may still come finds nothing left to stop.
TEST_F(LifecycleTest, DetachWithTheDeviceOpenStopsTheIst) {
    Bring();
    InitController();
    Echo(Frame(0x1, {1}));
    ASSERT_EQ(Drain().size(), 1u);
    HMODULE module = LoadLibrary(u"orvaisa.dll");
    ASSERT_NE(module, nullptr);
    using EntryFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    auto entry = reinterpret_cast<EntryFn>(GetProcAddress(module, u"DllEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry(reinterpret_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr));
    Echo(Frame(0x2, {2}));  // sent by the client thread; nobody services the echo
    EXPECT_TRUE(Drain().empty());
    CloseDevice();
    FreeLibrary(module);
}

// A card of the test's own on the ISA bus: what is written reads back (enough for the
// driver's init), and a read of the interrupt register can be held, as a card that
// stalls the bus would hold the IST inside its pass.
class StallingCard final : public cehal::PortDevice {
public:
    uint8_t PortRead(uint16_t offset) override {
        if (offset == kInterruptRegister && stall_) {
            std::unique_lock lock(mutex_);
            stalled_ = true;
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return !stall_; });
        }
        return memory_[offset & 31];
    }
    void PortWrite(uint16_t offset, uint8_t value) override { memory_[offset & 31] = value; }

    void Stall() { stall_ = true; }
    bool Stalled() {
        for (int i = 0; i < 5000 && !stalled_; ++i) Sleep(1);
        return stalled_;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        stall_ = false;
        released_.notify_all();
    }

private:
    static constexpr uint16_t kInterruptRegister = 3;
    std::atomic<uint8_t> memory_[32] = {};
    std::atomic<bool> stall_{false}, stalled_{false};
    std::mutex mutex_;
    std::condition_variable released_;
};

// An IST that does not end even when terminated (held inside its pass): the close keeps
// everything it may touch, and no open reuses the device until it has ended; then the
// device opens and works again.
TEST_F(LifecycleTest, CloseThatCannotEndTheIstKeepsTheDeviceUntilItEnds) {
    UseBench("test_card.reg");
    std::string error;
    ASSERT_TRUE(cetest::Boot(&error)) << error;
    StallingCard card;
    ASSERT_TRUE(cehal::AttachPorts(0x380, 32, &card, &error)) << error;
    active = Activate();
    ASSERT_NE(active, nullptr);
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    card.Stall();
    cehal::SetIrqLevel(9, true);
    ASSERT_TRUE(card.Stalled());

    cetest::StartConsoleCapture();
    CloseDevice();
    EXPECT_NE(cetest::TakeConsoleCapture().find("ORVAISA ERROR IST does not end"), std::string::npos);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE) << "opened while the old IST still runs";

    card.Release();
    cehal::SetIrqLevel(9, false);
    for (int i = 0; i < 500 && device == INVALID_HANDLE_VALUE; ++i) {
        Sleep(10);
        device = OpenDevice();
    }
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << "the old IST ended, the device opens again";
    InitController();
    CloseDevice();
    cetest::StopConsoleCapture();
    cehal::DetachPorts(0x380);
}

// Runs driver_exit_child (beside this program; behind the emulator where the host needs
// one) on `bench`; answers its exit status and what it wrote on standard error.
int RunExitChild(const char* bench, std::string* err) {
    UseBench(bench);
    const proctest::Result r = proctest::Run(proctest::Emulated({proctest::ProgramDir() + "/driver_exit_child"}));
    *err = r.err;
    return r.exitCode;
}

// A process that ends with the device open and frames flowing: its IST is stopped before
// the module and the hardware go (the sanitized run reports any use of a destroyed object),
// and the process ends normally. Several runs, as the moment of exit varies.
TEST(LifecycleExit, ProcessEndingWithTheDeviceOpenAndTrafficEndsCleanly) {
    for (int run = 0; run < 6; ++run) {
        std::string err;
        EXPECT_EQ(RunExitChild("realtime_traffic.reg", &err), 0) << "run " << run << ": " << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
}

TEST_F(LifecycleTest, SeekAnswersMinusOne) {
    Bring();
    EXPECT_EQ(SetFilePointer(device, 0, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(SetFilePointer(device, 1234, nullptr, 2), 0xFFFFFFFFu);
}

struct OpenFailure {
    const char* name;
    cetest::Fault fault;
    int skip;
    const char* line;
};

class OpenFailureTest : public DriverTest, public ::testing::WithParamInterface<OpenFailure> {};

// Each failing step prints its line (after the banner), the open fails, nothing of
// it stays behind, and the next open runs the whole set-up and works.
TEST_P(OpenFailureTest, LineThenCleanRetry) {
    const OpenFailure& failure = GetParam();
    UseBench("echo.reg");
    cetest::StartConsoleCapture();
    ASSERT_NE(Activate(), nullptr);
    const size_t handles = cetest::OpenHandles();
    cetest::InjectFault(failure.fault, 1, failure.skip);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + failure.line);
    EXPECT_EQ(cetest::OpenHandles(), handles) << "the failed open left handles behind";

    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
    InitController();
    Echo(Frame(0x321, {3, 2, 1}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x321u);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"RcvQueue", cetest::Fault::Alloc, 0,
                    "ORVAISA Memory Error malloc for RCVQueue size=3072 \r\n"},
        OpenFailure{"XmtQueue", cetest::Fault::Alloc, 1,
                    "ORVAISA Memory Error malloc for XMTQueue size=2048 \r\n"},
        OpenFailure{"Isr", cetest::Fault::LoadIntChainHandler, 0,
                    "ORVA_ISA: Couldn't install ISR handler, Dll = 'giisr.dll', Irq = 5 \r\n"},
        OpenFailure{"IsrConfig", cetest::Fault::KernelLibIoControl, 0,
                    "ORVA_ISA : KernelLibIoControl call failed.\r\n"},
        OpenFailure{"Event", cetest::Fault::CreateEvent, 0,
                    "ORVAISA ERROR Unable to create event for IST.\n"},
        OpenFailure{"SysIntr", cetest::Fault::InterruptInitialize, 0,
                    "ORVAISA ERROR Unable to get system IRQ value SysIntr = 0x15.\n"},
        OpenFailure{"Thread", cetest::Fault::CreateThread, 0,
                    "ORVAISA ERROR Unable to crate thread for IST.\n"}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

// What the device manager looks up, and nothing of the driver's insides (its core is
// a static library compiled into the module): read from the dynamic symbol table.
TEST(DriverModule, TheDynamicSymbolTableHoldsTheStreamEntriesAndNothingElse) {
    UseBench("echo.reg");
    HMODULE module = LoadLibrary(u"orvaisa.dll");
    ASSERT_NE(module, nullptr);
    std::set<std::string> defined;
    ASSERT_TRUE(moduletest::DefinedSymbols(module, &defined));
    const std::set<std::string> expected = {"CAN_Init",  "CAN_Deinit", "CAN_Open",      "CAN_Close",
                                            "CAN_Read",  "CAN_Write",  "CAN_Seek",      "CAN_IOControl",
                                            "CAN_PowerUp", "CAN_PowerDown", "DllEntry"};
    EXPECT_EQ(defined, expected);
    FreeLibrary(module);
}

}  // namespace
}  // namespace drvtest
