/*
 * Converts frames to and from the chip's two buffer layouts: the PeliCAN one, an info byte with
 * format, RTR and DLC followed by two or four identifier bytes and then the data, and the BasicCAN
 * one, two identifier bytes whose second also carries RTR and DLC, followed by the data. The
 * encoders return how many bytes they wrote. The stored-size helpers recover a message's length
 * from its first (PeliCAN) or second (BasicCAN) byte alone, so the FIFO can step over a message
 * without decoding it.
 */
#include "hw/sja1000_frame_bytes.h"

#include <algorithm>

namespace hw::sja {
namespace {

uint8_t Byte(uint32_t value) { return static_cast<uint8_t>(value); }

// The identifier's low bits sit at the top of the second identifier byte, with RTR below them;
// each layout passes its own RTR bit.
uint8_t StandardId2(const CanFrame& f, uint8_t rtrBit) {
    return Byte((f.id & SFF_ID_LOW_MASK) << SFF_ID_SHIFT2 | (f.remote ? rtrBit : 0));
}

// The mask drops any bits of the first byte shifted beyond the standard identifier's width.
uint32_t StandardId(const uint8_t id[2]) {
    return (uint32_t{id[0]} << SFF_ID_SHIFT1 | id[1] >> SFF_ID_SHIFT2) & SFF_ID_MASK;
}

uint8_t CopyData(const CanFrame& f, uint8_t* out) {
    std::copy_n(f.data, f.DataBytes(), out);
    return f.DataBytes();
}

}  // namespace

uint8_t EncodeFrame(const CanFrame& f, uint8_t out[kFrameBytes]) {
    out[0] = (f.extended ? FI_FF : 0) | (f.remote ? FI_RTR : 0) | (f.dlc & FI_DLC_MASK);
    uint8_t* id = out + 1;
    if (!f.extended) {
        id[0] = Byte(f.id >> SFF_ID_SHIFT1);
        id[1] = StandardId2(f, SFF_ID2_RTR);
        // The returned count, header plus copied data, is what the FIFO advances its write pointer
        // by.
        return kSffHeaderBytes + CopyData(f, out + kSffHeaderBytes);
    }
    id[0] = Byte(f.id >> EFF_ID_SHIFT1);
    id[1] = Byte(f.id >> EFF_ID_SHIFT2);
    id[2] = Byte(f.id >> EFF_ID_SHIFT3);
    id[3] = Byte((f.id & EFF_ID_LOW_MASK) << EFF_ID_SHIFT4 | (f.remote ? EFF_ID4_RTR : 0));
    return kEffHeaderBytes + CopyData(f, out + kEffHeaderBytes);
}

CanFrame DecodeFrame(const uint8_t in[kFrameBytes]) {
    CanFrame f;
    const uint8_t info = in[0];
    f.extended = info & FI_FF;
    f.remote = info & FI_RTR;
    f.dlc = info & FI_DLC_MASK;
    const uint8_t* id = in + 1;
    // A standard frame's data follows the shorter header; an extended frame moves it further on
    // below.
    const uint8_t* data = in + kSffHeaderBytes;
    if (f.extended) {
        f.id = (uint32_t{id[0]} << EFF_ID_SHIFT1 | uint32_t{id[1]} << EFF_ID_SHIFT2 |
                uint32_t{id[2]} << EFF_ID_SHIFT3 | id[3] >> EFF_ID_SHIFT4) & EFF_ID_MASK;
        data = in + kEffHeaderBytes;
    } else {
        f.id = StandardId(id);
    }
    std::copy_n(data, f.DataBytes(), f.data);
    return f;
}

uint8_t StoredSize(uint8_t info) {
    const uint8_t header = (info & FI_FF) ? kEffHeaderBytes : kSffHeaderBytes;
    // A remote frame stores no data whatever its DLC, and a DLC above kMaxDataBytes stores only
    // kMaxDataBytes.
    if (info & FI_RTR) return header;
    return header + std::min<uint8_t>(info & FI_DLC_MASK, kMaxDataBytes);
}

uint8_t EncodeBasicFrame(const CanFrame& f, uint8_t out[basic::kBufferBytes]) {
    out[0] = Byte(f.id >> SFF_ID_SHIFT1);
    out[1] = StandardId2(f, BASIC_ID2_RTR) | (f.dlc & BASIC_ID2_DLC_MASK);
    return kBasicHeaderBytes + CopyData(f, out + kBasicHeaderBytes);
}

CanFrame DecodeBasicFrame(const uint8_t in[basic::kBufferBytes]) {
    CanFrame f;
    f.id = StandardId(in);
    f.remote = in[1] & BASIC_ID2_RTR;
    f.dlc = in[1] & BASIC_ID2_DLC_MASK;
    std::copy_n(in + kBasicHeaderBytes, f.DataBytes(), f.data);
    return f;
}

uint8_t StoredSizeBasic(uint8_t id2) {
    if (id2 & BASIC_ID2_RTR) return kBasicHeaderBytes;
    return kBasicHeaderBytes + std::min<uint8_t>(id2 & BASIC_ID2_DLC_MASK, kMaxDataBytes);
}

}  // namespace hw::sja
