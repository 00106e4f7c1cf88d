// The driver-wide record: configuration, parameters and run-time state of the one
// device this driver serves. Every entry point works on it and ignores the context
// value the device manager hands back.
#pragma once

#include <string.h>

#include "can_core.h"
#include "ce_compat.h"
#include "register_port.h"
#include "windows.h"
#include "ce_shim.h"

// Entry points the device manager looks up by name.
#define CAN_EXPORT extern "C" CE_MODULE_EXPORT

// Longest ISR library / handler name, terminator included (64 bytes in the registry).
const unsigned kIsrNameChars = 32;
// Device name from the active key's Name value, terminator included.
const unsigned kDeviceNameChars = 16;

// Read by CAN_Init; used at every open.
struct DriverConfig {
    DriverConfig()
        : IoBase(0), Irq(0), SysIntr(0), Priority256(80), QueueRCV(256), QueueXMT(256), ConsoleEnabled(true) {
        memset(IsrDll, 0, sizeof IsrDll);
        memset(IsrHandler, 0, sizeof IsrHandler);
    }
    DWORD IoBase;
    DWORD Irq;  // handed on as its low 8 bits
    DWORD SysIntr;
    WCHAR IsrDll[kIsrNameChars];
    WCHAR IsrHandler[kIsrNameChars];
    DWORD Priority256;  // values at load; a driver key without the value gives 144
    DWORD QueueRCV;     // in messages; a driver key without the value gives 128
    DWORD QueueXMT;
    bool ConsoleEnabled;
};

// What CAN_Init returns and CAN_Open hands back as the open context.
struct DeviceContext {
    DeviceContext() { memset(Name, 0, sizeof Name); }
    WCHAR Name[kDeviceNameChars];
};

struct DriverRecord {
    DriverRecord()
        : EventName(NULL), Open(false), IstOrphaned(false), LocksCreated(false), IsrHandle(NULL),
          IstEvent(NULL), IstThread(NULL), IstResumed(false) {}

    DriverConfig Config;
    DeviceContext Context;

    // The controller and the two queues. Core.Settings holds the acceptance code and
    // mask and the listen-only and dual-filter flags (reset by IOCTL_CAN_CLOSE only).
    IoPortRegisters Port;
    CanCore Core;

    // Written by client threads, read by the IST at the start of every pass: a value on
    // its own, which orders nothing else (relaxed).
    CeAtomicWord TimestampSelector;
    // Client event name: set by a client thread, read by the IST once when it starts,
    // freed at close. NameLock keeps the IST from reading a name a client is replacing.
    CoreLock NameLock;
    WCHAR* EventName CE_GUARDED_BY(NameLock);

    // Run-time state. Plain fields: only the opening and closing threads touch them,
    // and the single-open rule keeps a second client out.
    bool Open;
    // A close could not end the IST: everything it uses (queues, locks, its event) is
    // kept, and no open succeeds, until it has ended.
    bool IstOrphaned;
    bool LocksCreated;  // XmtLock and NameLock exist
    HANDLE IsrHandle;
    HANDLE IstEvent;
    HANDLE IstThread;
    bool IstResumed;  // the IST has been let run (by an init) since it was created
    // 0 or 1: written by the closer before it sets IstEvent (release), read by the IST
    // when the event wakes it (acquire).
    CeAtomicWord StopIst;
    // Opened and closed by the IST; IOCTL_CAN_CLOSE sets it from a client thread. Acquire
    // and release pair the handle's publication with its use on the other thread.
    CeAtomicPointer ClientEvent;

    // The IST may print (a card that vanished) while a client thread does: 0 or 1, only
    // the exchange's atomicity matters.
    CeAtomicWord BannerPrinted;
};

// The one record of the loaded driver. It is never destroyed: an IST still running at
// process exit (when nothing closed the device first) never meets a destroyed record.
DriverRecord& Driver();

// At detach (unload, process exit): stops the IST of a device still open; releases the
// queues of a closed one.
void DriverDetach(DriverRecord& driver);

// The word a read answers when it found nothing: CAN_ERR_RCVQUEUEEMPTY, or
// CAN_ERR_RESOURCE while the card is absent (nothing will come until an init).
DWORD NothingToReadWord(const DriverRecord& driver);

// The device context as the word the stream-driver entry points trade in.
DWORD_PTR DeviceContextHandle();
