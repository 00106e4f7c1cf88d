// The controller's acceptance filter as a pure function: whether a received frame is stored,
// given the acceptance code and mask registers and the filter mode.
//
// The filter compares the frame's bytes as the receive buffer holds them (the identifier
// bytes with their RTR bit, for standard frames also data bytes); a mask bit of 1 means
// "don't care". The frame format itself is not compared.
#pragma once

#include <cstdint>

#include "can_frame.h"
#include "ce_export.h"
#include "sja1000_regs.h"

namespace hw::sja {

enum class FilterMode : uint8_t {
    Basic,   // BasicCAN: one 8-bit filter on ID.10-3 (ACR, AMR = code[0], mask[0]); standard frames only
    Single,  // PeliCAN, MOD.AFM = 1: one 32-bit filter
    Dual,    // PeliCAN, MOD.AFM = 0: two 16-bit filters, either passes
};

struct AcceptanceFilter {
    uint8_t code[kAcceptanceBytes] = {};  // ACR0..3
    uint8_t mask[kAcceptanceBytes] = {};  // AMR0..3
};

CEAPI bool Accepts(const AcceptanceFilter& filter, FilterMode mode, const CanFrame& frame);

}  // namespace hw::sja
