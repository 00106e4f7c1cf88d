// The bus's events as SocketCAN error frames, with the class bits a Linux SJA1000 driver
// sets, so that `candump -e`, Wireshark and python-can show them as users know them:
//
//   missing ACK          ACK | PROT | BUSERROR, data[2] TX, data[3] ACK slot
//   frame destroyed      PROT | BUSERROR, data[2] STUFF, data[3] DATA (an error flag
//                        after the control field)
//   rate mismatch        PROT | BUSERROR, data[2] STUFF, data[3] ID28..21
//   warning / passive    CRTL | CNT, data[1] TX_ or RX_WARNING / PASSIVE for the counter
//                        that reached the limit (both when equal), data[6] TXERR, data[7] RXERR
//   back to active       CRTL | CNT, data[1] ACTIVE
//   bus-off              BUSOFF
//   end of bus-off       RESTARTED
#pragma once

#include <linux/can.h>
#include <linux/can/error.h>

#include <optional>

#include "bus_node.h"
#include "can_frame.h"
#include "ce_export.h"

namespace hw::socketcan {

CEAPI can_frame FromCanFrame(const CanFrame& frame);
// Null for error frames and for what no CAN 2.0 node can send.
CEAPI std::optional<CanFrame> ToCanFrame(const can_frame& frame);

// The error frame that logs an attempt's failure; null for a success.
CEAPI std::optional<can_frame> ErrorFrameFor(const FrameEvent& event);
// The error frame that logs a controller's change of state; null when the change is one
// a Linux driver does not report (counters alone, entering or leaving reset mode).
CEAPI std::optional<can_frame> ErrorFrameFor(const ControllerEvent& event);

}  // namespace hw::socketcan

namespace hw::socketcan {

inline bool IsError(const can_frame& f) { return f.can_id & CAN_ERR_FLAG; }
inline bool IsExtended(const can_frame& f) { return f.can_id & CAN_EFF_FLAG; }
inline bool IsRemote(const can_frame& f) { return f.can_id & CAN_RTR_FLAG; }
// The identifier without flags (an error frame's: its class bits).
inline canid_t IdOf(const can_frame& f) {
    return f.can_id & (IsError(f) ? CAN_ERR_MASK : IsExtended(f) ? CAN_EFF_MASK : CAN_SFF_MASK);
}

}  // namespace hw::socketcan
