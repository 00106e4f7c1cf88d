// A log that python-can wrote, played back onto the virtual bus by a player node and
// received by an application through busgate.dll and the real driver: every frame
// arrives in order, within one frame time of its logged time (scaled by the speed). A
// malformed log line stops the boot with the log's own file and line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "busgate.h"
#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/can_frame.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"
#include "tools.h"

namespace apitest {
namespace {

constexpr uint64_t kStartNs = 1'000'000;  // the player's StartUs: the card has joined by then

struct LoggedFrame {
    double offsetSeconds;
    const char* fields;  // for log_writer.py: ID KIND LENGTH [DATA]
    CanMessage expected;
};

CanMessage Message(uint32_t id, uint16_t type, std::vector<uint8_t> data, uint16_t len = 0xFFFF) {
    CanMessage m{};
    m.ID = id;
    m.MSGTYPE = type;
    m.LEN = len == 0xFFFF ? static_cast<uint16_t>(data.size()) : len;
    if (!data.empty()) std::memcpy(m.DATA, data.data(), data.size());
    return m;
}

// Offsets at least 500 us apart: at speed 2 still more than the longest frame.
const std::vector<LoggedFrame> kLog = {
    {0.0, "123 d 8 1122334455667788", Message(0x123, CAN_MSGTYPE_STANDARD, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
    {0.0007, "1ABCDEFx d 3 0A0B0C", Message(0x1ABCDEF, CAN_MSGTYPE_EXTENDED, {0x0A, 0x0B, 0x0C})},
    {0.0012, "7FF d 0", Message(0x7FF, CAN_MSGTYPE_STANDARD, {})},
    {0.0031, "010 r 0", Message(0x010, CAN_MSGTYPE_RTR, {})},
    {0.0036, "00000042x d 1 5A", Message(0x42, CAN_MSGTYPE_EXTENDED, {0x5A})},
    {0.0200, "321 d 2 FFFE", Message(0x321, CAN_MSGTYPE_STANDARD, {0xFF, 0xFE})},
};

hw::CanFrame FrameOf(const CanMessage& m) {
    hw::CanFrame f;
    f.id = m.ID;
    f.extended = m.MSGTYPE & CAN_MSGTYPE_EXTENDED;
    f.remote = m.MSGTYPE & CAN_MSGTYPE_RTR;
    f.dlc = static_cast<uint8_t>(m.LEN);
    std::memcpy(f.data, m.DATA, 8);
    return f;
}

std::string DriverKey() {
    return "[HKEY_LOCAL_MACHINE\\Drivers\\ISA\\orvaisa]\n"
           "\"Dll\"=\"orvaisa.dll\"\n\"Prefix\"=\"CAN\"\n\"Index\"=dword:00000001\n"
           "\"IoBase\"=dword:00000300\n\"Irq\"=dword:00000005\n\"Sysintr\"=dword:00000015\n"
           "\"IsrDll\"=\"giisr.dll\"\n\"IsrHandler\"=\"ISRHandler\"\n\"QueueRCV\"=dword:00000040\n"
           "\"QueueXMT\"=dword:00000010\n\"Priority256\"=dword:00000090\n";
}

// Writes the bench naming `log` and makes it the one the device boots (or reboots) from.
void UsePlayerBench(const hwtest::TempDir& dir, const std::string& log, const std::string& speed) {
    const std::string bench = dir / "player.reg";
    std::ofstream(bench) << "REGEDIT4\n" + DriverKey() +
                                "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"virtual\"\n"
                                "\"BitRate\"=dword:000f4240\n"
                                "[HKEY_LOCAL_MACHINE\\Bench\\Cards\\Card1]\n\"Type\"=\"sja1000\"\n"
                                "\"IoBase\"=dword:00000300\n\"Irq\"=dword:00000005\n\"Bus\"=\"Main\"\n"
                                "[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main\\Nodes\\Replay]\n\"Kind\"=\"player\"\n"
                                "\"File\"=\"" + log + "\"\n\"StartUs\"=dword:000003e8\n\"Speed\"=\"" + speed + "\"\n";
    setenv("ORVAISA_BENCH", bench.c_str(), 1);
}

void WriteWithPythonCan(const std::string& path, const std::vector<LoggedFrame>& frames) {
    std::string input;
    char line[128];
    for (const LoggedFrame& f : frames) {
        std::snprintf(line, sizeof line, "%.6f 0 %s\n", 1700000000.0 + f.offsetSeconds, f.fields);
        input += line;
    }
    std::ofstream(path + ".in") << input;
    int status = -1;
    const std::string out =
        hwtest::RunTool("/usr/bin/python3 " CE_HW_TEST_DIR "/log_writer.py " + path + " < " + path + ".in", &status);
    ASSERT_EQ(status, 0) << out;
}

bool SameMessage(const CanMessageTimed& got, const CanMessage& want) {
    return got.ID == want.ID && got.MSGTYPE == want.MSGTYPE && got.LEN == want.LEN &&
           std::memcmp(got.DATA, want.DATA, want.LEN > 8 ? 8 : want.LEN) == 0;
}

// A case reboots the device onto its own bench and leaves it quiet (the connection
// closed, its activation undone), so that the cases share a process.
class ReplayedLog : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override {
        CAN_Close();
        CAN_CloseDevice();
        EXPECT_EQ(cetest::ActiveDevices(), 0u) << "a device was left active";
    }

    // Moves the bus to `ns` and lets the driver's interrupt thread take what arrived.
    void StepTo(uint64_t ns) {
        hw::VirtualBus* bus = hw::CurrentBench()->Bus("Main");
        ASSERT_LE(bus->NowNs(), ns);
        bus->AdvanceBy(ns - bus->NowNs());
        ASSERT_TRUE(cetest::WaitForInterruptsIdle());
    }

    hwtest::TempDir dir;
};

TEST_P(ReplayedLog, EveryFrameReachesReadExInOrderWithinOneFrameTimeOfItsOffset) {
    const int speed = GetParam();
    const std::string log = dir / "traffic.log";
    WriteWithPythonCan(log, kLog);
    UsePlayerBench(dir, log, std::to_string(speed));
    std::string error;
    ASSERT_TRUE(cetest::Reboot(&error)) << error;
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    ASSERT_EQ(CAN_Init(BUSGATE_BTR_1M), CAN_ERR_OK);

    for (size_t i = 0; i < kLog.size(); ++i) {
        const uint64_t due = kStartNs + static_cast<uint64_t>(kLog[i].offsetSeconds * 1e9 / speed + 0.5);
        const uint64_t frameNs = hw::FrameBitLength(FrameOf(kLog[i].expected)) * 1000ull;
        CanMessageTimed got{};
        // Not there before its time ...
        StepTo(due - 1);
        EXPECT_EQ(CAN_ReadEx(&got), CAN_ERR_RCVQUEUEEMPTY) << "frame " << i << " early";
        // ... there, alone, one frame time after it.
        StepTo(due + frameNs);
        ASSERT_EQ(CAN_ReadEx(&got), CAN_ERR_OK) << "frame " << i << " late";
        EXPECT_TRUE(SameMessage(got, kLog[i].expected)) << i << ": ID " << std::hex << got.ID;
        EXPECT_EQ(CAN_ReadEx(&got), CAN_ERR_RCVQUEUEEMPTY) << i;
    }
    auto* player = hw::CurrentBench()->NodeAs<hw::LogPlayer>("Replay");
    EXPECT_TRUE(player->Finished());
    EXPECT_EQ(player->Late(), 0u);
    EXPECT_EQ(player->Failed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReplayedLog, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Speed" + std::to_string(info.param); });

TEST(ReplayedLogBoot, MalformedLineStopsTheBootWithTheLogsFileAndLine) {
    hwtest::TempDir dir;
    const std::string log = dir / "broken.log";
    std::ofstream(log) << "(1700000000.000000) can0 123#11 R\n"
                          "(1700000000.001000) can0 124#22 R\n"
                          "(1700000000.002000) can0 12#33 R\n";
    UsePlayerBench(dir, log, "1");
    std::string error;
    EXPECT_FALSE(cetest::Reboot(&error));
    EXPECT_EQ(error.rfind(log + ":3: player \"Replay\": ", 0), 0u) << error;
    EXPECT_NE(error.find("3 or 8 hex digits"), std::string::npos) << error;
    EXPECT_EQ(hw::CurrentBench(), nullptr);  // nothing runs, so nothing was sent
}

}  // namespace
}  // namespace apitest
