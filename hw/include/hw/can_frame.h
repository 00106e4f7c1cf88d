// A CAN 2.0 frame as it travels on the virtual bus.
#pragma once

#include <cstdint>

#include "ce_export.h"

namespace hw {

struct CEAPI CanFrame {
    uint32_t id = 0;        // 11 bits (standard) or 29 bits (extended)
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;        // 0..15 as sent; at most 8 data bytes travel
    uint8_t data[8] = {};

    uint8_t DataBytes() const { return remote ? 0 : (dlc > 8 ? 8 : dlc); }
    // Equal as bit streams: identifier, format, remote bit, DLC and the data bytes that
    // travel (bytes beyond DataBytes() do not count).
    bool operator==(const CanFrame& other) const;
};

// Bits the frame occupies on the wire from start of frame to end of frame, stuff bits
// of its actual bit stream included (intermission not included).
CEAPI uint32_t FrameBitLength(const CanFrame& frame);

// Stuff bits the frame's bit stream carries (start of frame to the end of the CRC).
CEAPI uint32_t FrameStuffBits(const CanFrame& frame);

// The frame's CRC-15 as the bus computes it.
CEAPI uint16_t FrameCrc(const CanFrame& frame);

// The arbitration field as one number whose bit order is the bus's: ID.28..ID.18, SRTR,
// IDE, ID.17..ID.0, RTR from the most significant bit down. A lower key wins arbitration
// (dominant 0 beats recessive 1); bit 31 - k is ALC position k.
CEAPI uint32_t ArbitrationKey(const CanFrame& frame);

// Bits between the end of one frame and the next start of frame.
inline constexpr uint32_t kIntermissionBits = 3;
// Extra recessive bits an error-passive node waits after its own transmission.
inline constexpr uint32_t kSuspendBits = 8;
// An error frame: 6-bit flag, up to 6 bits of other nodes' flags, 8-bit delimiter.
inline constexpr uint32_t kErrorFrameBits = 6 + 6 + 8;

}  // namespace hw
