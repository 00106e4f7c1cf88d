// The driver-wide record and the entry points that do nothing but answer.
#include "driver_record.h"

#include "ce_crt.h"
#include "console.h"

namespace {

// The core's own diagnostics go through the same gate as the module's.
void CoreConsoleLine(const char* line) { ConsoleLine("%s", line); }

// The record's storage. DllEntry builds the record there at attach, and it is never
// destroyed (see Driver()). Not a global object with a constructor: a device module's
// entry point is DllEntry itself, with no C++ start-up code before it to run one. The
// union aligns the bytes as the record's widest members need.
union RecordStorage {
    unsigned char Bytes[sizeof(DriverRecord)];
    double AlignWide;
    void* AlignPointer;
};
RecordStorage g_driverStorage;

// A placement form of our own to build the record in its storage: the dialect has no
// <new> to declare the standard one.
enum InPlace { kInPlace };

}  // namespace

inline void* operator new(size_t, InPlace, void* where) { return where; }

DriverRecord& Driver() { return *reinterpret_cast<DriverRecord*>(g_driverStorage.Bytes); }

DWORD_PTR DeviceContextHandle() {
    return reinterpret_cast<DWORD_PTR>(&Driver().Context);
}

DWORD NothingToReadWord(const DriverRecord& driver) {
    return driver.Core.CardAbsent.LoadRelaxed() != 0 ? CAN_ERR_RESOURCE : CAN_ERR_RCVQUEUEEMPTY;
}

// Detach comes at unload and at process exit. A device still open then (nobody closed
// it) must not keep an IST running into a module that goes away.
CAN_EXPORT BOOL WINAPI DllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DriverRecord* driver = new (kInPlace, g_driverStorage.Bytes) DriverRecord;
        driver->Core.Console = CoreConsoleLine;
    }
    if (reason == DLL_PROCESS_DETACH) DriverDetach(Driver());
    return TRUE;
}

CAN_EXPORT BOOL CAN_Deinit(DWORD_PTR device) { return TRUE; }

CAN_EXPORT DWORD CAN_Seek(DWORD_PTR open, LONG amount, WORD type) { return 0xFFFFFFFFu; }

CAN_EXPORT void CAN_PowerUp(DWORD_PTR device) {}

CAN_EXPORT void CAN_PowerDown(DWORD_PTR device) {}
