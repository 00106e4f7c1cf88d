// A frame bit by bit as its sender drives it, and what the nodes make of an attempt that
// something disturbs: a bit flipped on the wire, the bus held dominant, another node's
// error flag, a sender that stops driving. The bus works out from this where each side
// detects an error, what kind and in which field, how long the error frame lasts and
// whether the frame became valid for its receivers.
#pragma once

#include <cstdint>

#include "can_frame.h"
#include "ce_export.h"

namespace hw {

// Where a bit lies, by the codes the controller's error code capture (ECC bits 4-0) and
// SocketCAN error frames (data[3]) give the fields.
inline constexpr uint8_t kSegSof = 0x03;
inline constexpr uint8_t kSegId28_21 = 0x02;
inline constexpr uint8_t kSegId20_18 = 0x06;
inline constexpr uint8_t kSegSrtr = 0x04;  // RTR of a standard frame, SRR of an extended one
inline constexpr uint8_t kSegIde = 0x05;
inline constexpr uint8_t kSegId17_13 = 0x07;
inline constexpr uint8_t kSegId12_5 = 0x0F;
inline constexpr uint8_t kSegId4_0 = 0x0E;
inline constexpr uint8_t kSegRtr = 0x0C;  // RTR of an extended frame
inline constexpr uint8_t kSegR1 = 0x0D;
inline constexpr uint8_t kSegR0 = 0x09;
inline constexpr uint8_t kSegDlc = 0x0B;
inline constexpr uint8_t kSegData = 0x0A;
inline constexpr uint8_t kSegCrc = 0x08;
inline constexpr uint8_t kSegCrcDelimiter = 0x18;
inline constexpr uint8_t kSegAckSlot = 0x19;
inline constexpr uint8_t kSegAckDelimiter = 0x1B;
inline constexpr uint8_t kSegEof = 0x1A;
inline constexpr uint8_t kSegIntermission = 0x12;
// The segment part of a code that also carries an error type.
inline constexpr uint8_t kSegMask = 0x1F;

// Error types as ECC bits 7-6 name them.
inline constexpr uint8_t kErrBit = 0x00;
inline constexpr uint8_t kErrForm = 0x40;
inline constexpr uint8_t kErrStuff = 0x80;
inline constexpr uint8_t kErrOther = 0xC0;

// The frame's bits from start of frame to the end of end of frame, stuff bits included.
// Its length comes from tables; the bits themselves, their fields and which are stuff bits
// are worked out the first time something asks for them (a fault, an error, a lost
// arbitration): most frames pass without anyone looking. Like the bus state it belongs to,
// one thread at a time uses it, the first reader of a bit included.
class CEAPI FrameWire {
public:
    static constexpr uint32_t kMaxBits = 176;

    FrameWire() = default;
    explicit FrameWire(const CanFrame& frame) { Reset(frame); }
    // The wire of another frame, reusing this one's storage.
    void Reset(const CanFrame& frame);

    uint32_t Length() const { return length_; }
    // As the sender drives it; beyond the end the bus is recessive (intermission).
    bool Recessive(uint32_t bit) const { return bit >= length_ || Image().level[bit]; }
    // A stuff bit belongs to the field of the bit before it.
    uint8_t Segment(uint32_t bit) const { return bit < length_ ? Image().segment[bit] : kSegIntermission; }
    bool StuffBit(uint32_t bit) const { return bit < length_ && Image().stuff[bit]; }
    // Arbitration field: a sender reading dominant for its recessive bit there has lost.
    bool Arbitration(uint32_t bit) const { return bit > 0 && bit < Image().arbitrationEnd; }
    // First bit of a field; Length() if the frame has none (no data field, a standard
    // frame's extended-only fields).
    uint32_t Find(uint8_t segment) const;
    // Whether the bits have been worked out (the cost of asking for them once).
    bool Detailed() const { return detailed_; }

private:
    friend class FrameWireBuilder;
    struct Bits {
        uint32_t arbitrationEnd = 0;
        uint8_t level[kMaxBits];
        uint8_t segment[kMaxBits];
        uint8_t stuff[kMaxBits];
    };
    const Bits& Image() const {
        if (!detailed_) Detail();
        return bits_;
    }
    void Detail() const;

    CanFrame frame_;
    uint32_t length_ = 0;
    mutable bool detailed_ = true;  // nothing to work out for an empty wire
    mutable Bits bits_;
};

// Something on the wire besides the sender's frame and the receivers' acknowledgement and
// error flags, in bits from the frame's start of frame.
struct WireFault {
    enum Kind : uint8_t {
        None,
        Flip,         // the bit at `at` is sampled inverted by every node
        Dominant,     // the bus is dominant for `bits` bits from `at` (a stuck transceiver,
                      // or another node's error flag)
        SenderStops,  // the sender drives nothing from `at` on (it entered reset mode)
    };
    Kind kind = None;
    uint32_t at = 0;
    uint64_t bits = 0;
};

// The receivers at the sender's rate see the same bus; they part only in the ACK slot,
// which those that acknowledge drive and check and the silent ones do not.
struct AttemptSetup {
    bool senderActive = true;     // the sender's error flags are dominant
    bool needsAck = true;         // not self test
    bool acknowledged = true;     // a receiver at the sender's rate acknowledges a good frame
    bool receiversFlag = true;    // some receiver at the sender's rate sends dominant flags
    bool ackersFlag = true;       // ... some receiver that acknowledges does
    bool silentReceivers = false;  // some receiver at the sender's rate does not acknowledge
    bool silentFlag = false;      // ... and one of those sends dominant flags
    static constexpr int kMaxFaults = 8;
    WireFault faults[kMaxFaults];
    int faultCount = 0;
    void Add(const WireFault& f) {
        if (faultCount < kMaxFaults) faults[faultCount++] = f;
    }
};

// What one side (the sender, or the receivers at its rate, who all see the same bus) made
// of an attempt.
struct WireView {
    bool error = false;          // detected an error (and sent an error flag)
    bool lostArbitration = false;  // the sender only: read dominant for a recessive ID bit
    uint32_t bit = 0;            // where it detected it or lost arbitration
    uint8_t code = 0;            // error type | segment, as ECC captures it (no direction)
    bool counted = true;         // the sender: its count rises (not so for an error-passive
                                 // sender's unseen ACK error, or a stuff error on a
                                 // recessive stuff bit in arbitration)
    uint64_t dominantAfterFlag = 0;  // consecutive dominant bits right after its own flag
};

struct AttemptResult {
    WireView sender;
    WireView receivers;  // those that acknowledge (all of them, if none does)
    WireView silent;     // those that do not; the same as `receivers` unless the ACK slot
                         // read recessive where the others drove it
    bool validForReceivers = false;  // no error up to the last but one bit of end of frame
    bool senderSucceeded = false;
    uint64_t dominantUntil = 0;      // the first recessive bit after the error flags
    uint64_t bits = 0;               // start of frame to the end of end of frame, or of the
                                     // error delimiter
};

CEAPI AttemptResult SimulateAttempt(const FrameWire& wire, const AttemptSetup& setup);

// The bit a fault injector flips to corrupt a field: the first bit of the field its sender
// drives dominant, or the field's first bit if it drives none there (delimiters, end of
// frame); `index` >= 0 picks the field's bit by position instead. Length() if the frame has
// no such field (or bit).
CEAPI uint32_t CorruptionBit(const FrameWire& wire, uint8_t segment, int index = -1);

// Counter steps for consecutive dominant bits after a node's own error flag: one at the 8th
// (for an active flag the 14th counted from the flag's first bit; for a passive flag the
// 8th after it) and one for each further 8.
inline unsigned DominantSequences(uint64_t dominantAfterFlag) {
    constexpr uint64_t kSequenceBits = 8;
    constexpr uint64_t kMaxSteps = 1000;  // far beyond any counter's range
    const uint64_t n = dominantAfterFlag / kSequenceBits;
    return static_cast<unsigned>(n > kMaxSteps ? kMaxSteps : n);
}

}  // namespace hw
