// The "CAN API Test" dialog over the fake platform: its start-up, each handler's text for
// the answers the driver may give, the text of a received message, and the state
// without a device that every start-up failure leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "Test.h"
#include "TestDlg.h"
#include "can_client.h"
#include "fake_platform.h"
#include "recording_frontend.h"

namespace {

using exertest::RecordingFrontEnd;
using exertest::TextOf;
using fakeplat::Answer;
using fakeplat::Request;

// The dialog's handlers and the texts they set, as a user sees them.
struct Button {
    // `id` is the control a click is routed by; `text` is the static that handler sets, which a
    // test reads back with TextOf.
    int id;
    int text;
};
// Each button is paired with its text so that a parameterised case can name both at once.
const Button kInit{IDC_INIT, IDC_INIT_TEXT}, kClose{IDC_CLOSE, IDC_CLOSE_TEXT},
    kStatus{IDC_STATUS, IDC_STATUS_TEXT}, kWrite{IDC_WRITE, IDC_WRITE_TEXT}, kRead{IDC_READ, IDC_READ_TEXT},
    kVersion{IDC_VERSION, IDC_VERSION_TEXT};

// Every test starts from a fresh fake state, no stored device and the recording front end
// installed, so no test sees another's requests, handle or texts.
class TestDialog : public testing::Test {
protected:
    void SetUp() override {
        // After Reset every start-up call succeeds and every request answers word 0. Tests change
        // `state` before Run to script failures or other answers.
        state = &fakeplat::Reset();
        // The global device handle outlives each test, so it is put back to the value a failed
        // start-up leaves.
        g_hCanDevice = INVALID_HANDLE_VALUE;
        // Dialogs are shown only to `fe`; TearDown uninstalls it so that nothing draws into a
        // recorder that has been destroyed.
        afx::SetFrontEnd(&fe);
    }
    void TearDown() override { afx::SetFrontEnd(nullptr); }

    // Runs the program's start-up with `script` inside the dialog.
    void Run(RecordingFrontEnd::Script script) {
        fe.script = std::move(script);
        // InitInstance shows the dialog modally, with the script running inside it, and must
        // answer FALSE each time.
        EXPECT_FALSE(app.InitInstance());
    }

    // Presses a button with the driver answering `word` to every request.
    std::string PressAnswered(const Button& b, DWORD word) {
        std::string text;
        // The word is captured by value because the responder stays in `state` after this function
        // returns.
        state->responder = [word](const Request&) { return fakeplat::Word(word); };
        Run([&](afx::DialogWindow& w, afx::DialogInput& in) {
            in.Clicked(b.id);
            // The text is read inside the script because the dialog window is gone once
            // InitInstance returns.
            text = TextOf(w, b.text);
        });
        return text;
    }

    // A new app object exists per test; `state` points into the fake's single global State.
    CTestApp app;
    RecordingFrontEnd fe;
    fakeplat::State* state = nullptr;
};

TEST_F(TestDialog, StartUpBringsTheDriverUpAndStoresTheDevice) {
    std::vector<int> startTexts;
    Run([&](afx::DialogWindow& w, afx::DialogInput&) {
        // The copy is taken at the first script step, so it holds only the text changes start-up
        // made.
        startTexts = fe.textChanges;
        EXPECT_EQ(w.Focus(), IDC_INIT);
        EXPECT_EQ(w.BigIcon(), app.LoadIcon(IDR_MAINFRAME));
        EXPECT_EQ(w.SmallIcon(), app.LoadIcon(IDR_MAINFRAME));
        // Centring a 254x159 dialog: (400-254)/2 = 73 and (300-159)/2 = 70.5, which becomes 70.
        EXPECT_EQ(w.Placement(), (afx::Rect{73, 70, 254, 159})) << "centred over the 400x300 desktop";
        EXPECT_EQ(app.m_pMainWnd->Window(), &w);
        for (int id : {IDC_READ_TEXT, IDC_STATUS_TEXT, IDC_VERSION_TEXT, IDC_INIT_TEXT, IDC_CLOSE_TEXT,
                       IDC_WRITE_TEXT})
            EXPECT_EQ(TextOf(w, id), "");
    });
    // Start-up made exactly one call of each kind, loading, activating and opening, with these
    // names.
    EXPECT_EQ(state->libraries, std::vector<std::u16string>{u"orvaisa.dll"});
    EXPECT_EQ(state->activated, std::vector<std::u16string>{u"Drivers\\ISA\\orvaisa"});
    EXPECT_EQ(state->opened, std::vector<std::u16string>{u"CAN1:"});
    // The stored handle is the one the fake's CreateFile returned.
    EXPECT_EQ(g_hCanDevice, state->device);
    EXPECT_TRUE(fe.messageBoxes.empty());
    // The base start-up's data exchange, in binding order.
    EXPECT_EQ(startTexts, (std::vector<int>{1006, 1003, 1008, 1009, 1010, 1011}));
    // One big-icon and one small-icon set, and a single placement from the centring.
    EXPECT_EQ(fe.iconChanges, 2);
    EXPECT_EQ(fe.placements, 1);
    EXPECT_EQ(app.m_pMainWnd, nullptr) << "the dialog is gone when InitInstance returns";
}

// One start-up step is made to fail. `error` points at the State member that makes that call fail
// and `value` is the error it reports. `message` is the expected box text; activations and opens
// count the calls recorded before start-up stopped.
struct StartFailure {
    const char* name;
    DWORD fakeplat::State::*error;
    DWORD value;
    const char16_t* message;
    size_t activations, opens;
};
// gtest prints this name for a failing case instead of the struct's raw bytes.
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class TestDialogStartFailure : public TestDialog, public testing::WithParamInterface<StartFailure> {};

TEST_P(TestDialogStartFailure, ShowsOneMessageBoxAndLeavesEveryButtonWithoutDevice) {
    const StartFailure& c = GetParam();
    // For NoDriverFile this sets state->loadLibraryError = 126, so LoadLibrary returns null and
    // GetLastError answers 126.
    state->*c.error = c.value;
    std::map<int, std::string> texts;
    Run([&](afx::DialogWindow& w, afx::DialogInput& in) {
        // Every button is pressed, Close last, to collect each handler's text while no device is
        // open.
        for (const Button& b : {kInit, kStatus, kWrite, kRead, kVersion, kClose}) {
            in.Clicked(b.id);
            texts[b.text] = TextOf(w, b.text);
        }
    });
    ASSERT_EQ(fe.messageBoxes.size(), 1u);
    EXPECT_EQ(fe.messageBoxes[0].text, c.message);
    // A type of 0 is MB_OK: a box with only an OK button.
    EXPECT_EQ(fe.messageBoxes[0].type, 0u);
    // LoadLibrary failing leaves 0 activations and 0 opens; ActivateDevice failing leaves 1 and 0;
    // CreateFile failing leaves 1 and 1.
    EXPECT_EQ(state->activated.size(), c.activations);
    EXPECT_EQ(state->opened.size(), c.opens);
    EXPECT_EQ(g_hCanDevice, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fe.loopRan) << "the dialog opens all the same";
    // With the handle invalid the fake fails every request with error 6 and writes no reply. Five
    // handlers then show the NOVXD text, and Close shows plain " Error".
    EXPECT_EQ(texts[IDC_INIT_TEXT], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(texts[IDC_STATUS_TEXT], " Status: Error: CAN_ERR_NOVXD");
    EXPECT_EQ(texts[IDC_WRITE_TEXT], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(texts[IDC_READ_TEXT], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(texts[IDC_VERSION_TEXT], " Error: CAN_ERR_NOVXD");
    EXPECT_EQ(texts[IDC_CLOSE_TEXT], " Error");
    // The fake refuses the invalid handle before recording, so no request was stored.
    EXPECT_TRUE(state->requests.empty());
    // Each failed request left its console line with the platform's reason (invalid handle).
    EXPECT_EQ(state->console,
              "CAN_Init() \r\nERROR: DeviceIoControl returns 6."
              "ERROR: CAN_Status DeviceIoControl returns 6."
              "ERROR: CAN_Write DeviceIoControl returns 6."
              "ERROR: CAN_Read DeviceIoControl returns 6."
              "ERROR: CAN_VersionInfo DeviceIoControl returns 6."
              "ERROR: CAN_Close DeviceIoControl returns 6.");
}

// There is one case per start-up step, and each instance is named by its case name.
INSTANTIATE_TEST_SUITE_P(
    TestDialog, TestDialogStartFailure,
    testing::Values(
        StartFailure{"NoDriverFile", &fakeplat::State::loadLibraryError, 126, u"LoadDriver failed! Error: 126", 0, 0},
        StartFailure{"ActivationFails", &fakeplat::State::activateError, 1610,
                     u"ActivateDevice failed! Error: 1610", 1, 0},
        StartFailure{"DeviceFileDoesNotOpen", &fakeplat::State::createFileError, 2,
                     u"CreateFile failed! Error: 2", 1, 1}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

// A press whose request the driver answers with `word`, and the text that press must leave in its
// static.
struct AnswerCase {
    const char* name;
    Button button;
    DWORD word;
    const char* text;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class TestDialogAnswer : public TestDialog, public testing::WithParamInterface<AnswerCase> {};

TEST_P(TestDialogAnswer, ShowsItsText) {
    const AnswerCase& c = GetParam();
    EXPECT_EQ(PressAnswered(c.button, c.word), c.text);
}

// 0x0100, 0x0200 and 0x2000 alone are named, and combined or other bits such as 0x2100 or 0x0202
// give plain " Error". Status puts " Status: " in front. In these cases Close shows only " OK" or
// " Error", even for words the other handlers name.
INSTANTIATE_TEST_SUITE_P(
    TestDialog, TestDialogAnswer,
    testing::Values(
        AnswerCase{"InitOk", kInit, 0x0000, " OK"},
        AnswerCase{"InitRegTest", kInit, 0x0100, " Error: CAN_ERR_REGTEST"},
        AnswerCase{"InitNoVxd", kInit, 0x0200, " Error: CAN_ERR_NOVXD"},
        AnswerCase{"InitResource", kInit, 0x2000, " Error: CAN_ERR_RESOURCE"},
        AnswerCase{"InitOtherCode", kInit, 0x4000, " Error"},
        AnswerCase{"InitResourceAndRegTest", kInit, 0x2100, " Error"},
        AnswerCase{"StatusOk", kStatus, 0x0000, " Status: OK"},
        AnswerCase{"StatusBusOff", kStatus, 0x0010, " Status: Error"},
        AnswerCase{"StatusSeveralBits", kStatus, 0x001A, " Status: Error"},
        AnswerCase{"StatusRegTest", kStatus, 0x0100, " Status: Error: CAN_ERR_REGTEST"},
        AnswerCase{"StatusResource", kStatus, 0x2000, " Status: Error: CAN_ERR_RESOURCE"},
        AnswerCase{"StatusNoVxdWithAnotherBit", kStatus, 0x0202, " Status: Error"},
        AnswerCase{"WriteOk", kWrite, 0x0000, " OK"},
        AnswerCase{"WriteBusOff", kWrite, 0x0010, " Error"},
        AnswerCase{"WriteQueueFull", kWrite, 0x0080, " Error"},
        AnswerCase{"WriteResource", kWrite, 0x2000, " Error: CAN_ERR_RESOURCE"},
        AnswerCase{"ReadEmptyQueue", kRead, 0x0020, " Error"},
        AnswerCase{"ReadNoVxd", kRead, 0x0200, " Error: CAN_ERR_NOVXD"},
        AnswerCase{"VersionResource", kVersion, 0x2000, " Error: CAN_ERR_RESOURCE"},
        AnswerCase{"VersionRegTest", kVersion, 0x0100, " Error: CAN_ERR_REGTEST"},
        AnswerCase{"CloseOk", kClose, 0x0000, " OK"},
        AnswerCase{"CloseRegTest", kClose, 0x0100, " Error"},
        AnswerCase{"CloseNoVxd", kClose, 0x0200, " Error"},
        AnswerCase{"CloseResource", kClose, 0x2000, " Error"},
        AnswerCase{"CloseBusOff", kClose, 0x0010, " Error"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A word is named only when it equals one of the three codes exactly: 0x2200 has two named bits
// and 0x10100 has REGTEST plus a higher bit, so both give " Error".
TEST(TestDialogResultText, NamesOnlyWholeWords) {
    const std::pair<DWORD, const char16_t*> cases[] = {
        {0x0000, u" OK"},
        {0x0100, u" Error: CAN_ERR_REGTEST"},
        {0x0200, u" Error: CAN_ERR_NOVXD"},
        {0x2000, u" Error: CAN_ERR_RESOURCE"},
        {0x0002, u" Error"},
        {0x0020, u" Error"},
        {0x2200, u" Error"},
        {0x10100, u" Error"},
        {0xFFFFFFFF, u" Error"},
    };
    // Streaming `word` prints the failing case's word in the failure message.
    for (const auto& [word, text] : cases) EXPECT_EQ(CTestDlg::ResultText(word), text) << word;
}

// Init and Close succeed through the default responder. The text changes are then cleared so that
// only the Status press's exchange is checked.
TEST_F(TestDialog, EachPressSetsOnlyItsTextAndCopiesAllSixIntoTheControls) {
    Run([&](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_INIT);
        in.Clicked(IDC_CLOSE);
        fe.textChanges.clear();
        // This word is one the status handler does not name, so its text becomes " Status: Error".
        state->responder = [](const Request&) { return fakeplat::Word(CAN_ERR_RCVQUEUEEMPTY); };
        in.Clicked(IDC_STATUS);
        // The one Status press rewrites all six bound texts, in binding order, and not just its
        // own.
        EXPECT_EQ(fe.textChanges, (std::vector<int>{1006, 1003, 1008, 1009, 1010, 1011}));
        EXPECT_EQ(TextOf(w, IDC_INIT_TEXT), " OK");
        EXPECT_EQ(TextOf(w, IDC_CLOSE_TEXT), " OK");
        EXPECT_EQ(TextOf(w, IDC_STATUS_TEXT), " Status: Error");
        // Read was never pressed, so its text keeps the empty start-up value.
        EXPECT_EQ(TextOf(w, IDC_READ_TEXT), "");
    });
    // There is one request per press, in press order: Initialize, Close, Status.
    ASSERT_EQ(state->requests.size(), 3u);
    // Initialize sends the bit-timing word 20: BTR1 0x14 first, BTR0 0x00.
    EXPECT_EQ(state->requests[0].code, 0x220328u);
    EXPECT_EQ(state->requests[0].in[0], 0x14);
    EXPECT_EQ(state->requests[0].in[1], 0x00);
    // These are the request codes Close and Status send, pinned as bytes reach the fake.
    EXPECT_EQ(state->requests[1].code, 0x220338u);
    EXPECT_EQ(state->requests[2].code, 0x220334u);
}

TEST_F(TestDialog, WriteSendsTheFixedMessageBuiltAfreshOnEveryPress) {
    std::vector<CanMessage> sent;
    // The responder reads the message through the address the request carries, keeps a copy, then
    // overwrites the caller's record.
    state->responder = [&](const Request& r) {
        auto* record = static_cast<CanMessage*>(fakeplat::RecordOf(r));
        sent.push_back(*record);
        std::memset(record, 0xEE, sizeof *record);  // a driver that scribbles must not matter
        return fakeplat::Word(0);
    };
    Run([&](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_WRITE);
        in.Clicked(IDC_WRITE);
        EXPECT_EQ(TextOf(w, IDC_WRITE_TEXT), " OK");
    });
    // Both sends must equal this message byte for byte, so the second press cannot have reused the
    // record the first responder scribbled over.
    const CanMessage fixed = {0x123, CAN_MSGTYPE_STANDARD, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
    ASSERT_EQ(sent.size(), 2u);
    for (const CanMessage& m : sent) EXPECT_EQ(0, std::memcmp(&m, &fixed, sizeof m));
}

struct ReadCase {
    const char* name;
    CanMessage msg;
    const char* text;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TestDialogRead : public TestDialog, public testing::WithParamInterface<ReadCase> {};

TEST_P(TestDialogRead, ShowsTheReceivedMessage) {
    const CanMessage m = GetParam().msg;
    // The responder fills the record the request points at, as a driver fills a receive buffer,
    // and answers word 0.
    state->responder = [m](const Request& r) {
        std::memcpy(fakeplat::RecordOf(r), &m, sizeof m);
        return fakeplat::Word(0);
    };
    std::string text;
    Run([&](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_READ);
        text = TextOf(w, IDC_READ_TEXT);
    });
    EXPECT_EQ(text, GetParam().text);
}

// The ID is shown in hex with at least three digits (0x5 gives "005h", 0x1ABCDEF0 all eight) and
// DLC in decimal as received. Data shows min(DLC, 8) bytes, so DLC 12 or 15 shows eight, DLC 4
// shows four of six set bytes, and DLC 0 has no DATA part. The message type changes nothing in
// these cases.
INSTANTIATE_TEST_SUITE_P(
    TestDialog, TestDialogRead,
    testing::Values(
        ReadCase{"EchoedFrame", {0x123, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
                 " ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88"},
        ReadCase{"StatusMessage", {0xF23, CAN_MSGTYPE_STATUS, 4, {0, 0, 0, 0x10, 0xAA, 0xBB}},
                 " ID: F23h  DLC: 4  DATA: 00 00 00 10"},
        ReadCase{"QueueOverrunMarker", {0x900, CAN_MSGTYPE_STATUS, 4, {0, 0, 0, 0x40}},
                 " ID: 900h  DLC: 4  DATA: 00 00 00 40"},
        ReadCase{"LengthZero", {0x5, 0, 0, {1, 2}}, " ID: 005h  DLC: 0"},
        ReadCase{"ExtendedIdentifier", {0x1ABCDEF0, CAN_MSGTYPE_EXTENDED, 1, {0x0F}},
                 " ID: 1ABCDEF0h  DLC: 1  DATA: 0F"},
        ReadCase{"LengthTwelveShowsTheEightBytesOnly", {0x123, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}},
                 " ID: 123h  DLC: 12  DATA: 01 02 03 04 05 06 07 08"},
        ReadCase{"LengthFifteen", {0x7FF, 0, 15, {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8}},
                 " ID: 7FFh  DLC: 15  DATA: FF FE FD FC FB FA F9 F8"},
        ReadCase{"RemoteFrame", {0x10, CAN_MSGTYPE_RTR, 2, {0, 0}}, " ID: 010h  DLC: 2  DATA: 00 00"},
        ReadCase{"WholeWordIdentifier", {0xFFFFFFFF, 0, 0, {}}, " ID: FFFFFFFFh  DLC: 0"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(TestDialog, VersionShowsABlankAndTheDriversText) {
    state->responder = [](const Request&) {
        // The reply is word 0 followed by the driver's UTF-16 text from byte 4, with a returned
        // count of 68.
        Answer a = fakeplat::Word(0, 68);
        const std::u16string text = u"ORVA_ISA CE VersionInfo : 1.1.0";
        // The 31-character text takes 62 bytes from offset 4, ending at 66, so the last 2 of the
        // 68 zero bytes end the string.
        a.reply.resize(68, 0);
        std::memcpy(a.reply.data() + 4, text.data(), 2 * text.size());
        return a;
    };
    std::string text;
    Run([&](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_VERSION);
        text = TextOf(w, IDC_VERSION_TEXT);
    });
    EXPECT_EQ(text, " ORVA_ISA CE VersionInfo : 1.1.0");
}

// The map is walked until its null handler entry. Every entry must be a click, in the map's own
// order.
TEST_F(TestDialog, MessageMapRoutesTheSixButtonsInItsOrderChainedToTheDialogs) {
    CTestDlg dlg;
    const AFX_MSGMAP* map = dlg.GetMessageMap();
    std::vector<UINT> ids;
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
        EXPECT_EQ(e->nCode, static_cast<UINT>(BN_CLICKED));
        ids.push_back(e->nID);
    }
    EXPECT_EQ(ids, (std::vector<UINT>{1001, 1000, 1005, 1002, 1007, 1004}));
    // Chaining to CDialog's map lets the default OK and Cancel still reach the base class.
    EXPECT_EQ(map->pfnGetBaseMap(), CDialog::GetThisMessageMap());
}

// Each Run opens the dialog anew: the first ends it by OK and the second by Cancel, hence two
// destroys.
TEST_F(TestDialog, TheDialogEndsByTheDefaultOkAndCancel) {
    Run([&](afx::DialogWindow&, afx::DialogInput& in) {
        in.Ok();
        EXPECT_TRUE(in.Ended());
    });
    Run([&](afx::DialogWindow&, afx::DialogInput& in) {
        in.Cancel();
        EXPECT_TRUE(in.Ended());
    });
    EXPECT_EQ(fe.destroys, 2);
}

}  // namespace
