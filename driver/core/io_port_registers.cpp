// The card's registers in the x86 I/O space: register r at port IoBase + r, taken as a
// 16-bit port number, one byte-wide port access each.
#include <cstdint>

#include "register_port.h"
#include "windows.h"
#include "ce_shim.h"

namespace {

inline PUCHAR PortOf(uint32_t ioBase, uint8_t reg) {
    return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(static_cast<uint16_t>(ioBase + reg)));
}

}  // namespace

uint8_t IoPortRegisters::Read(uint8_t reg) { return READ_PORT_UCHAR(PortOf(ioBase_, reg)); }

void IoPortRegisters::Write(uint8_t reg, uint8_t value) { WRITE_PORT_UCHAR(PortOf(ioBase_, reg), value); }
