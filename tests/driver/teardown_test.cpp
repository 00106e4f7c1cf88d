// The driver's teardown: deactivation unloads orvaisa.dll for good (the module leaves
// the address space, and the next activation loads it afresh, with the values it has at
// load and the banner), and a process that exits with the device open and traffic
// flowing ends cleanly.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver_fixture.h"

namespace drvtest {
namespace {

// Whether the file orvaisa.dll is mapped into the process.
bool DriverMapped() {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        ADD_FAILURE() << "cannot read /proc/self/maps";
        return false;
    }
    char line[4096];
    bool found = false;
    while (fgets(line, sizeof line, maps)) {
        if (strstr(line, "/orvaisa.dll")) found = true;
    }
    fclose(maps);
    return found;
}

std::string RegistryLine(const char* value) {
    return std::string("ORVAISA Registry-Value: ") + value + " ->Error \r\n";
}

using UnloadTest = DriverTest;

TEST_F(UnloadTest, DeactivationUnmapsTheModuleAndTheNextLoadStartsAfresh) {
    UseBench("two_keys.reg");
    const std::string bareKeyLines = RegistryLine("IoBase") + RegistryLine("Irq") + RegistryLine("Sysintr") +
                                     RegistryLine("IsrDll") + RegistryLine("IsrHandler");
    cetest::StartConsoleCapture();
    // The bare key makes the driver print, so the banner of this load shows.
    HANDLE bare = Activate(u"Drivers\\ISA\\orvaisa_bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + bareKeyLines);
    active = Activate();
    ASSERT_NE(active, nullptr);
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Values that outlive a close, but not the module.
    SetParameter(CAN_PARAM_ACCCODE, 0x12345678);
    SetParameter(CAN_PARAM_ACCMASK, 0x0000FFFF);
    SetParameter(CAN_PARAM_LISTENONLY, 1);
    InitController();
    EXPECT_TRUE(DriverMapped());
    ASSERT_TRUE(DeactivateDevice(active));
    EXPECT_TRUE(DriverMapped()) << "the other device still holds the module";
    ASSERT_TRUE(DeactivateDevice(bare));
    EXPECT_FALSE(DriverMapped()) << "the module stays mapped after its last unload";
    CloseHandle(device);  // only its handle was left: deactivation closed it
    device = INVALID_HANDLE_VALUE;

    cetest::TakeConsoleCapture();
    bare = Activate(u"Drivers\\ISA\\orvaisa_bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + bareKeyLines) << "a new load prints its banner again";
    active = Activate();
    ASSERT_NE(active, nullptr);
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetParameter(CAN_PARAM_ACCCODE), 0u);
    EXPECT_EQ(GetParameter(CAN_PARAM_ACCMASK), 0xFFFFFFFFu);
    EXPECT_EQ(GetParameter(CAN_PARAM_LISTENONLY), 0u);
    InitController();
    Echo(Frame(0x321, {3, 2, 1}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x321u);
    cetest::StopConsoleCapture();
}

// The exit closes the device (its IST ends) before the module hears of the exit and
// before the hardware stops: nothing runs on into the driver's destroyed objects, which
// the sanitizers would report, and the process ends with the program's status.
TEST(ExitTest, ExitWithTheDeviceOpenAndTrafficFlowingEndsCleanly) {
    EXPECT_EXIT(
        {
            UseBench("traffic.reg");
            if (!ActivateDeviceEx(kDriverKey, nullptr, 0, nullptr)) _exit(2);
            HANDLE device = CreateFile(kDeviceFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            std::vector<uint8_t> init(16, 0);
            init[0] = kBitTiming1M & 0xFF;
            init[1] = kBitTiming1M >> 8;
            if (!Ioctl(device, IOCTL_CAN_INIT, init, 4).Ok) _exit(3);
            CanMessage frame = Frame(0x77, {1, 2, 3});
            for (int i = 0; i < 20; ++i) Ioctl(device, IOCTL_CAN_WRITE, RecordRequest(&frame), 4);
            Sleep(20);  // the generator's frames keep the IST busy
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace drvtest
