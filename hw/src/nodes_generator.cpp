// The generator: frames at a period or back to back, each field fixed, counted on or drawn
// from a seeded sequence.
#include "hw/nodes.h"

#include <algorithm>

namespace hw {

namespace {

// splitmix64: small, fast and the same everywhere, so a seed names one sequence of frames.
uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t LittleEndian(const uint8_t* bytes) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[i];
    return v;
}

}  // namespace

PeriodicGenerator::PeriodicGenerator(const GeneratorConfig& config)
    : config_(config), nextDueNs_(config.startNs), random_(config.seed) {
    PrepareLocked();
}

uint64_t PeriodicGenerator::RandomLocked() { return SplitMix(random_); }

// The frame with index made_: each field fixed, counted on from the configured value, or
// drawn (identifier, then length, then data, so that a seed gives one sequence).
void PeriodicGenerator::PrepareLocked() {
    CanFrame f = config_.frame;
    const uint32_t idMask = f.extended ? 0x1FFFFFFFu : 0x7FFu;
    if (config_.idMode == FieldMode::Increment) f.id = static_cast<uint32_t>((f.id + made_) & idMask);
    else if (config_.idMode == FieldMode::Random) f.id = static_cast<uint32_t>(RandomLocked() & idMask);
    if (config_.dlcMode == FieldMode::Increment) f.dlc = static_cast<uint8_t>((std::min<uint8_t>(f.dlc, 8) + made_) % 9);
    else if (config_.dlcMode == FieldMode::Random) f.dlc = static_cast<uint8_t>(RandomLocked() % 9);
    uint64_t data = 0;
    if (config_.dataMode == FieldMode::Increment) data = LittleEndian(config_.frame.data) + made_;
    else if (config_.dataMode == FieldMode::Random) data = RandomLocked();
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
    return config_.count != 0 && made_ >= config_.count;
}

uint32_t PeriodicGenerator::BitRate() const { return kBusBitRate; }

CanFrame PeriodicGenerator::NextFrameLocked() const {
    CanFrame f = frame_;
    if (config_.counter && !f.remote) {
        for (int i = 0; i < 4 && i < f.DataBytes(); ++i) f.data[i] = static_cast<uint8_t>(sequence_ >> (8 * i));
    }
    return f;
}

std::optional<CanFrame> PeriodicGenerator::PendingFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!enabled_ || (config_.count != 0 && made_ >= config_.count)) return std::nullopt;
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
    ++made_;
    PrepareLocked();
    if (config_.saturate || config_.periodNs == 0) return;
    // Keep the phase; periods missed while the bus was busy are skipped, not bunched.
    nextDueNs_ += config_.periodNs;
    if (nextDueNs_ <= nowNs) nextDueNs_ += ((nowNs - nextDueNs_) / config_.periodNs + 1) * config_.periodNs;
}

uint64_t PeriodicGenerator::NextChangeNs(uint64_t nowNs) const {
    std::lock_guard lock(mu_);
    if (!enabled_ || config_.saturate || (config_.count != 0 && made_ >= config_.count)) return kNever;
    return nextDueNs_;
}

}  // namespace hw
