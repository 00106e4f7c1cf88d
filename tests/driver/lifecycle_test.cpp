// Open and close of "CAN1:": the per-open set-up, its failures and what survives.
#include <string>

#include "driver_fixture.h"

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
    cetest::InjectFault(failure.fault, 1, failure.skip);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + failure.line);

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

}  // namespace
}  // namespace drvtest
