// The dialog's start-up, which brings the driver up by itself, and its six handlers.
#include "TestDlg.h"

#include "can_client.h"
#include "windows.h"
#include "ce_shim.h"

namespace {

// Bit-timing word of the Initialize button: BTR0 0x00 (high byte), BTR1 0x14 (low byte).
const WORD kInitBitTiming = 0x0014;
// The size of the record's data array, taken from the type itself, so the cap in MessageText
// follows the record if the record changes.
const unsigned kRecordDataBytes = sizeof(CanMessage().DATA);

}  // namespace

// Clicks on IDOK or IDCANCEL match no entry here, so the routing falls through to CDialog's map
// and its OnOK or OnCancel.
BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
ON_BN_CLICKED(IDC_CLOSE, OnCloseController)
ON_BN_CLICKED(IDC_INIT, OnInitialize)
ON_BN_CLICKED(IDC_READ, OnRead)
ON_BN_CLICKED(IDC_STATUS, OnStatus)
ON_BN_CLICKED(IDC_VERSION, OnVersion)
ON_BN_CLICKED(IDC_WRITE, OnWrite)
END_MESSAGE_MAP()

CTestDlg::CTestDlg(CWnd* pParent) : CDialog(CTestDlg::IDD, pParent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

CTestDlg::~CTestDlg() {}

void CTestDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    // Every handler calls UpdateData(FALSE), which pushes all six strings at once, so the fields
    // not touched by that press are shown again unchanged.
    DDX_Text(pDX, IDC_READ_TEXT, m_strRead);
    DDX_Text(pDX, IDC_STATUS_TEXT, m_strStatus);
    DDX_Text(pDX, IDC_VERSION_TEXT, m_strVersion);
    DDX_Text(pDX, IDC_INIT_TEXT, m_strInit);
    DDX_Text(pDX, IDC_CLOSE_TEXT, m_strClose);
    DDX_Text(pDX, IDC_WRITE_TEXT, m_strWrite);
}

BOOL CTestDlg::OnInitDialog() {
    // The base call pushes the six still-empty strings to their controls before the driver is
    // brought up.
    CDialog::OnInitDialog();

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    CenterWindow(GetDesktopWindow());

    CString text;
    // Only proves the driver file is there; the module stays loaded for the process.
    if (!LoadLibrary(TEXT("orvaisa.dll"))) {
        text.Format(TEXT("LoadDriver failed! Error: %d"), GetLastError());
        AfxMessageBox(text, MB_OK, 0);
        // Each failure still answers TRUE, so the dialog opens anyway. g_hCanDevice then keeps
        // INVALID_HANDLE_VALUE, and each button shows the client's CAN_ERR_NOVXD as " Error:
        // CAN_ERR_NOVXD".
        return TRUE;
    }
    // The activation is never undone: the driver stays up until the process ends.
    if (!ActivateDeviceEx(TEXT("Drivers\\ISA\\orvaisa"), NULL, 0, NULL)) {
        text.Format(TEXT("ActivateDevice failed! Error: %d"), GetLastError());
        AfxMessageBox(text, MB_OK, 0);
        return TRUE;
    }
    HANDLE device = CreateFile(TEXT("CAN1:"), 0, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        text.Format(TEXT("CreateFile failed! Error: %d"), GetLastError());
        AfxMessageBox(text, MB_OK, 0);
        return TRUE;
    }
    // The handle is stored only once all three steps have succeeded.
    g_hCanDevice = device;
    return TRUE;
}

// Only exact words are matched. A status word with two bits set falls to the default, so OnStatus
// would show " Status: Error".
CString CTestDlg::ResultText(DWORD code) {
    switch (code) {
        case CAN_ERR_OK: return CString(TEXT(" OK"));
        case CAN_ERR_REGTEST: return CString(TEXT(" Error: CAN_ERR_REGTEST"));
        case CAN_ERR_NOVXD: return CString(TEXT(" Error: CAN_ERR_NOVXD"));
        case CAN_ERR_RESOURCE: return CString(TEXT(" Error: CAN_ERR_RESOURCE"));
        default: return CString(TEXT(" Error"));
    }
}

CString CTestDlg::MessageText(const CanMessage& msg) {
    CString text;
    // For ID 0x7, LEN 2 and data 0A 0B, this yields " ID: 007h  DLC: 2  DATA: 0A 0B".
    text.Format(TEXT(" ID: %.3Xh  DLC: %d"), msg.ID, msg.LEN);
    if (msg.LEN != 0) {
        text += TEXT("  DATA:");
        // A received length code may be 9 to 15; the record still holds only eight bytes.
        const unsigned shown = msg.LEN < kRecordDataBytes ? msg.LEN : kRecordDataBytes;
        for (unsigned i = 0; i < shown; ++i) {
            CString byte;
            byte.Format(TEXT(" %.2X"), msg.DATA[i]);
            text += byte;
        }
    }
    return text;
}

CanMessage CTestDlg::FixedMessage() {
    CanMessage msg;
    msg.ID = 0x123;
    msg.MSGTYPE = CAN_MSGTYPE_STANDARD;
    msg.LEN = 8;
    const BYTE data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (unsigned i = 0; i < 8; ++i) msg.DATA[i] = data[i];
    return msg;
}

void CTestDlg::OnInitialize() {
    m_strInit = ResultText(CAN_Init(kInitBitTiming));
    UpdateData(FALSE);
}

void CTestDlg::OnCloseController() {
    // Close shows only OK or Error; it never shows the named codes that ResultText gives.
    m_strClose = CAN_Close() == CAN_ERR_OK ? TEXT(" OK") : TEXT(" Error");
    UpdateData(FALSE);
}

void CTestDlg::OnStatus() {
    // The cast passes the text pointer through the varargs rather than the CString object itself.
    m_strStatus.Format(TEXT(" Status:%s"), static_cast<LPCTSTR>(ResultText(CAN_Status())));
    UpdateData(FALSE);
}

void CTestDlg::OnWrite() {
    CanMessage msg = FixedMessage();
    m_strWrite = ResultText(CAN_Write(&msg));
    UpdateData(FALSE);
}

void CTestDlg::OnRead() {
    CanMessage msg = {};
    DWORD result = CAN_Read(&msg);
    // The message is shown only for CAN_ERR_OK. Any other word, such as an empty queue, is shown
    // through ResultText.
    m_strRead = result == CAN_ERR_OK ? MessageText(msg) : ResultText(result);
    UpdateData(FALSE);
}

void CTestDlg::OnVersion() {
    // This is far larger than the 255 characters that the client's header promises to write. On an
    // error the buffer is never read.
    WCHAR buffer[1024];
    DWORD result = CAN_VersionInfo(buffer);
    if (result == CAN_ERR_OK) {
        m_strVersion.Format(TEXT(" %s"), buffer);
    } else {
        m_strVersion = ResultText(result);
    }
    UpdateData(FALSE);
}
