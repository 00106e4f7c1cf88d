// The scripted sender: sends the frames a test hands it, and records every attempt and every
// frame it hears.
#include "hw/nodes.h"

#include "hw/virtual_bus.h"

namespace hw {

// bus may be null; Send then queues frames without waking anything.
ScriptedSender::ScriptedSender(VirtualBus* bus, bool acknowledges) : bus_(bus), acknowledges_(acknowledges) {}

// Frames are never removed from queue_; next_ marks the first frame not yet done.
void ScriptedSender::Send(const CanFrame& frame) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(frame);
    }
    // The bus is woken after mu_ is released.
    if (bus_) bus_->Wake();
}

void ScriptedSender::SetRetry(bool retry) {
    std::lock_guard lock(mu_);
    retry_ = retry;
}

void ScriptedSender::SetBitRate(uint32_t bitRate) {
    std::lock_guard lock(mu_);
    bitRate_ = bitRate;
}

size_t ScriptedSender::Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size() - next_;
}

std::vector<ScriptedSender::Attempt> ScriptedSender::Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
}

std::vector<CanFrame> ScriptedSender::Received() const {
    std::lock_guard lock(mu_);
    return received_;
}

uint32_t ScriptedSender::BitRate() const {
    std::lock_guard lock(mu_);
    return bitRate_;
}

// The same frame is offered until FrameDone moves next_ past it.
std::optional<CanFrame> ScriptedSender::PendingFrame(uint64_t) {
    std::lock_guard lock(mu_);
    if (next_ >= queue_.size()) return std::nullopt;
    return queue_[next_];
}

// Frames from other nodes are kept only when they succeed. Every own attempt is logged. next_
// moves on after a success, or after any attempt when retry is off.
void ScriptedSender::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!sender) {
        if (outcome == FrameOutcome::Success) received_.push_back(frame);
        return;
    }
    attempts_.push_back({frame, outcome, nowNs});
    if (outcome == FrameOutcome::Success || !retry_) ++next_;
}

}  // namespace hw
