// One participant of the virtual bus. The bus calls these under its own lock, from the
// thread that steps it (a test's thread for the virtual clock, the bus thread for real
// time); a node that locks itself here must never call back into the bus except Wake()
// and NowNs(), which take no lock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "can_frame.h"

namespace hw {

enum class FrameOutcome {
    Success,        // acknowledged, no error
    NoAck,          // nobody acknowledged
    BitRateError,   // a node at another bit rate destroyed it (or this node saw it at
                    // another bit rate)
    Destroyed,      // a faulty node put an error frame on it
    BitError,       // this sender lost against an equal identifier with other content
};

// A bit rate a node may answer: it runs at whatever rate the bus runs at (the bus's
// configured rate, or else the rate of its controllers).
inline constexpr uint32_t kBusBitRate = std::numeric_limits<uint32_t>::max();
// "No time": a node that expects nothing of its own.
inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

class BusNode {
public:
    virtual ~BusNode() = default;
    // Bit rate the node runs at, in bit/s; 0 while it takes no part (reset mode, off);
    // kBusBitRate for a node that follows the bus.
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

    // A frame started (start of frame at `nowNs`); `sender` as for FrameDone. Every
    // node taking part sees it, before the frame's FrameDone.
    virtual void FrameStarted(const CanFrame& frame, bool sender, uint64_t nowNs) {}
    // The bus was recessive over [fromNs, toNs): idle, or the recessive tail of a frame
    // (ACK delimiter and end of frame, or error delimiter). Consecutive calls with
    // fromNs equal to the previous toNs are one unbroken recessive stretch. The default
    // counts bits at `bitTimeNs` and forwards to IdleBits.
    virtual void IdleTime(uint64_t fromNs, uint64_t toNs, uint64_t bitTimeNs) {
        if (bitTimeNs != 0 && toNs > fromNs) IdleBits((toNs - fromNs) / bitTimeNs, toNs);
    }
    // Bus time at which the node will want something without being asked (a periodic
    // frame falls due, a wait for idle bits ends) if the bus stays idle; kNever if none.
    virtual uint64_t NextChangeNs(uint64_t nowNs) const { return kNever; }
    // A yielding node offers its frame only when no other node has one waiting.
    virtual bool Yields() const { return false; }
    // A node may break a frame it hears with an error frame (fault injection).
    virtual bool DestroysFrame(const CanFrame& frame, uint64_t nowNs) { return false; }
    // Whether an error flag of this node is dominant (error active, not listen-only):
    // only then does the node's own detection of an error destroy the frame for all.
    virtual bool SendsActiveErrorFlags() const { return true; }
    // Whether the node's own frames need an acknowledgement (not so in self test).
    virtual bool RequiresAck() const { return true; }
};

}  // namespace hw
