// The "CAN API Test" dialog: six buttons, each making one request of the driver and
// showing its result beside it.
#pragma once

#include "afxwin.h"
#include "can_message.h"
#include "resource.h"

class CTestDlg : public CDialog {
public:
    explicit CTestDlg(CWnd* pParent = NULL);
    virtual ~CTestDlg();

    enum { IDD = IDD_TEST_DIALOG };

    CString m_strRead;
    CString m_strStatus;
    CString m_strVersion;
    CString m_strInit;
    CString m_strClose;
    CString m_strWrite;
    HICON m_hIcon;

    // The text shown for an error-code word; only whole words have names of their own.
    static CString ResultText(DWORD code);
    // The text shown for a received message: identifier, length code, and at most the
    // record's eight data bytes.
    static CString MessageText(const CanMessage& msg);
    // The message the Write button sends, built afresh on every press.
    static CanMessage FixedMessage();

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();

    void OnCloseController();
    void OnInitialize();
    void OnRead();
    void OnStatus();
    void OnVersion();
    void OnWrite();

    DECLARE_MESSAGE_MAP()
};
