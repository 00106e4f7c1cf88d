// Control codes that work on the controller and the device as a whole.
#include "can_ioctl.h"
#include "ce_crt.h"
#include "control_handlers.h"
#include "ist.h"

namespace {
// Reply layout: the error word, then the version text cut or zero-padded by wcsncpy to exactly
// CAN_VERSION_REPLY_CHARS wide characters.
const DWORD kVersionReplyBytes = sizeof(DWORD) + CAN_VERSION_REPLY_CHARS * sizeof(WCHAR);
const DWORD kInitRequestBytes = 16;
}  // namespace

BOOL ControlVersion(Request& request) {
    if (request.InLen != 0) return Refuse();
    // An output too small for the text still gets CAN_ERR_RESOURCE if it holds a word; smaller
    // than that, the request is refused.
    if (!request.OutHolds(kVersionReplyBytes)) return ReplyWord(request, CAN_ERR_RESOURCE);
    WCHAR text[CAN_VERSION_REPLY_CHARS] = {};
    wcsncpy(text, CAN_VERSION_TEXT, CAN_VERSION_REPLY_CHARS);
    request.SetOutWord(0, CAN_ERR_OK);
    memcpy(request.Out + sizeof(DWORD), text, sizeof text);
    request.SetReturned(kVersionReplyBytes);
    return Succeed();
}

BOOL ControlInit(DriverRecord& driver, Request& request) {
    // Only the first two bytes, the bit timing, are read from the 16 the request must carry.
    if (request.InLen < kInitRequestBytes) return Refuse();
    WORD bitTiming;
    memcpy(&bitTiming, request.In, sizeof bitTiming);
    if (CtrlInit(driver.Core, bitTiming) != CAN_ERR_OK) return ReplyWord(request, CAN_ERR_RESOURCE);
    // The IST is let run only once CtrlInit has succeeded.
    IstResume();
    return ReplyWord(request, CAN_ERR_OK);
}

BOOL ControlStatus(DriverRecord& driver, Request& request) {
    if (!request.OutHolds(sizeof(DWORD))) return Refuse();
    return ReplyWord(request, CtrlStatus(driver.Core));
}

BOOL ControlClose(DriverRecord& driver, Request& request) {
    // Settings go back to their default-constructed values before the reset, so the next init does
    // not reuse this client's filter and flags.
    driver.Core.Settings = CtrlSettings();
    CtrlReset(driver.Core);
    // A client blocked on its event learns that nothing more will come.
    HANDLE client = driver.ClientEvent.LoadAcquire();
    if (client != NULL) SetEvent(client);
    return ReplyWord(request, CAN_ERR_OK);
}

DWORD BusOnWord(DriverRecord& driver) {
    CtrlBusOn(driver.Core);
    // CardAbsent is read after the bus-on, so a card that has vanished makes the call answer
    // CAN_ERR_RESOURCE.
    return driver.Core.CardAbsent.LoadAcquire() != 0 ? CAN_ERR_RESOURCE : CAN_ERR_OK;
}

BOOL ControlBusOn(DriverRecord& driver, Request& request) {
    if (!request.OutHolds(sizeof(DWORD))) return Refuse();
    return ReplyWord(request, BusOnWord(driver));
}
