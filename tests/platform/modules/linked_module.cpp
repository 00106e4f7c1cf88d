// Built twice (pt_linked_a.dll, pt_linked_b.dll) and linked into a program at build
// time, so the host's loader maps it, not LoadLibrary. Its entry and its one request
// print to the console; the request goes through the registry, as a module's first
// call into the device would.
#include <cstdlib>
#include <cstring>

#include "windows.h"
#include "ce_crt.h"

#define EXPORT extern "C" CE_MODULE_EXPORT
#define CONCAT2(a, b) a##b
#define CONCAT(a, b) CONCAT2(a, b)

namespace {

HINSTANCE g_instance = nullptr;

// 0 when the registry answers: the platform is alive.
LONG AskTheRegistry() {
    HKEY key = nullptr;
    LONG result = RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers", 0, 0, &key);
    if (result == ERROR_SUCCESS) RegCloseKey(key);
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

}  // namespace

EXPORT BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        const char* refuse = getenv("PT_REFUSE_ATTACH");
        if (refuse && strcmp(refuse, MODULE_TAG) == 0) return FALSE;
        g_instance = instance;
        CePrintf("%s attach\n", MODULE_TAG);
    } else if (reason == DLL_PROCESS_DETACH) {
        CePrintf("%s detach %ld\n", MODULE_TAG, static_cast<long>(AskTheRegistry()));
    }
    return TRUE;
}

// The module's work: a request to the device, then a line that it was done.
EXPORT LONG CONCAT(LinkedUse, MODULE_TAG_ID)(void) {
    LONG result = AskTheRegistry();
    CePrintf("%s use %ld\n", MODULE_TAG, static_cast<long>(result));
    return result;
}

// The instance its entry was given (NULL before the attach).
EXPORT HINSTANCE CONCAT(LinkedInstance, MODULE_TAG_ID)(void) { return g_instance; }
