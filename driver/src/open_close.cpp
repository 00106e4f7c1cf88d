// CAN_Open and CAN_Close: the per-open resources (queues, locks, interrupt path).
#include "ce_crt.h"
#include "console.h"
#include "driver_record.h"
#include "interrupt_setup.h"

namespace {

void CreateLocks(DriverRecord& driver) {
    CoreInitializeLocks(driver.Core);
    driver.NameLock.Initialize();
    driver.LocksCreated = true;
}

void DeleteLocks(DriverRecord& driver) {
    if (!driver.LocksCreated) return;
    CoreDeleteLocks(driver.Core);
    driver.NameLock.Delete();
    driver.LocksCreated = false;
}

// The transmit queue's array, which XmtLock guards against the IST and the writers. Set
// only here, at open and close, when neither can exist: the IST is created after the
// queues (InterruptSetUp) and has ended before they go (a close that cannot end it keeps
// them), and no request runs on a device that is not open (one open at a time). The lock
// itself does not exist at every such moment (deleted at close), so it is not taken.
CanMessage* SwapXmtArray(CanCore& core, CanMessage* slots, UINT32 length) CE_NO_THREAD_SAFETY_ANALYSIS {
    CanMessage* old = core.Xmt.Slots;
    core.Xmt.Slots = slots;
    core.Xmt.Length = length;
    return old;
}

void FreeQueues(CanCore& core) {
    free(core.Rcv.Slots);
    core.Rcv.Slots = NULL;
    core.Rcv.Length = 0;
    free(SwapXmtArray(core, NULL, 0));
}

// The arrays of an earlier open are replaced here, not at its close.
bool AllocateQueues(DriverRecord& driver) {
    CanCore& core = driver.Core;
    FreeQueues(core);
    // CAN_Init accepts only lengths whose byte counts fit 32 bits.
    DWORD rcvBytes = driver.Config.QueueRCV * static_cast<DWORD>(sizeof(CanMessageTimed));
    core.Rcv.Slots = static_cast<CanMessageTimed*>(malloc(rcvBytes));
    if (core.Rcv.Slots == NULL) {
        ConsoleLine("ORVAISA Memory Error malloc for RCVQueue size=%d \r\n", static_cast<int>(rcvBytes));
        return false;
    }
    DWORD xmtBytes = driver.Config.QueueXMT * static_cast<DWORD>(sizeof(CanMessage));
    CanMessage* xmt = static_cast<CanMessage*>(malloc(xmtBytes));
    if (xmt == NULL) {
        ConsoleLine("ORVAISA Memory Error malloc for XMTQueue size=%d \r\n", static_cast<int>(xmtBytes));
        FreeQueues(core);
        return false;
    }
    core.Rcv.Length = driver.Config.QueueRCV;
    SwapXmtArray(core, xmt, driver.Config.QueueXMT);
    return true;
}

// At close and after an orphaned IST has ended: NameLock keeps the name from the IST,
// which has ended by now (or never ran), and from requests, which no closed device gets;
// the lock itself is already deleted at close.
void FreeEventName(DriverRecord& driver) CE_NO_THREAD_SAFETY_ANALYSIS {
    free(driver.EventName);
    driver.EventName = NULL;
}

// What a close kept for an IST that had not ended goes once it has; until then the
// device does not open (the IST would share its SysIntr, queues and locks).
bool ReleaseOrphanedIst(DriverRecord& driver) {
    if (!driver.IstOrphaned) return true;
    if (!IstHasEnded(driver) || !InterruptTearDown(driver)) return false;
    DeleteLocks(driver);
    FreeEventName(driver);
    driver.IstOrphaned = false;
    return true;
}

}  // namespace

void DriverDetach(DriverRecord& driver) {
    if (!InterruptTearDown(driver)) return;
    // Still open: a client thread may be inside a request; the close never came.
    if (driver.Open) return;
    if (driver.IstOrphaned) {
        DeleteLocks(driver);
        FreeEventName(driver);
        driver.IstOrphaned = false;
    }
    FreeQueues(driver.Core);
}

CAN_EXPORT DWORD_PTR CAN_Open(DWORD_PTR device, DWORD access, DWORD share) {
    DriverRecord& driver = Driver();
    if (driver.Open || !ReleaseOrphanedIst(driver)) return 0;
    driver.TimestampSelector.StoreRelaxed(0);
    driver.StopIst.StoreRelease(0);
    CreateLocks(driver);
    if (!AllocateQueues(driver)) goto delete_locks;
    if (!InterruptSetUp(driver)) goto free_queues;
    driver.Port.SetIoBase(driver.Config.IoBase);
    driver.Core.Regs = &driver.Port;
    driver.Open = true;
    CtrlReset(driver.Core);
    return DeviceContextHandle();

    // Nothing of a failed set-up stays behind; the next open starts afresh.
free_queues:
    FreeQueues(driver.Core);
delete_locks:
    DeleteLocks(driver);
    return 0;
}

CAN_EXPORT BOOL CAN_Close(DWORD_PTR open) {
    DriverRecord& driver = Driver();
    if (!InterruptTearDown(driver)) {
        // Nothing the IST may still touch is released; the next open waits for its end.
        driver.IstOrphaned = true;
        driver.Open = false;
        return TRUE;
    }
    DeleteLocks(driver);
    FreeEventName(driver);
    driver.Open = false;
    return TRUE;
}
