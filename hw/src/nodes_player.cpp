// The player: sends the frames of a candump or ASC log at their times, scaled by its speed.
#include "hw/nodes.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hw {

// Each offset is divided by speed and rounded to the nearest ns: at speed 2, an offset of 3 ms
// becomes 1.5 ms.
std::vector<PlayedFrame> LogPlayer::Scaled(std::vector<PlayedFrame> frames, double speed) {
    if (speed != 1.0)
        for (PlayedFrame& f : frames) f.offsetNs = static_cast<uint64_t>(std::llround(f.offsetNs / speed));
    return frames;
}

LogPlayer::LogPlayer(PlayerConfig config)
    : frames_(Scaled(std::move(config.frames), config.speed)),
      loop_(config.loop),
      startNs_(config.startNs),
      acknowledges_(config.acknowledges) {}

// The first call to PendingFrame or NextChangeNs sets the origin to that bus time plus startNs_;
// later calls leave it alone.
void LogPlayer::StartLocked(uint64_t nowNs) const {
    if (started_) return;
    started_ = true;
    originNs_ = nowNs + startNs_;
}

// Each pass of a loop starts at the last frame's time of the one before.
uint64_t LogPlayer::DueLocked(size_t i) const {
    // Example: frames at 0, 10 and 30 ms with looping: the second pass's first frame is due at
    // origin + 30 ms, and its second at origin + 40 ms.
    const uint64_t passNs = loop_ && !frames_.empty() ? frames_.back().offsetNs : 0;
    return originNs_ + passes_ * passNs + frames_[i].offsetNs;
}

uint64_t LogPlayer::DueNs(size_t i) const {
    std::lock_guard lock(mu_);
    // Before the first start, or for an index out of range, the answer is kNever.
    return started_ && i < frames_.size() ? DueLocked(i) : kNever;
}

std::optional<CanFrame> LogPlayer::PendingFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    StartLocked(nowNs);
    // The same frame is offered again and again until FrameDone reports success for it.
    if (next_ >= frames_.size() || nowNs < DueLocked(next_)) return std::nullopt;
    return frames_[next_].frame;
}

uint64_t LogPlayer::NextChangeNs(uint64_t nowNs) const {
    std::lock_guard lock(mu_);
    StartLocked(nowNs);
    return next_ < frames_.size() ? DueLocked(next_) : kNever;
}

// Only the player's own frames matter; their start times measure how late each one went out.
void LogPlayer::FrameStarted(const CanFrame&, bool sender, uint64_t nowNs) {
    if (!sender) return;
    std::lock_guard lock(mu_);
    startedNs_ = nowNs;
}

void LogPlayer::FrameDone(const CanFrame&, FrameOutcome outcome, bool sender, uint64_t) {
    if (!sender) return;
    std::lock_guard lock(mu_);
    if (next_ >= frames_.size()) return;
    if (outcome != FrameOutcome::Success) {
        ++failed_;  // offered again at the next arbitration
        return;
    }
    ++sent_;
    const uint64_t due = DueLocked(next_);
    // A frame is late only if it started after its due time: due at 10 ms, started at 10.3 ms,
    // delay 0.3 ms.
    if (startedNs_ > due) {
        const uint64_t delay = startedNs_ - due;
        ++late_;
        delayNs_ += delay;
        maxDelayNs_ = std::max(maxDelayNs_, delay);
    }
    // passes_ counts even without looping. Without looping, next_ stays at the end, so
    // PendingFrame returns nothing and Finished is true.
    if (++next_ == frames_.size()) {
        ++passes_;
        if (loop_) next_ = 0;
    }
}

uint64_t LogPlayer::Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

uint64_t LogPlayer::Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
}

uint64_t LogPlayer::Late() const {
    std::lock_guard lock(mu_);
    return late_;
}

uint64_t LogPlayer::DelayNs() const {
    std::lock_guard lock(mu_);
    return delayNs_;
}

uint64_t LogPlayer::MaxDelayNs() const {
    std::lock_guard lock(mu_);
    return maxDelayNs_;
}

uint64_t LogPlayer::Passes() const {
    std::lock_guard lock(mu_);
    return passes_;
}

// With looping, next_ returns to 0 after each pass, so this stays false unless frames_ is empty.
bool LogPlayer::Finished() const {
    std::lock_guard lock(mu_);
    return next_ >= frames_.size();
}

}  // namespace hw
