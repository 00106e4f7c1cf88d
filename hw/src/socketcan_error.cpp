/*
 * Translates between the simulator's frames and events and Linux SocketCAN can_frame structures:
 * data frames in both directions, and bus errors and controller state changes as SocketCAN error
 * frames. Each error frame carries its class flags in can_id and its details in the data bytes,
 * laid out as the Linux CAN error header defines.
 */
#include "hw/socketcan_error.h"

#include <cstring>

namespace hw::socketcan {

can_frame FromCanFrame(const CanFrame& f) {
    can_frame out;
    // Zeroing first leaves padding, reserved fields and unused data bytes at 0.
    std::memset(&out, 0, sizeof out);
    out.can_id = (f.id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK)) | (f.extended ? CAN_EFF_FLAG : 0) |
                 (f.remote ? CAN_RTR_FLAG : 0);
    // Classic CAN carries at most 8 data bytes, so a DLC of 9 to 15 still gives len 8 and is kept
    // in len8_dlc; for example dlc 12 gives len 8 and len8_dlc 12.
    const uint8_t dlc = f.dlc & 0x0F;
    out.len = dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : dlc;
    if (dlc > CAN_MAX_DLEN) out.len8_dlc = dlc;
    std::memcpy(out.data, f.data, f.DataBytes());
    return out;
}

std::optional<CanFrame> ToCanFrame(const can_frame& in) {
    // Error frames and lengths above 8 are refused, as is a standard-format identifier wider than
    // 11 bits below.
    if ((in.can_id & CAN_ERR_FLAG) || in.len > CAN_MAX_DLEN) return std::nullopt;
    CanFrame f;
    f.extended = in.can_id & CAN_EFF_FLAG;
    f.remote = in.can_id & CAN_RTR_FLAG;
    f.id = in.can_id & CAN_EFF_MASK;
    if (!f.extended && f.id > CAN_SFF_MASK) return std::nullopt;
    f.dlc = in.len;
    // len8_dlc counts only when len is 8 and it holds 9 to 15, which restores the DLC that
    // FromCanFrame stored.
    if (in.len == CAN_MAX_DLEN && in.len8_dlc > CAN_MAX_DLEN && in.len8_dlc <= 15) f.dlc = in.len8_dlc;
    std::memcpy(f.data, in.data, f.DataBytes());
    return f;
}

namespace {

can_frame ErrorFrame(canid_t classes) {
    can_frame e;
    std::memset(&e, 0, sizeof e);
    e.can_id = CAN_ERR_FLAG | classes;
    e.len = CAN_ERR_DLC;
    return e;
}

// A Linux driver names the counter that caused warning or passive (both when equal).
uint8_t StateBits(const ControllerStatus& s, uint8_t txBit, uint8_t rxBit) {
    uint8_t bits = 0;
    // With txErrors 130 and rxErrors 20 only the transmit bit is set; with equal counts both are
    // set.
    if (s.txErrors >= s.rxErrors) bits |= txBit;
    if (s.txErrors <= s.rxErrors) bits |= rxBit;
    return bits;
}

}  // namespace

std::optional<can_frame> ErrorFrameFor(const FrameEvent& ev) {
    // Every failed frame reports a protocol bus error, with the error type in data[2] and its
    // location in data[3].
    can_frame e = ErrorFrame(CAN_ERR_PROT | CAN_ERR_BUSERROR);
    switch (ev.outcome) {
        case FrameOutcome::Success:
            return std::nullopt;
        case FrameOutcome::NoAck:
            // Only the sender sees it: its error code names the ACK slot.
            e.can_id |= CAN_ERR_ACK;
            e.data[2] = CAN_ERR_PROT_TX;
            e.data[3] = CAN_ERR_PROT_LOC_ACK;
            break;
        case FrameOutcome::BitRateError:
            // A node at another rate breaks the frame in its identifier.
            e.data[2] = CAN_ERR_PROT_STUFF;
            e.data[3] = CAN_ERR_PROT_LOC_ID28_21;
            break;
        case FrameOutcome::Destroyed:
        case FrameOutcome::BitError:
            // An error flag after the control field: a stuff error for the receivers.
            e.data[2] = CAN_ERR_PROT_STUFF;
            e.data[3] = CAN_ERR_PROT_LOC_DATA;
            break;
    }
    return e;
}

std::optional<can_frame> ErrorFrameFor(const ControllerEvent& ev) {
    const ControllerState from = ev.previous.state, to = ev.current.state;
    // The checks run in order: leaving bus-off reports a restart even when the new state is
    // Stopped, which is why it comes before the Stopped check.
    if (from == to) return std::nullopt;
    if (from == ControllerState::BusOff) return ErrorFrame(CAN_ERR_RESTARTED);
    if (from == ControllerState::Stopped || to == ControllerState::Stopped) return std::nullopt;
    if (to == ControllerState::BusOff) return ErrorFrame(CAN_ERR_BUSOFF);
    can_frame e = ErrorFrame(CAN_ERR_CRTL | CAN_ERR_CNT);
    switch (to) {
        case ControllerState::ErrorActive: e.data[1] = CAN_ERR_CRTL_ACTIVE; break;
        case ControllerState::ErrorWarning:
            e.data[1] = StateBits(ev.current, CAN_ERR_CRTL_TX_WARNING, CAN_ERR_CRTL_RX_WARNING);
            break;
        case ControllerState::ErrorPassive:
            e.data[1] = StateBits(ev.current, CAN_ERR_CRTL_TX_PASSIVE, CAN_ERR_CRTL_RX_PASSIVE);
            break;
        default: break;
    }
    // Only state-change frames carry the counters, in data[6] and data[7].
    e.data[6] = ev.current.txErrors;
    e.data[7] = ev.current.rxErrors;
    return e;
}

}  // namespace hw::socketcan
