#include "hw/can_frame.h"

#include <cstring>

#include "hw/frame_wire.h"

namespace hw {

// Fills a FrameWire as the bit stream is generated.
class FrameWireBuilder {
public:
    explicit FrameWireBuilder(FrameWire& wire) : wire_(wire) {}
    void Bit(uint32_t level, uint8_t segment, bool stuff) {
        if (wire_.length_ >= FrameWire::kMaxBits) return;
        wire_.level_[wire_.length_] = static_cast<uint8_t>(level);
        wire_.segment_[wire_.length_] = segment;
        wire_.stuff_[wire_.length_] = stuff;
        ++wire_.length_;
    }
    void ArbitrationEnd() { wire_.arbitrationEnd_ = wire_.length_; }

private:
    FrameWire& wire_;
};

namespace {

// The frame's bits from start of frame to the end of the CRC sequence: what stuffing
// applies to. The CRC covers start of frame through the data field.
class BitStream {
public:
    // `wire`, when given, receives every bit with its level and field.
    explicit BitStream(const CanFrame& f, FrameWireBuilder* wire = nullptr) : wire_(wire) {
        Put(0, 1, kSegSof);
        if (f.extended) {
            Put(f.id >> 21, 8, kSegId28_21);
            Put(f.id >> 18, 3, kSegId20_18);
            Put(1, 1, kSegSrtr);  // SRR
            Put(1, 1, kSegIde);
            Put(f.id >> 13, 5, kSegId17_13);
            Put(f.id >> 5, 8, kSegId12_5);
            Put(f.id, 5, kSegId4_0);
            Put(f.remote ? 1 : 0, 1, kSegRtr);
            MarkArbitrationEnd();
            Put(0, 1, kSegR1);
            Put(0, 1, kSegR0);
        } else {
            Put(f.id >> 3, 8, kSegId28_21);
            Put(f.id, 3, kSegId20_18);
            Put(f.remote ? 1 : 0, 1, kSegSrtr);
            MarkArbitrationEnd();
            Put(0, 1, kSegIde);
            Put(0, 1, kSegR0);
        }
        Put(f.dlc & 0x0F, 4, kSegDlc);
        for (int i = 0; i < f.DataBytes(); ++i) Put(f.data[i], 8, kSegData);
        crc_ = crcRegister_;
        crcDone_ = true;
        Put(crc_, 15, kSegCrc);
    }

    uint16_t Crc() const { return crc_; }
    uint32_t Bits() const { return bits_; }
    uint32_t StuffBits() const { return stuff_; }

private:
    void Put(uint32_t value, int count, uint8_t segment) {
        for (int i = count - 1; i >= 0; --i) PutBit((value >> i) & 1, segment);
    }
    void MarkArbitrationEnd();
    void PutBit(uint32_t bit, uint8_t segment);

    uint32_t bits_ = 0;
    uint32_t stuff_ = 0;
    uint32_t lastBit_ = 2;
    int run_ = 0;
    uint16_t crcRegister_ = 0;
    uint16_t crc_ = 0;
    bool crcDone_ = false;
    FrameWireBuilder* wire_;
};

void BitStream::MarkArbitrationEnd() {
    if (wire_) wire_->ArbitrationEnd();
}

void BitStream::PutBit(uint32_t bit, uint8_t segment) {
    ++bits_;
    if (wire_) wire_->Bit(bit, segment, false);
    if (!crcDone_) {
        const uint32_t next = bit ^ ((crcRegister_ >> 14) & 1);
        crcRegister_ = static_cast<uint16_t>((crcRegister_ << 1) & 0x7FFF);
        if (next) crcRegister_ ^= 0x4599;
    }
    // After five equal bits the sender inserts one of the opposite level, which itself
    // counts as the first bit of the next run.
    if (bit == lastBit_) {
        if (++run_ == 5) {
            ++stuff_;
            lastBit_ = bit ^ 1;
            run_ = 1;
            if (wire_) wire_->Bit(lastBit_, segment, true);
        }
    } else {
        lastBit_ = bit;
        run_ = 1;
    }
}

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

FrameWire::FrameWire(const CanFrame& frame) {
    FrameWireBuilder builder(*this);
    BitStream stream(frame, &builder);
    // CRC delimiter, ACK slot, ACK delimiter and seven bits of end of frame.
    builder.Bit(1, kSegCrcDelimiter, false);
    builder.Bit(1, kSegAckSlot, false);
    builder.Bit(1, kSegAckDelimiter, false);
    for (int i = 0; i < 7; ++i) builder.Bit(1, kSegEof, false);
}

uint32_t FrameWire::Find(uint8_t segment) const {
    for (uint32_t i = 0; i < length_; ++i)
        if (segment_[i] == segment) return i;
    return length_;
}

uint32_t FrameBitLength(const CanFrame& frame) {
    const BitStream stream(frame);
    // CRC delimiter, ACK slot, ACK delimiter and seven bits of end of frame follow.
    return stream.Bits() + stream.StuffBits() + 1 + 1 + 1 + 7;
}

}  // namespace hw
