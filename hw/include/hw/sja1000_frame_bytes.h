// A frame as the controller holds it in its buffers and its receive FIFO, and back: pure
// functions, no controller state.
//
// PeliCAN: the frame information byte (FF, RTR, DLC), two identifier bytes (standard) or
// four (extended), then the data bytes that travel. BasicCAN: two descriptor bytes
// (ID.10-3; ID.2-0, RTR, DLC), then the data. A length code above 8 is kept as it is, with
// 8 data bytes; a remote frame has none.
#pragma once

#include <cstdint>

#include "can_frame.h"
#include "ce_export.h"
#include "sja1000_regs.h"

namespace hw::sja {

// The frame's bytes as the receive FIFO stores them; returns how many were written.
CEAPI uint8_t EncodeFrame(const CanFrame& frame, uint8_t out[kFrameBytes]);
// The frame a transmit buffer describes (bytes past its length are not looked at).
CEAPI CanFrame DecodeFrame(const uint8_t in[kFrameBytes]);
// Bytes a message takes in the receive FIFO, from its frame information byte.
CEAPI uint8_t StoredSize(uint8_t info);

// The same for BasicCAN, which knows standard frames only (an extended frame's identifier
// would be cut to its low 11 bits).
CEAPI uint8_t EncodeBasicFrame(const CanFrame& frame, uint8_t out[basic::kBufferBytes]);
CEAPI CanFrame DecodeBasicFrame(const uint8_t in[basic::kBufferBytes]);
// From the second descriptor byte.
CEAPI uint8_t StoredSizeBasic(uint8_t id2);

}  // namespace hw::sja
