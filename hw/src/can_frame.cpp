#include "hw/can_frame.h"

#include <cstring>

#include "hw/frame_wire.h"

namespace hw {

// Fills a FrameWire's bits as the bit stream is generated.
class FrameWireBuilder {
public:
    explicit FrameWireBuilder(FrameWire::Bits& bits) : bits_(bits) {}
    void Bit(uint32_t level, uint8_t segment, bool stuff) {
        if (count_ >= FrameWire::kMaxBits) return;
        bits_.level[count_] = static_cast<uint8_t>(level);
        bits_.segment[count_] = segment;
        bits_.stuff[count_] = stuff ? 1 : 0;
        ++count_;
    }
    void ArbitrationEnd() { bits_.arbitrationEnd = count_; }

private:
    FrameWire::Bits& bits_;
    uint32_t count_ = 0;
};

namespace {

constexpr uint16_t kCrcPolynomial = 0x4599;
constexpr uint32_t kCrcBits = 15;

constexpr uint16_t CrcStep(uint16_t crc, uint32_t bit) {
    const uint32_t next = bit ^ ((crc >> (kCrcBits - 1)) & 1);
    crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
    return next ? static_cast<uint16_t>(crc ^ kCrcPolynomial) : crc;
}

// The frame's bits from start of frame to the end of the CRC sequence: what stuffing
// applies to. The CRC covers start of frame through the data field.
class BitStream {
public:
    // `wire` receives every bit with its level and field.
    BitStream(const CanFrame& f, FrameWireBuilder& wire) : wire_(wire) {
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
        Put(crc_, kCrcBits, kSegCrc);
    }

private:
    void Put(uint32_t value, int count, uint8_t segment) {
        for (int i = count - 1; i >= 0; --i) PutBit((value >> i) & 1, segment);
    }
    void MarkArbitrationEnd() { wire_.ArbitrationEnd(); }
    void PutBit(uint32_t bit, uint8_t segment);

    uint32_t lastBit_ = 2;
    int run_ = 0;
    uint16_t crcRegister_ = 0;
    uint16_t crc_ = 0;
    bool crcDone_ = false;
    FrameWireBuilder& wire_;
};

void BitStream::PutBit(uint32_t bit, uint8_t segment) {
    wire_.Bit(bit, segment, false);
    if (!crcDone_) crcRegister_ = CrcStep(crcRegister_, bit);
    // After five equal bits the sender inserts one of the opposite level, which itself
    // counts as the first bit of the next run.
    if (bit == lastBit_) {
        if (++run_ == 5) {
            lastBit_ = bit ^ 1;
            run_ = 1;
            wire_.Bit(lastBit_, segment, true);
        }
    } else {
        lastBit_ = bit;
        run_ = 1;
    }
}


// The same stream from tables, a byte at a time: its length and CRC without the bits.

// A data bit enters the register where it meets its top bit, so a byte is the register's
// top byte xor-ed with it, shifted through with no data; the seven low bits reach the top
// only after the eighth shift and need no feedback.
struct CrcTable {
    uint16_t next[256] = {};
    constexpr CrcTable() {
        for (uint32_t v = 0; v < 256; ++v) {
            uint16_t crc = static_cast<uint16_t>(v << (kCrcBits - 8));
            for (int i = 0; i < 8; ++i) crc = CrcStep(crc, 0);
            next[v] = crc;
        }
    }
    uint16_t Byte(uint16_t crc, uint8_t byte) const {
        return static_cast<uint16_t>(((crc << 8) & 0x7FFF) ^ next[((crc >> (kCrcBits - 8)) ^ byte) & 0xFF]);
    }
};
constexpr CrcTable kCrcTable;

// Stuffing state: the level of the current run and its length (1 to 4; at 5 a stuff bit of
// the other level starts a new run), or none before the first bit.
constexpr uint8_t kNoRun = 0;
constexpr uint8_t RunState(uint32_t level, uint32_t run) { return static_cast<uint8_t>(1 + level * 4 + run - 1); }

struct StuffStep {
    uint8_t state;
    uint8_t stuffBits;
};

constexpr StuffStep StuffBitStep(uint8_t state, uint32_t bit) {
    if (state == kNoRun) return {RunState(bit, 1), 0};
    const uint32_t level = (state - 1) / 4, run = (state - 1) % 4 + 1;
    if (bit != level) return {RunState(bit, 1), 0};
    if (run + 1 == 5) return {RunState(bit ^ 1, 1), 1};
    return {RunState(bit, run + 1), 0};
}

constexpr uint8_t kRunStates = 9;

// Per state and byte: the state after it (low nibble) and the stuff bits it takes.
struct StuffTable {
    uint8_t next[kRunStates][256] = {};
    constexpr StuffTable() {
        for (uint8_t s = 0; s < kRunStates; ++s) {
            for (uint32_t v = 0; v < 256; ++v) {
                StuffStep st{s, 0};
                for (int i = 7; i >= 0; --i) {
                    const StuffStep b = StuffBitStep(st.state, (v >> i) & 1);
                    st = {b.state, static_cast<uint8_t>(st.stuffBits + b.stuffBits)};
                }
                next[s][v] = static_cast<uint8_t>(st.stuffBits << 4 | st.state);
            }
        }
    }
};
constexpr StuffTable kStuffTable;

// Start of frame to the end of the CRC packed most significant bit first. At most
// 39 + 64 + 15 bits.
class PackedStream {
public:
    void Put(uint64_t value, uint32_t count) {
        acc_ = (acc_ << count) | (value & ((uint64_t{1} << count) - 1));
        pending_ += count;
        while (pending_ >= 8) {
            pending_ -= 8;
            bytes_[full_++] = static_cast<uint8_t>(acc_ >> pending_);
        }
    }
    // The CRC of everything put so far.
    uint16_t Crc() const {
        uint16_t crc = 0;
        for (uint32_t i = 0; i < full_; ++i) crc = kCrcTable.Byte(crc, bytes_[i]);
        for (uint32_t i = pending_; i-- > 0;) crc = CrcStep(crc, (acc_ >> i) & 1);
        return crc;
    }
    uint32_t StuffBits() const {
        uint8_t state = kNoRun;
        uint32_t stuff = 0;
        for (uint32_t i = 0; i < full_; ++i) {
            const uint8_t e = kStuffTable.next[state][bytes_[i]];
            state = e & 0x0F;
            stuff += e >> 4;
        }
        for (uint32_t i = pending_; i-- > 0;) {
            const StuffStep b = StuffBitStep(state, (acc_ >> i) & 1);
            state = b.state;
            stuff += b.stuffBits;
        }
        return stuff;
    }
    uint32_t Bits() const { return full_ * 8 + pending_; }

private:
    uint8_t bytes_[16];
    uint32_t full_ = 0;
    uint32_t pending_ = 0;
    uint64_t acc_ = 0;
};

struct StreamSummary {
    uint32_t bits;   // start of frame to the end of the CRC, without stuff bits
    uint32_t stuff;
    uint16_t crc;
};

StreamSummary Summarize(const CanFrame& f) {
    PackedStream s;
    const uint32_t rtr = f.remote ? 1 : 0;
    const uint32_t dlc = f.dlc & 0x0F;
    if (f.extended) {
        // SOF, ID.28-18, SRR and IDE recessive; ID.17-0, RTR, r1, r0, DLC.
        s.Put(((f.id >> 18) & 0x7FF) << 2 | 3, 14);
        s.Put(uint64_t{f.id & 0x3FFFF} << 7 | rtr << 6 | dlc, 25);
    } else {
        // SOF, ID.10-0, RTR, IDE, r0, DLC.
        s.Put((f.id & 0x7FF) << 7 | rtr << 6 | dlc, 19);
    }
    for (int i = 0; i < f.DataBytes(); ++i) s.Put(f.data[i], 8);
    const uint16_t crc = s.Crc();
    s.Put(crc, kCrcBits);
    return {s.Bits(), s.StuffBits(), crc};
}

// CRC delimiter, ACK slot, ACK delimiter and seven bits of end of frame.
constexpr uint32_t kTailBits = 1 + 1 + 1 + 7;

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

uint32_t FrameStuffBits(const CanFrame& frame) { return Summarize(frame).stuff; }

uint16_t FrameCrc(const CanFrame& frame) { return Summarize(frame).crc; }

uint32_t FrameBitLength(const CanFrame& frame) {
    const StreamSummary s = Summarize(frame);
    return s.bits + s.stuff + kTailBits;
}

void FrameWire::Reset(const CanFrame& frame) {
    frame_ = frame;
    length_ = FrameBitLength(frame);
    detailed_ = false;
}

void FrameWire::Detail() const {
    FrameWireBuilder builder(bits_);
    BitStream stream(frame_, builder);
    builder.Bit(1, kSegCrcDelimiter, false);
    builder.Bit(1, kSegAckSlot, false);
    builder.Bit(1, kSegAckDelimiter, false);
    for (int i = 0; i < 7; ++i) builder.Bit(1, kSegEof, false);
    detailed_ = true;
}

uint32_t FrameWire::Find(uint8_t segment) const {
    for (uint32_t i = 0; i < length_; ++i)
        if (Image().segment[i] == segment) return i;
    return length_;
}

}  // namespace hw
