// The application object, windows, dialogs and message routing of the dialog framework.
#include <cstdio>

#include "afxwin.h"
#include "frontend.h"

namespace afx {

namespace {

// The front end comes from SetFrontEnd, and the application object from CWinApp's constructor.
FrontEnd* g_frontEnd = nullptr;
CWinApp* g_app = nullptr;

// The desktop is a window of its own kind: it has no dialog data behind it.
CWnd g_desktop;
// This variable's address serves as the desktop's HWND, so that Window() can tell the desktop from
// a dialog.
char g_desktopTag;

// The program's file name without its folder and extension, which names the application
// when it names itself nothing.
TString ProgramName() {
    constexpr DWORD kPathChars = 1024;
    TCHAR path[kPathChars];
    DWORD length = GetModuleFileName(nullptr, path, kPathChars);
    // A path that filled the whole buffer is treated as empty. "\\Windows\\Test.exe" becomes
    // "Test"; a name such as ".x" keeps its leading dot because of the test extension > 0.
    TStringView name(path, length < kPathChars ? length : 0);
    size_t folder = name.find_last_of(TEXT("\\/"));
    if (folder != TStringView::npos) name.remove_prefix(folder + 1);
    size_t extension = name.rfind(TEXT('.'));
    if (extension != TStringView::npos && extension > 0) name = name.substr(0, extension);
    return TString(name);
}

std::vector<FrontEndInfo>& FrontEndList() {
    // A function-local static is built on first use, so registrars run during static
    // initialisation find it ready whatever the order of initialisation.
    static std::vector<FrontEndInfo> list;
    return list;
}

}  // namespace

DialogWindow::DialogWindow(const DialogTemplate& tmpl)
    : template_(&tmpl), placement_{tmpl.x, tmpl.y, tmpl.cx, tmpl.cy} {
    for (const DialogItemTemplate& item : tmpl.items) {
        WindowControl c;
        c.id = item.id;
        c.kind = item.kind;
        c.style = item.style;
        c.rect = {item.x, item.y, item.cx, item.cy};
        c.text = item.text;
        controls_.push_back(std::move(c));
    }
}

void DialogWindow::MoveTo(int x, int y) {
    placement_.x = x;
    placement_.y = y;
}

// The search is linear, so with duplicate ids the first control in template order is found.
const WindowControl* DialogWindow::Find(int id) const {
    for (const WindowControl& c : controls_)
        if (c.id == id) return &c;
    return nullptr;
}

WindowControl* DialogWindow::Find(int id) {
    return const_cast<WindowControl*>(static_cast<const DialogWindow*>(this)->Find(id));
}

// The start is the last tab-stop control carrying the id `from`. When none matches, the scan
// begins at the first control, or the last when going backwards. With 3 controls, start 2, going
// forward, step 1 wraps to index 0. The answer is 0 when no control is a tab stop.
int DialogWindow::NextTabStop(int from, bool backwards) const {
    const int n = static_cast<int>(controls_.size());
    int start = -1;
    for (int i = 0; i < n; ++i)
        if (controls_[i].id == from && controls_[i].TabStop()) start = i;
    for (int step = 1; step <= n; ++step) {
        int i;
        if (start < 0) {
            i = backwards ? n - step : step - 1;
        } else {
            i = ((backwards ? start - step : start + step) % n + n) % n;
        }
        if (controls_[i].TabStop()) return controls_[i].id;
    }
    return 0;
}

// Where controls overlap, the first in template order wins.
const WindowControl* DialogWindow::HitTest(int x, int y) const {
    for (const WindowControl& c : controls_)
        if (c.rect.Contains(x, y)) return &c;
    return nullptr;
}

FrontEnd* CurrentFrontEnd() { return g_frontEnd; }
void SetFrontEnd(FrontEnd* frontEnd) { g_frontEnd = frontEnd; }

FrontEndRegistrar::FrontEndRegistrar(FrontEndInfo info) { FrontEndList().push_back(std::move(info)); }
const std::vector<FrontEndInfo>& RegisteredFrontEnds() { return FrontEndList(); }

}  // namespace afx

using afx::CurrentFrontEnd;
using afx::DialogWindow;
using afx::WindowChange;

// ---- Message routing ----

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// A null base-map function ends the chain that OnCmdMsg walks.
const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

// The most derived map is searched first, then each base map in turn. A CTestDlg click on IDOK
// misses CTestDlg's map and runs CDialog::OnOK.
BOOL CCmdTarget::OnCmdMsg(UINT nID, UINT nCode) {
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nID == nID && e->nCode == nCode) {
                (this->*(e->pfn))();
                return TRUE;
            }
        }
    }
    return FALSE;
}

// ---- Application ----

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName) : m_pszAppName(nullptr), m_pMainWnd(nullptr) {
    if (lpszAppName) {
        appName_ = lpszAppName;
    } else {
        // The program's own file name, as the platform's framework derives it.
        const afx::TString name = afx::ProgramName();
        appName_ = CString(name.data(), static_cast<int>(name.size()));
    }
    // The pointer aims into appName_, so it is valid only while this object lives.
    m_pszAppName = appName_;
    // The most recently constructed application becomes the current one. The destructor clears it
    // only if it is still this object.
    afx::g_app = this;
}

CWinApp::~CWinApp() {
    if (afx::g_app == this) afx::g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }
// There is no loop here: Run goes straight to ExitInstance.
int CWinApp::Run() { return ExitInstance(); }
int CWinApp::ExitInstance() { return 0; }

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    const afx::ResourceSet* resources = afx::ProgramResources();
    if (!resources) return nullptr;
    // The HICON is the icon group's pointer, reinterpreted; it is null when there are no
    // resources.
    return reinterpret_cast<HICON>(const_cast<afx::IconGroup*>(resources->FindIcon(static_cast<int>(nIDResource))));
}

CWinApp* AfxGetApp() { return afx::g_app; }

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT nIDHelp) {
    CWinApp* app = AfxGetApp();
    // The caption is the application's name, and the owner is the main dialog's window while it is
    // shown.
    afx::TStringView caption = app && app->m_pszAppName ? app->m_pszAppName : TEXT("");
    const DialogWindow* owner =
        app && app->m_pMainWnd ? app->m_pMainWnd->Window() : nullptr;
    afx::FrontEnd* fe = CurrentFrontEnd();
    // Without a front end, the text goes to stderr and the answer is IDOK.
    if (!fe) {
        std::fprintf(stderr, "%s\n", afx::Narrow(lpszText ? lpszText : TEXT("")).c_str());
        return IDOK;
    }
    return fe->MessageBox(owner, lpszText ? lpszText : TEXT(""), caption, nType);
}

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (!app) {
        std::fprintf(stderr, "no application object\n");
        return 1;
    }
    std::string why;
    // Resources are checked before InitInstance, so a program whose resources fail to load ends
    // with 1 before any dialog starts.
    if (!afx::ProgramResources(&why)) {
        std::fprintf(stderr, "resources: %s\n", why.c_str());
        return 1;
    }
    // CTestApp answers FALSE, so this path ends the program with ExitInstance's 0.
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}

// ---- Windows ----

DialogWindow* CWnd::Window() const {
    // An HWND here is a DialogWindow pointer. Null and the desktop tag both yield no window.
    if (!m_hWnd || m_hWnd == reinterpret_cast<HWND>(&afx::g_desktopTag)) return nullptr;
    return reinterpret_cast<DialogWindow*>(m_hWnd);
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    // Without a window, for example before DoModal or after it returns, DoDataExchange is not
    // called and FALSE comes back.
    if (!Window()) return FALSE;
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    DialogWindow* w = Window();
    if (!w) return nullptr;
    const afx::IconGroup* previous = bBigIcon ? w->BigIcon() : w->SmallIcon();
    w->SetIcon(reinterpret_cast<const afx::IconGroup*>(hIcon), bBigIcon != FALSE);
    if (CurrentFrontEnd()) CurrentFrontEnd()->Changed(*w, WindowChange::Icons, 0);
    // The previous icon is answered in the same reinterpreted form.
    return reinterpret_cast<HICON>(const_cast<afx::IconGroup*>(previous));
}

CWnd* CWnd::GetDesktopWindow() {
    afx::g_desktop.m_hWnd = reinterpret_cast<HWND>(&afx::g_desktopTag);
    return &afx::g_desktop;
}

void CWnd::CenterWindow(CWnd* pAlternateOwner) {
    DialogWindow* w = Window();
    afx::FrontEnd* fe = CurrentFrontEnd();
    if (!w || !fe) return;
    // A dialog owned by another dialog centres over it; everything else over the desktop.
    afx::Rect over = fe->Desktop(*w);
    if (pAlternateOwner && pAlternateOwner->Window()) over = pAlternateOwner->Window()->Placement();
    const afx::Rect& me = w->Placement();
    // Over {0,0,640,480}, a window of 200 by 100 goes to x 220, y 190. A window wider than its
    // owner would get an x left of over.x, which is clamped below.
    int x = over.x + (over.cx - me.cx) / 2;
    int y = over.y + (over.cy - me.cy) / 2;
    // Never push the caption off the top or left edge of the desktop.
    if (x < over.x) x = over.x;
    if (y < over.y) y = over.y;
    w->MoveTo(x, y);
    fe->Changed(*w, WindowChange::Placement, 0);
}

void CWnd::SetDlgItemText(int nID, LPCTSTR lpszString) {
    DialogWindow* w = Window();
    afx::WindowControl* c = w ? w->Find(nID) : nullptr;
    if (!c) return;
    // A null text is stored as empty, so a later read gives an empty string.
    c->text = lpszString ? lpszString : TEXT("");
    if (CurrentFrontEnd()) CurrentFrontEnd()->Changed(*w, WindowChange::Text, nID);
}

int CWnd::GetDlgItemText(int nID, CString& rString) const {
    DialogWindow* w = Window();
    const afx::WindowControl* c = w ? w->Find(nID) : nullptr;
    // A missing control reads as an empty text and a length of 0.
    rString = c ? c->text.c_str() : TEXT("");
    return rString.GetLength();
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    if (pDX->m_bSaveAndValidate) {
        pDX->m_pDlgWnd->GetDlgItemText(nIDC, value);
    } else {
        pDX->m_pDlgWnd->SetDlgItemText(nIDC, value);
    }
}

// ---- Dialogs ----

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

// Hands the front end's user actions to the dialog's message routing.
class CDialog::Input : public afx::DialogInput {
public:
    explicit Input(CDialog& dialog) : dialog_(dialog) {}
    void Clicked(int controlId) override {
        // Once EndDialog has run, later clicks are ignored even if the front end still delivers
        // them.
        if (!dialog_.ended_) dialog_.OnCmdMsg(static_cast<UINT>(controlId), BN_CLICKED);
    }
    void Ok() override {
        if (!dialog_.ended_) dialog_.OnCmdMsg(IDOK, BN_CLICKED);
    }
    void Cancel() override {
        if (!dialog_.ended_) dialog_.OnCmdMsg(IDCANCEL, BN_CLICKED);
    }
    bool Ended() const override { return dialog_.ended_; }

private:
    CDialog& dialog_;
};

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(0), m_pParentWnd(pParentWnd), templateId_(nIDTemplate), result_(-1), ended_(false) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    const afx::ResourceSet* resources = afx::ProgramResources();
    const afx::DialogTemplate* tmpl = resources ? resources->FindDialog(static_cast<int>(templateId_)) : nullptr;
    afx::FrontEnd* fe = CurrentFrontEnd();
    // Without the template or a front end, the dialog never opens and the result is -1.
    if (!tmpl || !fe) return -1;

    DialogWindow window(*tmpl);
    // The window lives on this stack frame. m_hWnd points at it only until it is destroyed, and is
    // reset afterwards so that Window() never reaches a dead window.
    m_hWnd = reinterpret_cast<HWND>(&window);
    ended_ = false;
    // A loop that ends without EndDialog answers IDCANCEL.
    result_ = IDCANCEL;
    fe->Create(window);
    // If OnInitDialog calls EndDialog, the focus step and the modal loop are both skipped, but the
    // window is still created and destroyed.
    if (OnInitDialog() && !ended_) {
        window.SetFocus(window.NextTabStop(0));
        fe->Changed(window, WindowChange::Focus, window.Focus());
    }
    Input input(*this);
    if (!ended_) fe->RunModalLoop(window, input);
    fe->Destroy(window);
    m_hWnd = nullptr;
    return result_;
}

BOOL CDialog::OnInitDialog() {
    // This pushes the members to the controls, so fields set in a derived constructor show from
    // the start.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::EndDialog(int nResult) {
    result_ = nResult;
    ended_ = true;
}

void CDialog::OnOK() {
    // Without a window, OnOK returns without ending the dialog.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
