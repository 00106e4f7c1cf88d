#include "hw/can_frame.h"

#include <cstring>

namespace hw {
namespace {

// The frame's bits from start of frame to the end of the CRC sequence: what stuffing
// applies to. The CRC covers start of frame through the data field.
class BitStream {
public:
    explicit BitStream(const CanFrame& f) {
        Put(0, 1);  // start of frame
        if (f.extended) {
            Put(f.id >> 18, 11);
            Put(1, 1);  // SRR
            Put(1, 1);  // IDE
            Put(f.id & 0x3FFFF, 18);
            Put(f.remote ? 1 : 0, 1);
            Put(0, 2);  // r1, r0
        } else {
            Put(f.id & 0x7FF, 11);
            Put(f.remote ? 1 : 0, 1);
            Put(0, 2);  // IDE, r0
        }
        Put(f.dlc & 0x0F, 4);
        for (int i = 0; i < f.DataBytes(); ++i) Put(f.data[i], 8);
        crc_ = crcRegister_;
        crcDone_ = true;
        Put(crc_, 15);
    }

    uint16_t Crc() const { return crc_; }
    uint32_t Bits() const { return bits_; }
    uint32_t StuffBits() const { return stuff_; }

private:
    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) PutBit((value >> i) & 1);
    }
    void PutBit(uint32_t bit) {
        ++bits_;
        if (!crcDone_) {
            const uint32_t next = bit ^ ((crcRegister_ >> 14) & 1);
            crcRegister_ = static_cast<uint16_t>((crcRegister_ << 1) & 0x7FFF);
            if (next) crcRegister_ ^= 0x4599;
        }
        // After five equal bits the sender inserts one of the opposite level, which
        // itself counts as the first bit of the next run.
        if (bit == lastBit_) {
            if (++run_ == 5) {
                ++stuff_;
                lastBit_ = bit ^ 1;
                run_ = 1;
            }
        } else {
            lastBit_ = bit;
            run_ = 1;
        }
    }

    uint32_t bits_ = 0;
    uint32_t stuff_ = 0;
    uint32_t lastBit_ = 2;
    int run_ = 0;
    uint16_t crcRegister_ = 0;
    uint16_t crc_ = 0;
    bool crcDone_ = false;
};

}  // namespace

bool CanFrame::operator==(const CanFrame& other) const {
    if (id != other.id || extended != other.extended || remote != other.remote ||
        dlc != other.dlc)
        return false;
    return std::memcmp(data, other.data, DataBytes()) == 0;
}

uint32_t ArbitrationKey(const CanFrame& f) {
    if (f.extended) {
        return ((f.id >> 18) & 0x7FF) << 21 | 1u << 20 | 1u << 19 |
               (f.id & 0x3FFFF) << 1 | (f.remote ? 1u : 0u);
    }
    // A standard frame's RTR bit sits where an extended frame has SRR; IDE is 0 and
    // the bits after it are not arbitration bits.
    return (f.id & 0x7FF) << 21 | (f.remote ? 1u : 0u) << 20;
}

}  // namespace hw

namespace hw {

uint32_t FrameStuffBits(const CanFrame& frame) { return BitStream(frame).StuffBits(); }

uint16_t FrameCrc(const CanFrame& frame) { return BitStream(frame).Crc(); }

uint32_t FrameBitLength(const CanFrame& frame) {
    const BitStream stream(frame);
    // CRC delimiter, ACK slot, ACK delimiter and seven bits of end of frame follow.
    return stream.Bits() + stream.StuffBits() + 1 + 1 + 1 + 7;
}

}  // namespace hw
