// The driver-wide record and the entry points that do nothing but answer.
#include "driver_record.h"

#include "ce_crt.h"
#include "console.h"

namespace {

// The core's own diagnostics go through the same gate as the module's.
void CoreConsoleLine(const char* line) { ConsoleLine("%s", line); }

// Constructed at load, never destroyed (see Driver()): every member's destructor is
// trivial, so there is nothing to run at exit.
DriverRecord g_driver;

const bool g_coreConsoleSet = (g_driver.Core.Console = CoreConsoleLine, true);

}  // namespace

DriverRecord& Driver() { return g_driver; }

DWORD_PTR DeviceContextHandle() {
    return reinterpret_cast<DWORD_PTR>(&g_driver.Context);
}

DWORD NothingToReadWord(const DriverRecord& driver) {
    return driver.Core.CardAbsent.LoadRelaxed() != 0 ? CAN_ERR_RESOURCE : CAN_ERR_RCVQUEUEEMPTY;
}

// Detach comes at unload and at process exit. A device still open then (nobody closed
// it) must not keep an IST running into a module that goes away.
CAN_EXPORT BOOL WINAPI DllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) g_driver.Context = DeviceContext();
    if (reason == DLL_PROCESS_DETACH) DriverDetach(g_driver);
    return TRUE;
}

CAN_EXPORT BOOL CAN_Deinit(DWORD_PTR device) { return TRUE; }

CAN_EXPORT DWORD CAN_Seek(DWORD_PTR open, LONG amount, WORD type) { return 0xFFFFFFFFu; }

CAN_EXPORT void CAN_PowerUp(DWORD_PTR device) {}

CAN_EXPORT void CAN_PowerDown(DWORD_PTR device) {}
