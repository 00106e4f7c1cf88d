#include "hw/nodes.h"

#include <chrono>

#include "hw/virtual_bus.h"

namespace hw {

// ---------------------------------------------------------------------------------
// EchoPeer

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

// ---------------------------------------------------------------------------------
// PeriodicGenerator

PeriodicGenerator::PeriodicGenerator(const GeneratorConfig& config)
    : config_(config), nextDueNs_(config.startNs) {}

void PeriodicGenerator::SetEnabled(bool enabled) {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
}

uint64_t PeriodicGenerator::Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

uint64_t PeriodicGenerator::Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
}

uint32_t PeriodicGenerator::BitRate() const { return kBusBitRate; }

CanFrame PeriodicGenerator::NextFrameLocked() const {
    CanFrame f = config_.frame;
    if (config_.counter && !f.remote) {
        for (int i = 0; i < 4 && i < f.DataBytes(); ++i) f.data[i] = static_cast<uint8_t>(sequence_ >> (8 * i));
    }
    return f;
}

std::optional<CanFrame> PeriodicGenerator::PendingFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!enabled_) return std::nullopt;
    if (!config_.saturate && nowNs < nextDueNs_) return std::nullopt;
    return NextFrameLocked();
}

void PeriodicGenerator::FrameDone(const CanFrame&, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    if (!sender) return;
    std::lock_guard lock(mu_);
    if (outcome == FrameOutcome::Success) {
        ++sent_;
        ++sequence_;
    } else {
        ++failed_;
    }
    if (config_.saturate || config_.periodNs == 0) return;
    // Keep the phase; periods missed while the bus was busy are skipped, not bunched.
    nextDueNs_ += config_.periodNs;
    if (nextDueNs_ <= nowNs) nextDueNs_ += ((nowNs - nextDueNs_) / config_.periodNs + 1) * config_.periodNs;
}

uint64_t PeriodicGenerator::NextChangeNs(uint64_t nowNs) const {
    std::lock_guard lock(mu_);
    if (!enabled_ || config_.saturate) return kNever;
    return nextDueNs_;
}

// ---------------------------------------------------------------------------------
// Recorder

Recorder::Recorder(size_t capacity, bool acknowledges)
    : capacity_(capacity ? capacity : 1), acknowledges_(acknowledges), ring_(capacity_) {}

void Recorder::ObserveFrame(const FrameEvent& event) {
    if (file_) file_->Frame(event);
}

void Recorder::ObserveController(const ControllerEvent& event) {
    if (file_) file_->Controller(event);
}

bool Recorder::Flush(unsigned timeoutMs) const { return !file_ || file_->Output().Flush(timeoutMs); }

void Recorder::FrameStarted(const CanFrame&, bool, uint64_t nowNs) {
    std::lock_guard lock(mu_);
    startNs_ = nowNs;
}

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
    grew_.notify_all();
}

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

void Recorder::Clear() {
    std::lock_guard lock(mu_);
    head_ = count_ = 0;
}

bool Recorder::WaitForCount(size_t count, unsigned timeoutMs) const {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= count; });
}

// ---------------------------------------------------------------------------------
// FaultyNode

FaultyNode::FaultyNode(bool acknowledges) : acknowledges_(acknowledges) {}

void FaultyNode::DestroyNext(unsigned frames) {
    std::lock_guard lock(mu_);
    mode_ = frames ? FaultMode::Count : FaultMode::Off;
    remaining_ = frames;
}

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
            if (--remaining_ == 0) mode_ = FaultMode::Off;
            break;
        case FaultMode::Matching:
            destroy = frame.extended == extended_ && ((frame.id ^ id_) & mask_) == 0;
            break;
    }
    if (destroy) ++destroyed_;
    return destroy;
}

// ---------------------------------------------------------------------------------
// ScriptedSender

ScriptedSender::ScriptedSender(VirtualBus* bus, bool acknowledges) : bus_(bus), acknowledges_(acknowledges) {}

void ScriptedSender::Send(const CanFrame& frame) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(frame);
    }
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

std::optional<CanFrame> ScriptedSender::PendingFrame(uint64_t) {
    std::lock_guard lock(mu_);
    if (next_ >= queue_.size()) return std::nullopt;
    return queue_[next_];
}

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
