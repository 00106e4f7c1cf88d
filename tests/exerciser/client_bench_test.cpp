// The client against the real driver on the emulated card: a virtual-clock bus with an
// echo peer, the device opened as the dialog's start-up opens it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bench_helpers.h"
#include "can_client.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

// The frame every bench case sends: standard identifier 0x123 and eight data bytes 0x11 to 0x88;
// the echo peer returns it, so reads are compared against it.
const CanMessage kFixed = {0x123, CAN_MSGTYPE_STANDARD, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

// Each case boots the bench afresh and leaves nothing behind (the device file closed, the
// driver deactivated and its module unloaded), so that the cases share a process.
class ClientOnBench : public testing::Test {
protected:
    // As the dialog's start-up: the driver's module, its activation, "CAN1:".
    void OpenDevice() {
        // Same order as the dialog's start-up: load the module, activate its registry key, then
        // open "CAN1:"; a failed step ends the case, and TearDown undoes only the steps that
        // succeeded.
        module_ = LoadLibrary(u"orvaisa.dll");
        ASSERT_NE(module_, nullptr);
        activation_ = ActivateDeviceEx(u"Drivers\\ISA\\orvaisa", nullptr, 0, nullptr);
        ASSERT_NE(activation_, nullptr);
        device_ = CreateFile(u"CAN1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
        // The client's calls use this global handle; TearDown sets it back to the invalid value so
        // no later case reaches a closed device.
        g_hCanDevice = device_;
    }
    void SetUp() override {
        std::string error;
        // Boots the echo bench from its registry file and starts the console capture, so
        // TakeConsoleCapture later sees only this case's output.
        ASSERT_TRUE(benchtest::BootBench(EXERCISER_BENCHES, "echo-virtual.reg", &error)) << error;
        cetest::StartConsoleCapture();
    }
    void TearDown() override {
        // Faults are cleared first so that an injected fault cannot make the closing calls fail;
        // the cleanup runs in reverse of OpenDevice.
        cetest::ClearFaults();
        g_hCanDevice = INVALID_HANDLE_VALUE;
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        if (activation_) DeactivateDevice(activation_);
        if (module_) FreeLibrary(module_);
        cetest::StopConsoleCapture();
        EXPECT_EQ(cetest::ActiveDevices(), 0u) << "a device was left active";
    }

private:
    HMODULE module_ = nullptr;
    HANDLE activation_ = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_F(ClientOnBench, InitWritesItsLineAndInitialisesTheController) {
    OpenDevice();
    // Drops what the open printed, so the next capture holds only CAN_Init's output: its own line
    // first and no ERROR anywhere.
    cetest::TakeConsoleCapture();
    EXPECT_EQ(CAN_Init(20), CAN_ERR_OK);
    std::string console = cetest::TakeConsoleCapture();
    EXPECT_EQ(console.find("CAN_Init() \r\n"), 0u) << console;
    EXPECT_EQ(console.find("ERROR"), std::string::npos) << console;
    EXPECT_EQ(CAN_Status(), CAN_ERR_OK);
}

TEST_F(ClientOnBench, WriteThenReadGivesTheEchoedFrameThenAnEmptyQueue) {
    OpenDevice();
    ASSERT_EQ(CAN_Init(20), CAN_ERR_OK);
    CanMessage sent = kFixed;
    EXPECT_EQ(CAN_Write(&sent), CAN_ERR_OK);
    // CAN_Write gets the record by address; its bytes must be unchanged afterwards.
    EXPECT_EQ(0, std::memcmp(&sent, &kFixed, sizeof sent)) << "the record is left unchanged";
    // The bus runs on a virtual clock and does not move on its own, so the echo only reaches the
    // receive queue after this call.
    ASSERT_TRUE(exertest::RunBusUntilIdle());

    CanMessage got;
    // Filling the record with 0xA5 shows whether a read wrote all, part or none of it.
    std::memset(&got, 0xA5, sizeof got);
    ASSERT_EQ(CAN_Read(&got), CAN_ERR_OK);
    EXPECT_EQ(got.ID, 0x123u);
    EXPECT_EQ(got.MSGTYPE, CAN_MSGTYPE_STANDARD);
    EXPECT_EQ(got.LEN, 8);
    EXPECT_EQ(0, std::memcmp(got.DATA, kFixed.DATA, 8));

    std::memset(&got, 0xA5, sizeof got);
    EXPECT_EQ(CAN_Read(&got), CAN_ERR_RCVQUEUEEMPTY);
    // The read of an empty queue must leave every byte at 0xA5.
    for (size_t i = 0; i < sizeof got; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&got)[i], 0xA5);
}

TEST_F(ClientOnBench, WriteWithTheTransmitQueueFullIsRefusedAndLeavesTheRecord) {
    OpenDevice();
    ASSERT_EQ(CAN_Init(20), CAN_ERR_OK);
    // The bus does not move: one message in the controller, then the queue fills.
    CanMessage msg = kFixed;
    DWORD result = CAN_ERR_OK;
    int accepted = 0;
    // Writes until the first refusal, capped at 1000 attempts; accepted counts the writes that
    // succeeded.
    for (; accepted < 1000 && (result = CAN_Write(&msg)) == CAN_ERR_OK; ++accepted) {
    }
    EXPECT_EQ(result, CAN_ERR_XMTQUEUEFULL);
    // Greater than 0x100 - 1 means at least 256 writes were accepted before the full answer.
    EXPECT_GT(accepted, 0x100 - 1);
    EXPECT_EQ(0, std::memcmp(&msg, &kFixed, sizeof msg));
}

TEST_F(ClientOnBench, VersionFillsTheCallersCharactersWithTheTextAndZeros) {
    OpenDevice();
    // All 255 characters start as '#', so the test can see the zero fill from the end of the
    // 31-character text through index 254.
    WCHAR buffer[255];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(CAN_VersionInfo(buffer), CAN_ERR_OK);
    EXPECT_EQ(std::u16string(buffer), u"ORVA_ISA CE VersionInfo : 1.1.0");
    for (int i = 31; i < 255; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

TEST_F(ClientOnBench, ParametersSetGetAndTheirResetByClose) {
    OpenDevice();
    DWORD value = 0;
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_ACCMASK, 0x1234), CAN_ERR_OK);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_ACCMASK, &value), CAN_ERR_OK);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_LISTENONLY, 1), CAN_ERR_OK);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_LISTENONLY, &value), CAN_ERR_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_TIMESTAMP, 1), CAN_ERR_OK);
    // The values set above are read back after the close to show which ones it resets and which
    // one it keeps.
    EXPECT_EQ(CAN_Close(), CAN_ERR_OK);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_ACCMASK, &value), CAN_ERR_OK);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_LISTENONLY, &value), CAN_ERR_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_TIMESTAMP, &value), CAN_ERR_OK);
    EXPECT_EQ(value, 1u) << "close keeps the timestamp selector";
}

TEST_F(ClientOnBench, UnknownParameterTypes) {
    OpenDevice();
    DWORD value = 77;
    // An unknown type 9 and the event-name type are both refused with CAN_ERR_PARAMTYPE when read.
    EXPECT_EQ(CAN_GetParam(9, &value), CAN_ERR_PARAMTYPE);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_EVENTNAME, &value), CAN_ERR_PARAMTYPE);
    cetest::TakeConsoleCapture();
    // The driver refuses an unknown type to set (last error 87): not delivered.
    EXPECT_EQ(CAN_SetParam(9, 0), CAN_ERR_NOVXD);
    // The last error is printed in hexadecimal, so 87 shows as 57.
    EXPECT_EQ(cetest::TakeConsoleCapture(), "ERROR: CAN_SetParam DeviceIoControl returns 57.");
}

TEST_F(ClientOnBench, EventNameTextForm) {
    OpenDevice();
    cetest::TakeConsoleCapture();
    EXPECT_EQ(CAN_SetParam(u"ExerciserEvent"), CAN_ERR_OK);
    // An empty name travels as 8 bytes (the type and a zero word); the driver refuses it.
    EXPECT_EQ(CAN_SetParam(u""), CAN_ERR_NOVXD);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "ERROR: CAN_SetParam DeviceIoControl returns 57.");
}

TEST_F(ClientOnBench, TextFormWithoutMemoryAnswersResourceAndSendsNothing) {
    OpenDevice();
    cetest::TakeConsoleCapture();
    // With the allocation failing, the text form answers CAN_ERR_RESOURCE without a request and
    // prints nothing.
    cetest::InjectFault(cetest::Fault::Alloc);
    EXPECT_EQ(CAN_SetParam(u"ExerciserEvent"), CAN_ERR_RESOURCE);
    cetest::ClearFaults();
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
}

// One client call for the suite below: name labels the test, call makes the request, and line is
// the exact console output expected.
struct InvalidCase {
    const char* name;
    std::function<DWORD()> call;
    const char* line;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

// Globals give the lambdas targets that outlive the parameter values, which are built before any
// case runs.
CanMessage g_msg;
WCHAR g_text[255];
DWORD g_value;

// Inherits the bench boot and cleanup but never calls OpenDevice, so no device is opened.
class ClientWithoutDevice : public ClientOnBench, public testing::WithParamInterface<InvalidCase> {};

// The handle still holds the invalid value: the platform refuses each request with its
// invalid-handle reason (6), which the line shows in hexadecimal.
TEST_P(ClientWithoutDevice, FailsInThePlatformWithItsLine) {
    // Set explicitly so the case does not depend on what an earlier case left in the global.
    g_hCanDevice = INVALID_HANDLE_VALUE;
    cetest::TakeConsoleCapture();
    EXPECT_EQ(GetParam().call(), CAN_ERR_NOVXD);
    EXPECT_EQ(cetest::TakeConsoleCapture(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    ClientOnBench, ClientWithoutDevice,
    testing::Values(
        InvalidCase{"Init", [] { return CAN_Init(20); }, "CAN_Init() \r\nERROR: DeviceIoControl returns 6."},
        InvalidCase{"Read", [] { return CAN_Read(&g_msg); }, "ERROR: CAN_Read DeviceIoControl returns 6."},
        InvalidCase{"Write", [] { return CAN_Write(&g_msg); }, "ERROR: CAN_Write DeviceIoControl returns 6."},
        InvalidCase{"Close", [] { return CAN_Close(); }, "ERROR: CAN_Close DeviceIoControl returns 6."},
        InvalidCase{"Status", [] { return CAN_Status(); }, "ERROR: CAN_Status DeviceIoControl returns 6."},
        InvalidCase{"VersionInfo", [] { return CAN_VersionInfo(g_text); },
                    "ERROR: CAN_VersionInfo DeviceIoControl returns 6."},
        InvalidCase{"SetParam", [] { return CAN_SetParam(1, 2); }, "ERROR: CAN_SetParam DeviceIoControl returns 6."},
        InvalidCase{"SetParamText", [] { return CAN_SetParam(u"x"); },
                    "ERROR: CAN_SetParam DeviceIoControl returns 6."},
        InvalidCase{"GetParam", [] { return CAN_GetParam(1, &g_value); },
                    "ERROR: CAN_GetParam DeviceIoControl returns 6."}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

}  // namespace
