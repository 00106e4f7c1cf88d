// What the platform gives a PE32 DLL in place of the device's system DLLs: each function
// under the DLL and the name it has there. A DLL importing anything else is refused at
// load, naming the import, rather than failing at its first call.
//
// Calls declared with both a plain and a wide name answer to both: a DLL built against
// the Win32 headers imports the wide names (CreateEventW), one built against ours the
// plain ones. The C runtime's names keep the C calling convention; every other call
// is WINAPI, as on the device.
#include <strings.h>

#include <cstring>

#include "ce_crt.h"
#include "internal.h"
#include "pe_image.h"

namespace ceplat {
namespace {

// A call the device's DLLs make that the platform's headers do not declare: the device's
// headers define SetEvent, PulseEvent and ResetEvent over it.
constexpr DWORD kEventPulse = 1;
constexpr DWORD kEventReset = 2;
constexpr DWORD kEventSet = 3;

// SetEvent, PulseEvent and ResetEvent, as the device's headers define them inline.
BOOL WINAPI EventModify(HANDLE event, DWORD action) {
    switch (action) {
    case kEventSet: return SetEvent(event);
    case kEventPulse: return PulseEvent(event);
    case kEventReset: return ResetEvent(event);
    default: SetError(ERROR_INVALID_PARAMETER); return FALSE;
    }
}

constexpr const char* kCore = "coredll.dll";
constexpr const char* kDdk = "ceddk.dll";

template <class F>
void* Address(F* function) {
    return reinterpret_cast<void*>(function);
}

#define CE_EXPORT_AS(dll, name, function) {dll, name, 0, Address(&function)}
#define CE_EXPORT(dll, function) CE_EXPORT_AS(dll, #function, function)
#define CE_EXPORT_WIDE(dll, function) CE_EXPORT(dll, function), CE_EXPORT_AS(dll, #function "W", function)

const PlatformExport kExports[] = {
    // Handles, events, waits, critical sections, threads
    CE_EXPORT(kCore, GetLastError),
    CE_EXPORT(kCore, SetLastError),
    CE_EXPORT(kCore, CloseHandle),
    CE_EXPORT_WIDE(kCore, CreateEvent),
    CE_EXPORT(kCore, SetEvent),
    CE_EXPORT(kCore, EventModify),
    CE_EXPORT(kCore, ResetEvent),
    CE_EXPORT(kCore, PulseEvent),
    CE_EXPORT(kCore, WaitForSingleObject),
    CE_EXPORT(kCore, Sleep),
    CE_EXPORT(kCore, InitializeCriticalSection),
    CE_EXPORT(kCore, DeleteCriticalSection),
    CE_EXPORT(kCore, EnterCriticalSection),
    CE_EXPORT(kCore, LeaveCriticalSection),
    CE_EXPORT(kCore, CreateThread),
    CE_EXPORT(kCore, ResumeThread),
    CE_EXPORT(kCore, TerminateThread),
    CE_EXPORT(kCore, GetExitCodeThread),
    CE_EXPORT(kCore, GetCurrentThread),
    CE_EXPORT(kCore, GetCurrentThreadId),
    CE_EXPORT(kCore, CeSetThreadPriority),
    CE_EXPORT(kCore, CeGetThreadPriority),
    // Registry
    CE_EXPORT_WIDE(kCore, RegOpenKeyEx),
    CE_EXPORT_WIDE(kCore, RegCreateKeyEx),
    CE_EXPORT_WIDE(kCore, RegQueryValueEx),
    CE_EXPORT_WIDE(kCore, RegSetValueEx),
    CE_EXPORT_WIDE(kCore, RegDeleteKey),
    CE_EXPORT_WIDE(kCore, RegDeleteValue),
    CE_EXPORT(kCore, RegCloseKey),
    CE_EXPORT(kCore, OpenDeviceKey),
    // Modules, devices and files
    CE_EXPORT_WIDE(kCore, LoadLibrary),
    CE_EXPORT(kCore, FreeLibrary),
    CE_EXPORT_WIDE(kCore, GetProcAddress),
    CE_EXPORT_WIDE(kCore, GetModuleFileName),
    CE_EXPORT(kCore, ActivateDeviceEx),
    CE_EXPORT(kCore, DeactivateDevice),
    CE_EXPORT_WIDE(kCore, CreateFile),
    CE_EXPORT(kCore, DeviceIoControl),
    CE_EXPORT(kCore, ReadFile),
    CE_EXPORT(kCore, WriteFile),
    CE_EXPORT(kCore, SetFilePointer),
    CE_EXPORT(kCore, DevicePowerNotify),
    // Interrupts and caller memory
    CE_EXPORT(kCore, LoadIntChainHandler),
    CE_EXPORT(kCore, FreeIntChainHandler),
    CE_EXPORT(kCore, KernelLibIoControl),
    CE_EXPORT(kCore, InterruptInitialize),
    CE_EXPORT(kCore, InterruptDone),
    CE_EXPORT(kCore, InterruptDisable),
    CE_EXPORT(kCore, MapCallerPtr),
    CE_EXPORT(kCore, LockPages),
    CE_EXPORT(kCore, UnlockPages),
    // Text and time
    CE_EXPORT(kCore, MultiByteToWideChar),
    CE_EXPORT(kCore, WideCharToMultiByte),
    CE_EXPORT(kCore, QueryPerformanceCounter),
    CE_EXPORT(kCore, QueryPerformanceFrequency),
    CE_EXPORT(kCore, GetTickCount),
    // The C runtime (cdecl)
    CE_EXPORT_AS(kCore, "malloc", CeMalloc),
    CE_EXPORT_AS(kCore, "free", CeFree),
    CE_EXPORT_AS(kCore, "printf", CePrintf),
    CE_EXPORT_AS(kCore, "vprintf", CeVPrintf),
    CE_EXPORT_AS(kCore, "memcpy", std::memcpy),
    CE_EXPORT_AS(kCore, "memmove", std::memmove),
    CE_EXPORT_AS(kCore, "memset", std::memset),
    CE_EXPORT_AS(kCore, "memcmp", std::memcmp),
    CE_EXPORT_AS(kCore, "strlen", std::strlen),
    CE_EXPORT_AS(kCore, "wcslen", CeWcslen),
    CE_EXPORT_AS(kCore, "wcscpy", CeWcscpy),
    CE_EXPORT_AS(kCore, "wcsncpy", CeWcsncpy),
    CE_EXPORT_AS(kCore, "wcscat", CeWcscat),
    CE_EXPORT_AS(kCore, "wcscmp", CeWcscmp),
    CE_EXPORT_AS(kCore, "wcsncmp", CeWcsncmp),
    CE_EXPORT_AS(kCore, "_wcsicmp", CeWcsicmp),
    CE_EXPORT_AS(kCore, "wcschr", CeWcschr),
    CE_EXPORT_AS(kCore, "wcsrchr", CeWcsrchr),
    // Port I/O, from the driver-support DLL
    CE_EXPORT(kDdk, READ_PORT_UCHAR),
    CE_EXPORT(kDdk, WRITE_PORT_UCHAR),
};

#undef CE_EXPORT_WIDE
#undef CE_EXPORT
#undef CE_EXPORT_AS

bool SameDll(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const PlatformExport* FindPlatformExport(std::string_view dll, std::string_view name) {
    for (const PlatformExport& entry : kExports) {
        if (SameDll(entry.dll, dll) && entry.name == name) return &entry;
    }
    return nullptr;
}

const PlatformExport* FindPlatformExportByOrdinal(std::string_view dll, uint16_t ordinal) {
    if (ordinal == 0) return nullptr;
    for (const PlatformExport& entry : kExports) {
        if (SameDll(entry.dll, dll) && entry.ordinal == ordinal) return &entry;
    }
    return nullptr;
}

bool PlatformProvidesDll(std::string_view dll) { return SameDll(dll, kCore) || SameDll(dll, kDdk); }

}  // namespace ceplat
