// The faulty node: destroys, corrupts or holds the bus dominant on request, and asks for
// overload frames.
#include "hw/nodes.h"

#include <utility>

#include "hw/frame_wire.h"
#include "hw/virtual_bus.h"

namespace hw {

FaultyNode::FaultyNode(bool acknowledges, VirtualBus* bus) : acknowledges_(acknowledges), bus_(bus) {}

// Zero frames turns destroying off; any other number replaces the current mode, and that many next
// frames are destroyed regardless of identifier.
void FaultyNode::DestroyNext(unsigned frames) {
    std::lock_guard lock(mu_);
    mode_ = frames ? FaultMode::Count : FaultMode::Off;
    remaining_ = frames;
}

// A frame matches when its identifier agrees with id on every bit set in mask and its format
// agrees with extended: id 0x100, mask 0x700 covers standard 0x100 to 0x1FF.
void FaultyNode::DestroyMatching(uint32_t id, uint32_t mask, bool extended) {
    std::lock_guard lock(mu_);
    mode_ = FaultMode::Matching;
    id_ = id;
    mask_ = mask;
    extended_ = extended;
}

void FaultyNode::DestroyAlways() {
    std::lock_guard lock(mu_);
    mode_ = FaultMode::Always;
}

void FaultyNode::Stop() {
    std::lock_guard lock(mu_);
    mode_ = FaultMode::Off;
}

FaultMode FaultyNode::Mode() const {
    std::lock_guard lock(mu_);
    return mode_;
}

uint64_t FaultyNode::Destroyed() const {
    std::lock_guard lock(mu_);
    return destroyed_;
}

bool FaultyNode::DestroysFrame(const CanFrame& frame, uint64_t) {
    std::lock_guard lock(mu_);
    bool destroy = false;
    switch (mode_) {
        case FaultMode::Off: break;
        case FaultMode::Always: destroy = true; break;
        case FaultMode::Count:
            destroy = true;
            // Each call here uses up one frame; the mode returns to Off after the last.
            if (--remaining_ == 0) mode_ = FaultMode::Off;
            break;
        case FaultMode::Matching:
            destroy = frame.extended == extended_ && ((frame.id ^ id_) & mask_) == 0;
            break;
    }
    if (destroy) ++destroyed_;
    return destroy;
}

void FaultyNode::CorruptNext(uint8_t segment, unsigned frames, int bit) {
    std::lock_guard lock(mu_);
    corruptSegment_ = segment;
    corruptRemaining_ = frames;
    corruptBit_ = bit;
}

uint64_t FaultyNode::Corrupted() const {
    std::lock_guard lock(mu_);
    return corrupted_;
}

std::optional<uint32_t> FaultyNode::FlipsBit(const CanFrame&, const FrameWire& wire, uint64_t) {
    std::lock_guard lock(mu_);
    // Frames lacking the requested bit pass unchanged and leave the remaining count as it was.
    if (corruptRemaining_ == 0) return std::nullopt;
    const uint32_t bit = CorruptionBit(wire, corruptSegment_, corruptBit_);
    if (bit >= wire.Length()) return std::nullopt;  // no such field: the frame passes
    --corruptRemaining_;
    ++corrupted_;
    return bit;
}

void FaultyNode::HoldDominant(uint64_t bits, uint64_t atNs) {
    {
        std::lock_guard lock(mu_);
        holdBits_ = bits;
        // Zero bits cancels any pending hold; the bus is woken after unlocking so it reads the new
        // due time.
        holdAtNs_ = bits ? atNs : kNever;
    }
    if (bus_) bus_->Wake();
}

uint64_t FaultyNode::Holds() const {
    std::lock_guard lock(mu_);
    return holds_;
}

uint64_t FaultyNode::DominantHoldDueNs() const {
    std::lock_guard lock(mu_);
    return holdAtNs_;
}

uint64_t FaultyNode::TakeDominantHold(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    // Before the due time 0 is returned and the hold stays; once due, the bits are handed out and
    // cleared, so each hold is taken once.
    if (holdAtNs_ > nowNs) return 0;
    holdAtNs_ = kNever;
    if (holdBits_) ++holds_;
    return std::exchange(holdBits_, 0);
}

void FaultyNode::OverloadAfter(unsigned frames) {
    std::lock_guard lock(mu_);
    overloadRemaining_ = frames;
}

uint64_t FaultyNode::Overloads() const {
    std::lock_guard lock(mu_);
    return overloads_;
}

// True for the next frames set by OverloadAfter, each one counted.
bool FaultyNode::RequestsOverload(const CanFrame&, uint64_t) {
    std::lock_guard lock(mu_);
    if (overloadRemaining_ == 0) return false;
    --overloadRemaining_;
    ++overloads_;
    return true;
}

}  // namespace hw
