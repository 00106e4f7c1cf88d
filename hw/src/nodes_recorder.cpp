// The recorder: every frame and error frame the bus carried, in memory and optionally in a log
// file.
#include "hw/nodes.h"

#include <chrono>

namespace hw {

// A capacity of 0 becomes 1, so the ring's modulo arithmetic always has a divisor.
Recorder::Recorder(size_t capacity, bool acknowledges)
    : capacity_(capacity ? capacity : 1), acknowledges_(acknowledges), ring_(capacity_) {}

// Only forwards to the file; the in-memory ring is filled by FrameDone.
void Recorder::ObserveFrame(const FrameEvent& event) {
    if (file_) file_->Frame(event);
}

void Recorder::ObserveController(const ControllerEvent& event) {
    if (file_) file_->Controller(event);
}

bool Recorder::Flush(unsigned timeoutMs) const { return !file_ || file_->Output().Flush(timeoutMs); }

// The start time is stored for every frame, sent or heard, and FrameDone pairs it with the end.
void Recorder::FrameStarted(const CanFrame&, bool, uint64_t nowNs) {
    std::lock_guard lock(mu_);
    startNs_ = nowNs;
}

// Only frames from other nodes are kept. When the ring is full, the oldest entry is overwritten:
// capacity 3, head_ 0, count_ 3: the new frame goes into slot 0, head_ becomes 1 and dropped_
// becomes 1.
void Recorder::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    if (sender) return;
    {
        std::lock_guard lock(mu_);
        RecordedFrame r{frame, startNs_, nowNs, outcome};
        if (count_ == capacity_) {
            ring_[head_] = r;
            head_ = (head_ + 1) % capacity_;
            ++dropped_;
        } else {
            ring_[(head_ + count_) % capacity_] = r;
            ++count_;
        }
    }
    // Waiters are notified after mu_ is released, so they can take it at once.
    grew_.notify_all();
}

// Copies the entries from oldest to newest.
std::vector<RecordedFrame> Recorder::Frames() const {
    std::lock_guard lock(mu_);
    std::vector<RecordedFrame> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % capacity_]);
    return out;
}

std::vector<CanFrame> Recorder::GoodFrames() const {
    std::vector<CanFrame> out;
    for (const RecordedFrame& r : Frames())
        if (r.outcome == FrameOutcome::Success) out.push_back(r.frame);
    return out;
}

size_t Recorder::Count() const {
    std::lock_guard lock(mu_);
    return count_;
}

uint64_t Recorder::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

// dropped_ is kept; only the stored frames are forgotten.
void Recorder::Clear() {
    std::lock_guard lock(mu_);
    head_ = count_ = 0;
}

// The predicate is checked first, so this returns true at once if the count has already been
// reached. It returns false on timeout.
bool Recorder::WaitForCount(size_t count, unsigned timeoutMs) const {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= count; });
}

}  // namespace hw
