// The dialog in process on the real driver and the emulated card, shown by a recording
// front end: what a user sees on a virtual-clock echo bench, a faulty bus and a missing
// controller.
#include <gtest/gtest.h>

#include "Test.h"
#include "TestDlg.h"
#include "bench_helpers.h"
#include "can_client.h"
#include "recording_frontend.h"

namespace {

using exertest::RecordingFrontEnd;
using exertest::TextOf;

class DialogOnBench : public testing::Test {
protected:
    void SetUp() override { afx::SetFrontEnd(&fe); }
    void TearDown() override { afx::SetFrontEnd(nullptr); }
    void Run(const char* bench, RecordingFrontEnd::Script script) {
        exertest::UseBench(bench);
        fe.script = std::move(script);
        EXPECT_FALSE(app.InitInstance());
        EXPECT_TRUE(fe.messageBoxes.empty());
    }
    CTestApp app;
    RecordingFrontEnd fe;
};

TEST_F(DialogOnBench, EveryButtonOnTheEchoBench) {
    Run("echo-virtual.reg", [](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_INIT);
        EXPECT_EQ(TextOf(w, IDC_INIT_TEXT), " OK");
        in.Clicked(IDC_STATUS);
        EXPECT_EQ(TextOf(w, IDC_STATUS_TEXT), " Status: OK");
        in.Clicked(IDC_READ);
        EXPECT_EQ(TextOf(w, IDC_READ_TEXT), " Error") << "nothing received yet";
        in.Clicked(IDC_WRITE);
        EXPECT_EQ(TextOf(w, IDC_WRITE_TEXT), " OK");
        ASSERT_TRUE(exertest::RunBusUntilIdle());
        in.Clicked(IDC_READ);
        EXPECT_EQ(TextOf(w, IDC_READ_TEXT), " ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88");
        EXPECT_EQ(TextOf(w, -1), TextOf(w, IDC_READ_TEXT)) << "the echo reads as the label says";
        in.Clicked(IDC_READ);
        EXPECT_EQ(TextOf(w, IDC_READ_TEXT), " Error");
        in.Clicked(IDC_VERSION);
        EXPECT_EQ(TextOf(w, IDC_VERSION_TEXT), " ORVA_ISA CE VersionInfo : 1.1.0");
        in.Clicked(IDC_CLOSE);
        EXPECT_EQ(TextOf(w, IDC_CLOSE_TEXT), " OK");
        // Closed: the controller is in reset mode, a write is refused or queued but nothing echoes.
        in.Clicked(IDC_INIT);
        EXPECT_EQ(TextOf(w, IDC_INIT_TEXT), " OK");
    });
}

TEST_F(DialogOnBench, ABrokenBusShowsInStatusAndAsStatusMessages) {
    Run("faulty-virtual.reg", [](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_INIT);
        ASSERT_EQ(TextOf(w, IDC_INIT_TEXT), " OK");
        hw::CurrentBench()->NodeAs<hw::FaultyNode>("Breaker")->DestroyAlways();
        in.Clicked(IDC_WRITE);
        EXPECT_EQ(TextOf(w, IDC_WRITE_TEXT), " OK");
        ASSERT_TRUE(exertest::RunBusUntilIdle());
        // Bus-off with the error status: several bits, which have no text of their own.
        DWORD status = CAN_Status();
        EXPECT_EQ(status & CAN_ERR_BUSOFF, CAN_ERR_BUSOFF);
        in.Clicked(IDC_STATUS);
        EXPECT_EQ(TextOf(w, IDC_STATUS_TEXT), " Status: Error");
        // The driver's status messages come first, as identifier F23h with the code in DATA[3].
        in.Clicked(IDC_READ);
        std::string text = TextOf(w, IDC_READ_TEXT);
        EXPECT_EQ(text.rfind(" ID: F23h  DLC: 4  DATA: 00 00 00 ", 0), 0u) << text;
        EXPECT_EQ(text.size(), std::string(" ID: F23h  DLC: 4  DATA: 00 00 00 08").size()) << text;
        // A write while bus-off is refused.
        in.Clicked(IDC_WRITE);
        EXPECT_EQ(TextOf(w, IDC_WRITE_TEXT), " Error");
    });
}

TEST_F(DialogOnBench, InitializeWithoutAWorkingControllerShowsResource) {
    Run("no-controller.reg", [](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_INIT);
        EXPECT_EQ(TextOf(w, IDC_INIT_TEXT), " Error: CAN_ERR_RESOURCE");
    });
}

}  // namespace
