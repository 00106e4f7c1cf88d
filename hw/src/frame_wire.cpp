#include "hw/frame_wire.h"

#include <algorithm>
#include <utility>

namespace hw {
namespace {

constexpr uint32_t kFlagBits = 6;
constexpr uint32_t kErrorDelimiterBits = 8;
// Bits followed beyond the frame and the last stretch held dominant before the attempt is
// taken as never ending: room for flags, the dominant bits after them and a delimiter.
constexpr uint64_t kMaxTailBits = 64;
// A bit that has not come (no flag sent, or the bus not yet recessive after it).
constexpr uint64_t kNoBit = ~0ull;
// What the sender's comparison of a bit answers when it found nothing wrong.
constexpr uint8_t kNoError = 0xFF;
// Not known before the control field is read.
constexpr uint32_t kUnknownPos = ~0u;

// One side's error flag: sent from the bit after it detected an error; the dominant bits
// that follow it are counted up to the first recessive bit ("settled" there).
struct ErrorFlag {
    uint64_t from = kNoBit;
    uint64_t after = kNoBit;  // dominant bits right after it

    bool Covers(uint64_t i) const { return i >= from && i < from + kFlagBits; }
    bool Pending() const { return from != kNoBit && after == kNoBit; }
    void Settle(uint64_t recessiveBit) {
        if (!Pending() || recessiveBit < from + kFlagBits) return;
        after = recessiveBit - (from + kFlagBits);
    }
    // The first recessive bit after it; 0 for a flag never sent or not over.
    uint64_t Until() const { return from == kNoBit || after == kNoBit ? 0 : from + kFlagBits + after; }
    uint64_t DominantAfter() const { return after == kNoBit ? 0 : after; }
};

// A receiver's view of the bus: it destuffs and parses what it samples as the chip's bit
// stream processor does and answers the first error it detects.
class Receiver {
public:
    enum class Step { Ok, Error, Valid, Done };

    Step Feed(bool recessive) {
        if (done_) return Step::Done;
        if (!started_) {
            if (recessive) return Step::Ok;  // no start of frame yet
            started_ = true;
        }
        if (stuffing_ && run_ == 5) {
            // A stuff bit: it must differ from the five before it.
            if (static_cast<int>(recessive) == runLevel_) return Fail(kErrStuff, lastSegment_);
            runLevel_ = recessive;
            run_ = 1;
            if (pos_ >= crcEnd_) stuffing_ = false;
            return Step::Ok;
        }
        if (stuffing_ && pos_ >= crcEnd_) stuffing_ = false;
        if (!stuffing_) return Tail(recessive);
        if (static_cast<int>(recessive) == runLevel_) {
            ++run_;
        } else {
            runLevel_ = recessive;
            run_ = 1;
        }
        return Field(recessive);
    }

    // The next bit is the ACK slot and the frame so far is good: the receivers drive it.
    bool AcknowledgesNext() const { return started_ && !stuffing_ && tail_ == 1 && crcOk_ && !done_; }
    uint8_t Code() const { return code_; }
    bool Started() const { return started_; }

private:
    Step Fail(uint8_t type, uint8_t segment) {
        done_ = true;
        code_ = type | segment;
        return Step::Error;
    }

    uint8_t SegmentOf(uint32_t p) const {
        if (p == 0) return kSegSof;
        if (p <= 8) return kSegId28_21;
        if (p <= 11) return kSegId20_18;
        if (p == 12) return kSegSrtr;
        if (p == 13) return kSegIde;
        if (!ide_) {
            if (p == 14) return kSegR0;
            if (p <= 18) return kSegDlc;
        } else {
            if (p <= 18) return kSegId17_13;
            if (p <= 26) return kSegId12_5;
            if (p <= 31) return kSegId4_0;
            if (p == 32) return kSegRtr;
            if (p == 33) return kSegR1;
            if (p == 34) return kSegR0;
            if (p <= 38) return kSegDlc;
        }
        return p < dataEnd_ ? kSegData : kSegCrc;
    }

    Step Field(bool recessive) {
        const uint32_t p = pos_++;
        const uint8_t segment = SegmentOf(p);
        lastSegment_ = segment;
        const uint32_t bit = recessive ? 1 : 0;
        if (p < dataEnd_) {
            const uint32_t next = bit ^ ((crc_ >> 14) & 1);
            crc_ = static_cast<uint16_t>((crc_ << 1) & 0x7FFF);
            if (next) crc_ ^= 0x4599;
        } else {
            received_ = static_cast<uint16_t>(received_ << 1 | bit);
        }
        if (p == 12) rtr_ = recessive;  // standard RTR (SRR of an extended frame)
        if (p == 13) ide_ = recessive;
        if (ide_ && p == 32) rtr_ = recessive;
        const uint32_t dlcEnd = ide_ ? 39 : 19;
        if (p >= dlcEnd - 4 && p < dlcEnd) dlc_ = static_cast<uint8_t>(dlc_ << 1 | bit);
        if (p + 1 == dlcEnd) {
            const uint32_t bytes = rtr_ ? 0 : std::min<uint32_t>(dlc_ & 0x0F, 8);
            dataEnd_ = dlcEnd + 8 * bytes;
            crcEnd_ = dataEnd_ + 15;
        }
        if (p + 1 == crcEnd_) crcOk_ = (received_ & 0x7FFF) == crc_;
        return Step::Ok;
    }

    Step Tail(bool recessive) {
        const uint32_t t = tail_++;
        switch (t) {
            case 0: return recessive ? Step::Ok : Fail(kErrForm, kSegCrcDelimiter);
            case 1: return Step::Ok;  // ACK slot
            case 2:
                // A CRC error is flagged after the ACK delimiter; the chip reports it as a
                // form error there.
                if (!recessive || !crcOk_) return Fail(kErrForm, kSegAckDelimiter);
                return Step::Ok;
            default:
                if (t < 8) return recessive ? Step::Ok : Fail(kErrForm, kSegEof);
                if (t == 8) {
                    if (!recessive) return Fail(kErrForm, kSegEof);
                    return Step::Valid;  // the last but one bit of end of frame
                }
                // A dominant last bit is an overload condition for a receiver, no error.
                done_ = true;
                return Step::Done;
        }
    }

    bool started_ = false, done_ = false;
    bool stuffing_ = true;
    int runLevel_ = -1;
    int run_ = 0;
    uint32_t pos_ = 0;
    uint32_t dataEnd_ = kUnknownPos, crcEnd_ = kUnknownPos;
    bool ide_ = false, rtr_ = false, crcOk_ = false;
    uint8_t dlc_ = 0;
    uint16_t crc_ = 0, received_ = 0;
    uint32_t tail_ = 0;
    uint8_t lastSegment_ = kSegSof;
    uint8_t code_ = 0;
};

// An attempt followed bit by bit along its actors: the sender, the receivers at its rate
// (who all sample the same bus; those that did not acknowledge part from the others when
// the ACK slot they drove reads recessive), and the sender again once it lost arbitration
// to a disturbance and listens like a receiver ("the loser"). Each bit the nodes drive the
// bus, the faults disturb it, then each actor samples it in that order.
class Attempt {
public:
    Attempt(const FrameWire& wire, const AttemptSetup& setup)
        : wire_(wire), setup_(setup), length_(wire.Length()) {
        for (int k = 0; k < setup.faultCount; ++k) {
            const WireFault& f = setup.faults[k];
            if (f.kind == WireFault::SenderStops) stopAt_ = std::min<uint64_t>(stopAt_, f.at);
            if (f.kind == WireFault::Dominant) holdEnd_ = std::max(holdEnd_, f.at + f.bits);
        }
        limit_ = length_ + holdEnd_ + kMaxTailBits;
    }

    AttemptResult Run() {
        for (uint64_t i = 0; i < limit_; ++i) {
            const bool senderDrives = SenderDrives(i);
            const bool dominant = Disturbed(i, NodesDriveDominant(i, senderDrives));
            const bool acknowledging = std::exchange(receiversAck_, false);
            SenderBit(i, senderDrives, dominant);
            ReceiversBit(i, dominant, acknowledging);
            LoserBit(i, dominant);
            if (!dominant) SettleFlags(i);
            if (anyError_) {
                if (ErrorFlagsOver(dominant)) return ErrorFrame();
            } else if (FrameOver(i, dominant)) {
                return r_;
            }
        }
        if (anyError_) return ErrorFrame();
        r_.bits = limit_;  // nothing ended it within the limit
        return r_;
    }

private:
    // An actor that listens: the receivers, the silent ones once apart, or the loser from
    // where it lost.
    struct Listener {
        Receiver rx;
        bool done = false;
        ErrorFlag flag;
    };

    // ---- the bus

    bool SenderDrives(uint64_t i) const { return !senderDone_ && i < length_ && i < stopAt_; }

    // What the nodes drive: the sender's own bits, the error flags that are dominant, the
    // receivers' acknowledgement.
    bool NodesDriveDominant(uint64_t i, bool senderDrives) const {
        return (senderDrives && !wire_.Recessive(static_cast<uint32_t>(i))) ||
               (senderFlagActive_ && senderFlag_.Covers(i)) ||
               ((split_ ? setup_.ackersFlag : setup_.receiversFlag) && receivers_.flag.Covers(i)) ||
               (setup_.silentFlag && silent_.flag.Covers(i)) ||
               (setup_.senderActive && loser_.flag.Covers(i)) || receiversAck_;
    }

    // Then what disturbs it: bits flipped, then the bus held dominant over everything.
    bool Disturbed(uint64_t i, bool dominant) const {
        for (int k = 0; k < setup_.faultCount; ++k) {
            const WireFault& f = setup_.faults[k];
            if (f.kind == WireFault::Flip && f.at == i) dominant = !dominant;
        }
        for (int k = 0; k < setup_.faultCount; ++k) {
            const WireFault& f = setup_.faults[k];
            if (f.kind == WireFault::Dominant && i >= f.at && i < f.at + f.bits) dominant = true;
        }
        return dominant;
    }

    // ---- the sender

    void SenderBit(uint64_t i, bool drives, bool dominant) {
        if (drives) {
            CompareSentBit(static_cast<uint32_t>(i), dominant);
        } else if (!senderDone_ && i >= stopAt_) {
            senderDone_ = true;  // it left the bus without a word
        }
        if (passiveAckError_ && senderFlag_.Covers(i) && dominant) r_.sender.counted = true;
    }

    // The sender compares what it reads with what it sends.
    void CompareSentBit(uint32_t bit, bool dominant) {
        const uint8_t code = SenderError(bit, dominant);
        if (code != kNoError) {
            SenderDetects(bit, code);
        } else if (bit + 1 == length_ && !senderDone_) {
            senderDone_ = true;
            r_.senderSucceeded = true;
        }
    }

    // The error the sender detects at `bit`, or kNoError; a recessive identifier bit read
    // dominant (not a stuff bit) is lost arbitration instead.
    uint8_t SenderError(uint32_t bit, bool dominant) {
        const bool sent = wire_.Recessive(bit);
        const uint8_t segment = wire_.Segment(bit);
        if (segment == kSegAckSlot) return !dominant && setup_.needsAck ? (kErrOther | kSegAckSlot) : kNoError;
        if (sent == !dominant) return kNoError;
        if (sent && wire_.Arbitration(bit)) {
            if (!wire_.StuffBit(bit)) {
                LoseArbitration(bit);
                return kNoError;
            }
            r_.sender.counted = false;  // a recessive stuff bit read dominant in arbitration
            return kErrStuff | segment;
        }
        const bool fixedForm = segment == kSegCrcDelimiter || segment == kSegAckDelimiter || segment == kSegEof;
        return (fixedForm ? kErrForm : kErrBit) | segment;
    }

    void SenderDetects(uint32_t bit, uint8_t code) {
        r_.sender.error = true;
        r_.sender.bit = bit;
        r_.sender.code = code;
        senderDone_ = true;
        anyError_ = true;
        senderFlag_.from = uint64_t{bit} + 1;
        senderFlagActive_ = setup_.senderActive;
        // An error-passive sender's ACK error counts only if its flag meets a dominant bit.
        passiveAckError_ = !setup_.senderActive && (code & kSegMask) == kSegAckSlot;
        if (passiveAckError_) r_.sender.counted = false;
    }

    void LoseArbitration(uint32_t bit) {
        r_.sender.lostArbitration = true;
        r_.sender.bit = bit;
        senderDone_ = true;
        loser_.rx = receivers_.rx;  // it heard what the receivers heard so far
        loser_.done = false;
    }

    // ---- the receivers

    void ReceiversBit(uint64_t i, bool dominant, bool acknowledging) {
        if (acknowledging && !dominant) {
            AckSlotReadRecessive(i);
        } else if (Listen(receivers_, i, dominant, r_.receivers) == Receiver::Step::Valid) {
            r_.validForReceivers = true;
        }
        if (split_) Listen(silent_, i, dominant, r_.silent);
        if (!receivers_.done && setup_.acknowledged && receivers_.rx.AcknowledgesNext()) receiversAck_ = true;
    }

    // The receivers that drove the ACK slot dominant read their own bit inverted: a bit
    // error there. Those that did not acknowledge go on reading from the same point.
    void AckSlotReadRecessive(uint64_t i) {
        if (setup_.silentReceivers) {
            silent_.rx = receivers_.rx;
            silent_.done = false;
            split_ = true;
        }
        r_.receivers.error = true;
        r_.receivers.bit = static_cast<uint32_t>(i);
        r_.receivers.code = kErrBit | kSegAckSlot;
        receivers_.flag.from = i + 1;
        receivers_.done = true;
        anyError_ = true;
    }

    Receiver::Step Listen(Listener& l, uint64_t i, bool dominant, WireView& view) {
        if (l.done) return Receiver::Step::Done;
        const Receiver::Step step = l.rx.Feed(!dominant);
        if (step == Receiver::Step::Error) {
            view.error = true;
            view.bit = static_cast<uint32_t>(i);
            view.code = l.rx.Code();
            l.flag.from = i + 1;
            anyError_ = true;
        }
        if (step == Receiver::Step::Error || step == Receiver::Step::Done) l.done = true;
        return step;
    }

    // ---- the loser: what it meets as a receiver is the sender's error

    void LoserBit(uint64_t i, bool dominant) {
        if (loser_.done) return;
        WireView heard;
        Listen(loser_, i, dominant, heard);
        if (!heard.error) return;
        r_.sender.error = true;
        r_.sender.bit = heard.bit;
        r_.sender.code = heard.code;
    }

    // ---- the end

    void SettleFlags(uint64_t recessiveBit) {
        senderFlag_.Settle(recessiveBit);
        receivers_.flag.Settle(recessiveBit);
        silent_.flag.Settle(recessiveBit);
        loser_.flag.Settle(recessiveBit);
    }

    // Without an error the attempt ends with the frame; if its sender left before start of
    // frame, nobody saw a frame at all and it ends when the bus is recessive.
    bool FrameOver(uint64_t i, bool dominant) {
        if (i + 1 < length_ || !senderDone_ || i + 1 < holdEnd_) return false;
        if (receivers_.done || r_.validForReceivers) {
            r_.bits = length_;
            return true;
        }
        if (dominant) return false;
        r_.bits = std::max<uint64_t>(length_, i + 1);
        return true;
    }

    // With an error it ends when every flag is over, the bus recessive again and nobody
    // still reads a frame.
    bool ErrorFlagsOver(bool dominant) const {
        const bool listening =
            (!receivers_.done && receivers_.rx.Started()) || (split_ && !silent_.done) || !loser_.done;
        return !dominant && !listening && !senderFlag_.Pending() && !receivers_.flag.Pending() &&
               !silent_.flag.Pending() && !loser_.flag.Pending();
    }

    // The bus is recessive again after the last flag that drives it (and the sender's own,
    // which it finishes before its delimiter); the error delimiter follows. With no frame
    // sent at all (the bus held dominant while idle) the receivers' flags are the only ones,
    // active or passive.
    AttemptResult ErrorFrame() {
        r_.dominantUntil = senderFlag_.Until();
        if (setup_.receiversFlag || stopAt_ == 0)
            r_.dominantUntil = std::max(r_.dominantUntil, receivers_.flag.Until());
        if (split_ && setup_.silentFlag) r_.dominantUntil = std::max(r_.dominantUntil, silent_.flag.Until());
        if (setup_.senderActive) r_.dominantUntil = std::max(r_.dominantUntil, loser_.flag.Until());
        if (r_.sender.error)
            r_.sender.dominantAfterFlag = (r_.sender.lostArbitration ? loser_.flag : senderFlag_).DominantAfter();
        if (r_.receivers.error) r_.receivers.dominantAfterFlag = receivers_.flag.DominantAfter();
        if (split_) {
            if (r_.silent.error) r_.silent.dominantAfterFlag = silent_.flag.DominantAfter();
        } else {
            r_.silent = r_.receivers;
        }
        r_.bits = r_.dominantUntil + kErrorDelimiterBits;
        if (r_.validForReceivers && r_.bits < length_) r_.bits = length_;
        return r_;
    }

    const FrameWire& wire_;
    const AttemptSetup& setup_;
    const uint32_t length_;
    uint64_t stopAt_ = kNoBit;  // the sender drives nothing from here
    uint64_t holdEnd_ = 0;      // the end of the last stretch held dominant
    uint64_t limit_ = 0;
    AttemptResult r_;
    bool anyError_ = false;

    bool senderDone_ = false;
    ErrorFlag senderFlag_;
    bool senderFlagActive_ = false;
    bool passiveAckError_ = false;

    Listener receivers_;
    bool receiversAck_ = false;  // they drive the next bit (the ACK slot) dominant
    Listener silent_{Receiver{}, true, ErrorFlag{}};  // those that do not acknowledge, once apart
    bool split_ = false;

    Listener loser_{Receiver{}, true, ErrorFlag{}};
};

}  // namespace

AttemptResult SimulateAttempt(const FrameWire& wire, const AttemptSetup& setup) {
    if (setup.faultCount == 0 && (setup.acknowledged || !setup.needsAck)) {
        // Nothing disturbs it: the usual case, without walking the bits.
        AttemptResult r;
        r.senderSucceeded = r.validForReceivers = true;
        r.bits = wire.Length();
        return r;
    }
    return Attempt(wire, setup).Run();
}

uint32_t CorruptionBit(const FrameWire& wire, uint8_t segment, int index) {
    const uint32_t first = wire.Find(segment);
    if (first >= wire.Length()) return wire.Length();
    uint32_t end = first;
    while (end < wire.Length() && wire.Segment(end) == segment) ++end;
    if (index >= 0) return first + static_cast<uint32_t>(index) < end ? first + index : wire.Length();
    for (uint32_t i = first; i < end; ++i)
        if (!wire.Recessive(i)) return i;
    return first;
}

}  // namespace hw
