// The echo peer: sends back every frame it received, in order, from a bounded ring.
#include "hw/nodes.h"

namespace hw {

EchoPeer::EchoPeer(size_t capacity) : ring_(capacity ? capacity : 1) {}

size_t EchoPeer::Backlog() const {
    std::lock_guard lock(mu_);
    return count_;
}

uint64_t EchoPeer::Echoed() const {
    std::lock_guard lock(mu_);
    return echoed_;
}

uint64_t EchoPeer::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

std::optional<CanFrame> EchoPeer::PendingFrame(uint64_t) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return ring_[head_];
}

void EchoPeer::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t) {
    std::lock_guard lock(mu_);
    if (sender) {
        // A failed echo stays at the front and is tried again.
        if (outcome == FrameOutcome::Success && count_ > 0) {
            head_ = (head_ + 1) % ring_.size();
            --count_;
            ++echoed_;
        }
        return;
    }
    if (outcome != FrameOutcome::Success) return;
    if (count_ == ring_.size()) {
        ++dropped_;
        return;
    }
    ring_[(head_ + count_) % ring_.size()] = frame;
    ++count_;
}

}  // namespace hw
