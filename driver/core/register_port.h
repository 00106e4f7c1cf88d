// The two-call seam between the driver and the controller: real port I/O, an
// ordered register recorder and the emulated controller are interchangeable here.
#pragma once

#include "windows.h"

// No virtual destructor: nothing deletes a port through this type, and the driver's record,
// which holds its port and is never destroyed, then has no destructor to run at exit.
class RegisterPort {
public:
    virtual BYTE Read(BYTE reg) = 0;
    virtual void Write(BYTE reg, BYTE value) = 0;
};

// The card: register r at I/O port IoBase + r, one byte-wide port access each.
class IoPortRegisters : public RegisterPort {
public:
    explicit IoPortRegisters(UINT32 ioBase = 0) : ioBase_(ioBase) {}
    void SetIoBase(UINT32 ioBase) { ioBase_ = ioBase; }
    virtual BYTE Read(BYTE reg);
    virtual void Write(BYTE reg, BYTE value);

private:
    UINT32 ioBase_;
};
