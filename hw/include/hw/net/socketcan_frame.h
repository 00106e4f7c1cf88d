// Conversion between the bus's frames and the kernel's raw CAN socket frames.
#pragma once

#include <linux/can.h>

#include <optional>

#include "hw/can_frame.h"

namespace hw::net {

// A DLC of 9 to 15 travels as length 8 with the DLC in len8_dlc, as the kernel keeps it.
can_frame ToSocketCan(const CanFrame& frame);
// Null for what is no frame of the bus: error frames, lengths above 8, identifiers out
// of range for their format.
std::optional<CanFrame> FromSocketCan(const can_frame& frame);

}  // namespace hw::net
