// Opening and closing the connection: presence check, activation, the single retry, and
// what the library undoes, seen through the recording stand-in driver.
#include <ostream>
#include <string>
#include <vector>

#include "recorder_fixture.h"

namespace apitest {
namespace {

using apirec::Entry;
using Entries = std::vector<Entry>;

// Both keys share the 13-character prefix Drivers\Test\; the last element is 75 characters here
// and 76 in the next key, which the key cases below expect to be refused.
constexpr char16_t kLongestModuleKey[] =
    u"Drivers\\Test\\apireclong012345678901234567890123456789012345678901234567890123456789abcde";
constexpr char16_t kTooLongModuleKey[] =
    u"Drivers\\Test\\apireclong012345678901234567890123456789012345678901234567890123456789abcdef";
// sizeof counts bytes including the terminator: 88 characters give 178 bytes, half of that is 89,
// and one less is the length, 88.
static_assert(sizeof(kLongestModuleKey) / 2 - 1 == 13 + 75);

class OpenClose : public RecorderTest {
protected:
    // The device file as another client sees it.
    bool DeviceFileOpens() {
        // Opening with no access rights only asks whether the device file exists, that is, whether
        // the driver is active; the handle is closed at once so it holds nothing open.
        HANDLE h = CreateFile(u"CAN1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
};

TEST_F(OpenClose, OpenActivatesTheDriverAndCloseDeviceUndoesIt) {
    ASSERT_FALSE(DeviceFileOpens());
    // Clearing the record here leaves only the calls that OpenDevice makes.
    ForgetCalls();
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_OK);
    EXPECT_EQ(Recorded(), (Entries{Entry::Init, Entry::Open}));
    EXPECT_EQ(rec->Active, 1);
    EXPECT_EQ(api.Status(), CAN_ERR_OK);

    ForgetCalls();
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    // The file is closed before the driver goes; the controller is not asked anything.
    EXPECT_EQ(Recorded(), (Entries{Entry::Close, Entry::Deinit}));
    EXPECT_EQ(rec->Active, 0);
    EXPECT_EQ(rec->OpenNow, 0);
    EXPECT_FALSE(DeviceFileOpens());
    // With the connection gone, Status answers NOVXD without asking the device.
    EXPECT_EQ(api.Status(), CAN_ERR_NOVXD);
}

TEST_F(OpenClose, DriverActivatedByAnotherClientStaysActive) {
    HANDLE activation = Activate();
    ASSERT_NE(activation, nullptr);
    ForgetCalls();
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_OK);
    // The activation belongs to the other client, so the library only opens the file and, when
    // closing, leaves the driver active.
    EXPECT_EQ(Recorded(), (Entries{Entry::Open}));
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(Recorded(), (Entries{Entry::Open, Entry::Close}));
    EXPECT_EQ(rec->Active, 1);
    EXPECT_TRUE(DeviceFileOpens());
    Deactivate(activation);
}

TEST_F(OpenClose, OpenWhileOpenIsRefusedAndTheConnectionKeepsWorking) {
    Open();
    // The second open is refused before its key is looked at: even a key that names no module gets
    // RESOURCE, and neither call reaches the driver.
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_RESOURCE);
    EXPECT_EQ(api.OpenDevice(u"Drivers\\Test\\nomodule"), CAN_ERR_RESOURCE);
    EXPECT_EQ(rec->CallCount, 0u);
    EXPECT_EQ(api.Status(), CAN_ERR_OK);
    EXPECT_EQ(rec->OpenNow, 1);
    ForgetCalls();
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    // The connection that Open() made did its own activation, so closing it also deactivates.
    EXPECT_EQ(Recorded(), (Entries{Entry::Close, Entry::Deinit}));
}

TEST_F(OpenClose, CloseDeviceWithNothingOpenDoesNothing) {
    HANDLE activation = Activate();
    ASSERT_NE(activation, nullptr);
    ForgetCalls();
    // With nothing open, CloseDevice succeeds on every call and sends nothing.
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(rec->CallCount, 0u);
    Open();
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    // The second close after Open() finds nothing open, so the record holds a single Close and the
    // other client's activation stays.
    EXPECT_EQ(Recorded(), (Entries{Entry::Close}));
    EXPECT_EQ(rec->Active, 1);
    Deactivate(activation);
}

// ---- Keys: the presence check of the module named by the key's last element ----

struct KeyCase {
    // result is what OpenDevice must return for key; name labels the case in test names and
    // output.
    const char* name;
    const char16_t* key;
    DWORD result;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyWithActiveDriver : public OpenClose, public ::testing::WithParamInterface<KeyCase> {};

// The driver is active already, so "CAN1:" opens whatever the key says; only the
// presence check decides.
TEST_P(KeyWithActiveDriver, PresenceCheckDecides) {
    HANDLE activation = Activate();
    ASSERT_NE(activation, nullptr);
    ForgetCalls();
    const KeyCase& c = GetParam();
    EXPECT_EQ(api.OpenDevice(c.key), c.result);
    if (c.result == CAN_ERR_OK) {
        EXPECT_EQ(Recorded(), (Entries{Entry::Open}));
        EXPECT_EQ(api.Status(), CAN_ERR_OK);
    } else {
        EXPECT_EQ(rec->CallCount, 0u);
        EXPECT_EQ(api.Status(), CAN_ERR_NOVXD);  // still closed
    }
    // Its result is not checked because a refused key leaves nothing to close.
    api.CloseDevice();
    EXPECT_EQ(rec->Active, 1);
    Deactivate(activation);
}

// Per these cases, a key without a backslash is accepted, a leading backslash leaves apirec as the
// last element, an empty last element fails the check, and a last element over 75 characters or a
// null key is refused as a bad value.
INSTANTIATE_TEST_SUITE_P(
    Busgate, KeyWithActiveDriver,
    ::testing::ValuesIn(std::vector<KeyCase>{
        {"DriverKey", kRecorderKey, CAN_ERR_OK},
        {"NoBackslashLoadsNoModule", u"nomodule", CAN_ERR_OK},
        {"LeadingBackslash", u"\\apirec", CAN_ERR_OK},
        {"LastElementNamesNoModule", u"Drivers\\Test\\nomodule", CAN_ERR_NOVXD},
        {"EmptyLastElement", u"Drivers\\Test\\", CAN_ERR_NOVXD},
        {"LastElementOf75Fits", kLongestModuleKey, CAN_ERR_OK},
        {"LastElementOf76IsRefused", kTooLongModuleKey, CAN_ERR_PARAMVALUE},
        {"NullKeyIsRefused", nullptr, CAN_ERR_PARAMVALUE},
    }),
    [](const auto& info) { return std::string(info.param.name); });

class KeyActivates : public OpenClose, public ::testing::WithParamInterface<const char16_t*> {};

// With no earlier activation, each listed key activates the driver itself, and closing undoes that
// activation.
TEST_P(KeyActivates, TheKeyItNames) {
    EXPECT_EQ(api.OpenDevice(GetParam()), CAN_ERR_OK);
    EXPECT_EQ(Recorded(), (Entries{Entry::Init, Entry::Open}));
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(rec->Active, 0);
}

INSTANTIATE_TEST_SUITE_P(Busgate, KeyActivates,
                         ::testing::Values(kRecorderKey, u"nomodule", kLongestModuleKey));

TEST_F(OpenClose, KeyThatActivatesNothingIsNoVxd) {
    // This key's path activates nothing, so no request is made and Status stays NOVXD, while
    // CloseDevice still succeeds.
    EXPECT_EQ(api.OpenDevice(u"Drivers\\Nowhere\\apirec"), CAN_ERR_NOVXD);
    EXPECT_EQ(rec->CallCount, 0u);
    EXPECT_EQ(api.Status(), CAN_ERR_NOVXD);
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
}

// ---- Failures around the activation ----

TEST_F(OpenClose, FailedActivationLeavesNothingHeld) {
    // Makes the recorder's Init fail, so the activation itself fails and nothing is left to undo.
    rec->FailInit = 1;
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_NOVXD);
    EXPECT_EQ(Recorded(), (Entries{Entry::Init}));
    EXPECT_EQ(rec->Active, 0);
    EXPECT_EQ(api.Status(), CAN_ERR_NOVXD);
    ForgetCalls();
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(rec->CallCount, 0u);
}

TEST_F(OpenClose, OpenFailingAfterActivationIsRetriedOnceAndKeepsTheActivation) {
    // The single Open after the activation fails, as the record shows, and the library keeps the
    // activation it made.
    rec->FailOpen = 1;
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_NOVXD);
    EXPECT_EQ(Recorded(), (Entries{Entry::Init, Entry::Open}));
    EXPECT_EQ(rec->Active, 1);
    EXPECT_EQ(api.Status(), CAN_ERR_NOVXD);  // no connection
    ForgetCalls();
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    // Closing with no connection but a held activation only deactivates.
    EXPECT_EQ(Recorded(), (Entries{Entry::Deinit}));
    EXPECT_EQ(rec->Active, 0);
}

TEST_F(OpenClose, HeldActivationIsUndoneBeforeANewOne) {
    // Both the first call's Open and the second call's first Open fail; the second call then
    // undoes the held activation, activates again and opens.
    rec->FailOpen = 2;
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_NOVXD);
    ForgetCalls();
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_OK);
    EXPECT_EQ(Recorded(), (Entries{Entry::Open, Entry::Deinit, Entry::Init, Entry::Open}));
    EXPECT_EQ(rec->Active, 1);
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(rec->Active, 0);
}

TEST_F(OpenClose, HeldActivationServesALaterOpenThatNeedsNoActivation) {
    // Only the first Open fails, so the second call opens on the held activation without
    // activating again.
    rec->FailOpen = 1;
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_NOVXD);
    ForgetCalls();
    EXPECT_EQ(api.OpenDevice(kRecorderKey), CAN_ERR_OK);
    EXPECT_EQ(Recorded(), (Entries{Entry::Open}));
    EXPECT_EQ(api.CloseDevice(), CAN_ERR_OK);
    EXPECT_EQ(rec->Active, 0);  // the held activation ends with the connection
}

}  // namespace
}  // namespace apitest
