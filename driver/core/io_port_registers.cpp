// The card's registers in the x86 I/O space: register r at port IoBase + r, taken as a
// 16-bit port number, one byte-wide port access each.

#include "register_port.h"
#include "windows.h"
#include "ce_shim.h"

namespace {

inline PUCHAR PortOf(UINT32 ioBase, BYTE reg) {
    return reinterpret_cast<PUCHAR>(static_cast<UINT_PTR>(static_cast<WORD>(ioBase + reg)));
}

}  // namespace

BYTE IoPortRegisters::Read(BYTE reg) { return READ_PORT_UCHAR(PortOf(ioBase_, reg)); }

void IoPortRegisters::Write(BYTE reg, BYTE value) { WRITE_PORT_UCHAR(PortOf(ioBase_, reg), value); }
