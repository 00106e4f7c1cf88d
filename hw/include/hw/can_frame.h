// A CAN 2.0 frame as it travels on the virtual bus.
#pragma once

#include <cstdint>

namespace hw {

struct CanFrame {
    uint32_t id = 0;        // 11 bits (standard) or 29 bits (extended)
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;        // 0..15 as sent; at most 8 data bytes travel
    uint8_t data[8] = {};

    uint8_t DataBytes() const { return remote ? 0 : (dlc > 8 ? 8 : dlc); }
    bool operator==(const CanFrame& other) const;
};

// Bits the frame occupies on the wire from start of frame to end of frame, stuff bits
// of its actual bit stream included (intermission not included).
uint32_t FrameBitLength(const CanFrame& frame);

}  // namespace hw
