// CAN_Open and CAN_Close: the per-open resources (queues, locks, interrupt path).
#include "console.h"
#include "driver_record.h"
#include "interrupt_setup.h"
#include "ce_crt.h"  // last: routes the C runtime to the platform

namespace {

void CreateLocks(DriverRecord& driver) {
    InitializeCriticalSection(&driver.Core.XmtLock);
    InitializeCriticalSection(&driver.NameLock);
    driver.LocksCreated = true;
}

void DeleteLocks(DriverRecord& driver) {
    if (!driver.LocksCreated) return;
    DeleteCriticalSection(&driver.Core.XmtLock);
    DeleteCriticalSection(&driver.NameLock);
    driver.LocksCreated = false;
}

void FreeQueues(CanCore& core) {
    free(core.Rcv.Slots);
    free(core.Xmt.Slots);
    core.Rcv.Slots = nullptr;
    core.Xmt.Slots = nullptr;
    core.Rcv.Length = 0;
    core.Xmt.Length = 0;
}

// The arrays of an earlier open are replaced here, not at its close.
bool AllocateQueues(DriverRecord& driver) {
    CanCore& core = driver.Core;
    FreeQueues(core);
    // CAN_Init accepts only lengths whose byte counts fit 32 bits.
    DWORD rcvBytes = driver.Config.QueueRCV * static_cast<DWORD>(sizeof(CanMessageTimed));
    core.Rcv.Slots = static_cast<CanMessageTimed*>(malloc(rcvBytes));
    if (core.Rcv.Slots == nullptr) {
        ConsoleLine("ORVAISA Memory Error malloc for RCVQueue size=%d \r\n", static_cast<int>(rcvBytes));
        return false;
    }
    DWORD xmtBytes = driver.Config.QueueXMT * static_cast<DWORD>(sizeof(CanMessage));
    core.Xmt.Slots = static_cast<CanMessage*>(malloc(xmtBytes));
    if (core.Xmt.Slots == nullptr) {
        ConsoleLine("ORVAISA Memory Error malloc for XMTQueue size=%d \r\n", static_cast<int>(xmtBytes));
        FreeQueues(core);
        return false;
    }
    core.Rcv.Length = driver.Config.QueueRCV;
    core.Xmt.Length = driver.Config.QueueXMT;
    return true;
}

void FreeEventName(DriverRecord& driver) {
    free(driver.EventName);
    driver.EventName = nullptr;
}

}  // namespace

CAN_EXPORT DWORD CAN_Open(DWORD device, DWORD access, DWORD share) {
    DriverRecord& driver = Driver();
    if (driver.Open) return 0;
    driver.TimestampSelector.store(0);
    driver.StopIst.store(false);
    CreateLocks(driver);
    if (!AllocateQueues(driver) || !InterruptSetUp(driver)) {
        // Nothing of a failed set-up stays behind; the next open starts afresh.
        FreeQueues(driver.Core);
        DeleteLocks(driver);
        return 0;
    }
    driver.Port.SetIoBase(driver.Config.IoBase);
    driver.Core.Regs = &driver.Port;
    driver.Open = true;
    CtrlReset(driver.Core);
    return DeviceContextHandle();
}

CAN_EXPORT BOOL CAN_Close(DWORD open) {
    DriverRecord& driver = Driver();
    InterruptTearDown(driver);
    DeleteLocks(driver);
    FreeEventName(driver);
    driver.Open = false;
    return TRUE;
}
