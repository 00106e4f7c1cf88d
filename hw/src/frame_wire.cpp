#include "hw/frame_wire.h"

#include <algorithm>

namespace hw {
namespace {

constexpr uint32_t kFlagBits = 6;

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
    uint32_t dataEnd_ = ~0u, crcEnd_ = ~0u;
    bool ide_ = false, rtr_ = false, crcOk_ = false;
    uint8_t dlc_ = 0;
    uint16_t crc_ = 0, received_ = 0;
    uint32_t tail_ = 0;
    uint8_t lastSegment_ = kSegSof;
    uint8_t code_ = 0;
};

}  // namespace

AttemptResult SimulateAttempt(const FrameWire& wire, const AttemptSetup& setup) {
    AttemptResult r;
    const uint32_t length = wire.Length();
    if (setup.faultCount == 0 && (setup.acknowledged || !setup.needsAck)) {
        // Nothing disturbs it: the usual case, without walking the bits.
        r.senderSucceeded = r.validForReceivers = true;
        r.bits = length;
        return r;
    }
    uint64_t stopAt = ~0ull;  // the sender drives nothing from here
    uint64_t holdEnd = 0;
    for (int k = 0; k < setup.faultCount; ++k) {
        const WireFault& f = setup.faults[k];
        if (f.kind == WireFault::SenderStops) stopAt = std::min<uint64_t>(stopAt, f.at);
        if (f.kind == WireFault::Dominant) holdEnd = std::max(holdEnd, f.at + f.bits);
    }

    Receiver receivers;
    Receiver exSender;  // a sender that lost arbitration listens from then on
    bool senderDone = false, receiversDone = false, exSenderDone = true;
    uint64_t senderFlagFrom = ~0ull, receiversFlagFrom = ~0ull, exSenderFlagFrom = ~0ull;
    bool senderFlagActive = false, receiversAck = false;
    bool passiveAckError = false;
    bool anyError = false;
    const uint64_t limit = length + holdEnd + 64;

    auto inFlag = [](uint64_t from, uint64_t i) { return i >= from && i < from + kFlagBits; };
    // Dominant bits right after each flag, found at the first recessive bit after it.
    uint64_t senderAfter = ~0ull, receiversAfter = ~0ull, exSenderAfter = ~0ull;
    auto settle = [&](uint64_t flagFrom, uint64_t& after, uint64_t i) {
        if (flagFrom == ~0ull || after != ~0ull || i < flagFrom + kFlagBits) return;
        after = i - (flagFrom + kFlagBits);
    };

    for (uint64_t i = 0; i < limit; ++i) {
        // What the nodes drive, then what disturbs it.
        const bool senderDrives = !senderDone && i < length && i < stopAt;
        bool dominant = (senderDrives && !wire.Recessive(static_cast<uint32_t>(i))) ||
                        (senderFlagActive && inFlag(senderFlagFrom, i)) ||
                        (setup.receiversFlag && inFlag(receiversFlagFrom, i)) ||
                        (setup.senderActive && inFlag(exSenderFlagFrom, i)) || receiversAck;
        for (int k = 0; k < setup.faultCount; ++k) {
            const WireFault& f = setup.faults[k];
            if (f.kind == WireFault::Flip && f.at == i) dominant = !dominant;
        }
        for (int k = 0; k < setup.faultCount; ++k) {
            const WireFault& f = setup.faults[k];
            if (f.kind == WireFault::Dominant && i >= f.at && i < f.at + f.bits) dominant = true;
        }
        receiversAck = false;

        // The sender compares what it reads with what it sends.
        if (senderDrives) {
            const auto bit = static_cast<uint32_t>(i);
            const bool sent = wire.Recessive(bit);
            const uint8_t segment = wire.Segment(bit);
            uint8_t code = 0xFF;
            if (segment == kSegAckSlot) {
                if (!dominant && setup.needsAck) code = kErrOther | kSegAckSlot;
            } else if (sent != !dominant) {
                const bool fixedForm = segment == kSegCrcDelimiter || segment == kSegAckDelimiter || segment == kSegEof;
                if (sent && wire.Arbitration(bit)) {
                    if (wire.StuffBit(bit)) {
                        code = kErrStuff | segment;
                        r.sender.counted = false;
                    } else {
                        r.sender.lostArbitration = true;
                        r.sender.bit = bit;
                        senderDone = true;
                        exSender = receivers;  // it heard what the receivers heard so far
                        exSenderDone = false;
                    }
                } else {
                    code = (fixedForm ? kErrForm : kErrBit) | segment;
                }
            }
            if (code != 0xFF) {
                r.sender.error = true;
                r.sender.bit = bit;
                r.sender.code = code;
                senderDone = true;
                anyError = true;
                senderFlagFrom = i + 1;
                senderFlagActive = setup.senderActive;
                passiveAckError = !setup.senderActive && (code & 0x1F) == kSegAckSlot;
                if (passiveAckError) r.sender.counted = false;  // unless its flag meets a dominant bit
            } else if (bit + 1 == length && !senderDone) {
                senderDone = true;
                r.senderSucceeded = true;
            }
        } else if (!senderDone && i >= stopAt) {
            senderDone = true;  // it left the bus without a word
        }
        if (passiveAckError && inFlag(senderFlagFrom, i) && dominant) r.sender.counted = true;

        auto listen = [&](Receiver& rx, bool& done, WireView& view, uint64_t& flagFrom) {
            if (done) return;
            switch (rx.Feed(!dominant)) {
                case Receiver::Step::Error:
                    view.error = true;
                    view.bit = static_cast<uint32_t>(i);
                    view.code = rx.Code();
                    flagFrom = i + 1;
                    anyError = true;
                    done = true;
                    break;
                case Receiver::Step::Valid:
                    if (&rx == &receivers) r.validForReceivers = true;
                    break;
                case Receiver::Step::Done:
                    done = true;
                    break;
                case Receiver::Step::Ok:
                    break;
            }
        };
        listen(receivers, receiversDone, r.receivers, receiversFlagFrom);
        if (!exSenderDone) {
            WireView heard;
            listen(exSender, exSenderDone, heard, exSenderFlagFrom);
            if (heard.error) {
                r.sender.error = true;
                r.sender.bit = heard.bit;
                r.sender.code = heard.code;
            }
        }
        if (!receiversDone && setup.acknowledged && receivers.AcknowledgesNext()) receiversAck = true;

        if (!dominant) {
            settle(senderFlagFrom, senderAfter, i);
            settle(receiversFlagFrom, receiversAfter, i);
            settle(exSenderFlagFrom, exSenderAfter, i);
        }
        // The attempt ends with the frame, or when every flag is over, the bus recessive
        // again and nobody still reads a frame.
        auto pending = [](uint64_t from, uint64_t after) { return from != ~0ull && after == ~0ull; };
        if (anyError) {
            const bool listening = (!receiversDone && receivers.Started()) || !exSenderDone;
            if (!dominant && !listening && !pending(senderFlagFrom, senderAfter) &&
                !pending(receiversFlagFrom, receiversAfter) && !pending(exSenderFlagFrom, exSenderAfter))
                break;
        } else if (i + 1 >= length && senderDone && (receiversDone || r.validForReceivers) && i + 1 >= holdEnd) {
            r.bits = length;
            return r;
        } else if (i + 1 >= length && senderDone && !dominant && i + 1 >= holdEnd) {
            // Nobody saw a frame at all (its sender left before start of frame).
            r.bits = std::max<uint64_t>(length, i + 1);
            return r;
        }
    }
    if (!anyError) {
        r.bits = limit;
        return r;
    }
    // The bus is recessive again after the last flag that drives it (and the sender's own,
    // which it finishes before its delimiter); the error delimiter follows.
    auto until = [](uint64_t flagFrom, uint64_t after) {
        return flagFrom == ~0ull || after == ~0ull ? 0 : flagFrom + kFlagBits + after;
    };
    r.dominantUntil = until(senderFlagFrom, senderAfter);
    if (setup.receiversFlag) r.dominantUntil = std::max(r.dominantUntil, until(receiversFlagFrom, receiversAfter));
    if (setup.senderActive) r.dominantUntil = std::max(r.dominantUntil, until(exSenderFlagFrom, exSenderAfter));
    if (r.sender.error) {
        r.sender.dominantAfterFlag = r.sender.lostArbitration ? exSenderAfter : senderAfter;
        if (r.sender.dominantAfterFlag == ~0ull) r.sender.dominantAfterFlag = 0;
    }
    if (r.receivers.error) r.receivers.dominantAfterFlag = receiversAfter == ~0ull ? 0 : receiversAfter;
    r.bits = r.dominantUntil + 8;
    if (r.validForReceivers && r.bits < length) r.bits = length;
    return r;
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
