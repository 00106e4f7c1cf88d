// A stream driver with the prefix "TST" for the device manager's round trip.
// Its key's "InitResult" (dword, default 1) decides whether TST_Init succeeds.
#include <cstdlib>
#include <cstring>

#include "windows.h"
#include "ce_crt.h"

#define EXPORT extern "C" CE_MODULE_EXPORT

namespace {
constexpr DWORD_PTR kDeviceContext = 0x1000;
bool g_open = false;
}  // namespace

EXPORT DWORD_PTR TST_Init(LPCWSTR activeKey, LPCVOID busContext) {
    DWORD result = 1;
    if (HKEY key = OpenDeviceKey(activeKey)) {
        DWORD size = sizeof result, type = 0;
        RegQueryValueEx(key, u"InitResult", nullptr, &type, reinterpret_cast<LPBYTE>(&result), &size);
        RegCloseKey(key);
    }
    CePrintf("TST_Init %s bus=%p\n", result ? "ok" : "refused", busContext);
    return result ? kDeviceContext : 0;
}

EXPORT BOOL TST_Deinit(DWORD_PTR device) {
    CePrintf("TST_Deinit %lx\n", static_cast<unsigned long>(device));
    return TRUE;
}

// One open at a time, as the CAN driver does.
EXPORT DWORD_PTR TST_Open(DWORD_PTR device, DWORD access, DWORD share) {
    if (g_open) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    g_open = true;
    CePrintf("TST_Open %lx access=%lx\n", static_cast<unsigned long>(device), static_cast<unsigned long>(access));
    return device + 1;
}

EXPORT BOOL TST_Close(DWORD_PTR open) {
    g_open = false;
    CePrintf("TST_Close %lx\n", static_cast<unsigned long>(open));
    return TRUE;
}

// 13 bytes is this driver's failure case; otherwise it fills half the buffer.
EXPORT DWORD TST_Read(DWORD_PTR open, LPVOID buffer, DWORD count) {
    if (count == 13) {
        SetLastError(0x5A5A);
        return 0xFFFFFFFFu;
    }
    memset(buffer, 0xAB, count / 2);
    SetLastError(0x77);
    return count / 2;
}

EXPORT DWORD TST_Write(DWORD_PTR open, LPCVOID buffer, DWORD count) {
    if (count == 13) {
        SetLastError(0x6B6B);
        return 0xFFFFFFFFu;
    }
    SetLastError(0x78);
    return count > 0 ? static_cast<const BYTE*>(buffer)[0] : 0;
}

EXPORT DWORD TST_Seek(DWORD_PTR open, LONG amount, WORD type) {
    return static_cast<DWORD>(amount) * 2 + type;
}

// Code 1 answers the input reversed; code 2 ends the process from within the request;
// anything else fails with the driver's own error.
EXPORT BOOL TST_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                          PDWORD actualOut) {
    if (code == 2) exit(0);
    if (code != 1 || outSize < inSize) {
        SetLastError(0x1234);
        return FALSE;
    }
    for (DWORD i = 0; i < inSize; ++i) out[i] = in[inSize - 1 - i];
    if (actualOut) *actualOut = inSize;
    SetLastError(0);
    return TRUE;
}

EXPORT void TST_PowerUp(DWORD_PTR device) { CePrintf("TST_PowerUp %lx\n", static_cast<unsigned long>(device)); }
EXPORT void TST_PowerDown(DWORD_PTR device) { CePrintf("TST_PowerDown %lx\n", static_cast<unsigned long>(device)); }

EXPORT BOOL WINAPI DllEntry(HINSTANCE, DWORD reason, LPVOID) {
    CePrintf("TST entry %lu\n", static_cast<unsigned long>(reason));
    return TRUE;
}
