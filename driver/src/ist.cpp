#include "ist.h"

#include "ce_crt.h"
#include "driver_record.h"

namespace {

// The client's named event, opened once when the IST starts: a name set later takes
// effect only with the next open.
void OpenClientEvent(DriverRecord& driver) {
    driver.NameLock.Enter();
    HANDLE event = NULL;
    if (driver.EventName != NULL) event = CreateEvent(NULL, FALSE, FALSE, driver.EventName);
    driver.NameLock.Leave();
    driver.ClientEvent.StoreRelease(event);
}

void CloseClientEvent(DriverRecord& driver) {
    HANDLE event = driver.ClientEvent.Exchange(NULL);
    if (event != NULL) CloseHandle(event);
}

// The timestamping form is chosen afresh for every pass.
UINT32 ServiceOnce(DriverRecord& driver) {
    if (driver.TimestampSelector.LoadRelaxed() != 0)
        return ServiceInterruptsTimed(driver.Core);
    return ServiceInterrupts(driver.Core);
}

}  // namespace

DWORD WINAPI IstMain(LPVOID unused) {
    DriverRecord& driver = Driver();
    OpenClientEvent(driver);
    const DWORD sysIntr = driver.Config.SysIntr;
    for (;;) {
        DWORD wait = WaitForSingleObject(driver.IstEvent, INFINITE);
        if (driver.StopIst.LoadAcquire() != 0) {
            InterruptDone(sysIntr);
            CloseClientEvent(driver);
            return 0;
        }
        // A failed wait is acknowledged like an interrupt and waited out again.
        UINT32 news = wait == WAIT_OBJECT_0 ? ServiceOnce(driver) : 0;
        InterruptDone(sysIntr);
        // A pass cut short at its bound may leave the line asserted, which brings no new
        // edge: the next pass is due at once.
        if (driver.Core.PassCutShort) SetEvent(driver.IstEvent);
        HANDLE client = driver.ClientEvent.LoadAcquire();
        if (news != 0 && client != NULL) PulseEvent(client);
    }
}

void IstResume() {
    DriverRecord& driver = Driver();
    if (driver.IstThread == NULL) return;
    ResumeThread(driver.IstThread);
    driver.IstResumed = true;
}
