// The bus side: what the controller offers the bus, joining it after reset mode, and what
// it makes of each frame's start, validity and end as sender or receiver.
#include "hw/sja1000.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "hw/frame_wire.h"

namespace hw {

using namespace sja;

bool Sja1000::HasPendingFrame(uint64_t nowNs) const {
    // Reset mode takes the link off the bus, so a controller in reset has no frame.
    if (link_ != Link::Online || !txRequested_ || txActive_ || (mod_ & MOD_SM)) return false;
    return nowNs >= suspendUntilNs_;
}

std::optional<CanFrame> Sja1000::PendingFrame(uint64_t nowNs) {
    if (!(Published() & kPubMayOffer)) return std::nullopt;
    ChipLock lock(*this, ChipLock::KeepsSummary);
    if (!HasPendingFrame(nowNs)) return std::nullopt;
    return txFrame_;
}

std::optional<FrameOffer> Sja1000::OfferFrame(uint64_t nowNs) {
    if (!(Published() & kPubMayOffer)) return std::nullopt;
    ChipLock lock(*this, ChipLock::KeepsSummary);
    if (!HasPendingFrame(nowNs)) return std::nullopt;
    return FrameOffer{txFrame_, bitRate_};
}

uint64_t Sja1000::NextChangeNs(uint64_t nowNs) const {
    if (Published() & kPubNoChange) return kNever;
    ChipLock lock(*this, ChipLock::KeepsSummary);
    const uint64_t runFrom = std::max(runFromNs_ == kNever ? nowNs : runFromNs_, waitFromNs_);
    switch (link_) {
        case Link::Joining: return runFrom + kIdleRunBits * bitNs_;
        case Link::Recovering: {
            const uint64_t from = std::max(runFrom, countFromNs_);
            return from + (kRecoveryOccurrences - occurrences_) * kIdleRunBits * bitNs_;
        }
        case Link::Online:
            if (txRequested_ && !txActive_ && suspendUntilNs_ > nowNs) return suspendUntilNs_;
            return kNever;
        default: return kNever;
    }
}

void Sja1000::IdleTime(uint64_t fromNs, uint64_t toNs, uint64_t) {
    ChipLock lock(*this);
    if (fromNs != lastIdleToNs_ || runFromNs_ == kNever) runFromNs_ = fromNs;
    lastIdleToNs_ = toNs;
    if (link_ == Link::Online) lock.KeepSummary();  // only the recessive run moved on
    if (link_ == Link::Recovering) return CountRecovery(std::max(runFromNs_, waitFromNs_), toNs);
    if (link_ != Link::Joining) return;
    const uint64_t runFrom = std::max(runFromNs_, waitFromNs_);
    if (toNs >= runFrom + kIdleRunBits * bitNs_) link_ = Link::Online;
}

void Sja1000::FrameStarted(const CanFrame& frame, bool sender, uint64_t) {
    ChipLock lock(*this);
    runFromNs_ = kNever;
    stoppedSendingNs_ = kNever;
    rxValid_ = false;
    error_.reset();
    if (link_ != Link::Online) return;
    if (mod_ & MOD_SM) {
        // Bus activity wakes the chip; the frame that woke it is not received.
        mod_ &= ~MOD_SM;
        Raise(IR_WUI);
        UpdateIrq();
        return;
    }
    if (sender) {
        txActive_ = true;
        StoreShadow(frame);
    } else {
        rxActive_ = true;
    }
}

void Sja1000::ArbitrationLost(const CanFrame& winner, uint64_t) {
    ChipLock lock(*this);
    if (!txRequested_) return;
    const uint32_t diff = ArbitrationKey(txFrame_) ^ ArbitrationKey(winner);
    if (alcArmed_ && diff != 0) {
        alc_ = static_cast<uint8_t>(std::countl_zero(diff));
        alcArmed_ = false;
        Raise(IR_ALI);
    }
    if (singleShot_) EndTransmission(false);
    UpdateIrq();
}

void Sja1000::FrameError(const FrameErrorView& view, bool, uint64_t) {
    ChipLock lock(*this, ChipLock::KeepsSummary);  // kept for FrameDone, shown by nothing yet
    error_ = view;
}

uint64_t Sja1000::StoppedSendingNs() const {
    ChipLock lock(*this, ChipLock::KeepsSummary);
    return stoppedSendingNs_;
}

// The frame is valid for a receiver at the last but one bit of end of frame: it is stored
// (RBS, RI) and counted then, one bit before its sender's success.
void Sja1000::FrameValid(const CanFrame& frame, uint64_t) {
    ChipLock lock(*this);
    if (!rxActive_ || rxValid_) return;
    rxValid_ = true;
    CountReceiveSuccess();
    Receive(frame);
    UpdateErrorState();
    UpdateIrq();
}

void Sja1000::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    ChipLock lock(*this);
    const std::optional<FrameErrorView> error = std::exchange(error_, std::nullopt);
    // Neither flag is set when reset mode came in between.
    if (sender ? !txActive_ : !rxActive_) return;
    if (sender) SenderDone(frame, outcome, error, nowNs);
    else ReceiverDone(frame, outcome, error);
    UpdateErrorState();
    UpdateIrq();
}

void Sja1000::SenderDone(const CanFrame& frame, FrameOutcome outcome, const std::optional<FrameErrorView>& error,
                         uint64_t nowNs) {
    txActive_ = false;
    const bool passive = CountersPassive();
    if (error && error->lostArbitration) {
        // It read a dominant bit for a recessive identifier bit that nobody sent: lost
        // arbitration, then it listened and met the error as a receiver.
        if (alcArmed_) {
            alc_ = error->lostAtBit;
            alcArmed_ = false;
            Raise(IR_ALI);
        }
        CountLostArbitrationError(*error);
        if (singleShot_ || abortAfter_) EndTransmission(false);
    } else if (outcome == FrameOutcome::Success) {
        CountTransmitSuccess();
        if (selfRx_) Receive(frame);
        EndTransmission(true);
        if (error) CountDominantAfterFlag(tec_, *error);
    } else {
        CountTransmitError(outcome, error, passive);
        AfterFailedAttempt();
        if (error) CountDominantAfterFlag(tec_, *error);
    }
    // An error-passive sender waits its suspend time before it may send again.
    if (passive) suspendUntilNs_ = nowNs + (kIntermissionBits + kSuspendBits) * bitNs_;
}

void Sja1000::ReceiverDone(const CanFrame& frame, FrameOutcome outcome, const std::optional<FrameErrorView>& error) {
    rxActive_ = false;
    if (outcome == FrameOutcome::Success) {
        if (rxValid_) return;  // stored when it became valid
        CountReceiveSuccess();
        Receive(frame);
        return;
    }
    // Receivers that acknowledge make an ACK error impossible unless the slot was
    // disturbed; then they meet the sender's flag like any error.
    if (outcome == FrameOutcome::NoAck && !error) return;
    CountReceiveError(outcome, error);
}

void Sja1000::EndTransmission(bool success) {
    txRequested_ = false;
    tcs_ = success;
    singleShot_ = selfRx_ = abortAfter_ = false;
    Raise(IR_TI);
}

void Sja1000::AfterFailedAttempt() {
    if (singleShot_ || abortAfter_) EndTransmission(false);
    // Otherwise the request stays and the frame is retried at the next bus idle.
}

}  // namespace hw
