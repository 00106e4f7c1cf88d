// busgate.dll linked by an application, on the real driver and the emulated card with an
// echo peer on a virtual-clock bus: what an application sees end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "busgate.h"
#include "busgate_loader.h"
#include "virtual_bench.h"

namespace apitest {
namespace {

// Builds a frame with every other field zeroed; LEN comes from the list's size, and the copy is
// skipped for an empty list, which is how a zero-length frame such as Frame(0x7FF, {}) is made.
CanMessage Frame(uint32_t id, std::initializer_list<uint8_t> data, uint16_t type = CAN_MSGTYPE_STANDARD) {
    CanMessage msg{};
    msg.ID = id;
    msg.MSGTYPE = type;
    msg.LEN = static_cast<uint16_t>(data.size());
    if (data.size()) std::memcpy(msg.DATA, data.begin(), data.size());
    return msg;
}

// Compares only the first LEN data bytes, clamped to 8, so bytes past the length never make two
// frames differ.
bool SameFrame(const CanMessage& a, const CanMessage& b) {
    return a.ID == b.ID && a.MSGTYPE == b.MSGTYPE && a.LEN == b.LEN &&
           std::memcmp(a.DATA, b.DATA, a.LEN > 8 ? 8 : a.LEN) == 0;
}

// Answers whether the driver's file can be opened right now, that is, whether the driver is
// active; the handle is closed at once so the probe itself holds nothing open.
bool DeviceFileOpens() {
    HANDLE h = CreateFile(u"CAN1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

class OnDriver : public ::testing::Test {
protected:
    // Each test starts on the bench described by driver_echo.reg, whose peer sends back every
    // frame it receives.
    void SetUp() override { UseBench("driver_echo.reg"); }

    // Closes the connection, then the device, even when a test failed or never opened anything;
    // the tests below show CAN_CloseDevice answering OK with nothing open, so this is harmless in
    // those cases.
    void TearDown() override {
        CAN_Close();
        CAN_CloseDevice();
    }

    // A failed ASSERT here leaves only this helper, not the test; the test goes on and its later
    // checks report the failure again.
    void OpenAndInit() {
        ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
        ASSERT_EQ(CAN_Init(BUSGATE_BTR_1M), CAN_ERR_OK);
    }

    // Runs the virtual-clock bus until nothing more happens, so every written frame and its echo
    // have arrived before the test reads.
    void StepBus() { ASSERT_TRUE(RunBusUntilIdle()); }

    // Reads until the queue is empty.
    std::vector<CanMessage> Drain() {
        // Stops at the first result other than OK: it is recorded as a failure and ends the loop,
        // so a driver that never answers an empty queue cannot keep it running forever.
        std::vector<CanMessage> out;
        for (;;) {
            CanMessage msg{};
            DWORD result = CAN_Read(&msg);
            if (result == CAN_ERR_RCVQUEUEEMPTY) return out;
            EXPECT_EQ(result, CAN_ERR_OK);
            if (result != CAN_ERR_OK) return out;
            out.push_back(msg);
        }
    }
};

TEST_F(OnDriver, FrameWrittenComesBackFromTheEchoPeer) {
    // Before CAN_OpenDevice the file does not open: activating the driver is the library's job.
    ASSERT_FALSE(DeviceFileOpens());  // the driver is not active until the library opens it
    OpenAndInit();
    // Covers a full 8-byte standard frame, an extended identifier and a zero-length frame; the
    // echo must return all three in the order written.
    std::vector<CanMessage> sent = {
        Frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}),
        Frame(0x1ABCDEF, {0xAA}, CAN_MSGTYPE_EXTENDED),
        Frame(0x7FF, {}),
    };
    for (CanMessage msg : sent) ASSERT_EQ(CAN_Write(&msg), CAN_ERR_OK);
    StepBus();
    std::vector<CanMessage> got = Drain();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(SameFrame(got[i], sent[i])) << i;
}

TEST_F(OnDriver, EmptyQueueReadLeavesTheCodeInTheRecord) {
    OpenAndInit();
    // The record is filled beforehand so the test can see the empty-queue code written over its ID
    // field, for both the plain and the timed read.
    CanMessage msg = Frame(0x55, {9});
    EXPECT_EQ(CAN_Read(&msg), CAN_ERR_RCVQUEUEEMPTY);
    EXPECT_EQ(msg.ID, CAN_ERR_RCVQUEUEEMPTY);
    CanMessageTimed timed{};
    EXPECT_EQ(CAN_ReadEx(&timed), CAN_ERR_RCVQUEUEEMPTY);
    EXPECT_EQ(timed.ID, CAN_ERR_RCVQUEUEEMPTY);
}

TEST_F(OnDriver, TimedReadCarriesTheCounterWhileTimestampsAreOn) {
    OpenAndInit();
    DWORD on = 1;
    ASSERT_EQ(CAN_SetParam(CAN_PARAM_TIMESTAMP, &on, 0), CAN_ERR_OK);
    LARGE_INTEGER before, after;
    // The counter is read before the write and after the bus has settled, so the frame's timestamp
    // must fall between the two values.
    QueryPerformanceCounter(&before);
    CanMessage msg = Frame(0x10, {1});
    ASSERT_EQ(CAN_Write(&msg), CAN_ERR_OK);
    StepBus();
    QueryPerformanceCounter(&after);
    CanMessageTimed got{};
    ASSERT_EQ(CAN_ReadEx(&got), CAN_ERR_OK);
    EXPECT_EQ(got.ID, 0x10u);
    EXPECT_GE(got.TIMESTAMP, static_cast<uint64_t>(before.QuadPart));
    EXPECT_LE(got.TIMESTAMP, static_cast<uint64_t>(after.QuadPart));
}

TEST_F(OnDriver, FullTransmitQueueRefusesAndOverwritesTheIdentifier) {
    OpenAndInit();
    // The bus does not move: one message goes into the controller, three fill the queue.
    for (uint32_t id = 1; id <= 4; ++id) {
        CanMessage msg = Frame(id, {uint8_t(id)});
        ASSERT_EQ(CAN_Write(&msg), CAN_ERR_OK) << id;
    }
    // The fifth write finds no room: it is refused, and the refusal code also replaces the
    // record's ID. The four accepted frames still echo back as IDs 1 to 4.
    CanMessage refused = Frame(5, {5});
    EXPECT_EQ(CAN_Write(&refused), CAN_ERR_XMTQUEUEFULL);
    EXPECT_EQ(refused.ID, CAN_ERR_XMTQUEUEFULL);
    StepBus();
    std::vector<CanMessage> got = Drain();
    ASSERT_EQ(got.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].ID, i + 1);
}

TEST_F(OnDriver, BusOffIsReportedAndSetBusOnBringsTheControllerBack) {
    OpenAndInit();
    // With DestroyAlways set on the breaker, the write is still accepted, but the bus step drives
    // the controller bus-off; the last queued message is then a status message with CAN_ERR_BUSOFF
    // in DATA[3].
    Breaker()->DestroyAlways();
    CanMessage msg = Frame(0x100, {1});
    ASSERT_EQ(CAN_Write(&msg), CAN_ERR_OK);
    StepBus();
    EXPECT_TRUE(CAN_Status() & CAN_ERR_BUSOFF);
    std::vector<CanMessage> got = Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().ID, CAN_ID_STATUS);
    EXPECT_EQ(got.back().MSGTYPE, CAN_MSGTYPE_STATUS);
    EXPECT_EQ(got.back().DATA[3], CAN_ERR_BUSOFF);

    CanMessage refused = Frame(0x101, {2});
    // While bus-off, writes are refused with CAN_ERR_BUSOFF, and that code is put in the record's
    // ID.
    EXPECT_EQ(CAN_Write(&refused), CAN_ERR_BUSOFF);
    EXPECT_EQ(refused.ID, CAN_ERR_BUSOFF);

    // The breaker must stop before recovery, otherwise the next frame would drive the controller
    // bus-off again.
    Breaker()->Stop();
    EXPECT_EQ(CAN_SetBUSON(), CAN_ERR_OK);
    StepBus();  // the controller's recovery: 128 times 11 recessive bits
    EXPECT_EQ(CAN_Status() & CAN_ERR_BUSOFF, 0u);
    CanMessage again = Frame(0x102, {3});
    EXPECT_EQ(CAN_Write(&again), CAN_ERR_OK);
    StepBus();
    got = Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(SameFrame(got.back(), Frame(0x102, {3})));
}

TEST_F(OnDriver, SetBusOnOnAHealthyControllerIsOk) {
    OpenAndInit();
    EXPECT_EQ(CAN_SetBUSON(), CAN_ERR_OK);
    EXPECT_EQ(CAN_Status(), 0u);
}

TEST_F(OnDriver, VersionTextFillsTwoHundredFiftyFiveCharacters) {
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    // Filling with 0xFFFF shows exactly how far the library writes: the text, then zeros up to
    // index 254, and nothing from index 255 on.
    std::vector<WCHAR> text(300, 0xFFFF);
    EXPECT_EQ(CAN_VersionInfo(text.data()), CAN_ERR_OK);
    std::u16string expected = CAN_VERSION_TEXT;
    EXPECT_EQ(std::u16string(text.data()), expected);
    for (size_t i = expected.size(); i < 255; ++i) ASSERT_EQ(text[i], 0) << i;
    for (size_t i = 255; i < text.size(); ++i) ASSERT_EQ(text[i], 0xFFFF) << i;
}

TEST_F(OnDriver, CounterFrequencyArrivesWholeWithSizeEight) {
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    LARGE_INTEGER platform;
    ASSERT_TRUE(QueryPerformanceFrequency(&platform));
    uint64_t frequency = 0;
    // With 8 bytes the library hands back the platform's counter frequency unchanged.
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_COUNTERFREQ, &frequency, 8), CAN_ERR_OK);
    EXPECT_EQ(frequency, static_cast<uint64_t>(platform.QuadPart));
    // A reply area of 8 bytes cannot hold the 12-byte answer: this driver refuses it,
    // and the library stores nothing.
    uint32_t tooSmall = 0xEEEEEEEE;
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_COUNTERFREQ, &tooSmall, 4), CAN_ERR_NOVXD);
    EXPECT_EQ(tooSmall, 0xEEEEEEEEu);
}

// One parameter's round trip; expected differs from value where only part of the value is kept,
// for example 0x201 read back as 0x01.
struct ParamCase {
    const char* name;
    DWORD type;
    DWORD value;
    DWORD expected;  // what CAN_GetParam answers afterwards
};

// Gives gtest the case's name for its failure messages instead of a byte dump.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class ParamRoundTrip : public OnDriver, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ParamRoundTrip, ValueSetIsValueRead) {
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    const ParamCase& c = GetParam();
    DWORD value = c.value;
    // Each value is set with size 0, then read with sizes -1, 0, 1 and 4; every read must return
    // the whole expected DWORD, and the 0xEEEEEEEE fill would show a read that wrote nothing.
    ASSERT_EQ(CAN_SetParam(c.type, &value, 0), CAN_ERR_OK);
    for (int size : {-1, 0, 1, 4}) {
        DWORD read = 0xEEEEEEEE;
        EXPECT_EQ(CAN_GetParam(c.type, &read, size), CAN_ERR_OK);
        EXPECT_EQ(read, c.expected) << "size " << size;
    }
}

// The name generator makes each case's name the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Busgate, ParamRoundTrip,
                         ::testing::ValuesIn(std::vector<ParamCase>{
                             {"AccCode", CAN_PARAM_ACCCODE, 0x12345678, 0x12345678},
                             {"AccMask", CAN_PARAM_ACCMASK, 0x0000FFFF, 0x0000FFFF},
                             {"ListenOnlyIsAByte", CAN_PARAM_LISTENONLY, 0x201, 0x01},
                             {"DualFilter", CAN_PARAM_DUALFILTER, 1, 1},
                             {"Timestamp", CAN_PARAM_TIMESTAMP, 7, 7},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnDriver, CloseResetsFilterParametersButKeepsTheConnection) {
    OpenAndInit();
    DWORD code = 0x77, mask = 0x0F, stamp = 1;
    ASSERT_EQ(CAN_SetParam(CAN_PARAM_ACCCODE, &code, 0), CAN_ERR_OK);
    ASSERT_EQ(CAN_SetParam(CAN_PARAM_ACCMASK, &mask, 0), CAN_ERR_OK);
    ASSERT_EQ(CAN_SetParam(CAN_PARAM_TIMESTAMP, &stamp, 0), CAN_ERR_OK);
    // CAN_Close resets the acceptance code to 0 and the mask to 0xFFFFFFFF but keeps the timestamp
    // setting; the reads still work because the device stays open.
    ASSERT_EQ(CAN_Close(), CAN_ERR_OK);
    DWORD read = 0;
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_ACCCODE, &read, 4), CAN_ERR_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_ACCMASK, &read, 4), CAN_ERR_OK);
    EXPECT_EQ(read, 0xFFFFFFFFu);
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_TIMESTAMP, &read, 4), CAN_ERR_OK);
    EXPECT_EQ(read, 1u);
}

TEST_F(OnDriver, UnknownParameterTypes) {
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    // For an unknown type the library answers CAN_ERR_PARAMTYPE itself and leaves the whole
    // 16-byte buffer untouched.
    for (DWORD type : {0u, 6u, 8u, 9u, 0xFFFFFFFFu}) {
        uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(CAN_GetParam(type, buffer, sizeof(buffer)), CAN_ERR_PARAMTYPE) << type;
        for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << type;
    }
    // The driver refuses an unknown type it is asked to set: the request was not served.
    DWORD value = 1;
    for (DWORD type : {0u, 5u, 9u}) {
        EXPECT_EQ(CAN_SetParam(type, &value, 0), CAN_ERR_NOVXD) << type;
        // 87 is ERROR_INVALID_PARAMETER, left by the driver's refusal.
        EXPECT_EQ(GetLastError(), 87u);
    }
}

TEST_F(OnDriver, EventNameLengths) {
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    std::u16string name(70, u'n');
    // A size of 64 is accepted and 65 is refused by the library; an empty name passes the library
    // and is refused by the driver.
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_EVENTNAME, name.data(), 64), CAN_ERR_OK);
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_EVENTNAME, name.data(), 1), CAN_ERR_OK);
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_EVENTNAME, name.data(), 65), CAN_ERR_PARAMVALUE);
    std::u16string empty;
    EXPECT_EQ(CAN_SetParam(CAN_PARAM_EVENTNAME, empty.data(), 1), CAN_ERR_NOVXD);  // driver: no name
}

TEST_F(OnDriver, OpenCloseActivatesAndDeactivatesTheDriver) {
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    // A second open is refused with CAN_ERR_RESOURCE and leaves the first connection usable.
    EXPECT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_RESOURCE);
    EXPECT_EQ(CAN_Init(BUSGATE_BTR_1M), CAN_ERR_OK);  // the first connection still works
    EXPECT_EQ(CAN_CloseDevice(), CAN_ERR_OK);
    EXPECT_FALSE(DeviceFileOpens());  // the library's activation is undone
    // Once the device is closed, status answers CAN_ERR_NOVXD, and closing again still answers OK.
    EXPECT_EQ(CAN_Status(), CAN_ERR_NOVXD);
    EXPECT_EQ(CAN_CloseDevice(), CAN_ERR_OK);
}

TEST_F(OnDriver, DriverActiveBeforeStaysActive) {
    // An activation made outside the library belongs to the test: the library's close leaves it
    // active, and the test undoes it at the end.
    HANDLE activation = ActivateDeviceEx(BUSGATE_DEFAULT_KEY, nullptr, 0, nullptr);
    ASSERT_NE(activation, nullptr);
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    EXPECT_EQ(CAN_Init(BUSGATE_BTR_1M), CAN_ERR_OK);
    EXPECT_EQ(CAN_Close(), CAN_ERR_OK);
    EXPECT_EQ(CAN_CloseDevice(), CAN_ERR_OK);
    EXPECT_TRUE(DeviceFileOpens());
    EXPECT_TRUE(DeactivateDevice(activation));
}

TEST_F(OnDriver, KeyWithoutModuleIsRefusedEvenThoughTheFileWouldOpen) {
    HANDLE activation = ActivateDeviceEx(BUSGATE_DEFAULT_KEY, nullptr, 0, nullptr);
    ASSERT_NE(activation, nullptr);
    // With a backslash the key must name a driver module, so this open fails even though CAN1: is
    // active; "orvaisa" skips that check and opens the active file.
    EXPECT_EQ(CAN_OpenDevice(u"Drivers\\ISA\\nosuchdriver"), CAN_ERR_NOVXD);
    EXPECT_EQ(CAN_Status(), CAN_ERR_NOVXD);
    EXPECT_EQ(CAN_OpenDevice(u"orvaisa"), CAN_ERR_OK);  // no backslash: no module check
    EXPECT_EQ(CAN_CloseDevice(), CAN_ERR_OK);
    EXPECT_TRUE(DeactivateDevice(activation));
}

// The same library, reached at run time the way an application without an import
// library reaches it, is the one linked here: one connection per process.
TEST_F(OnDriver, LoadedAndLinkedLibraryShareTheConnection) {
    // The test requires LoadBusgate's table to be Complete; the loaded entries then act on the
    // linked library's connection, so a second open through them is refused and a frame written
    // through them is read through the linked CAN_Read.
    BusgateApi loaded = LoadBusgate();
    ASSERT_TRUE(loaded.Complete());
    ASSERT_EQ(CAN_OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_OK);
    EXPECT_EQ(loaded.OpenDevice(BUSGATE_DEFAULT_KEY), CAN_ERR_RESOURCE);
    EXPECT_EQ(loaded.Init(BUSGATE_BTR_1M), CAN_ERR_OK);
    CanMessage msg = Frame(0x42, {4, 2});
    EXPECT_EQ(loaded.Write(&msg), CAN_ERR_OK);
    StepBus();
    CanMessage got{};
    EXPECT_EQ(CAN_Read(&got), CAN_ERR_OK);
    EXPECT_TRUE(SameFrame(got, Frame(0x42, {4, 2})));
}

}  // namespace
}  // namespace apitest
