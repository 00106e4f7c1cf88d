// The Test program's application object.
#pragma once

#include "afxwin.h"

class CTestApp : public CWinApp {
public:
    CTestApp();
    virtual ~CTestApp();
    virtual BOOL InitInstance();

    DECLARE_MESSAGE_MAP()
};

// The one application object of the program.
extern CTestApp theApp;
