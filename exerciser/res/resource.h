// Resource identifiers of the Test program, shared by its resource script and its code.
#pragma once

#define IDD_TEST_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_INIT 1000
#define IDC_CLOSE 1001
#define IDC_STATUS 1002
#define IDC_STATUS_TEXT 1003
#define IDC_WRITE 1004
#define IDC_READ 1005
#define IDC_READ_TEXT 1006
#define IDC_VERSION 1007
#define IDC_VERSION_TEXT 1008
#define IDC_INIT_TEXT 1009
#define IDC_CLOSE_TEXT 1010
#define IDC_WRITE_TEXT 1011
#define IDC_STATIC -1
