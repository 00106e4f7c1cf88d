// busgate.dll: turns each API call into one request on the driver's device file.
//
// One connection per process. The library adds only the length limit on text
// parameters, the size clamp on parameter replies and the mapping of results; it
// prints nothing, allocates nothing and takes no lock (the threading contract is in
// busgate.h).
#include <string.h>

#include "busgate.h"
#include "ce_compat.h"
#include "ce_shim.h"

#include "ce_crt.h"

namespace {

const DWORD kReplyBlockBytes = 260;
const DWORD kRequestDataBytes = 256;
const DWORD kInitRequestBytes = 16;
const DWORD kGetParamMinValue = 4;
const DWORD kGetParamMaxValue = 128;
const DWORD kModuleNameChars = 80;  // terminator included
const WCHAR kModuleSuffix[] = TEXT(".dll");
const WCHAR kDeviceFile[] = TEXT("CAN1:");

struct RequestBlock {
    DWORD Type;
    BYTE Data[kRequestDataBytes];
};

// Library-wide state, one instance per process. No lock: see busgate.h for which calls
// must not overlap. The device handle is read by every export, written only by open
// and close.
HANDLE g_device = INVALID_HANDLE_VALUE;
HANDLE g_activation = NULL;
DWORD g_reply[kReplyBlockBytes / sizeof(DWORD)];  // word 0: error word; a value from byte 4
RequestBlock g_request;

CE_STATIC_ASSERT(sizeof(g_reply) == kReplyBlockBytes, reply_block_size);
CE_STATIC_ASSERT(sizeof(RequestBlock) == CAN_PARAM_TYPE_BYTES + kRequestDataBytes, request_block_size);
CE_STATIC_ASSERT(CAN_PARAM_VALUE_OFFSET + 2 * (BUSGATE_TEXT_PARAM_MAX + 1) <= sizeof(RequestBlock),
                 text_param_fits_request);
CE_STATIC_ASSERT(CAN_REPLY_VALUE_OFFSET + kGetParamMaxValue <= kReplyBlockBytes, param_value_fits_reply);

bool Connected() { return g_device != INVALID_HANDLE_VALUE; }

HANDLE OpenDeviceFile() {
    return CreateFile(kDeviceFile, 0, 0, NULL, OPEN_EXISTING, 0, NULL);
}

// A control request whose reply lands in the reply block; the error word, or
// CAN_ERR_NOVXD when the request was not delivered.
DWORD ReplyBlockRequest(DWORD code, LPVOID in, DWORD inBytes) {
    DWORD count = 0;
    if (!DeviceIoControl(g_device, code, in, inBytes, g_reply, CAN_REPLY_WORD_BYTES, &count,
                         NULL))
        return CAN_ERR_NOVXD;
    return g_reply[0];
}

// Stream results: more than an error word is success; exactly one means the driver put
// its error word over the first word of the record; anything else was not delivered.
DWORD StreamResult(BOOL delivered, DWORD count, const void* record) {
    if (!delivered) return CAN_ERR_NOVXD;
    if (count > CAN_REPLY_WORD_BYTES) return CAN_ERR_OK;
    if (count == CAN_REPLY_WORD_BYTES) {
        DWORD word;
        memcpy(&word, record, sizeof(word));
        return word;
    }
    return CAN_ERR_NOVXD;
}

DWORD StreamRead(void* record, DWORD bytes, DWORD marker) {
    memcpy(record, &marker, sizeof(marker));
    DWORD count = 0;
    BOOL delivered = ReadFile(g_device, record, bytes, &count, NULL);
    return StreamResult(delivered, count, record);
}

// The presence check forms "<last element of the key>.dll". A last element too long for
// the name buffer cannot name the module, so the key is refused rather than cut.
DWORD CheckDriverModule(LPCWSTR key) {
    const WCHAR* backslash = wcsrchr(key, TEXT('\\'));
    if (!backslash) return CAN_ERR_OK;
    const WCHAR* base = backslash + 1;
    const size_t suffixChars = sizeof(kModuleSuffix) / sizeof(WCHAR) - 1;
    if (wcslen(base) + suffixChars + 1 > kModuleNameChars) return CAN_ERR_PARAMVALUE;
    WCHAR name[kModuleNameChars];
    wcscpy(name, base);
    wcscat(name, kModuleSuffix);
    // Kept loaded on purpose: the driver module must not go while it may be in use.
    if (!LoadLibrary(name)) return CAN_ERR_NOVXD;
    return CAN_ERR_OK;
}

void UndoActivation() {
    if (!g_activation) return;
    DeactivateDevice(g_activation);
    g_activation = NULL;
}

}  // namespace

extern "C" {

DWORD CAN_OpenDevice(LPCWSTR key) {
    if (Connected()) return CAN_ERR_RESOURCE;
    if (!key) return CAN_ERR_PARAMVALUE;
    DWORD present = CheckDriverModule(key);
    if (present != CAN_ERR_OK) return present;

    HANDLE device = OpenDeviceFile();
    if (device == INVALID_HANDLE_VALUE) {
        // An activation left from an earlier failed open would otherwise leak: its
        // handle is about to be replaced.
        UndoActivation();
        g_activation = ActivateDeviceEx(key, NULL, 0, NULL);
        if (!g_activation) return CAN_ERR_NOVXD;
        device = OpenDeviceFile();
        if (device == INVALID_HANDLE_VALUE) return CAN_ERR_NOVXD;
    }
    g_device = device;
    return CAN_ERR_OK;
}

DWORD CAN_CloseDevice(void) {
    if (Connected()) {
        CloseHandle(g_device);
        g_device = INVALID_HANDLE_VALUE;
    }
    UndoActivation();
    return CAN_ERR_OK;
}

DWORD CAN_Init(WORD btr) {
    if (!Connected()) return CAN_ERR_NOVXD;
    BYTE request[kInitRequestBytes] = {};
    request[0] = static_cast<BYTE>(btr & 0xFF);
    request[1] = static_cast<BYTE>(btr >> 8);
    return ReplyBlockRequest(IOCTL_CAN_INIT, request, sizeof(request));
}

DWORD CAN_Close(void) {
    if (!Connected()) return CAN_ERR_NOVXD;
    return ReplyBlockRequest(IOCTL_CAN_CLOSE, NULL, 0);
}

DWORD CAN_Status(void) {
    if (!Connected()) return CAN_ERR_NOVXD;
    return ReplyBlockRequest(IOCTL_CAN_STATUS, NULL, 0);
}

DWORD CAN_Write(CanMessage* msg) {
    if (!Connected()) return CAN_ERR_NOVXD;
    if (!msg) return CAN_ERR_PARAMVALUE;
    DWORD count = 0;
    BOOL delivered = WriteFile(g_device, msg, sizeof(CanMessage), &count, NULL);
    return StreamResult(delivered, count, msg);
}

DWORD CAN_Read(CanMessage* msg) {
    if (!Connected()) return CAN_ERR_NOVXD;
    if (!msg) return CAN_ERR_PARAMVALUE;
    return StreamRead(msg, sizeof(CanMessage), CAN_READ_ONE);
}

DWORD CAN_ReadEx(CanMessageTimed* msg) {
    if (!Connected()) return CAN_ERR_NOVXD;
    if (!msg) return CAN_ERR_PARAMVALUE;
    return StreamRead(msg, sizeof(CanMessageTimed), CAN_READ_ONE_TIMED);
}

DWORD CAN_VersionInfo(LPWSTR text) {
    if (!Connected()) return CAN_ERR_NOVXD;
    if (!text) return CAN_ERR_PARAMVALUE;
    // The driver sees a CAN_VERSION_AREA_BYTES reply area. The area is zeroed and one
    // character longer, so the copy below finds a terminator inside it whatever the
    // driver wrote.
    WCHAR reply[(CAN_VERSION_AREA_BYTES + 1) / sizeof(WCHAR) + 1] = {};
    DWORD count = 0;
    if (!DeviceIoControl(g_device, IOCTL_CAN_VERSIONINFO, NULL, 0, reply, CAN_VERSION_AREA_BYTES,
                         &count, NULL))
        return CAN_ERR_NOVXD;
    DWORD word;
    memcpy(&word, reply, sizeof(word));
    if (word != CAN_ERR_OK) return word;
    wcsncpy(text, reply + CAN_REPLY_VALUE_OFFSET / sizeof(WCHAR), BUSGATE_VERSION_CHARS);
    return CAN_ERR_OK;
}

DWORD CAN_SetParam(DWORD type, LPVOID value, DWORD length) {
    if (!Connected()) return CAN_ERR_NOVXD;
    if (length > BUSGATE_TEXT_PARAM_MAX) return CAN_ERR_PARAMVALUE;
    g_request.Type = type;
    DWORD requestBytes;
    if (length == 0) {
        DWORD number = 0;
        if (value) memcpy(&number, value, sizeof(number));
        memcpy(g_request.Data, &number, sizeof(number));
        requestBytes = CAN_PARAM_VALUE_OFFSET + sizeof(number);
    } else {
        if (!value) return CAN_ERR_PARAMVALUE;
        // Exactly `length` characters and a terminator: a longer text is cut, so the
        // driver never scans past the request for the end of the name.
        WCHAR* text = reinterpret_cast<WCHAR*>(g_request.Data);
        wcsncpy(text, static_cast<const WCHAR*>(value), length);
        text[length] = 0;
        requestBytes = CAN_PARAM_VALUE_OFFSET + sizeof(WCHAR) * (length + 1);
    }
    return ReplyBlockRequest(IOCTL_CAN_SETPARAM, &g_request, requestBytes);
}

DWORD CAN_GetParam(DWORD type, LPVOID value, int size) {
    if (!Connected()) return CAN_ERR_NOVXD;
    if (!value) return CAN_ERR_PARAMVALUE;
    DWORD clamped = size <= static_cast<int>(kGetParamMinValue) ? kGetParamMinValue
                    : size > static_cast<int>(kGetParamMaxValue) ? kGetParamMaxValue
                                                                  : static_cast<DWORD>(size);
    g_request.Type = type;
    DWORD returned = 0;
    if (!DeviceIoControl(g_device, IOCTL_CAN_GETPARAM, &g_request, CAN_PARAM_TYPE_BYTES, g_reply,
                         CAN_REPLY_VALUE_OFFSET + clamped, &returned, NULL))
        return CAN_ERR_NOVXD;
    if (clamped == kGetParamMinValue) {
        memcpy(value, &g_reply[CAN_REPLY_VALUE_OFFSET / sizeof(DWORD)], kGetParamMinValue);
    } else {
        DWORD available = returned > CAN_REPLY_VALUE_OFFSET ? returned - CAN_REPLY_VALUE_OFFSET : 0;
        memcpy(value, &g_reply[CAN_REPLY_VALUE_OFFSET / sizeof(DWORD)], available < clamped ? available : clamped);
    }
    return g_reply[0];
}

DWORD CAN_SetBUSON(void) {
    if (!Connected()) return CAN_ERR_NOVXD;
    return ReplyBlockRequest(IOCTL_CAN_SETBUSON, NULL, 0);
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        CAN_Close();
        CAN_CloseDevice();
    }
    return TRUE;
}

}  // extern "C"
