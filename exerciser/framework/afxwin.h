// The least dialog framework the Test program needs, in the shape of the platform's own:
// an application object, modal dialogs from templates, text exchange with controls,
// click routing by control id through message maps, message boxes, icons, centring.
// It draws nothing itself: a front end (frontend.h) shows the dialog.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "resources.h"
#include "windows.h"

namespace afx {
class DialogWindow;
}

// Text over 16-bit characters.
class CString {
public:
    CString() = default;
    CString(LPCTSTR text) : text_(text ? text : TEXT("")) {}
    CString(afx::TStringView text) : text_(text) {}

    CString& operator=(LPCTSTR text);
    CString& operator+=(LPCTSTR text);
    CString& operator+=(const CString& text);
    CString& operator+=(TCHAR c);
    operator LPCTSTR() const { return text_.c_str(); }

    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }

    // printf-style: %s takes 16-bit text (LPCTSTR); %d, %u, %x, %X, %c with the usual
    // flags, width and precision.
    void Format(LPCTSTR format, ...);
    void FormatV(LPCTSTR format, va_list args);

    const afx::TString& Str() const { return text_; }
    std::string Utf8() const;

    friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
    friend bool operator==(const CString& a, LPCTSTR b) { return a.text_ == (b ? b : TEXT("")); }

private:
    afx::TString text_;
};

class CCmdTarget;
typedef void (CCmdTarget::*AFX_PMSG)();

struct AFX_MSGMAP_ENTRY {
    UINT nCode;  // notification (BN_CLICKED)
    UINT nID;    // control id
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;  // ended by an entry whose pfn is null
};

#define DECLARE_MESSAGE_MAP()                                 \
public:                                                       \
    static const AFX_MSGMAP* GetThisMessageMap();             \
    const AFX_MSGMAP* GetMessageMap() const override;         \
                                                              \
private:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                  \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                           \
        using ThisClass [[maybe_unused]] = theClass;                            \
        using TheBaseClass = baseClass;                                         \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define ON_BN_CLICKED(id, memberFxn) {BN_CLICKED, static_cast<UINT>(id), static_cast<AFX_PMSG>(&ThisClass::memberFxn)},
#define ON_COMMAND(id, memberFxn) ON_BN_CLICKED(id, memberFxn)

#define END_MESSAGE_MAP()                                                        \
    {0, 0, nullptr}                                                              \
    }                                                                            \
    ;                                                                            \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                          \
    }

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    virtual const AFX_MSGMAP* GetMessageMap() const;
    static const AFX_MSGMAP* GetThisMessageMap();
    // Routes a notification through the message maps, most derived first; false when no
    // map has an entry for it.
    BOOL OnCmdMsg(UINT nID, UINT nCode);
};

class CDataExchange;
class CWnd;

class CWinApp : public CCmdTarget {
    DECLARE_MESSAGE_MAP()
public:
    // Without a name the framework takes the program's file name.
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    HICON LoadIcon(UINT nIDResource) const;

    LPCTSTR m_pszAppName = nullptr;
    CWnd* m_pMainWnd = nullptr;

private:
    afx::TString appName_;
};

class CWnd : public CCmdTarget {
public:
    ~CWnd() override = default;

    HWND m_hWnd = nullptr;

    virtual void DoDataExchange(CDataExchange* pDX);
    // FALSE: members to controls; TRUE: controls to members.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    void CenterWindow(CWnd* pAlternateOwner = nullptr);
    static CWnd* GetDesktopWindow();

    void SetDlgItemText(int nID, LPCTSTR lpszString);
    int GetDlgItemText(int nID, CString& rString) const;

    // The window's data while it exists (between creation and destruction).
    afx::DialogWindow* Window() const;
};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);

class CDialog : public CWnd {
    DECLARE_MESSAGE_MAP()
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);

protected:
    virtual void OnOK();
    virtual void OnCancel();

    UINT m_nIDHelp = 0;
    CWnd* m_pParentWnd = nullptr;

private:
    class Input;
    UINT templateId_;
    int result_ = -1;
    bool ended_ = false;
};

CWinApp* AfxGetApp();
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
// The framework's start: the application object's InitInstance, and its Run when that
// answers true. Answers the program's exit code.
int AfxWinMain();
