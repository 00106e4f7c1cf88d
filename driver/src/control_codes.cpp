// CAN_IOControl: one dispatch over the control codes of "CAN1:".
#include <string.h>

#include "can_ioctl.h"
#include "ce_crt.h"
#include "control_handlers.h"
#include "driver_record.h"
#include "request.h"

// Succeed, Refuse and NotSupported set the last-error value and return the BOOL the entry point
// hands back, so each handler's return statement does both.
BOOL Succeed() {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL Refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL NotSupported() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// Writes the word at offset 0 and reports four bytes returned. An output smaller than a DWORD
// turns every reply, even a success word, into an invalid-parameter refusal.
BOOL ReplyWord(Request& request, DWORD word) {
    if (!request.OutHolds(sizeof(DWORD))) return Refuse();
    request.SetOutWord(0, word);
    request.SetReturned(sizeof(DWORD));
    return Succeed();
}

CAN_EXPORT BOOL CAN_IOControl(DWORD_PTR open, DWORD code, BYTE* in, DWORD inLen, BYTE* out,
                              DWORD outLen, PDWORD actualOut) {
    // A missing buffer holds nothing, whatever length came with it.
    Request request;
    request.In = in;
    request.InLen = in != NULL ? inLen : 0;
    request.Out = out;
    request.OutLen = out != NULL ? outLen : 0;
    request.Returned = actualOut;
    // The open context is not consulted: every code works on the single driver-wide record.
    DriverRecord& driver = Driver();
    switch (code) {
    case IOCTL_CAN_VERSIONINFO: return ControlVersion(request);
    case IOCTL_CAN_INIT: return ControlInit(driver, request);
    case IOCTL_CAN_READ: return ControlRead(driver, request);
    case IOCTL_CAN_READEX: return ControlReadTimed(driver, request);
    case IOCTL_CAN_WRITE: return ControlWrite(driver, request);
    case IOCTL_CAN_STATUS: return ControlStatus(driver, request);
    case IOCTL_CAN_CLOSE: return ControlClose(driver, request);
    case IOCTL_CAN_SETPARAM: return ControlSetParam(driver, request);
    case IOCTL_CAN_GETPARAM: return ControlGetParam(driver, request);
    case IOCTL_CAN_READMANY: return ControlReadMany(driver, request);
    case IOCTL_CAN_WRITEMANY: return ControlWriteMany(driver, request);
    case IOCTL_CAN_SETBUSON: return ControlBusOn(driver, request);
    // Unknown codes fail with ERROR_NOT_SUPPORTED and write nothing to the output.
    default: return NotSupported();
    }
}
