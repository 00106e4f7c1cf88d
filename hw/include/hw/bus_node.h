// One participant of the virtual bus. The bus calls these under its own lock, from the
// thread that steps it (a test's thread for the virtual clock, the bus thread for real
// time); a node that locks itself here must never call back into the bus except Wake()
// and NowNs(), which take no lock, and must never block (a node that writes to a file or
// a peer hands the work to a thread of its own and drops, counted, what cannot wait).
//
// A node takes part in two ways:
// - Transmitting as any node does: PendingFrame offers a frame at each arbitration (the
//   bus asks through OfferFrame, which takes it together with the node's rate),
//   FrameDone(sender = true) tells the outcome of the attempt (retry by offering it
//   again), NextChangeNs asks the bus to look again at a later time, and the bus's
//   Wake() announces a frame that came from another thread.
// - Watching as a protocol analyser on the bus does: ObserveFrame sees every frame and
//   every attempt that ended in an error frame, whoever sent it and at whatever rate,
//   and ObserveController every change of a controller's error state or counters.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "can_frame.h"
#include "ce_export.h"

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

class BusNode;

// One frame or attempt that ended on the bus.
struct FrameEvent {
    CanFrame frame;
    uint64_t startNs = 0;   // start of frame
    uint64_t endNs = 0;     // end of frame, or of the error frame that broke it
    uint32_t bitRate = 0;   // the sender's
    // Bits the attempt held the bus, from start of frame to its end or to the end of
    // its error frame; stuff bits included, intermission not.
    uint32_t bits = 0;
    // As the bus saw it: Success, NoAck, Destroyed (an error frame broke it on purpose or
    // by a colliding sender), BitRateError (a node at another rate broke it).
    FrameOutcome outcome = FrameOutcome::Success;
    const BusNode* sender = nullptr;  // the winner of arbitration
};

// A controller's fault-confinement state as its status register tells it.
enum class ControllerState : uint8_t {
    Stopped,       // reset mode or not configured: takes no part
    ErrorActive,
    ErrorWarning,  // a counter reached the warning limit
    ErrorPassive,  // a counter reached 128
    BusOff,        // until recovery ends
};

CEAPI const char* ControllerStateName(ControllerState state);

struct ControllerStatus {
    ControllerState state = ControllerState::Stopped;
    uint8_t txErrors = 0;  // TXERR
    uint8_t rxErrors = 0;  // RXERR
    bool operator==(const ControllerStatus& o) const {
        return state == o.state && txErrors == o.txErrors && rxErrors == o.rxErrors;
    }
};

// A controller's state or counters changed; seen by the bus at `atNs` (the end of the
// frame that caused it, or the bus's next look for changes the host made).
struct ControllerEvent {
    const BusNode* controller = nullptr;
    ControllerStatus previous;
    ControllerStatus current;
    uint64_t atNs = 0;
};

// What a node made of an attempt that ended in an error frame: told just before FrameDone.
struct FrameErrorView {
    // Error type | segment as the controller's error code capture has them (bits 7-6 and
    // 4-0; the direction bit is the node's to add).
    uint8_t code = 0;
    // A sender's count rises by 8 (not so for an error-passive sender's ACK error that met
    // no dominant bit, nor for a stuff error on a recessive stuff bit in arbitration).
    bool counted = true;
    // A sender that read a dominant bit for a recessive identifier bit nobody else sent:
    // it lost arbitration at `lostAtBit` (ALC numbering) and listened from then on, so
    // `code` is what it detected as a receiver.
    bool lostArbitration = false;
    uint8_t lostAtBit = 0;
    // Consecutive dominant bits right after its own error flag (the bus held dominant,
    // other nodes' later flags): the fault-confinement rules count them.
    uint64_t dominantAfterFlag = 0;
};

class FrameWire;

// A frame a node offers at an arbitration, with the bit rate it would send it at.
struct FrameOffer {
    CanFrame frame;
    uint32_t rate;  // as BitRate(): never 0
};

class CEAPI BusNode {
public:
    virtual ~BusNode() = default;
    // Bit rate the node runs at, in bit/s; 0 while it takes no part (reset mode, off);
    // kBusBitRate for a node that follows the bus.
    virtual uint32_t BitRate() const = 0;
    // The frame the node wants to send at the next arbitration, if any.
    virtual std::optional<CanFrame> PendingFrame(uint64_t nowNs) = 0;
    // The pending frame and the rate it goes at, taken together: what the bus asks at an
    // arbitration. A node whose rate can drop to 0 between two calls from another thread
    // (a controller entering reset mode) answers both under one lock.
    virtual std::optional<FrameOffer> OfferFrame(uint64_t nowNs) {
        const uint32_t rate = BitRate();
        if (rate == 0) return std::nullopt;
        auto frame = PendingFrame(nowNs);
        if (!frame) return std::nullopt;
        return FrameOffer{*frame, rate};
    }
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

    // The attempt that just ended broke with an error frame: what this node made of it
    // (called before its FrameDone, only for nodes taking part at the sender's rate or
    // broken by another rate).
    virtual void FrameError(const FrameErrorView& view, bool sender, uint64_t nowNs) {}
    // The frame became valid for its receivers: the last but one bit of end of frame
    // passed without error, one bit before the sender's success (and the receivers'
    // FrameDone) at the end of end of frame.
    virtual void FrameValid(const CanFrame& frame, uint64_t nowNs) {}
    // A sender that stopped driving its frame while on the bus (a controller put into
    // reset mode) answers when; kNever while it drives it. The bus then breaks the frame
    // as the others would see it. Asked whenever a node woke the bus during the frame.
    virtual uint64_t StoppedSendingNs() const { return kNever; }

    // Fault injection (a faulty node). A bit of the frame about to start that the node
    // makes every node sample inverted (an index into FrameWire), if any; asked once per
    // attempt.
    virtual std::optional<uint32_t> FlipsBit(const CanFrame& frame, const FrameWire& wire, uint64_t nowNs) {
        return std::nullopt;
    }
    // Bus time at which the node wants the bus held dominant (0: at once; kNever: none),
    // and then, when the bus gets there, for how many bit times (taking the request).
    virtual uint64_t DominantHoldDueNs() const { return kNever; }
    virtual uint64_t TakeDominantHold(uint64_t nowNs) { return 0; }
    // Whether the node puts an overload frame after the frame that just ended.
    virtual bool RequestsOverload(const CanFrame& frame, uint64_t nowNs) { return false; }

    // Watching (see the top of this file). Every attached node sees every event, after
    // the participants' FrameDone, in the order they happened on the bus.
    virtual void ObserveFrame(const FrameEvent& event) {}
    virtual void ObserveController(const ControllerEvent& event) {}
    // A node with a CAN controller answers its state; the bus polls it after every frame
    // and idle stretch and reports changes through ObserveController.
    virtual std::optional<ControllerStatus> Controller() const { return std::nullopt; }

    // The name the bench gave the node (or the card), for messages and logs.
    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

private:
    std::string name_;
};

}  // namespace hw
