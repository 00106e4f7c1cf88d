// The least dialog framework the Test program needs, in the shape of the platform's own:
// an application object, modal dialogs from templates, text exchange with controls,
// click routing by control id through message maps, message boxes, icons, centring.
// It draws nothing itself: a front end (frontend.h) shows the dialog.
//
// This header is what the application's own code sees, so it is written in the
// application's dialect (C++98, no C++ library); the framework's sources behind it are not.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "windows.h"
#include "ce_shim.h"  // the caption's OK button, for dialog styles

namespace afx {
class DialogWindow;
}

// Text over 16-bit characters.
class CString {
public:
    CString() : data_(NULL), length_(0), capacity_(0) {}
    CString(LPCTSTR text);
    CString(LPCTSTR text, int length);  // `length` characters, which may include zeros
    CString(const CString& text);
    ~CString();

    CString& operator=(const CString& text);
    CString& operator=(LPCTSTR text);
    CString& operator+=(LPCTSTR text);
    CString& operator+=(const CString& text);
    CString& operator+=(TCHAR c);
    operator LPCTSTR() const;  // never null: an empty text when nothing is held

    int GetLength() const { return length_; }
    bool IsEmpty() const { return length_ == 0; }
    void Empty();

    // printf-style: %s takes 16-bit text (LPCTSTR); %d, %u, %x, %X, %c with the usual
    // flags, width and precision.
    void Format(LPCTSTR format, ...);
    void FormatV(LPCTSTR format, va_list args);

private:
    void Assign(LPCTSTR text, int length);
    void Append(LPCTSTR text, int length);

    TCHAR* data_;  // length_ characters and a terminator, or null while nothing was held
    int length_;
    int capacity_;  // characters data_ holds, terminator excluded
};

bool operator==(const CString& a, const CString& b);
bool operator==(const CString& a, LPCTSTR b);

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
    virtual const AFX_MSGMAP* GetMessageMap() const;          \
                                                              \
private:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                  \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                           \
        typedef theClass ThisClass;                                             \
        typedef baseClass TheBaseClass;                                         \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define ON_BN_CLICKED(id, memberFxn) {BN_CLICKED, static_cast<UINT>(id), static_cast<AFX_PMSG>(&ThisClass::memberFxn)},
#define ON_COMMAND(id, memberFxn) ON_BN_CLICKED(id, memberFxn)

#define END_MESSAGE_MAP()                                                        \
    {0, 0, NULL}                                                                 \
    }                                                                            \
    ;                                                                            \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    (void)sizeof(ThisClass); /* named by the entries; an empty map names it here */ \
    return &messageMap;                                                          \
    }

class CCmdTarget {
public:
    virtual ~CCmdTarget() {}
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
    explicit CWinApp(LPCTSTR lpszAppName = NULL);
    ~CWinApp();

    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    HICON LoadIcon(UINT nIDResource) const;

    LPCTSTR m_pszAppName;
    CWnd* m_pMainWnd;

private:
    CString appName_;
};

class CWnd : public CCmdTarget {
public:
    CWnd() : m_hWnd(NULL) {}

    HWND m_hWnd;

    virtual void DoDataExchange(CDataExchange* pDX);
    // FALSE: members to controls; TRUE: controls to members.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    void CenterWindow(CWnd* pAlternateOwner = NULL);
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
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = NULL);
    ~CDialog();

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);

protected:
    virtual void OnOK();
    virtual void OnCancel();

    UINT m_nIDHelp;
    CWnd* m_pParentWnd;

private:
    class Input;
    UINT templateId_;
    int result_;
    bool ended_;
};

CWinApp* AfxGetApp();
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
// The framework's start: the application object's InitInstance, and its Run when that
// answers true. Answers the program's exit code.
int AfxWinMain();
