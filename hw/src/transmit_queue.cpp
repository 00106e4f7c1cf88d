/*
 * Keeps outgoing CAN frames in a fixed ring under one mutex: Push appends behind the oldest, Front
 * peeks at it, and Done drops it once its send attempt is reported. Counters record sent, failed
 * and refused frames.
 */
#include "hw/transmit_queue.h"

namespace hw {

// A capacity of 0 becomes 1, so the modulo in Push and Done never divides by zero.
TransmitQueue::TransmitQueue(size_t capacity) : ring_(capacity ? capacity : 1) {}

bool TransmitQueue::Push(const CanFrame& frame) {
    std::lock_guard lock(mu_);
    if (count_ == ring_.size()) {
        ++refused_;
        return false;
    }
    ring_[(head_ + count_) % ring_.size()] = frame;
    ++count_;
    return true;
}

std::optional<CanFrame> TransmitQueue::Front() const {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return ring_[head_];
}

bool TransmitQueue::Done(FrameOutcome outcome, bool retry) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    const bool ok = outcome == FrameOutcome::Success;
    ++(ok ? sent_ : failed_);
    // A failed frame with retry stays at the front, though the failure is already counted.
    if (!ok && retry) return false;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
}

size_t TransmitQueue::Size() const {
    std::lock_guard lock(mu_);
    return count_;
}

uint64_t TransmitQueue::Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

uint64_t TransmitQueue::Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
}

uint64_t TransmitQueue::Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
}

}  // namespace hw
