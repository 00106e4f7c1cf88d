// Fault confinement: the error counters and what moves them, the error states as SR and
// the interrupts tell them, bus-off and the recovery from it, error code capture.
#include "hw/sja1000.h"

#include <algorithm>

#include "hw/frame_wire.h"

namespace hw {

using namespace sja;

bool Sja1000::CountersPassive() const { return tec_ >= kPassiveLimit || rec_ >= kPassiveLimit; }

void Sja1000::WriteTxErrorCounter(uint8_t value) {
    if (value == kCounterMax) {
        forceBusOff_ = true;
        tec_ = kCounterMax;
        return;
    }
    forceBusOff_ = false;
    tec_ = value;
    // Writing a count below 255 while bus-off ends it: only one bus-free is then
    // awaited when reset mode is left.
    if (busOff_) busOff_ = false;
}

void Sja1000::CountTransmitSuccess() {
    if (tec_ > 0) --tec_;
}

// A listen-only controller's counters stay frozen.
void Sja1000::CountReceiveSuccess() {
    if (mod_ & MOD_LOM) return;
    if (rec_ >= kPassiveLimit) rec_ = kPassiveRxSuccess;
    else if (rec_ > 0) --rec_;
}

void Sja1000::CountTransmitError(FrameOutcome outcome, const std::optional<FrameErrorView>& error, bool passive) {
    if (outcome == FrameOutcome::NoAck) {
        CaptureError(error ? error->code : ECC_OTHER | ECC_SEG_ACK_SLOT);
        // An error-passive sender whose passive flag met no dominant bit keeps its count:
        // a lone node stays error passive.
        if (error ? error->counted : !passive) tec_ += kErrorStep;
        return;
    }
    CaptureError(error ? error->code : ECC_BIT | ECC_SEG_DATA);
    if (!error || error->counted) tec_ += kErrorStep;
}

// A sender that lost arbitration to a disturbance met the error as a receiver.
void Sja1000::CountLostArbitrationError(const FrameErrorView& error) {
    rec_ = std::min(rec_ + 1, kCounterMax);
    CaptureError(error.code | ECC_RX);
    CountDominantAfterFlag(rec_, error);
    rec_ = std::min(rec_, kCounterMax);
}

void Sja1000::CountReceiveError(FrameOutcome outcome, const std::optional<FrameErrorView>& error) {
    if (mod_ & MOD_LOM) return;  // counters frozen, no error flags
    rec_ += 1;
    if (error) {
        // A receiver that meets a dominant bit right after its own error flag (others'
        // flags came later, or the bus is held dominant) adds 8.
        if (error->dominantAfterFlag > 0) rec_ += kErrorStep;
        CountDominantAfterFlag(rec_, *error);
    }
    rec_ = std::min(rec_, kCounterMax);
    // Without the bus's view of the error: a node at another bit rate breaks the frame in
    // its identifier, anything else in the data.
    uint8_t code = ECC_STUFF | ECC_SEG_DATA;
    if (error) code = error->code;
    else if (outcome == FrameOutcome::BitRateError) code = ECC_STUFF | ECC_SEG_ID28_21;
    CaptureError(ECC_RX | code);
}

// Consecutive dominant bits after its own error flag (the bus held dominant): +8 at the 8th
// after the flag (the 14th from an active flag's first bit) and for every 8 more.
void Sja1000::CountDominantAfterFlag(unsigned& counter, const FrameErrorView& view) {
    counter += kErrorStep * DominantSequences(view.dominantAfterFlag);
}

void Sja1000::CaptureError(uint8_t ecc) {
    // Captured once; frozen until the host reads ECC, and only then a new BEI.
    if (!eccArmed_) return;
    ecc_ = ecc;
    eccArmed_ = false;
    Raise(IR_BEI);
}

void Sja1000::UpdateErrorState() {
    if (InReset()) return;  // counter writes in reset mode show when it is left
    if (tec_ > kCounterMax) {
        GoBusOff();
        return;
    }
    const bool warning = tec_ >= ewlr_ || rec_ >= ewlr_;
    const bool passive = tec_ >= kPassiveLimit || rec_ >= kPassiveLimit;
    if (warning != errorWarning_ || busOff_ != bsReported_) Raise(IR_EI);
    errorWarning_ = warning;
    bsReported_ = busOff_;
    if (passive != errorPassive_) Raise(IR_EPI);
    errorPassive_ = passive;
}

void Sja1000::GoBusOff() {
    busOff_ = true;
    tec_ = kBusOffTxCount;
    rec_ = 0;
    errorPassive_ = false;
    EnterReset();  // clears IR but EI, drops the transmission, empties the FIFO
    errorWarning_ = tec_ >= ewlr_;
    bsReported_ = true;
    Raise(IR_EI);
}

// Bus-off recovery: 128 occurrences of 11 recessive bits, counted from the later of the
// current recessive stretch and where the count stood.
void Sja1000::CountRecovery(uint64_t runFromNs, uint64_t toNs) {
    const uint64_t occurrenceNs = kIdleRunBits * bitNs_;
    const uint64_t from = std::max(runFromNs, countFromNs_);
    if (toNs < from + occurrenceNs) return;
    const uint64_t n = (toNs - from) / occurrenceNs;
    occurrences_ += static_cast<unsigned>(std::min<uint64_t>(n, kRecoveryOccurrences));
    countFromNs_ = from + n * occurrenceNs;
    // TXERR shows the recovery's progress as it counts down.
    tec_ = kBusOffTxCount - std::min(occurrences_, kBusOffTxCount);
    if (occurrences_ < kRecoveryOccurrences) return;
    busOff_ = false;
    tec_ = rec_ = 0;
    link_ = Link::Online;
    UpdateErrorState();
    UpdateIrq();
}

}  // namespace hw
