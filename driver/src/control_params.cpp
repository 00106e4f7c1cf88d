// IOCTL_CAN_SETPARAM and IOCTL_CAN_GETPARAM: the parameters in the driver-wide record.
#include "can_ioctl.h"
#include "ce_crt.h"
#include "control_handlers.h"

namespace {

// A byte parameter still needs InLen of at least this size, since both value forms take a full
// word after the type.
const DWORD kValueRequestBytes = CAN_PARAM_VALUE_OFFSET + sizeof(DWORD);  // a 32-bit word or a byte
const DWORD kValueReplyBytes = CAN_REPLY_VALUE_OFFSET + sizeof(DWORD);
// The frequency reply is the error word, then the 64-bit count as its low word and then its high
// word.
const DWORD kFrequencyReplyBytes = CAN_REPLY_VALUE_OFFSET + sizeof(UINT64);

BOOL ReplyDone(Request& request) { return ReplyWord(request, CAN_ERR_OK); }

// A new client event name, scanned only within the request. The old name is gone
// whatever the outcome.
BOOL SetEventName(DriverRecord& driver, Request& request) {
    // Only a request shorter than the value offset plus one word keeps the old name.
    if (request.InLen < kValueRequestBytes) return Refuse();
    driver.NameLock.Enter();
    free(driver.EventName);
    driver.EventName = NULL;
    driver.NameLock.Leave();

    const BYTE* text = request.In + CAN_PARAM_VALUE_OFFSET;
    // Counts whole characters after the offset and ignores an odd trailing byte. Example: InLen of
    // CAN_PARAM_VALUE_OFFSET + 9 gives 4 characters to scan.
    DWORD available = (request.InLen - CAN_PARAM_VALUE_OFFSET) / sizeof(WCHAR);
    DWORD length = 0;
    bool terminated = false;
    for (; length < available; ++length) {
        WCHAR c;
        // memcpy reads each character because text after the offset need not be aligned for WCHAR.
        memcpy(&c, text + length * sizeof(WCHAR), sizeof c);
        if (c == 0) {
            terminated = true;
            break;
        }
    }
    // Rejects a name with no terminator inside the request, an empty name, or one over
    // CAN_EVENTNAME_MAX characters; length excludes the terminator.
    if (!terminated || length == 0 || length > CAN_EVENTNAME_MAX) return Refuse();
    // The terminator is copied too: a 5-character name takes 12 bytes.
    DWORD bytes = (length + 1) * sizeof(WCHAR);
    WCHAR* copy = static_cast<WCHAR*>(malloc(bytes));
    if (copy == NULL) return Refuse();
    memcpy(copy, text, bytes);
    driver.NameLock.Enter();
    // Another request may have set a name since this one dropped the old.
    free(driver.EventName);
    driver.EventName = copy;
    driver.NameLock.Leave();
    return ReplyDone(request);
}

// An unrecognised type: the reply says so, and the request fails all the same.
BOOL RefuseType(Request& request) {
    if (request.OutHolds(sizeof(DWORD))) {
        request.SetOutWord(0, CAN_ERR_PARAMTYPE);
        request.SetReturned(sizeof(DWORD));
    }
    return Refuse();
}

BOOL ReplyValue(Request& request, DWORD value) {
    if (!request.OutHolds(kValueReplyBytes)) return Refuse();
    request.SetOutWord(0, CAN_ERR_OK);
    request.SetOutWord(CAN_REPLY_VALUE_OFFSET, value);
    request.SetReturned(kValueReplyBytes);
    return Succeed();
}

BOOL ReplyFrequency(Request& request) {
    if (!request.OutHolds(kFrequencyReplyBytes)) return Refuse();
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    // A failed query gives a zero count and CAN_ERR_PARAMVALUE, yet the request itself succeeds,
    // so callers must check the error word.
    bool known = QueryPerformanceFrequency(&frequency) != FALSE;
    if (!known) frequency.QuadPart = 0;
    UINT64 ticks = static_cast<UINT64>(frequency.QuadPart);
    request.SetOutWord(0, known ? CAN_ERR_OK : CAN_ERR_PARAMVALUE);
    // Example: a count of 0x100000005 writes 5 as the low word and 1 as the high word.
    request.SetOutWord(CAN_REPLY_VALUE_OFFSET, static_cast<DWORD>(ticks));
    request.SetOutWord(CAN_REPLY_VALUE_OFFSET + sizeof(DWORD), static_cast<DWORD>(ticks >> 32));
    request.SetReturned(kFrequencyReplyBytes);
    return Succeed();
}

}  // namespace

BOOL ControlSetParam(DriverRecord& driver, Request& request) {
    // Each value case then checks its own length. Only dual-filter demands an exact length, so
    // extra bytes are refused there but ignored for the other types.
    if (request.InLen < CAN_PARAM_TYPE_BYTES) return Refuse();
    CtrlSettings& settings = driver.Core.Settings;
    switch (request.InWord(0)) {
    case CAN_PARAM_ACCCODE:
        if (request.InLen < kValueRequestBytes) return Refuse();
        settings.AccCode = request.InWord(CAN_PARAM_VALUE_OFFSET);
        return ReplyDone(request);
    case CAN_PARAM_ACCMASK:
        if (request.InLen < kValueRequestBytes) return Refuse();
        settings.AccMask = request.InWord(CAN_PARAM_VALUE_OFFSET);
        return ReplyDone(request);
    case CAN_PARAM_LISTENONLY:
        if (request.InLen < kValueRequestBytes) return Refuse();
        // Listen-only and dual-filter keep only the first byte of the value.
        settings.ListenOnly = request.In[CAN_PARAM_VALUE_OFFSET];
        return ReplyDone(request);
    case CAN_PARAM_DUALFILTER:
        if (request.InLen != kValueRequestBytes) return Refuse();
        settings.DualFilter = request.In[CAN_PARAM_VALUE_OFFSET];
        return ReplyDone(request);
    case CAN_PARAM_TIMESTAMP:
        if (request.InLen < kValueRequestBytes) return Refuse();
        driver.TimestampSelector.StoreRelaxed(request.InWord(CAN_PARAM_VALUE_OFFSET));
        return ReplyDone(request);
    case CAN_PARAM_EVENTNAME: return SetEventName(driver, request);
    // Bus-on runs before ReplyWord checks the output's room, so a too-small output still switches
    // the bus on but reports a refusal.
    case CAN_PARAM_BUSON: return ReplyWord(request, BusOnWord(driver));
    default: return RefuseType(request);
    }
}

BOOL ControlGetParam(DriverRecord& driver, Request& request) {
    // Room for a word is checked before the type is read, so a short output is refused even for an
    // unknown type.
    if (!request.OutHolds(sizeof(DWORD))) return Refuse();
    if (request.InLen < CAN_PARAM_TYPE_BYTES) return Refuse();
    const CtrlSettings& settings = driver.Core.Settings;
    switch (request.InWord(0)) {
    case CAN_PARAM_ACCCODE: return ReplyValue(request, settings.AccCode);
    case CAN_PARAM_ACCMASK: return ReplyValue(request, settings.AccMask);
    case CAN_PARAM_LISTENONLY: return ReplyValue(request, settings.ListenOnly);
    case CAN_PARAM_DUALFILTER: return ReplyValue(request, settings.DualFilter);
    case CAN_PARAM_TIMESTAMP: return ReplyValue(request, driver.TimestampSelector.LoadRelaxed());
    case CAN_PARAM_COUNTERFREQ: return ReplyFrequency(request);
    // Unlike set, an unknown type here succeeds, with CAN_ERR_PARAMTYPE in the reply word.
    default: return ReplyWord(request, CAN_ERR_PARAMTYPE);
    }
}
