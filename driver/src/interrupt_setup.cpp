#include "interrupt_setup.h"

#include "ce_crt.h"
#include "console.h"
#include "ist.h"

namespace {

const DWORD kIstStopWaitMs = 1000;
const DWORD kIstTerminatedExitCode = 0xFFFFFFFFu;
// Termination takes effect at the thread's next wait, which a servicing pass reaches
// within its bounded iterations.
const DWORD kIstTerminateWaitMs = 1000;
const DWORD kInterruptRegister = 3;  // IR: the ISR reads the card's cause here

// The set-up's console lines below are verbatim: their mixed prefixes ("ORVA_ISA:",
// "ORVA_ISA :", "ORVAISA ERROR"), line ends and the misspelt "crate" are the documented
// texts that tools and users match, so they are not tidied.

// ASCII view of a wide name for the narrow console.
void Narrow(const WCHAR* text, char (&out)[kIsrNameChars]) {
    unsigned i = 0;
    for (; i + 1 < kIsrNameChars && text[i] != 0; ++i)
        out[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    out[i] = 0;
}

void UnchainIsr(DriverRecord& driver) {
    if (driver.IsrHandle == NULL) return;
    FreeIntChainHandler(driver.IsrHandle);
    driver.IsrHandle = NULL;
}

void CloseIstEvent(DriverRecord& driver) {
    if (driver.IstEvent != NULL) CloseHandle(driver.IstEvent);
    driver.IstEvent = NULL;
}

// Each step below either completes or leaves nothing behind, so the set-up's unwind
// undoes exactly the steps that completed.
bool ChainIsr(DriverRecord& driver) {
    const DriverConfig& config = driver.Config;
    driver.IsrHandle = LoadIntChainHandler(config.IsrDll, config.IsrHandler,
                                           static_cast<BYTE>(config.Irq & 0xFF));
    if (driver.IsrHandle == NULL) {
        char dll[kIsrNameChars];
        Narrow(config.IsrDll, dll);
        // Verbatim.
        ConsoleLine("ORVA_ISA: Couldn't install ISR handler, Dll = '%s', Irq = %d \r\n", dll,
                    static_cast<int>(config.Irq));
        return false;
    }
    // Every interrupt on the line is reported as our SysIntr; the IST finds out
    // from the controller whether it was the card.
    GIISR_INFO info;
    memset(&info, 0, sizeof info);
    info.SysIntr = config.SysIntr;
    info.CheckPort = FALSE;
    info.PortIsIO = TRUE;
    info.UseMaskReg = FALSE;
    info.PortAddr = config.IoBase + kInterruptRegister;
    info.PortSize = 1;
    info.Mask = 0xFF;
    info.MaskAddr = 0;
    if (!KernelLibIoControl(driver.IsrHandle, IOCTL_GIISR_INFO, &info, sizeof info, NULL, 0,
                            NULL)) {
        ConsoleLine("ORVA_ISA : KernelLibIoControl call failed.\r\n");  // verbatim
        UnchainIsr(driver);
        return false;
    }
    return true;
}

bool BindInterrupt(DriverRecord& driver) {
    driver.IstEvent = CreateEvent(NULL, FALSE, FALSE, NULL);
    if (driver.IstEvent == NULL) {
        ConsoleLine("ORVAISA ERROR Unable to create event for IST.\n");  // verbatim
        return false;
    }
    if (!InterruptInitialize(driver.Config.SysIntr, driver.IstEvent, NULL, 0)) {
        // Verbatim.
        ConsoleLine("ORVAISA ERROR Unable to get system IRQ value SysIntr = 0x%lx.\n",
                    static_cast<unsigned long>(driver.Config.SysIntr));
        CloseIstEvent(driver);  // never bound: nothing to disable
        return false;
    }
    return true;
}

bool CreateIst(DriverRecord& driver) {
    driver.IstThread = CreateThread(NULL, 0, IstMain, NULL, CREATE_SUSPENDED, NULL);
    driver.IstResumed = false;
    if (driver.IstThread == NULL) {
        ConsoleLine("ORVAISA ERROR Unable to crate thread for IST.\n");  // verbatim, "crate" included
        return false;
    }
    CeSetThreadPriority(driver.IstThread, static_cast<int>(driver.Config.Priority256));
    return true;
}

// A failed open gives its SysIntr back; a close keeps it bound (the next open binds it again).
void UnbindInterrupt(DriverRecord& driver) {
    InterruptDisable(driver.Config.SysIntr);
    CloseIstEvent(driver);
}

// Answers false when the IST has not ended; its handle is then kept.
bool StopIst(DriverRecord& driver) {
    if (driver.IstThread == NULL) return true;
    driver.StopIst.StoreRelease(1);
    SetEvent(driver.IstEvent);
    // An IST that was never resumed cannot see the stop flag: it is terminated at once
    // (a close right after an open need not wait); one that runs gets its time to end.
    if (!driver.IstResumed || WaitForSingleObject(driver.IstThread, kIstStopWaitMs) != WAIT_OBJECT_0) {
        TerminateThread(driver.IstThread, kIstTerminatedExitCode);
        if (WaitForSingleObject(driver.IstThread, kIstTerminateWaitMs) != WAIT_OBJECT_0) return false;
    }
    CloseHandle(driver.IstThread);
    driver.IstThread = NULL;
    driver.IstResumed = false;
    driver.StopIst.StoreRelease(0);
    return true;
}

}  // namespace

bool InterruptSetUp(DriverRecord& driver) {
    if (!ChainIsr(driver)) return false;
    if (!BindInterrupt(driver)) goto unchain;
    if (!CreateIst(driver)) goto unbind;
    return true;

unbind:
    UnbindInterrupt(driver);
unchain:
    UnchainIsr(driver);
    return false;
}

// The set-up undone but for the SysIntr's binding, and the ISR goes first: the line is
// quiet while the IST stops.
bool InterruptTearDown(DriverRecord& driver) {
    UnchainIsr(driver);
    if (!StopIst(driver)) {
        ConsoleLine("ORVAISA ERROR IST does not end; the device cannot open again until it does.\r\n");
        return false;
    }
    CloseIstEvent(driver);
    return true;
}

bool IstHasEnded(DriverRecord& driver) {
    return driver.IstThread == NULL || WaitForSingleObject(driver.IstThread, 0) == WAIT_OBJECT_0;
}
