// The register map: port reads and writes in both maps with their side effects, the mode
// and clock divider registers, commands, and entering and leaving reset mode.
#include "hw/sja1000.h"

#include <algorithm>

#include "hw/sja1000_frame_bytes.h"

namespace hw {

using namespace sja;

uint8_t Sja1000::PortRead(uint16_t offset) { return ReadRegister(static_cast<uint8_t>(offset & kPortMask)); }

void Sja1000::PortWrite(uint16_t offset, uint8_t value) {
    WriteRegister(static_cast<uint8_t>(offset & kPortMask), value);
}

uint8_t Sja1000::ReadRegister(uint8_t reg) {
    ChipLock lock(*this);
    // Of the reads only IR's changes what the lock-free views show (the output it clears).
    if (Pelican()) {
        reg &= kAddressMask;
        if (reg != IR) lock.KeepSummary();
        return ReadPelican(reg);
    }
    reg &= kPortMask;
    if (reg != basic::IR) lock.KeepSummary();
    return ReadBasic(reg);
}

void Sja1000::WriteRegister(uint8_t reg, uint8_t value) {
    ChipLock lock(*this);
    if (Pelican()) WritePelican(reg & kAddressMask, value);
    else WriteBasic(reg & kPortMask, value);
    UpdateIrq();
}

uint8_t Sja1000::StatusLocked() const {
    // RS and TS together mean "waiting for bus idle": in reset mode and until the
    // controller has joined the bus (or finished bus-off recovery).
    const bool waiting = InReset() || link_ == Link::Joining || link_ == Link::Recovering;
    const auto bit = [](bool set, uint8_t b) { return set ? b : uint8_t{0}; };
    return static_cast<uint8_t>(bit(rmc_ > 0, SR_RBS) | bit(dos_, SR_DOS) | bit(!txRequested_, SR_TBS) |
                                bit(tcs_, SR_TCS) | bit(rxActive_ || waiting, SR_RS) |
                                bit(txActive_ || waiting, SR_TS) | bit(errorWarning_, SR_ES) | bit(busOff_, SR_BS));
}

// ---------------------------------------------------------------------------------
// PeliCAN

uint8_t Sja1000::ReadPelican(uint8_t reg) {
    if (reg >= FI && reg < FI + kFrameBytes) return ReadFrameWindow(reg);
    if (reg >= RX_FIFO_RAM) return ReadInternalRam(reg);
    switch (reg) {
        case MOD: return mod_ & MOD_MASK;
        case SR: return StatusLocked();
        case IR: return ReadAndClearInterrupts(ir_ | RiBit());
        case IER: return ier_;
        case BTR0: return btr0_;
        case BTR1: return btr1_;
        case OCR: return ocr_;
        case ALC:
            alcArmed_ = true;
            return alc_ & ALC_BITNO_MASK;
        case ECC:
            eccArmed_ = true;
            return ecc_;
        case EWLR: return ewlr_;
        case RXERR: return static_cast<uint8_t>(rec_);
        case TXERR: return static_cast<uint8_t>(std::min(tec_, kCounterMax));
        case RMC: return rmc_ & RMC_MASK;
        case RBSA: return rbsa_ & RBSA_MASK;
        case CDR: return cdr_ & ~CDR_RESERVED;
        default: return 0;  // CMR is write-only; 5, 9 (TEST), 10 read 0
    }
}

void Sja1000::WritePelican(uint8_t reg, uint8_t value) {
    const bool reset = InReset();
    if (reg >= FI && reg < FI + kFrameBytes) return WriteFrameWindow(reg, value);
    if (reg >= RX_FIFO_RAM) return WriteInternalRam(reg, value);
    switch (reg) {
        case MOD: WriteMode(value); break;
        case CMR: Command(value); break;
        case IER: ier_ = value; break;
        case BTR0: if (reset) btr0_ = value; break;
        case BTR1: if (reset) btr1_ = value; break;
        case OCR: if (reset) ocr_ = value; break;
        case EWLR: if (reset) ewlr_ = value; break;
        case RXERR: if (reset && !busOff_) rec_ = value; break;
        case TXERR: if (reset) WriteTxErrorCounter(value); break;
        case RBSA:
            if (reset) {
                rbsa_ = value & RBSA_MASK;
                writePtr_ = rbsa_;
            }
            break;
        case CDR: WriteClockDivider(value); break;
        default: break;  // SR, IR, ALC, ECC, RMC are read-only; TEST is not modelled
    }
}

// 16-28: the receive window in operating mode; the acceptance registers in reset mode.
uint8_t Sja1000::ReadFrameWindow(uint8_t reg) const {
    if (!InReset()) return ram_[(rbsa_ + reg - FI) % kFifoBytes];
    if (reg < AMR0) return filter_.code[reg - ACR0];
    if (reg < AMR0 + kAcceptanceBytes) return filter_.mask[reg - AMR0];
    return 0;
}

void Sja1000::WriteFrameWindow(uint8_t reg, uint8_t value) {
    if (!InReset()) {
        // The transmit buffer takes writes only while it is released.
        if (!txRequested_) txBuf_[reg - FI] = value;
    } else if (reg < AMR0) {
        filter_.code[reg - ACR0] = value;
    } else if (reg < AMR0 + kAcceptanceBytes) {
        filter_.mask[reg - AMR0] = value;
    }
}

// Beyond the card's ports: the FIFO RAM and the transmit buffer, writable in reset mode.
uint8_t Sja1000::ReadInternalRam(uint8_t reg) const {
    if (reg < RX_FIFO_RAM + kFifoBytes) return ram_[reg - RX_FIFO_RAM];
    if (reg >= TX_BUFFER_RAM && reg < TX_BUFFER_RAM + kFrameBytes) return txBuf_[reg - TX_BUFFER_RAM];
    return 0;
}

void Sja1000::WriteInternalRam(uint8_t reg, uint8_t value) {
    if (!InReset()) return;
    if (reg < RX_FIFO_RAM + kFifoBytes) ram_[reg - RX_FIFO_RAM] = value;
    else if (reg >= TX_BUFFER_RAM && reg < TX_BUFFER_RAM + kFrameBytes) txBuf_[reg - TX_BUFFER_RAM] = value;
}

// Reading IR clears every bit but RI, which follows the FIFO.
uint8_t Sja1000::ReadAndClearInterrupts(uint8_t shown) {
    ir_ = 0;
    UpdateIrq();
    return shown;
}

// ---------------------------------------------------------------------------------
// BasicCAN

uint8_t Sja1000::ReadBasic(uint8_t reg) {
    const bool reset = InReset();
    if (reg >= basic::TXBUF && reg < basic::TXBUF + basic::kBufferBytes)
        return reset ? basic::kHidden : txBuf_[reg - basic::TXBUF];
    if (reg >= basic::RXBUF && reg < basic::RXBUF + basic::kBufferBytes)
        return ram_[(rbsa_ + reg - basic::RXBUF) % kFifoBytes];
    switch (reg) {
        case basic::CR: return CR_ALWAYS_ONE | basicCr_ | (reset ? CR_RR : 0);  // bit 6 as written
        case basic::CMR: return basic::kHidden;
        case basic::SR: {
            // Only the PeliCAN map shows "waiting for bus idle" in reset mode.
            const uint8_t sr = StatusLocked();
            return reset ? sr & ~(SR_RS | SR_TS) : sr;
        }
        case basic::IR: return ReadAndClearInterrupts(IR_BASIC_ONES | ((ir_ | RiBit()) & IR_BASIC_MASK));
        case basic::ACR: return reset ? filter_.code[0] : basic::kHidden;
        case basic::AMR: return reset ? filter_.mask[0] : basic::kHidden;
        case basic::BTR0: return reset ? btr0_ : basic::kHidden;
        case basic::BTR1: return reset ? btr1_ : basic::kHidden;
        case basic::OCR: return reset ? ocr_ : basic::kHidden;
        case basic::UNUSED: return basic::kHidden;
        case basic::CDR: return cdr_ & ~CDR_RESERVED;
        default: return 0;
    }
}

void Sja1000::WriteBasic(uint8_t reg, uint8_t value) {
    const bool reset = InReset();
    if (reg >= basic::TXBUF && reg < basic::TXBUF + basic::kBufferBytes) {
        // The transmit buffer takes writes only while it is released.
        if (!reset && !txRequested_) txBuf_[reg - basic::TXBUF] = value;
        return;
    }
    switch (reg) {
        case basic::CR: WriteBasicControl(value); break;
        case basic::ACR: if (reset) filter_.code[0] = value; break;
        case basic::AMR: if (reset) filter_.mask[0] = value; break;
        case basic::BTR0: if (reset) btr0_ = value; break;
        case basic::BTR1: if (reset) btr1_ = value; break;
        case basic::OCR: if (reset) ocr_ = value; break;
        case basic::CMR: Command(value); break;
        case basic::CDR: WriteClockDivider(value); break;
        default: break;
    }
}

void Sja1000::WriteBasicControl(uint8_t value) {
    // Bit 6 (a synchronisation mode of the chip's predecessor) reads back as written and
    // does nothing.
    basicCr_ = value & (CR_IE_MASK | CR_SYNC);
    const bool reset = InReset();
    if ((value & CR_RR) && !reset) EnterReset();
    else if (!(value & CR_RR) && reset) LeaveReset();
}

// ---------------------------------------------------------------------------------
// Modes

void Sja1000::WriteClockDivider(uint8_t value) {
    // The mode bit and the clock bits other than the divider change only in reset mode.
    if (InReset()) cdr_ = value & ~CDR_RESERVED;
    else cdr_ = (cdr_ & ~CDR_CD_MASK) | (value & CDR_CD_MASK);
}

void Sja1000::WriteMode(uint8_t value) {
    if (InReset()) {
        // LOM, STM and AFM take writes only here; sleep cannot be entered from reset.
        mod_ = value & (MOD_RM | MOD_LOM | MOD_STM | MOD_AFM);
        if (!(value & MOD_RM)) {
            mod_ |= MOD_RM;  // LeaveReset clears it
            LeaveReset();
        }
        return;
    }
    if (value & MOD_RM) {
        EnterReset();
        return;
    }
    RequestSleep(value & MOD_SM);
}

// MOD.SM in PeliCAN, CMR.GTS in BasicCAN.
void Sja1000::RequestSleep(bool sleep) {
    const bool sleeping = mod_ & MOD_SM;
    if (sleep && !sleeping) {
        // The chip refuses to sleep with an interrupt pending or the bus busy, and
        // says so with a wake-up interrupt.
        // Nor does it sleep before it has seen bus-free after leaving reset mode.
        if ((ir_ | RiBit()) != 0 || txRequested_ || txActive_ || rxActive_ || link_ != Link::Online)
            Raise(IR_WUI);
        else mod_ |= MOD_SM;
    } else if (!sleep && sleeping) {
        mod_ &= ~MOD_SM;
        Raise(IR_WUI);
    }
}

void Sja1000::EnterReset() {
    mod_ = (mod_ | MOD_RM) & ~MOD_SM;
    // Its own frame on the bus stops where it is: the others see it broken.
    if (txActive_) stoppedSendingNs_ = NowOnBus();
    // A request not yet finished is dropped with the buffer released; its TI is
    // cleared with the rest of IR below, so none is left pending.
    txRequested_ = txActive_ = rxActive_ = false;
    singleShot_ = selfRx_ = abortAfter_ = false;
    dos_ = false;
    rmc_ = used_ = 0;
    writePtr_ = rbsa_;
    ir_ &= IR_EI;
    link_ = Link::Off;
    WakeBus();
}

void Sja1000::LeaveReset() {
    mod_ &= ~MOD_RM;
    bitRate_ = ComputeBitRate();
    bitNs_ = std::max<uint64_t>(1, (1'000'000'000ull + bitRate_ / 2) / bitRate_);
    if (forceBusOff_) {
        forceBusOff_ = false;
        GoBusOff();
        return;
    }
    link_ = busOff_ ? Link::Recovering : Link::Joining;
    // TXERR is the recovery counter: a recovery that reset mode interrupted goes on from
    // the count it froze at.
    occurrences_ = busOff_ ? kRecoveryOccurrences - 1 - std::min(tec_, kRecoveryOccurrences - 1) : 0;
    waitFromNs_ = NowOnBus();
    countFromNs_ = waitFromNs_;
    UpdateErrorState();  // counters written in reset mode take effect now
    WakeBus();
}

uint32_t Sja1000::ComputeBitRate() const { return TimingBitRate(crystalHz_, btr0_, btr1_); }

uint32_t Sja1000::CurrentBitRate() const {
    ChipLock lock(*this, ChipLock::KeepsSummary);
    return InReset() ? 0 : ComputeBitRate();
}

// ---------------------------------------------------------------------------------
// Commands

void Sja1000::Command(uint8_t value) {
    // In reset mode the FIFO is empty, DOS clear and no transmission possible.
    if (InReset()) return;
    if (value & CMR_RRB) ReleaseReceiveBuffer();
    if (value & CMR_CDO) dos_ = false;
    // BasicCAN has no self reception; its bit 4 sends the chip to sleep or wakes it.
    if (!Pelican()) {
        RequestSleep(value & CMR_GTS);
        value &= ~CMR_SRR;
    }
    const bool tr = value & CMR_TR, at = value & CMR_AT, srr = value & CMR_SRR;
    if (tr || srr) {
        RequestTransmission(srr && !tr, at);
    } else if (at && txRequested_) {
        if (!txActive_) EndTransmission(false);  // not yet on the bus: cancelled
        else abortAfter_ = true;                 // on the bus: no retransmission after it
    }
}

void Sja1000::RequestTransmission(bool selfReception, bool singleShot) {
    // Listen-only forbids sending; a request while one is pending changes nothing.
    if ((mod_ & MOD_LOM) || txRequested_) return;
    txFrame_ = DecodeTxBuffer();
    txRequested_ = true;
    tcs_ = false;
    selfRx_ = selfReception;
    singleShot_ = singleShot;
    abortAfter_ = false;
    WakeBus();
}

CanFrame Sja1000::DecodeTxBuffer() const { return Pelican() ? DecodeFrame(txBuf_) : DecodeBasicFrame(txBuf_); }

}  // namespace hw
