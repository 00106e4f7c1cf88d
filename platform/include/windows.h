/*
 * The device's platform interface: the types and calls that the driver, the API
 * library and the exerciser use. Declared here from the platform's documented
 * behaviour; implemented by the platform layer (libceplatform.so). Types and
 * signatures are those of the Win32 headers, so that the same sources build against
 * those too; what only Windows CE has is in ce_shim.h, included at the end.
 *
 * Every call answers the platform's failure value (FALSE, NULL, INVALID_HANDLE_VALUE
 * or an error code, as noted) and sets the calling thread's last-error value on bad
 * input; none crashes on a bad handle or a null buffer.
 */
#ifndef CE_WINDOWS_H
#define CE_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

#include "ce_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of the platform's calls and callbacks: stdcall on 32-bit x86 as
   on the device (the callee pops its arguments), so that the device's own DLLs can call
   the platform and be called back; the only convention there is elsewhere. */
#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif

/* ---- Basic types (the device is 32-bit x86) ---- */
typedef int BOOL;
typedef unsigned char BYTE, UCHAR, *PUCHAR, *LPBYTE;
typedef BYTE *PBYTE;
typedef unsigned short WORD, USHORT;
/* 32 bits everywhere: long as the Win32 headers have it on the device, int where long is
   64 bits (a host-side build of the driver core). */
#if defined(__LP64__)
typedef unsigned int DWORD, ULONG, *LPDWORD, *PDWORD;
typedef int LONG, *PLONG;
#else
typedef unsigned long DWORD, ULONG, *LPDWORD, *PDWORD;
typedef long LONG, *PLONG;
#endif
typedef unsigned int UINT;
typedef int INT;
/* A DWORD wide enough for an address: 4 bytes on the device, 8 in a 64-bit build. Stream
   drivers trade their device and open contexts in it. */
typedef unsigned long DWORD_PTR;
typedef void VOID, *LPVOID, *PVOID;
typedef const void *LPCVOID;
typedef char CHAR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef BOOL *LPBOOL;
/* Text is 16-bit, as on the device. The host's wchar_t has 32 bits, so L"..." is not
   WCHAR text here: write TEXT("...") or u"...". In C, char16_t is uint_least16_t (<uchar.h>
   is not needed for it), and passing a wchar_t string where WCHAR text is expected is made
   an error below, as it already is in C++. */
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint_least16_t WCHAR;
#if defined(__GNUC__)
#pragma GCC diagnostic error "-Wincompatible-pointer-types"
#endif
#endif
typedef WCHAR *LPWSTR, *PWSTR;
typedef const WCHAR *LPCWSTR, *PCWSTR;
typedef LPCWSTR LPCTSTR;
typedef LPWSTR LPTSTR;
typedef WCHAR TCHAR;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef HANDLE HINSTANCE, HMODULE, HKEY, *PHKEY, HWND, HICON;
typedef DWORD REGSAM;
typedef void (*FARPROC)(void);
typedef intptr_t INT_PTR;
/* Sized integers by their Win32 names, for code without <stdint.h> (the device has none). */
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64, LONGLONG;
typedef uint64_t UINT64, ULONGLONG;
/* An unsigned word as wide as an address: 4 bytes on the device, 8 in a 64-bit build. */
typedef uintptr_t UINT_PTR, ULONG_PTR;

/* Aligned to 8 as the device's compiler aligns an 8-byte member (ce_shim.h checks it). */
#if defined(__i386__)
#define CE_ALIGNED_8 __attribute__((aligned(8)))
#else
#define CE_ALIGNED_8
#endif
typedef union CE_ALIGNED_8 LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
} LARGE_INTEGER;

typedef struct SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

#define TRUE 1
#define FALSE 0
#define TEXT(s) u##s
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu

/* ---- Last error ---- */
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_GEN_FAILURE 31
#define ERROR_NOT_SUPPORTED 50
#define ERROR_DEV_NOT_EXIST 55
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_ALREADY_EXISTS 183
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_INVALID_FLAGS 1004
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_BAD_CONFIGURATION 1610

CEAPI DWORD WINAPI GetLastError(void);
CEAPI void WINAPI SetLastError(DWORD error);

/* ---- Handles, events, waits ---- */
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

CEAPI BOOL WINAPI CloseHandle(HANDLE handle);
/* A named event opens the existing event of that name (last error ERROR_ALREADY_EXISTS). */
CEAPI HANDLE WINAPI CreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                         LPCWSTR name);
CEAPI BOOL WINAPI SetEvent(HANDLE event);
CEAPI BOOL WINAPI ResetEvent(HANDLE event);
/* Frees only the threads waiting at this moment; leaves the event non-signalled. */
CEAPI BOOL WINAPI PulseEvent(HANDLE event);
/* WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. Works on events and threads. */
CEAPI DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
CEAPI void WINAPI Sleep(DWORD milliseconds);
/* A hint to the processor inside a spin-wait loop (the x86 pause instruction). */
CEAPI void WINAPI YieldProcessor(void);

/* ---- Critical sections ---- */
typedef struct CRITICAL_SECTION {
    void *Internal; /* owned by the platform between Initialize and Delete */
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

CEAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
CEAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);
CEAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
CEAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);

/* ---- Threads ---- */
typedef DWORD (WINAPI *LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u
#define CE_THREAD_PRIO_256_HIGHEST 0
#define CE_THREAD_PRIO_256_IDLE 255

CEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                          LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                          LPDWORD threadId);
/* Answers the previous suspend count, 0xFFFFFFFF on failure. */
CEAPI DWORD WINAPI ResumeThread(HANDLE thread);
CEAPI BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode);
CEAPI BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
CEAPI HANDLE WINAPI GetCurrentThread(void);
CEAPI DWORD WINAPI GetCurrentThreadId(void);

/* ---- Registry ---- */
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define KEY_ALL_ACCESS 0xF003Fu
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

/* Registry calls answer ERROR_SUCCESS or an error code (they do not set last error). */
CEAPI LONG WINAPI RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
CEAPI LONG WINAPI RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                          DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES attributes,
                          PHKEY result, LPDWORD disposition);
/* Too small a buffer: ERROR_MORE_DATA, the needed size in *dataSize, nothing copied. */
CEAPI LONG WINAPI RegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                           LPBYTE data, LPDWORD dataSize);
CEAPI LONG WINAPI RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                         const BYTE *data, DWORD dataSize);
CEAPI LONG WINAPI RegDeleteKey(HKEY key, LPCWSTR subKey);
CEAPI LONG WINAPI RegDeleteValue(HKEY key, LPCWSTR valueName);
CEAPI LONG WINAPI RegCloseKey(HKEY key);

/* ---- Module loader ---- */
/* Modules are found by file name beside the platform library, then beside the program
   ($ORVAISA_MODULE_DIR, when set, is the only directory searched). */
CEAPI HMODULE WINAPI LoadLibrary(LPCWSTR fileName);
CEAPI BOOL WINAPI FreeLibrary(HMODULE module);
/* By name, or by ordinal when the name pointer's value is below 0x10000. */
CEAPI FARPROC WINAPI GetProcAddress(HMODULE module, LPCWSTR procName);
#define MAKEINTRESOURCE(i) ((LPCWSTR)(uintptr_t)(WORD)(i))
/* The file of a loaded module, or of the program for NULL, as 16-bit text. Answers the
   length without the terminator; a buffer too small gets the text cut and terminated,
   size as the answer and ERROR_INSUFFICIENT_BUFFER. 0 for a handle that names no module. */
CEAPI DWORD WINAPI GetModuleFileName(HMODULE module, LPWSTR fileName, DWORD size);

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

/* A module whose exports have ordinals exports this table, ended by {0, NULL}. */
typedef struct CE_ORDINAL_ENTRY {
    WORD Ordinal;
    const char *Name;
} CE_ORDINAL_ENTRY;
#define CE_ORDINAL_TABLE_SYMBOL "CeModuleOrdinals"

/* ---- Device manager and files ---- */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_BEGIN 0u

CEAPI HANDLE WINAPI CreateFile(LPCWSTR fileName, DWORD access, DWORD shareMode,
                        LPSECURITY_ATTRIBUTES attributes, DWORD creation, DWORD flags,
                        HANDLE templateFile);
CEAPI BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                           DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
CEAPI BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                    LPOVERLAPPED overlapped);
CEAPI BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                     LPOVERLAPPED overlapped);
/* Reaches the driver's Seek entry; answers what it returned. */
CEAPI DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
/* Power notifications to every active device (PowerDown then PowerUp entries). */
CEAPI void WINAPI DevicePowerNotify(BOOL powerUp);

/* ---- Interrupts ---- */
#define CE_IRQ_LINES 16u

/* ---- Windows and dialogs: the styles a resource script names, dialog answers ---- */
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_EX_APPWINDOW 0x00040000L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_CENTERIMAGE 0x00000200L
#define BN_CLICKED 0
#define IDOK 1
#define IDCANCEL 2
#define MB_OK 0x00000000L

/* ---- Text: UTF-8 and 16-bit text (CP_UTF8 only) ---- */
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
/* A count of -1 takes the text up to and with its terminator. With an output count of 0 the
   call answers the length the conversion needs; else the length written, or 0 (last error
   ERROR_INSUFFICIENT_BUFFER) when it does not fit. Malformed input becomes U+FFFD, or fails
   the call with ERROR_NO_UNICODE_TRANSLATION under the ..._ERR_INVALID_CHARS flag. */
CEAPI int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inCount, LPWSTR out, int outCount);
CEAPI int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inCount, LPSTR out, int outCount,
                              LPCSTR defaultChar, LPBOOL usedDefaultChar);

/* ---- High-resolution counter (never decreases) ---- */
CEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *count);
CEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *frequency);
CEAPI DWORD WINAPI GetTickCount(void);

#ifdef __cplusplus
}
#endif

#include "ce_shim.h"

#endif /* CE_WINDOWS_H */
