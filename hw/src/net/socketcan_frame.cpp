#include "hw/net/socketcan_frame.h"

#include <cstring>

namespace hw::net {

can_frame ToSocketCan(const CanFrame& frame) {
    can_frame out;
    std::memset(&out, 0, sizeof out);
    out.can_id = frame.id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    if (frame.extended) out.can_id |= CAN_EFF_FLAG;
    if (frame.remote) out.can_id |= CAN_RTR_FLAG;
    out.len = frame.dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.dlc;
    if (frame.dlc > CAN_MAX_DLEN) out.len8_dlc = frame.dlc;
    std::memcpy(out.data, frame.data, frame.DataBytes());
    return out;
}

std::optional<CanFrame> FromSocketCan(const can_frame& in) {
    if (in.can_id & CAN_ERR_FLAG) return std::nullopt;
    if (in.len > CAN_MAX_DLEN) return std::nullopt;
    CanFrame f;
    f.extended = (in.can_id & CAN_EFF_FLAG) != 0;
    f.remote = (in.can_id & CAN_RTR_FLAG) != 0;
    const canid_t id = in.can_id & CAN_EFF_MASK;
    if (!f.extended && id > CAN_SFF_MASK) return std::nullopt;
    f.id = id;
    f.dlc = in.len;
    if (in.len == CAN_MAX_DLEN && in.len8_dlc > CAN_MAX_DLEN && in.len8_dlc <= 15) f.dlc = in.len8_dlc;
    if (!f.remote) std::memcpy(f.data, in.data, in.len);
    return f;
}

}  // namespace hw::net
