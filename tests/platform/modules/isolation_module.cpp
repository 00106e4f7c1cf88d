// Built twice (pt_module_a.dll, pt_module_b.dll): same export names, different results.
#include <cstdlib>
#include <cstring>

#include "windows.h"
#include "ce_crt.h"

#define EXPORT extern "C" CE_MODULE_EXPORT

EXPORT DWORD_PTR CAN_Init(LPCWSTR, LPCVOID) { return MODULE_VALUE; }

// Calls CAN_Init from inside the module: must reach the module's own definition.
EXPORT DWORD CallOwnInit(void) { return CAN_Init(nullptr, nullptr); }

EXPORT BOOL WINAPI DllEntry(HINSTANCE, DWORD reason, LPVOID) {
    const char* refuse = getenv("PT_REFUSE_ATTACH");
    if (reason == DLL_PROCESS_ATTACH && refuse && strcmp(refuse, MODULE_TAG) == 0) return FALSE;
    CePrintf("%s %s\n", MODULE_TAG, reason == DLL_PROCESS_ATTACH ? "attach" : reason == DLL_PROCESS_DETACH ? "detach" : "other");
    return TRUE;
}

EXPORT const CE_ORDINAL_ENTRY CeModuleOrdinals[] = {
    {1, "CAN_Init"},
    {2, "CallOwnInit"},
    {7, "NotExported"},
    {0, nullptr},
};
