// The dialog framework on the program's template, shown by a recording front end:
// message routing, text exchange, tab order, centring, icons, default OK and cancel,
// message boxes.
#include <gtest/gtest.h>

#include "afxwin.h"
#include "frontend.h"
#include "recording_frontend.h"
#include "resource.h"

namespace {

using exertest::RecordingFrontEnd;
using exertest::TextOf;

// A null name makes the framework take the program's file name as the caption; the message-box
// test relies on this.
class CApp : public CWinApp {
public:
    CApp() : CWinApp(nullptr) {}
};

// A dialog on template 102 with handlers that count, and two bound texts.
class CProbeDlg : public CDialog {
public:
    CProbeDlg() : CDialog(IDD_TEST_DIALOG) {}
    CString m_a, m_b;
    // These counters are read after DoModal returns to show which handlers ran and how often.
    int inits = 0, writes = 0, reads = 0, oks = 0;
    std::vector<int> exchangeOrder;
    // OnInitDialog answers this value; false means the framework leaves focus unset (see the focus
    // test below).
    bool initResult = true;
    // This runs after the base start-up, so a test can end, centre or give icons to the dialog
    // while it starts.
    std::function<void(CProbeDlg&)> atInit;

    BOOL OnInitDialog() override {
        ++inits;
        CDialog::OnInitDialog();
        if (atInit) atInit(*this);
        return initResult;
    }
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        // Binding order is WRITE then READ, and every exchange copies the texts in that order.
        DDX_Text(pDX, IDC_WRITE_TEXT, m_a);
        DDX_Text(pDX, IDC_READ_TEXT, m_b);
    }
    void OnWrite() {
        ++writes;
        m_a = u"written";
        // UpdateData(FALSE) copies the members into the controls, so the control shows "written"
        // at once.
        UpdateData(FALSE);
    }
    void OnRead() { ++reads; }
    void OnOK() override {
        ++oks;
        CDialog::OnOK();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CProbeDlg, CDialog)
ON_BN_CLICKED(IDC_WRITE, OnWrite)
ON_BN_CLICKED(IDC_READ, OnRead)
END_MESSAGE_MAP()

class DialogFramework : public testing::Test {
protected:
    void SetUp() override { afx::SetFrontEnd(&fe); }
    void TearDown() override { afx::SetFrontEnd(nullptr); }
    CApp app;
    RecordingFrontEnd fe;
};

TEST_F(DialogFramework, ClicksReachTheirHandlersAndUnmappedOnesNothing) {
    CProbeDlg dlg;
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput& in) {
        in.Clicked(IDC_WRITE);
        in.Clicked(IDC_WRITE);
        in.Clicked(IDC_READ);
        in.Clicked(IDC_STATUS);  // no entry: nothing happens
        EXPECT_EQ(TextOf(w, IDC_WRITE_TEXT), "written");
        EXPECT_FALSE(in.Ended());
    };
    // A script that returns without ending the dialog leaves DoModal answering IDCANCEL.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.writes, 2);
    EXPECT_EQ(dlg.reads, 1);
    EXPECT_EQ(dlg.inits, 1);
    EXPECT_EQ(fe.creates, 1);
    EXPECT_EQ(fe.destroys, 1);
    // An id with no map entry is not handled, so OnCmdMsg answers false.
    EXPECT_FALSE(dlg.OnCmdMsg(IDC_STATUS, BN_CLICKED));
}

TEST_F(DialogFramework, UpdateDataCopiesEveryBoundTextInBindingOrderBothWays) {
    CProbeDlg dlg;
    dlg.m_a = u"a";
    dlg.m_b = u"b";
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput&) {
        // The start-up exchange copied both members into the controls before the script began.
        EXPECT_EQ(fe.textChanges, (std::vector<int>{IDC_WRITE_TEXT, IDC_READ_TEXT}));
        EXPECT_EQ(TextOf(w, IDC_WRITE_TEXT), "a");
        EXPECT_EQ(TextOf(w, IDC_READ_TEXT), "b");
        dlg.SetDlgItemText(IDC_READ_TEXT, u"from the control");
        // TRUE is the other direction: it copies the controls into the members.
        EXPECT_TRUE(dlg.UpdateData(TRUE));
        EXPECT_EQ(dlg.m_b, u"from the control");
    };
    dlg.DoModal();
    // The window is destroyed when DoModal returns, so an exchange afterwards fails.
    EXPECT_FALSE(dlg.UpdateData(FALSE)) << "no window after the dialog ended";
}

TEST_F(DialogFramework, FocusStartsOnTheFirstTabStopAndTabFollowsTemplateOrder) {
    CProbeDlg dlg;
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput&) {
        EXPECT_EQ(w.Focus(), IDC_INIT);
        std::vector<int> order;
        int id = w.Focus();
        // Tab wraps from the last stop to the first: seven steps from 1000 visit the six stops and
        // return to 1002.
        for (int i = 0; i < 7; ++i) order.push_back(id = w.NextTabStop(id));
        EXPECT_EQ(order, (std::vector<int>{1002, 1004, 1005, 1007, 1001, 1000, 1002}));
        // Backwards from the first stop, or from 0, gives the last stop, IDC_CLOSE.
        EXPECT_EQ(w.NextTabStop(IDC_INIT, true), IDC_CLOSE);
        EXPECT_EQ(w.NextTabStop(IDC_STATUS_TEXT), IDC_INIT) << "from a non-tab-stop: the first";
        EXPECT_EQ(w.NextTabStop(0, true), IDC_CLOSE);
    };
    dlg.DoModal();
}

TEST_F(DialogFramework, OnInitDialogAnsweringFalseKeepsTheFocusWhereItWas) {
    CProbeDlg dlg;
    dlg.initResult = false;
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput&) { EXPECT_EQ(w.Focus(), 0); };
    dlg.DoModal();
}

TEST_F(DialogFramework, HitTestFindsControlsByDialogUnits) {
    CProbeDlg dlg;
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput&) {
        ASSERT_NE(w.HitTest(7, 7), nullptr);
        EXPECT_EQ(w.HitTest(7, 7)->id, IDC_INIT);
        // Initialize covers x up to 56 at this height, so 57 hits nothing.
        EXPECT_EQ(w.HitTest(56, 20)->id, IDC_INIT);
        EXPECT_EQ(w.HitTest(57, 20), nullptr);
        EXPECT_EQ(w.HitTest(100, 75)->id, IDC_WRITE_TEXT);
    };
    dlg.DoModal();
}

TEST_F(DialogFramework, CaptionOkEndsWithOkThroughTheDefaultHandler) {
    CProbeDlg dlg;
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput& in) {
        EXPECT_TRUE(w.CaptionOkButton());
        dlg.SetDlgItemText(IDC_WRITE_TEXT, u"typed");
        in.Ok();
        EXPECT_TRUE(in.Ended());
        // The dialog has ended, so this click is not routed and `writes` stays 0.
        in.Clicked(IDC_WRITE);  // after the end nothing more is routed
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.oks, 1);
    EXPECT_EQ(dlg.writes, 0);
    // The default OK exchanged the controls into the members before ending.
    EXPECT_EQ(dlg.m_a, u"typed") << "the default OK saves the controls' texts";
}

TEST_F(DialogFramework, EscapeCancels) {
    CProbeDlg dlg;
    fe.script = [&](afx::DialogWindow&, afx::DialogInput& in) { in.Cancel(); };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.oks, 0);
}

TEST_F(DialogFramework, EndingDuringStartUpSkipsTheModalLoop) {
    CProbeDlg dlg;
    // Ending inside OnInitDialog makes DoModal answer 7 without the modal loop, though the window
    // is still destroyed once.
    dlg.atInit = [](CProbeDlg& d) { d.EndDialog(7); };
    EXPECT_EQ(dlg.DoModal(), 7);
    EXPECT_FALSE(fe.loopRan);
    EXPECT_EQ(fe.destroys, 1);
}

TEST_F(DialogFramework, CentresOverTheDesktopAndKeepsTheCaptionOnIt) {
    struct Case {
        afx::Rect desktop;
        int x, y;
    };
    // A 400x300 desktop centres the dialog at 73,70. A desktop exactly the dialog's size puts it
    // at the desktop's origin, and a smaller one clamps it to the top left.
    const Case cases[] = {
        {{0, 0, 400, 300}, 73, 70},
        {{10, 20, 254, 159}, 10, 20},
        {{0, 0, 100, 100}, 0, 0},  // smaller than the dialog: pinned to the top left
    };
    for (const Case& c : cases) {
        CProbeDlg dlg;
        fe.desktop = c.desktop;
        afx::Rect placed;
        dlg.atInit = [](CProbeDlg& d) { d.CenterWindow(CWnd::GetDesktopWindow()); };
        fe.script = [&](afx::DialogWindow& w, afx::DialogInput&) { placed = w.Placement(); };
        dlg.DoModal();
        EXPECT_EQ(placed, (afx::Rect{c.x, c.y, 254, 159}));
    }
}

TEST_F(DialogFramework, IconsFromTheResourcesBecomeTheWindowsIcons) {
    CProbeDlg dlg;
    HICON icon = app.LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    // An id not in the resources gives no icon.
    EXPECT_EQ(app.LoadIcon(999), nullptr);
    dlg.atInit = [&](CProbeDlg& d) {
        d.SetIcon(icon, TRUE);
        d.SetIcon(icon, FALSE);
    };
    fe.script = [&](afx::DialogWindow& w, afx::DialogInput&) {
        EXPECT_EQ(w.BigIcon(), icon);
        EXPECT_EQ(w.SmallIcon(), icon);
    };
    dlg.DoModal();
    EXPECT_EQ(fe.iconChanges, 2);
}

TEST_F(DialogFramework, MessageBoxGoesToTheFrontEndWithTheProgramsNameAsCaption) {
    EXPECT_EQ(AfxMessageBox(u"hello"), IDOK);
    ASSERT_EQ(fe.messageBoxes.size(), 1u);
    EXPECT_EQ(fe.messageBoxes[0].text, u"hello");
    EXPECT_EQ(fe.messageBoxes[0].type, 0u);
    // No name given: the framework takes the program's file name.
    EXPECT_EQ(afx::Narrow(fe.messageBoxes[0].caption), program_invocation_short_name);
    EXPECT_EQ(AfxGetApp(), &app);
}

TEST_F(DialogFramework, AMissingTemplateFailsTheDialog) {
    class CNone : public CDialog {
    public:
        CNone() : CDialog(4711) {}
    } dlg;
    // Without a template DoModal answers -1 and no window is ever created.
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(fe.creates, 0);
}

TEST(DialogFrameworkStart, InitInstanceFalseEndsWithExitInstance) {
    class CShortApp : public CWinApp {
    public:
        CShortApp() : CWinApp(u"Named") {}
        BOOL InitInstance() override {
            ++runs;
            return FALSE;
        }
        int ExitInstance() override { return 5; }
        int runs = 0;
    } app;
    // AfxWinMain runs the single app object: InitInstance answers FALSE, so the result is
    // ExitInstance's 5.
    EXPECT_EQ(AfxWinMain(), 5);
    EXPECT_EQ(app.runs, 1);
    EXPECT_EQ(std::u16string(app.m_pszAppName), u"Named");
}

TEST(DialogFrameworkStart, RegisteredFrontEndsIncludeNone) {
    // The framework alone registers no front end; the program's front ends do.
    EXPECT_TRUE(afx::RegisteredFrontEnds().empty());
}

}  // namespace
