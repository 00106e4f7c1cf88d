// The application's start-up: run the dialog once, then let the program end.
#include "Test.h"

#include "TestDlg.h"

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
END_MESSAGE_MAP()

CTestApp::CTestApp() : CWinApp(NULL) {}

CTestApp::~CTestApp() {}

BOOL CTestApp::InitInstance() {
    CTestDlg dlg(NULL);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = NULL;
    // No message loop of the application's own: the program ends with the dialog.
    return FALSE;
}
