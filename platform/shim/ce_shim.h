/*
 * What the device's Windows CE declares and desktop Win32 headers do not: the device
 * manager, installable interrupt handlers, port I/O, caller-buffer mapping, the
 * 256-level thread priorities and the caption's OK button. Declared by us from the
 * documented behaviour, on top of the Win32 types; include it after "windows.h".
 *
 * The one header a Win32 build adds to the real Win32 headers, so it never repeats
 * a name those declare. The Linux platform layer implements every call here (its
 * windows.h includes this header); a Windows build resolves them through import
 * libraries of coredll.dll and ceddk.dll. The resource compiler sees only the macros.
 */
#ifndef CE_SHIM_H
#define CE_SHIM_H

#include <stddef.h>

#include "ce_export.h"

/* Extended window style: an OK button in the caption, which ends the dialog as IDOK. */
#define WS_EX_CAPTIONOKBTN 0x80000000L

#ifndef RC_INVOKED

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device manager ---- */
/* One value ActivateDeviceEx adds to the new active key. */
typedef struct REGINI {
    LPCWSTR lpszVal;
    LPBYTE pData;
    DWORD dwLen;
    DWORD dwType;
} REGINI;

/* Loads the driver the key names, calls its Init with the new active key; the handle
   identifies the activation (NULL on failure). */
CEAPI HANDLE WINAPI ActivateDeviceEx(LPCWSTR driverKey, const REGINI *regEntries, DWORD regEntryCount,
                               LPVOID parameter);
CEAPI BOOL WINAPI DeactivateDevice(HANDLE device);
/* Opens the driver key named by the active key's "Key" value; NULL on failure. */
CEAPI HKEY WINAPI OpenDeviceKey(LPCWSTR activeKey);

/* ---- Installable interrupt handlers ---- */
#define SYSINTR_NOP 0u
#define SYSINTR_UNDEFINED 0xFFFFFFFFu
/* The generic installable ISR's configuration request. */
#define IOCTL_GIISR_INFO 256u

/* The generic installable ISR's configuration record (32 bytes). */
typedef struct GIISR_INFO {
    DWORD SysIntr;
    BOOL CheckPort;
    BOOL PortIsIO;
    BOOL UseMaskReg;
    DWORD PortAddr;
    DWORD PortSize;
    DWORD Mask;
    DWORD MaskAddr;
} GIISR_INFO;

/* Chains the named ISR of an installable ISR module onto an IRQ line. */
CEAPI HANDLE WINAPI LoadIntChainHandler(LPCWSTR dllName, LPCWSTR handlerName, BYTE irq);
CEAPI BOOL WINAPI FreeIntChainHandler(HANDLE handler);
/* A request to an installable ISR module (IOCTL_GIISR_INFO configures the generic one). */
CEAPI BOOL WINAPI KernelLibIoControl(HANDLE handler, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                               DWORD outSize, LPDWORD returned);
/* Binds a SysIntr to an event: the event is set once per interrupt; the next one waits
   for InterruptDone. */
CEAPI BOOL WINAPI InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID data, DWORD size);
CEAPI void WINAPI InterruptDone(DWORD sysIntr);
CEAPI void WINAPI InterruptDisable(DWORD sysIntr);

/* ---- Threads: 0 (most urgent) .. 255 (idle) ---- */
CEAPI BOOL WINAPI CeSetThreadPriority(HANDLE thread, int priority);
CEAPI int WINAPI CeGetThreadPriority(HANDLE thread);

/* ---- Caller buffers ---- */
/* Gives the driver access to a buffer whose address a request carried; NULL (last error
   ERROR_INVALID_PARAMETER) for a null pointer, a range that wraps the address space or
   one the caller cannot read. */
CEAPI LPVOID WINAPI MapCallerPtr(LPVOID pointer, DWORD length);
/* Checks (LOCKFLAG_QUERY_ONLY) or locks the pages of a range for the access asked
   (LOCKFLAG_READ, LOCKFLAG_WRITE); FALSE (last error ERROR_INVALID_PARAMETER) when the
   caller lacks that access to some byte of it. pPFNs, when given, receives one page
   frame number per page. A driver checks a caller's buffer for writing before it fills
   it: a record on a read-only page is refused instead of faulting the driver. */
#define LOCKFLAG_WRITE 0x001
#define LOCKFLAG_QUERY_ONLY 0x004
#define LOCKFLAG_READ 0x008
CEAPI BOOL WINAPI LockPages(LPVOID address, DWORD size, PDWORD pPFNs, int options);
CEAPI BOOL WINAPI UnlockPages(LPVOID address, DWORD size);

/* ---- Layouts a DLL and the platform share ----
   The device's compiler lays structures out by the Windows i386 rules (8-byte members
   aligned to 8, where the System V i386 rules align them to 4). A build whose compiler
   lays one of these out otherwise stops here, whichever headers it uses. */
#define CE_LAYOUT_CHECK(name, condition) typedef char ce_layout_check_##name[(condition) ? 1 : -1]
typedef struct CE_LARGE_INTEGER_IN_RECORD {
    DWORD First;
    LARGE_INTEGER Value;
} CE_LARGE_INTEGER_IN_RECORD;
CE_LAYOUT_CHECK(large_integer_size, sizeof(LARGE_INTEGER) == 8);
CE_LAYOUT_CHECK(large_integer_aligned_to_8, offsetof(CE_LARGE_INTEGER_IN_RECORD, Value) == 8);
CE_LAYOUT_CHECK(large_integer_record_size, sizeof(CE_LARGE_INTEGER_IN_RECORD) == 16);
CE_LAYOUT_CHECK(giisr_info_size, sizeof(GIISR_INFO) == 32);
CE_LAYOUT_CHECK(giisr_info_port, offsetof(GIISR_INFO, PortAddr) == 16);
CE_LAYOUT_CHECK(giisr_info_mask_address, offsetof(GIISR_INFO, MaskAddr) == 28);
CE_LAYOUT_CHECK(regini_data, offsetof(REGINI, pData) == sizeof(void *));
CE_LAYOUT_CHECK(regini_type, offsetof(REGINI, dwType) == 2 * sizeof(void *) + 4);
CE_LAYOUT_CHECK(regini_size, sizeof(REGINI) == 2 * sizeof(void *) + 8);
CE_LAYOUT_CHECK(wide_text, sizeof(WCHAR) == 2);
#undef CE_LAYOUT_CHECK

/* ---- Port I/O: byte wide, x86 I/O space; an unclaimed port reads 0xFF ---- */
CEAPI UCHAR WINAPI READ_PORT_UCHAR(PUCHAR port);
CEAPI void WINAPI WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* CE_SHIM_H */
