// The registry configuration as CAN_Init reads it, seen through the console and
// through what an open then does with it.
#include <string>

#include "driver_fixture.h"

namespace drvtest {
namespace {

std::string RegistryLine(const char* value) {
    return std::string("ORVAISA Registry-Value: ") + value + " ->Error \r\n";
}

const std::string kFiveLines = RegistryLine("IoBase") + RegistryLine("Irq") + RegistryLine("Sysintr") +
                               RegistryLine("IsrDll") + RegistryLine("IsrHandler");

class ConfigurationTest : public DriverTest {
protected:
    // Fills the receive queue by echoing frames without reading, then drains it:
    // answers how many frames came back before the overrun marker.
    size_t FramesBeforeOverrun(size_t sent) {
        for (size_t i = 0; i < sent; ++i) Echo(Frame(0x100 + i, {static_cast<uint8_t>(i)}));
        std::vector<CanMessageTimed> got = Drain();
        EXPECT_FALSE(got.empty());
        if (got.empty()) return 0;
        EXPECT_EQ(got.back().ID, CAN_ID_RCVQUEUEOVERRUN);
        return got.size() - 1;
    }
};

// A driver key that only tells the device manager what to load: the banner, then
// the five lines in reading order; the queue lengths fall back to 128.
TEST_F(ConfigurationTest, KeyWithoutValuesPrintsBannerThenFiveLines) {
    UseBench("two_keys.reg");
    cetest::StartConsoleCapture();
    // The full key first, so that the values the bare key lacks stay usable.
    ASSERT_NE(Activate(), nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
    ASSERT_NE(Activate(u"Drivers\\ISA\\orvaisa_bare"), nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + kFiveLines);

    // "CAN2:" reaches the same driver, which now runs with 128-message queues and the
    // I/O base, interrupt and ISR the first key gave.
    device = OpenDevice(u"CAN2:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    EXPECT_EQ(FramesBeforeOverrun(130), 126u);
}

TEST_F(ConfigurationTest, BannerOncePerLoadHoweverManyLinesFollow) {
    UseBench("two_keys.reg");
    cetest::StartConsoleCapture();
    ASSERT_NE(Activate(u"Drivers\\ISA\\orvaisa_bare"), nullptr);
    ASSERT_NE(Activate(u"Drivers\\ISA\\orvaisa_bare3"), nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(), Banner() + kFiveLines + kFiveLines);
}

// Queue lengths the ring cannot use are reported like the other values and fall back
// to 128; the other values of the key still count.
TEST_F(ConfigurationTest, UnusableQueueLengthsAreReportedAndFallBack) {
    UseBench("queue_lengths.reg");
    cetest::StartConsoleCapture();
    ASSERT_NE(Activate(u"Drivers\\ISA\\orvaisa"), nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(),
              Banner() + RegistryLine("QueueXMT") + RegistryLine("QueueRCV"));
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    EXPECT_EQ(FramesBeforeOverrun(130), 126u);
}

struct QueueCase {
    const char* name;
    const char16_t* key;
    const char* expectedConsole;  // what activation prints after the banner, or ""
};

class RegistryValueTest : public ConfigurationTest, public ::testing::WithParamInterface<QueueCase> {};

// Every unusable queue length (not a power of two, below 2, or an array size beyond 32
// bits), a queue length of another type (silently absent), and ISR names at and past
// their 32 characters.
TEST_P(RegistryValueTest, ActivationReportsOrAccepts) {
    UseBench("queue_lengths.reg");
    cetest::StartConsoleCapture();
    ASSERT_NE(Activate(GetParam().key), nullptr);
    std::string expected = GetParam().expectedConsole;
    EXPECT_EQ(cetest::TakeConsoleCapture(), expected.empty() ? "" : Banner() + expected);
}

const std::string kRcvLine = RegistryLine("QueueRCV");
const std::string kIsrDllLine = RegistryLine("IsrDll");
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryValueTest,
    ::testing::Values(QueueCase{"Rcv0", u"Drivers\\ISA\\rcv0", kRcvLine.c_str()},
                      QueueCase{"Rcv1", u"Drivers\\ISA\\rcv1", kRcvLine.c_str()},
                      QueueCase{"Rcv3", u"Drivers\\ISA\\rcv3", kRcvLine.c_str()},
                      QueueCase{"Rcv2", u"Drivers\\ISA\\rcv2", ""},
                      QueueCase{"LargestArrays", u"Drivers\\ISA\\rcvlargest", ""},
                      QueueCase{"RcvOverflows", u"Drivers\\ISA\\rcvoverflow", kRcvLine.c_str()},
                      QueueCase{"RcvString", u"Drivers\\ISA\\rcvstring", ""},
                      QueueCase{"IsrDll31Chars", u"Drivers\\ISA\\isr31", ""},
                      QueueCase{"IsrDll32Chars", u"Drivers\\ISA\\isr32", kIsrDllLine.c_str()}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// A queue of two holds one message: the second arrival becomes the marker.
TEST_F(ConfigurationTest, QueueOfTwoHoldsOneMessage) {
    UseBench("queue_lengths.reg");
    ASSERT_NE(Activate(u"Drivers\\ISA\\rcv2"), nullptr);
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    InitController();
    EXPECT_EQ(FramesBeforeOverrun(2), 0u);
}

// ISR names of another type than string count as absent: reported, and the open
// that follows has no ISR to chain.
TEST_F(ConfigurationTest, IsrNamesOfAnotherTypeCountAsAbsent) {
    UseBench("queue_lengths.reg");
    cetest::StartConsoleCapture();
    ASSERT_NE(Activate(u"Drivers\\ISA\\isrbinary"), nullptr);
    EXPECT_EQ(cetest::TakeConsoleCapture(),
              Banner() + RegistryLine("IsrDll") + RegistryLine("IsrHandler"));
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(cetest::TakeConsoleCapture(),
              "ORVA_ISA: Couldn't install ISR handler, Dll = '', Irq = 5 \r\n");
}

// The device manager cannot hand CAN_Init an active key whose driver key is gone, so
// this case calls the entry points the way the device manager would.
class UnopenableDriverKeyTest : public DriverTest {
protected:
    using InitFn = DWORD_PTR (*)(LPCWSTR, LPCVOID);
    using OpenFn = DWORD_PTR (*)(DWORD_PTR, DWORD, DWORD);
    using DeinitFn = BOOL (*)(DWORD_PTR);

    void SetUp() override {
        DriverTest::SetUp();
        UseBench("echo.reg");
        module = LoadLibrary(u"orvaisa.dll");
        ASSERT_NE(module, nullptr);
        initEntry = reinterpret_cast<InitFn>(GetProcAddress(module, u"CAN_Init"));
        open = reinterpret_cast<OpenFn>(GetProcAddress(module, u"CAN_Open"));
        deinit = reinterpret_cast<DeinitFn>(GetProcAddress(module, u"CAN_Deinit"));
        ASSERT_NE(initEntry, nullptr);
        ASSERT_NE(open, nullptr);
        ASSERT_NE(deinit, nullptr);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\77", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char16_t name[] = u"CAN7:";
        const char16_t missing[] = u"Drivers\\ISA\\nosuchkey";
        RegSetValueEx(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
        RegSetValueEx(key, u"Key", 0, REG_SZ, reinterpret_cast<const BYTE*>(missing), sizeof missing);
        RegCloseKey(key);
    }
    // The driver's instances go, then the module, so the next case loads it afresh.
    void TearDown() override {
        for (DWORD_PTR context : contexts) deinit(context);
        if (module) FreeLibrary(module);
        DriverTest::TearDown();
    }

    // CAN_Init as the device manager calls it; what it answers is deinitialised at the end.
    DWORD_PTR init(LPCWSTR activeKey, LPCVOID busContext) {
        DWORD_PTR context = initEntry(activeKey, busContext);
        if (context) contexts.push_back(context);
        return context;
    }

    HMODULE module = nullptr;
    InitFn initEntry = nullptr;
    OpenFn open = nullptr;
    DeinitFn deinit = nullptr;
    std::vector<DWORD_PTR> contexts;
};

// Silent, and the values at load stand: the queue sizes show in the allocation lines.
TEST_F(UnopenableDriverKeyTest, InitSucceedsSilentlyWithValuesAtLoad) {
    cetest::StartConsoleCapture();
    DWORD_PTR context = init(u"Drivers\\Active\\77", nullptr);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");

    cetest::InjectFault(cetest::Fault::Alloc);
    EXPECT_EQ(open(context, 0, 0), 0u);
    EXPECT_EQ(cetest::TakeConsoleCapture(),
              Banner() + "ORVAISA Memory Error malloc for RCVQueue size=6144 \r\n");
    cetest::InjectFault(cetest::Fault::Alloc, 1, 1);
    EXPECT_EQ(open(context, 0, 0), 0u);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "ORVAISA Memory Error malloc for XMTQueue size=4096 \r\n");
}

TEST_F(UnopenableDriverKeyTest, ActiveKeyWithoutStringNameFails) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\78", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD number = 1;
    RegSetValueEx(key, u"Name", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
    cetest::StartConsoleCapture();
    EXPECT_EQ(init(u"Drivers\\Active\\78", nullptr), 0u);
    EXPECT_EQ(init(u"Drivers\\Active\\nosuchkey", nullptr), 0u);
    EXPECT_EQ(cetest::TakeConsoleCapture(), "");
}

}  // namespace
}  // namespace drvtest
