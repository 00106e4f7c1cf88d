// One control request per call, every request and reply in the caller's frame.
#include "can_client.h"

#include <string.h>

#include "ce_compat.h"
#include "ce_crt.h"

HANDLE g_hCanDevice = INVALID_HANDLE_VALUE;

// Replies start zeroed, so that a reply the driver did not write reads as 0 rather than
// as whatever the stack held.
namespace {

struct InitRequest {
    BYTE bytes[16];
};

CanRecordRequest AddressOf(const void *record) {
    CanRecordRequest request;
    request.Record = reinterpret_cast<CanCallerAddress>(record);
    return request;
}

// The version reply: the error word, then the text. The record has a whole zero character
// more than the reply area that the driver cannot reach, so the text read behind the
// error word always ends inside the record whatever the driver wrote.
struct VersionReply {
    DWORD word0;
    WCHAR text[CAN_VERSION_AREA_CHARS + 1];
};
CE_STATIC_ASSERT(sizeof(VersionReply) > CAN_VERSION_AREA_BYTES, version_reply_holds_the_area);
CE_STATIC_ASSERT(offsetof(VersionReply, text) == CAN_REPLY_VALUE_OFFSET, version_text_behind_the_word);

// Makes the request; false (after the function's console line) when the platform refused it.
bool Deliver(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, const char *failLine,
             DWORD *returned = NULL) {
    DWORD count = 0;
    if (!DeviceIoControl(g_hCanDevice, code, in, inSize, out, outSize, &count, NULL)) {
        DWORD error = GetLastError();
        printf(failLine, error);
        return false;
    }
    if (returned) *returned = count;
    return true;
}

// A request whose whole reply is one word: that word, or CAN_ERR_NOVXD when refused.
DWORD ReplyWord(DWORD code, void *in, DWORD inSize, const char *failLine) {
    DWORD reply = 0;
    return Deliver(code, in, inSize, &reply, sizeof reply, failLine) ? reply : CAN_ERR_NOVXD;
}

}  // namespace

DWORD CAN_Init(WORD wBTR0BTR1) {
    printf("CAN_Init() \r\n");
    InitRequest request = {};
    request.bytes[0] = static_cast<BYTE>(wBTR0BTR1 & 0xFF);
    request.bytes[1] = static_cast<BYTE>(wBTR0BTR1 >> 8);
    DWORD reply = 0;
    DWORD returned = 0;
    if (!Deliver(IOCTL_CAN_INIT, &request, sizeof request, &reply, sizeof reply,
                 "ERROR: DeviceIoControl returns %0x.", &returned))
        return CAN_ERR_NOVXD;
    if (returned != CAN_REPLY_WORD_BYTES) printf("ERROR: Output_len ???\r\n");
    return reply;
}

DWORD CAN_Read(CanMessage *pMsg) {
    CanRecordRequest request = AddressOf(pMsg);
    return ReplyWord(IOCTL_CAN_READ, &request, sizeof request, "ERROR: CAN_Read DeviceIoControl returns %0x.");
}

DWORD CAN_Write(const CanMessage *pMsg) {
    CanRecordRequest request = AddressOf(pMsg);
    return ReplyWord(IOCTL_CAN_WRITE, &request, sizeof request, "ERROR: CAN_Write DeviceIoControl returns %0x.");
}

DWORD CAN_Close() {
    return ReplyWord(IOCTL_CAN_CLOSE, NULL, 0, "ERROR: CAN_Close DeviceIoControl returns %0x.");
}

DWORD CAN_Status() {
    return ReplyWord(IOCTL_CAN_STATUS, NULL, 0, "ERROR: CAN_Status DeviceIoControl returns %0x.");
}

DWORD CAN_VersionInfo(LPTSTR textBuff) {
    VersionReply reply = {};
    if (!Deliver(IOCTL_CAN_VERSIONINFO, NULL, 0, &reply, CAN_VERSION_AREA_BYTES,
                 "ERROR: CAN_VersionInfo DeviceIoControl returns %0x."))
        return CAN_ERR_NOVXD;
    if (reply.word0 == CAN_ERR_OK && textBuff) wcsncpy(textBuff, reply.text, CAN_VERSION_TEXT_MAX);
    return reply.word0;
}

DWORD CAN_SetParam(DWORD dwParamType, DWORD dwValue) {
    DWORD request[2] = {dwParamType, dwValue};
    return ReplyWord(IOCTL_CAN_SETPARAM, request, sizeof request, "ERROR: CAN_SetParam DeviceIoControl returns %0x.");
}

DWORD CAN_SetParam(LPCTSTR lpszEventName) {
    const size_t length = lpszEventName ? wcslen(lpszEventName) : 0;
    // The type word and the text with its terminator; an empty text still sends a whole
    // zero word after the type.
    const DWORD size = length == 0 ? CAN_PARAM_VALUE_OFFSET + sizeof(DWORD)
                                    : static_cast<DWORD>(CAN_PARAM_VALUE_OFFSET + sizeof(WCHAR) * (length + 1));
    BYTE *block = static_cast<BYTE *>(malloc(size));
    if (!block) return CAN_ERR_RESOURCE;
    memset(block, 0, size);
    const DWORD type = CAN_PARAM_EVENTNAME;
    memcpy(block, &type, sizeof type);
    if (length) memcpy(block + CAN_PARAM_VALUE_OFFSET, lpszEventName, sizeof(WCHAR) * (length + 1));
    const DWORD reply = ReplyWord(IOCTL_CAN_SETPARAM, block, size, "ERROR: CAN_SetParam DeviceIoControl returns %0x.");
    free(block);
    return reply;
}

DWORD CAN_GetParam(DWORD dwParamType, DWORD *pValue) {
    DWORD request = dwParamType;
    DWORD reply[2] = {0, 0};
    if (!Deliver(IOCTL_CAN_GETPARAM, &request, sizeof request, reply, sizeof reply,
                 "ERROR: CAN_GetParam DeviceIoControl returns %0x."))
        return CAN_ERR_NOVXD;
    if (pValue) *pValue = reply[CAN_REPLY_VALUE_OFFSET / sizeof(DWORD)];
    return reply[0];
}
