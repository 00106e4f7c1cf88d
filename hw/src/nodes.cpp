/*
 * Implements simulated nodes that a bus drives through shared callbacks: PendingFrame offers a
 * frame for a given time, FrameStarted and FrameDone report each frame's start and outcome along
 * with whether this node sent it, and NextChangeNs tells the bus when to poll again. The echo
 * peer, generator, scripted sender and log player produce traffic. The recorder and bus monitor
 * observe it. The faulty node answers the bus's questions about destroying, corrupting, holding
 * dominant or overloading. Each node keeps its state under its own mutex, so getters may be called
 * from other threads while the bus runs. An offered frame stays the same until FrameDone reports
 * it as sender; whether a failure moves it on differs per node.
 */
#include "hw/nodes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "hw/frame_wire.h"
#include "hw/virtual_bus.h"

namespace hw {

// ---------------------------------------------------------------------------------
// EchoPeer

EchoPeer::EchoPeer(size_t capacity) : ring_(capacity ? capacity : 1) {}

// Counts frames received but not yet echoed with success; it never exceeds the ring size.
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

// Offers the oldest received frame without removing it, regardless of time, so the same frame is
// offered at every arbitration until FrameDone reports its successful send.
std::optional<CanFrame> EchoPeer::PendingFrame(uint64_t) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return ring_[head_];
}

// sender is true when this peer sent the frame and false when it received another node's frame;
// the two cases update opposite ends of the ring.
void EchoPeer::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t) {
    std::lock_guard lock(mu_);
    if (sender) {
        // A failed echo stays at the front and is tried again.
        if (outcome == FrameOutcome::Success && count_ > 0) {
            // Wraps at the ring size: with capacity 4, head 3 becomes 0.
            head_ = (head_ + 1) % ring_.size();
            --count_;
            ++echoed_;
        }
        return;
    }
    if (outcome != FrameOutcome::Success) return;
    // When the ring is full, the new frame is discarded rather than overwriting older ones, so the
    // echoes that do go out keep their order; only dropped_ records the loss.
    if (count_ == ring_.size()) {
        ++dropped_;
        return;
    }
    // Appends at the tail: with head 2, count 3 and capacity 4, the frame goes to slot (2+3)%4 =
    // 1.
    ring_[(head_ + count_) % ring_.size()] = frame;
    ++count_;
}

// ---------------------------------------------------------------------------------
// PeriodicGenerator

namespace {

// splitmix64: small, fast and the same everywhere, so a seed names one sequence of frames.
uint64_t SplitMix(uint64_t& state) {
    // The state moves on by a fixed step at each call, so the n-th draw depends only on the seed
    // and n.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Reads eight bytes with bytes[0] as the least significant, so {0x01, 0x02, 0, ...} gives 0x0201.
uint64_t LittleEndian(const uint8_t* bytes) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[i];
    return v;
}

}  // namespace

// The first frame is prepared here so PendingFrame has one before any send; with random fields
// this already takes draws from the seed.
PeriodicGenerator::PeriodicGenerator(const GeneratorConfig& config)
    : config_(config), nextDueNs_(config.startNs), random_(config.seed) {
    PrepareLocked();
}

uint64_t PeriodicGenerator::RandomLocked() { return SplitMix(random_); }

// The frame with index made_: each field fixed, counted on from the configured value, or
// drawn (identifier, then length, then data, so that a seed gives one sequence).
void PeriodicGenerator::PrepareLocked() {
    CanFrame f = config_.frame;
    // The mask keeps 29 bits for extended and 11 for standard identifiers, so a counted identifier
    // wraps: standard 0x7FF with made_ 1 gives 0.
    const uint32_t idMask = f.extended ? 0x1FFFFFFFu : 0x7FFu;
    if (config_.idMode == FieldMode::Increment) f.id = static_cast<uint32_t>((f.id + made_) & idMask);
    else if (config_.idMode == FieldMode::Random) f.id = static_cast<uint32_t>(RandomLocked() & idMask);
    // Lengths count on from the configured dlc, capped at 8, through 0 to 8: dlc 7 with made_ 3
    // gives 10 % 9 = 1.
    if (config_.dlcMode == FieldMode::Increment) f.dlc = static_cast<uint8_t>((std::min<uint8_t>(f.dlc, 8) + made_) % 9);
    else if (config_.dlcMode == FieldMode::Random) f.dlc = static_cast<uint8_t>(RandomLocked() % 9);
    uint64_t data = 0;
    // The configured eight bytes are treated as one number and made_ is added to it, so a carry
    // runs upward: data[0] 0xFF with made_ 1 gives data[0] 0 and data[1] one higher.
    if (config_.dataMode == FieldMode::Increment) data = LittleEndian(config_.frame.data) + made_;
    else if (config_.dataMode == FieldMode::Random) data = RandomLocked();
    // All eight bytes are rewritten even when dlc is shorter; Fixed mode keeps the configured
    // bytes.
    if (config_.dataMode != FieldMode::Fixed)
        for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(data >> (8 * i));
    frame_ = f;
}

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

bool PeriodicGenerator::Finished() const {
    std::lock_guard lock(mu_);
    // A count of 0 means no limit.
    return config_.count != 0 && made_ >= config_.count;
}

uint32_t PeriodicGenerator::BitRate() const { return kBusBitRate; }

CanFrame PeriodicGenerator::NextFrameLocked() const {
    CanFrame f = frame_;
    // The first bytes, at most four and never past the frame's length, carry sequence_ with its
    // low byte first: dlc 2 with sequence 0x0304 gives bytes 04 03. sequence_ counts only
    // successful sends, and remote frames keep their data.
    if (config_.counter && !f.remote) {
        for (int i = 0; i < 4 && i < f.DataBytes(); ++i) f.data[i] = static_cast<uint8_t>(sequence_ >> (8 * i));
    }
    return f;
}

std::optional<CanFrame> PeriodicGenerator::PendingFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!enabled_ || (config_.count != 0 && made_ >= config_.count)) return std::nullopt;
    // In saturate mode a frame is offered whenever asked, so frames go out back to back.
    if (!config_.saturate && nowNs < nextDueNs_) return std::nullopt;
    return NextFrameLocked();
}

// made_ counts every attempt, failures included, so a failed frame is not retried: the next one is
// prepared and the count limit includes failures.
void PeriodicGenerator::FrameDone(const CanFrame&, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    if (!sender) return;
    std::lock_guard lock(mu_);
    if (outcome == FrameOutcome::Success) {
        ++sent_;
        ++sequence_;
    } else {
        ++failed_;
    }
    ++made_;
    PrepareLocked();
    // With periodNs 0 the due time stays at startNs, so once it has passed, frames follow one
    // another as in saturate mode.
    if (config_.saturate || config_.periodNs == 0) return;
    // Keep the phase; periods missed while the bus was busy are skipped, not bunched.
    nextDueNs_ += config_.periodNs;
    // Period 10, due 100, done at 135: the due time becomes 110, which is still not after 135, so
    // ((135-110)/10+1)*10 = 30 is added, giving 140; the slots at 110 to 130 are skipped.
    if (nextDueNs_ <= nowNs) nextDueNs_ += ((nowNs - nextDueNs_) / config_.periodNs + 1) * config_.periodNs;
}

uint64_t PeriodicGenerator::NextChangeNs(uint64_t nowNs) const {
    std::lock_guard lock(mu_);
    // kNever means no wake-up is needed: the generator is disabled or finished, or in saturate
    // mode its frame is always pending.
    if (!enabled_ || config_.saturate || (config_.count != 0 && made_ >= config_.count)) return kNever;
    return nextDueNs_;
}

// ---------------------------------------------------------------------------------
// Recorder

Recorder::Recorder(size_t capacity, bool acknowledges)
    : capacity_(capacity ? capacity : 1), acknowledges_(acknowledges), ring_(capacity_) {}

// Events go to the attached file if there is one; the ring is filled only by FrameDone.
void Recorder::ObserveFrame(const FrameEvent& event) {
    if (file_) file_->Frame(event);
}

void Recorder::ObserveController(const ControllerEvent& event) {
    if (file_) file_->Controller(event);
}

// Without a file there is nothing to flush, so this reports success.
bool Recorder::Flush(unsigned timeoutMs) const { return !file_ || file_->Output().Flush(timeoutMs); }

// Only the latest start time is kept; FrameDone pairs it with the end time.
void Recorder::FrameStarted(const CanFrame&, bool, uint64_t nowNs) {
    std::lock_guard lock(mu_);
    startNs_ = nowNs;
}

void Recorder::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    // Keeps frames this node received, whatever their outcome. When full, the oldest entry is
    // overwritten and counted in dropped_, so the ring holds the newest frames.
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
    // Notified after the lock is released, to wake WaitForCount.
    grew_.notify_all();
}

std::vector<RecordedFrame> Recorder::Frames() const {
    std::lock_guard lock(mu_);
    std::vector<RecordedFrame> out;
    out.reserve(count_);
    // Copies oldest first, starting at head_.
    for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % capacity_]);
    return out;
}

std::vector<CanFrame> Recorder::GoodFrames() const {
    std::vector<CanFrame> out;
    // Filters a snapshot taken by Frames, so the lock is not held while filtering.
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
    // Only the read position and count are reset; dropped_ keeps its value.
    head_ = count_ = 0;
}

bool Recorder::WaitForCount(size_t count, unsigned timeoutMs) const {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so this returns at once if enough frames are
    // already there, and false on timeout. count_ never exceeds capacity_, so asking for more
    // always ends in a timeout.
    return grew_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= count; });
}

// ---------------------------------------------------------------------------------
// FaultyNode

FaultyNode::FaultyNode(bool acknowledges, VirtualBus* bus) : acknowledges_(acknowledges), bus_(bus) {}

void FaultyNode::DestroyNext(unsigned frames) {
    std::lock_guard lock(mu_);
    // Zero frames turns destroying off. Any other number replaces the current mode, and the next
    // that many frames are destroyed whatever their identifier.
    mode_ = frames ? FaultMode::Count : FaultMode::Off;
    remaining_ = frames;
}

void FaultyNode::DestroyMatching(uint32_t id, uint32_t mask, bool extended) {
    std::lock_guard lock(mu_);
    // Destroys frames whose identifier agrees with id on every bit set in mask and whose format
    // agrees with extended: id 0x100 with mask 0x700 matches standard identifiers 0x100 to 0x1FF.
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
    // Only the destroy mode is turned off; pending corruption, holds and overload requests stay.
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
            // Each call in Count mode uses up one frame, and the mode falls back to Off after the
            // last one.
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
    if (corruptRemaining_ == 0) return std::nullopt;
    const uint32_t bit = CorruptionBit(wire, corruptSegment_, corruptBit_);
    // A frame without the requested bit does not use up corruptRemaining_, so the next frame that
    // has the bit is still corrupted.
    if (bit >= wire.Length()) return std::nullopt;  // no such field: the frame passes
    --corruptRemaining_;
    ++corrupted_;
    return bit;
}

void FaultyNode::HoldDominant(uint64_t bits, uint64_t atNs) {
    {
        std::lock_guard lock(mu_);
        holdBits_ = bits;
        // Zero bits cancels a pending hold. The bus is woken after the lock is released, so it
        // reads the new due time.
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
    if (holdAtNs_ > nowNs) return 0;
    holdAtNs_ = kNever;
    if (holdBits_) ++holds_;
    // Once due, the bit count is handed out and cleared, so each hold is taken once. Before that,
    // 0 is returned and the hold stays. holds_ counts only holds of nonzero length.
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

bool FaultyNode::RequestsOverload(const CanFrame&, uint64_t) {
    std::lock_guard lock(mu_);
    if (overloadRemaining_ == 0) return false;
    --overloadRemaining_;
    ++overloads_;
    // The next that many calls return true, each one counted in overloads_.
    return true;
}

// ---------------------------------------------------------------------------------
// ScriptedSender

ScriptedSender::ScriptedSender(VirtualBus* bus, bool acknowledges) : bus_(bus), acknowledges_(acknowledges) {}

void ScriptedSender::Send(const CanFrame& frame) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(frame);
    }
    // The bus is woken so the new frame is seen without waiting for the next scheduled time.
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
    // queue_ keeps frames already sent and next_ indexes the first unsent one, so the difference
    // is what remains.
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
    // Time is ignored: the frame at next_ is offered as soon as the bus asks.
    return queue_[next_];
}

void ScriptedSender::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!sender) {
        if (outcome == FrameOutcome::Success) received_.push_back(frame);
        return;
    }
    attempts_.push_back({frame, outcome, nowNs});
    // Every own attempt is logged with its outcome and time. With retry on, a failure leaves next_
    // in place so the same frame is offered again.
    if (outcome == FrameOutcome::Success || !retry_) ++next_;
}

// ---------------------------------------------------------------------------------
// LogPlayer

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

void LogPlayer::StartLocked(uint64_t nowNs) const {
    if (started_) return;
    started_ = true;
    // The origin is fixed at the first PendingFrame or NextChangeNs call, plus startNs_; later
    // calls leave it unchanged.
    originNs_ = nowNs + startNs_;
}

// Each pass of a loop starts at the last frame's time of the one before.
uint64_t LogPlayer::DueLocked(size_t i) const {
    // With offsets 0, 40 and 100 and looping on, pass 1 plays at origin+100, +140 and +200, so a
    // new pass's first frame shares the time of the previous pass's last frame. Without looping
    // passNs is 0.
    const uint64_t passNs = loop_ && !frames_.empty() ? frames_.back().offsetNs : 0;
    return originNs_ + passes_ * passNs + frames_[i].offsetNs;
}

uint64_t LogPlayer::DueNs(size_t i) const {
    std::lock_guard lock(mu_);
    // Returns kNever before the first poll or for an index past the end.
    return started_ && i < frames_.size() ? DueLocked(i) : kNever;
}

std::optional<CanFrame> LogPlayer::PendingFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    StartLocked(nowNs);
    if (next_ >= frames_.size() || nowNs < DueLocked(next_)) return std::nullopt;
    return frames_[next_].frame;
}

uint64_t LogPlayer::NextChangeNs(uint64_t nowNs) const {
    std::lock_guard lock(mu_);
    StartLocked(nowNs);
    return next_ < frames_.size() ? DueLocked(next_) : kNever;
}

void LogPlayer::FrameStarted(const CanFrame&, bool sender, uint64_t nowNs) {
    if (!sender) return;
    std::lock_guard lock(mu_);
    // The start of this node's own frame is kept to measure lateness in FrameDone.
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
    // Lateness is measured from when sending began: due 100 and started 130 gives a delay of 30.
    if (startedNs_ > due) {
        const uint64_t delay = startedNs_ - due;
        ++late_;
        delayNs_ += delay;
        maxDelayNs_ = std::max(maxDelayNs_, delay);
    }
    if (++next_ == frames_.size()) {
        ++passes_;
        // Without looping next_ stays at the end, so Finished reports true and nothing more is
        // offered.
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

bool LogPlayer::Finished() const {
    std::lock_guard lock(mu_);
    return next_ >= frames_.size();
}

// ---------------------------------------------------------------------------------
// BusMonitor

namespace {

constexpr size_t kMonitorControllers = 16;  // room made at build; more still work
constexpr size_t kMonitorLine = 512;

}  // namespace

// An interval of 0 becomes 1 ns. The first interval ends at intervalNs_, so interval ends fall on
// multiples of it counted from time 0.
BusMonitor::BusMonitor(std::string busName, uint64_t intervalNs, std::unique_ptr<LogOutput> out,
                       bool wakeAtIntervals)
    : busName_(std::move(busName)),
      intervalNs_(intervalNs ? intervalNs : 1),
      out_(std::move(out)),
      wake_(wakeAtIntervals),
      current_(kMonitorControllers),
      endNs_(intervalNs_) {
    last_.controllers.reserve(kMonitorControllers);
}

BusFigures BusMonitor::LastInterval() const {
    std::lock_guard lock(mu_);
    return last_;
}

uint64_t BusMonitor::Intervals() const {
    std::lock_guard lock(mu_);
    return intervals_;
}

bool BusMonitor::Flush(unsigned timeoutMs) const { return !out_ || out_->Flush(timeoutMs); }

void BusMonitor::EndIntervalsLocked(uint64_t nowNs, bool inclusive) {
    // Closes every interval that has ended, empty ones too, writing one line each: interval 100,
    // endNs_ 100 and now 350 close the intervals ending at 100, 200 and 300, leaving endNs_ at
    // 400. inclusive decides whether an interval ending exactly now is closed.
    while (inclusive ? nowNs >= endNs_ : nowNs > endNs_) {
        current_.FiguresInto(endNs_, &last_);
        current_.Restart(endNs_);
        ++intervals_;
        endNs_ += intervalNs_;
        if (out_) {
            char line[kMonitorLine];
            out_->Put(line, FormatMonitorLine(busName_, bitRate_, last_, line, sizeof line));
        }
    }
}

void BusMonitor::IdleTime(uint64_t, uint64_t toNs, uint64_t bitTimeNs) {
    std::lock_guard lock(mu_);
    // The bit rate is derived from the bit time, rounded to the nearest value, only while it is
    // unknown: 2000 ns gives (1e9+1000)/2000 = 500000.
    if (bitRate_ == 0 && bitTimeNs != 0) bitRate_ = static_cast<uint32_t>((1'000'000'000ull + bitTimeNs / 2) / bitTimeNs);
    EndIntervalsLocked(toNs, true);
}

uint64_t BusMonitor::NextChangeNs(uint64_t) const {
    // Without wakeAtIntervals the bus is never asked to wake up for interval ends.
    if (!wake_) return kNever;
    std::lock_guard lock(mu_);
    return endNs_;
}

void BusMonitor::ObserveFrame(const FrameEvent& event) {
    std::lock_guard lock(mu_);
    // Intervals ending before the frame's end are closed first, so the frame counts in the
    // interval it ends in. The interval ending exactly at that time is then closed with the frame
    // in it.
    EndIntervalsLocked(event.endNs, false);
    current_.Frame(event);
    bitRate_ = event.bitRate;
    EndIntervalsLocked(event.endNs, true);
}

void BusMonitor::ObserveController(const ControllerEvent& event) {
    std::lock_guard lock(mu_);
    // An event exactly at an interval's end falls into that interval, because it is not yet
    // closed.
    EndIntervalsLocked(event.atNs, false);
    current_.Controller(event);
}

size_t FormatMonitorLine(std::string_view busName, uint32_t bitRate, const BusFigures& f, char* out, size_t size) {
    char rate[16];
    // Shows "?" when the rate is unknown, and kilobits when it is a whole number of thousands:
    // 500000 gives "500k", 83333 gives "83333".
    if (bitRate == 0) std::snprintf(rate, sizeof rate, "?");
    else if (bitRate % 1000 == 0) std::snprintf(rate, sizeof rate, "%uk", bitRate / 1000);
    else std::snprintf(rate, sizeof rate, "%u", bitRate);
    const double load = f.LoadPercent();
    const size_t room = size - 1;  // the newline
    // The time is printed as seconds.microseconds, so 1,500,000,000 ns prints as "(1.500000)";
    // names are cut at 32 characters.
    int n = std::snprintf(out, room, "(%llu.%06llu) %.*s@%s %6llu %8llu %5.1f%%  std %llu ext %llu rtr %llu err %llu",
                          static_cast<unsigned long long>(f.untilNs / 1'000'000'000ull),
                          static_cast<unsigned long long>(f.untilNs % 1'000'000'000ull / 1000),
                          static_cast<int>(busName.size() > 32 ? 32 : busName.size()), busName.data(), rate,
                          static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.bits), load,
                          static_cast<unsigned long long>(f.standardFrames),
                          static_cast<unsigned long long>(f.extendedFrames),
                          static_cast<unsigned long long>(f.remoteFrames),
                          static_cast<unsigned long long>(f.errorFrames));
    // On truncation snprintf returns the full length, so used is capped at the characters actually
    // written.
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
    for (const ControllerFigures& c : f.controllers) {
        char item[96];
        const int m = std::snprintf(item, sizeof item, "  %.*s %s %u/%u", static_cast<int>(c.name.size() > 32 ? 32 : c.name.size()),
                                    c.name.data(), ControllerStateName(c.status.state), c.status.txErrors,
                                    c.status.rxErrors);
        // A controller entry that does not fit is left out, along with every entry after it, so
        // there is always room for the newline.
        if (m <= 0 || used + static_cast<size_t>(m) >= room) break;
        std::memcpy(out + used, item, static_cast<size_t>(m));
        used += static_cast<size_t>(m);
    }
    // The newline overwrites snprintf's terminating zero, so the returned text is not
    // zero-terminated.
    out[used++] = '\n';
    return used;
}

}  // namespace hw
