// One participant of the virtual bus. The bus calls these under its own lock.
#pragma once

#include <cstdint>
#include <optional>

#include "can_frame.h"

namespace hw {

enum class FrameOutcome {
    Success,        // acknowledged, no error
    NoAck,          // nobody acknowledged
    BitRateError,   // a node at another bit rate destroyed it
    Destroyed,      // a faulty node put an error frame on it
};

class BusNode {
public:
    virtual ~BusNode() = default;
    // Bit rate the node runs at, in bit/s; 0 while it takes no part (reset mode, off).
    virtual uint32_t BitRate() const = 0;
    // The frame the node wants to send at the next arbitration, if any.
    virtual std::optional<CanFrame> PendingFrame(uint64_t nowNs) = 0;
    // Whether the node acknowledges frames it receives correctly (not listen-only).
    virtual bool Acknowledges() const = 0;
    // A frame finished on the bus. `sender` is true for the node that sent it.
    virtual void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                           uint64_t nowNs) = 0;
    // The node lost arbitration against `winner` (it receives the winner as usual).
    virtual void ArbitrationLost(const CanFrame& winner, uint64_t nowNs) {}
    // Bus idle time passed (recessive bits), for bus-off recovery and joining.
    virtual void IdleBits(uint64_t bits, uint64_t nowNs) {}
};

}  // namespace hw
