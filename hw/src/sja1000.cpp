#include "hw/sja1000.h"

#include <algorithm>
#include <utility>

#include "hw/frame_wire.h"

#include "hw/virtual_bus.h"

namespace hw {

using namespace sja;

namespace {

constexpr unsigned kPassiveLimit = 128;   // a counter at or above: error passive
constexpr unsigned kRecoveryOccurrences = 128;
constexpr unsigned kIdleRunBits = 11;
constexpr unsigned kCounterMax = 255;      // RXERR saturates here; TXERR beyond it is bus-off
constexpr unsigned kBusOffTxCount = 127;   // TXERR at bus-off: the recovery counts down from it
constexpr unsigned kPassiveRxSuccess = 119;  // RXERR after a good frame while above 127
constexpr unsigned kErrorStep = 8;          // a transmit error, or a receiver's dominant bit after its flag

// Bytes a message takes in the receive FIFO, from its frame information byte.
uint8_t StoredSize(uint8_t info) {
    const uint8_t header = (info & FI_FF) ? kEffHeaderBytes : kSffHeaderBytes;
    if (info & FI_RTR) return header;
    return header + std::min<uint8_t>(info & FI_DLC_MASK, kMaxDataBytes);
}

// BasicCAN keeps a message as its two descriptor bytes (ID.10-3; ID.2-0, RTR, DLC) and
// its data bytes; the size follows from the second descriptor byte.
uint8_t StoredSizeBasic(uint8_t descriptor2) {
    if (descriptor2 & BASIC_ID2_RTR) return kBasicHeaderBytes;
    return kBasicHeaderBytes + std::min<uint8_t>(descriptor2 & BASIC_ID2_DLC_MASK, kMaxDataBytes);
}

uint8_t EncodeBasic(const CanFrame& f, uint8_t out[basic::kBufferBytes]) {
    out[0] = static_cast<uint8_t>(f.id >> SFF_ID_SHIFT1);
    out[1] = static_cast<uint8_t>((f.id & SFF_ID_LOW_MASK) << SFF_ID_SHIFT2 | (f.remote ? BASIC_ID2_RTR : 0) |
                                  (f.dlc & BASIC_ID2_DLC_MASK));
    uint8_t n = kBasicHeaderBytes;
    for (int i = 0; i < f.DataBytes(); ++i) out[n++] = f.data[i];
    return n;
}

// Frame information, identifier and data bytes as the FIFO and the window hold them.
uint8_t EncodeFrame(const CanFrame& f, uint8_t out[kFrameBytes]) {
    out[0] = (f.extended ? FI_FF : 0) | (f.remote ? FI_RTR : 0) | (f.dlc & FI_DLC_MASK);
    uint8_t n = 1;
    if (f.extended) {
        out[n++] = static_cast<uint8_t>(f.id >> EFF_ID_SHIFT1);
        out[n++] = static_cast<uint8_t>(f.id >> EFF_ID_SHIFT2);
        out[n++] = static_cast<uint8_t>(f.id >> EFF_ID_SHIFT3);
        out[n++] = static_cast<uint8_t>((f.id & EFF_ID_LOW_MASK) << EFF_ID_SHIFT4 | (f.remote ? EFF_ID4_RTR : 0));
    } else {
        out[n++] = static_cast<uint8_t>(f.id >> SFF_ID_SHIFT1);
        out[n++] = static_cast<uint8_t>((f.id & SFF_ID_LOW_MASK) << SFF_ID_SHIFT2 | (f.remote ? SFF_ID2_RTR : 0));
    }
    for (int i = 0; i < f.DataBytes(); ++i) out[n++] = f.data[i];
    return n;
}

// Bits of ID2 (standard) and ID4 (extended) the filters compare: the identifier's low bits
// and RTR; the bits below them are not compared.
constexpr uint8_t kSffId2Compared = 0xF0;
constexpr uint8_t kEffId4Compared = 0xFC;
constexpr uint8_t kLowNibble = 0x0F;
constexpr uint8_t kNibbleBits = 4;

// An acceptance code bit must equal the frame's bit unless its mask bit says "don't care".
bool Match(uint8_t value, uint8_t code, uint8_t mask, uint8_t compared = 0xFF) {
    return ((value ^ code) & ~mask & compared) == 0;
}

}  // namespace

Sja1000::Sja1000(uint32_t crystalHz) : crystalHz_(crystalHz ? crystalHz : 16'000'000) {
    HardwareReset();
}

Sja1000::~Sja1000() {
    VirtualBus* bus;
    {
        std::lock_guard lock(mu_);
        bus = bus_;
        bus_ = nullptr;
    }
    if (bus) bus->Detach(this);
}

void Sja1000::ConnectBus(VirtualBus* bus) {
    VirtualBus* old;
    {
        std::lock_guard lock(mu_);
        old = bus_;
        bus_ = bus;
    }
    if (old == bus) return;
    if (old) old->Detach(this);
    if (bus) bus->Attach(this);
}

void Sja1000::SetIrqSink(std::function<void(bool)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    if (sink_) sink_(irqLevel_);
}

bool Sja1000::IrqAsserted() const {
    std::lock_guard lock(mu_);
    return irqLevel_;
}

void Sja1000::HardwareReset() {
    std::lock_guard lock(mu_);
    // Values the datasheet leaves undefined (IER, BTR0/1, OCR, ACR, AMR, TX buffer)
    // come up as 0 here.
    mod_ = MOD_RM;
    cdr_ = 0;
    ier_ = ir_ = 0;
    btr0_ = btr1_ = ocr_ = 0;
    basicCr_ = 0;
    ewlr_ = EWLR_DEFAULT;
    alc_ = ecc_ = 0;
    alcArmed_ = eccArmed_ = true;
    std::fill(std::begin(acr_), std::end(acr_), 0);
    std::fill(std::begin(amr_), std::end(amr_), 0);
    std::fill(std::begin(txBuf_), std::end(txBuf_), 0);
    tec_ = rec_ = 0;
    forceBusOff_ = false;
    std::fill(std::begin(ram_), std::end(ram_), 0);
    rbsa_ = writePtr_ = used_ = rmc_ = 0;
    dos_ = false;
    txRequested_ = txActive_ = rxActive_ = false;
    tcs_ = true;
    singleShot_ = selfRx_ = abortAfter_ = false;
    suspendUntilNs_ = 0;
    busOff_ = errorWarning_ = errorPassive_ = bsReported_ = false;
    link_ = Link::Off;
    bitRate_ = 0;
    UpdateIrq();
}

// ---------------------------------------------------------------------------------
// Interrupt output

uint8_t Sja1000::RiBit() const { return (rmc_ > 0 && (Enabled() & IR_RI)) ? IR_RI : 0; }

// PeliCAN: IER. BasicCAN: CR's four enable bits for RI, TI, EI and DOI (the same IR bit
// positions, one lower); the wake-up interrupt has no enable there. The PeliCAN-only
// sources (EPI, ALI, BEI) never latch in BasicCAN.
uint8_t Sja1000::Enabled() const {
    if (Pelican()) return ier_;
    return static_cast<uint8_t>(((basicCr_ & CR_IE_MASK) >> 1) | IR_WUI);
}

void Sja1000::Raise(uint8_t irBit) {
    // A source only latches when it is enabled at the moment of the event.
    if (Enabled() & irBit) ir_ |= irBit;
}

// The one place the interrupt output is computed. `receivePulse`: RI was cleared and
// set again by a release with more messages waiting; if RI alone held the output, the
// output goes inactive for that moment, which an edge-triggered line sees as new.
void Sja1000::UpdateIrq(bool receivePulse) {
    const bool level = (ir_ | RiBit()) != 0;
    if (receivePulse && level && irqLevel_ && ir_ == 0) {
        if (sink_) {
            sink_(false);
            sink_(true);
        }
        return;
    }
    if (level == irqLevel_) return;
    irqLevel_ = level;
    if (sink_) sink_(level);
}

// ---------------------------------------------------------------------------------
// Port access

uint8_t Sja1000::PortRead(uint16_t offset) { return ReadRegister(static_cast<uint8_t>(offset & kPortMask)); }

void Sja1000::PortWrite(uint16_t offset, uint8_t value) {
    WriteRegister(static_cast<uint8_t>(offset & kPortMask), value);
}

uint8_t Sja1000::ReadRegister(uint8_t reg) {
    std::lock_guard lock(mu_);
    return Pelican() ? ReadPelican(reg & kAddressMask) : ReadBasic(reg & kPortMask);
}

void Sja1000::WriteRegister(uint8_t reg, uint8_t value) {
    std::lock_guard lock(mu_);
    if (Pelican()) WritePelican(reg & kAddressMask, value);
    else WriteBasic(reg & kPortMask, value);
    UpdateIrq();
}

uint8_t Sja1000::StatusLocked() const {
    // RS and TS together mean "waiting for bus idle": in reset mode and until the
    // controller has joined the bus (or finished bus-off recovery).
    const bool waiting = InReset() || link_ == Link::Joining || link_ == Link::Recovering;
    uint8_t sr = 0;
    if (rmc_ > 0) sr |= SR_RBS;
    if (dos_) sr |= SR_DOS;
    if (!txRequested_) sr |= SR_TBS;
    if (tcs_) sr |= SR_TCS;
    if (rxActive_ || waiting) sr |= SR_RS;
    if (txActive_ || waiting) sr |= SR_TS;
    if (errorWarning_) sr |= SR_ES;
    if (busOff_) sr |= SR_BS;
    return sr;
}

uint8_t Sja1000::ReadPelican(uint8_t reg) {
    const bool reset = InReset();
    if (reg >= FI && reg < FI + kFrameBytes) {
        if (!reset) return ram_[(rbsa_ + reg - FI) % kFifoBytes];
        if (reg < AMR0) return acr_[reg - ACR0];
        if (reg < AMR0 + kAcceptanceBytes) return amr_[reg - AMR0];
        return 0;
    }
    if (reg >= RX_FIFO_RAM) {
        if (reg < RX_FIFO_RAM + kFifoBytes) return ram_[reg - RX_FIFO_RAM];
        if (reg < TX_BUFFER_RAM + kFrameBytes) return txBuf_[reg - TX_BUFFER_RAM];
        return 0;
    }
    switch (reg) {
        case MOD: return mod_ & MOD_MASK;
        case SR: return StatusLocked();
        case IR: {
            const uint8_t value = ir_ | RiBit();
            ir_ = 0;  // every bit but RI, which follows the FIFO
            UpdateIrq();
            return value;
        }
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
    if (reg >= FI && reg < FI + kFrameBytes) {
        if (!reset) {
            // The transmit buffer takes writes only while it is released.
            if (!txRequested_) txBuf_[reg - FI] = value;
        } else if (reg < AMR0) {
            acr_[reg - ACR0] = value;
        } else if (reg < AMR0 + kAcceptanceBytes) {
            amr_[reg - AMR0] = value;
        }
        return;
    }
    if (reg >= RX_FIFO_RAM) {
        if (reset && reg < RX_FIFO_RAM + kFifoBytes) ram_[reg - RX_FIFO_RAM] = value;
        else if (reset && reg >= TX_BUFFER_RAM && reg < TX_BUFFER_RAM + kFrameBytes) txBuf_[reg - TX_BUFFER_RAM] = value;
        return;
    }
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

uint8_t Sja1000::ReadBasic(uint8_t reg) {
    const bool reset = InReset();
    if (reg >= basic::TXBUF && reg < basic::TXBUF + basic::kBufferBytes) return reset ? basic::kHidden : txBuf_[reg - basic::TXBUF];
    if (reg >= basic::RXBUF && reg < basic::RXBUF + basic::kBufferBytes) return ram_[(rbsa_ + reg - basic::RXBUF) % kFifoBytes];
    switch (reg) {
        case basic::CR: return CR_ALWAYS_ONE | basicCr_ | (reset ? CR_RR : 0);  // bit 6 as written
        case basic::CMR: return basic::kHidden;
        case basic::SR: {
            // Only the PeliCAN map shows "waiting for bus idle" in reset mode.
            const uint8_t sr = StatusLocked();
            return reset ? sr & ~(SR_RS | SR_TS) : sr;
        }
        case basic::IR: {
            const uint8_t value = IR_BASIC_ONES | ((ir_ | RiBit()) & IR_BASIC_MASK);
            ir_ = 0;  // every bit but RI, which follows the FIFO
            UpdateIrq();
            return value;
        }
        case basic::ACR: return reset ? acr_[0] : basic::kHidden;
        case basic::AMR: return reset ? amr_[0] : basic::kHidden;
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
        case basic::CR:
            // Bit 6 (a synchronisation mode of the chip's predecessor) reads back as
            // written and does nothing.
            basicCr_ = value & (CR_IE_MASK | CR_SYNC);
            if ((value & CR_RR) && !reset) EnterReset();
            else if (!(value & CR_RR) && reset) LeaveReset();
            break;
        case basic::ACR: if (reset) acr_[0] = value; break;
        case basic::AMR: if (reset) amr_[0] = value; break;
        case basic::BTR0: if (reset) btr0_ = value; break;
        case basic::BTR1: if (reset) btr1_ = value; break;
        case basic::OCR: if (reset) ocr_ = value; break;
        case basic::CMR: Command(value); break;
        case basic::CDR: WriteClockDivider(value); break;
        default: break;
    }
}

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

// ---------------------------------------------------------------------------------
// Modes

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

uint32_t Sja1000::ComputeBitRate() const {
    // Register fields hold each count less one.
    const uint32_t prescaler = (btr0_ & BTR0_BRP_MASK) + 1u;
    const uint32_t tseg1 = (btr1_ & BTR1_TSEG1_MASK) + 1u;
    const uint32_t tseg2 = ((btr1_ & BTR1_TSEG2_MASK) >> BTR1_TSEG2_SHIFT) + 1u;
    return crystalHz_ / (2 * prescaler * (kSyncSegQuanta + tseg1 + tseg2));
}

uint32_t Sja1000::CurrentBitRate() const {
    std::lock_guard lock(mu_);
    return InReset() ? 0 : ComputeBitRate();
}

uint64_t Sja1000::NowOnBus() const { return bus_ ? bus_->NowNs() : 0; }

void Sja1000::WakeBus() {
    if (bus_) bus_->Wake();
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
        // Listen-only forbids sending; a request while one is pending changes nothing.
        if ((mod_ & MOD_LOM) || txRequested_) return;
        txFrame_ = DecodeTxBuffer();
        txRequested_ = true;
        tcs_ = false;
        selfRx_ = srr && !tr;
        singleShot_ = at;
        abortAfter_ = false;
        WakeBus();
    } else if (at && txRequested_) {
        if (!txActive_) EndTransmission(false);  // not yet on the bus: cancelled
        else abortAfter_ = true;                 // on the bus: no retransmission after it
    }
}

void Sja1000::ReleaseReceiveBuffer() {
    if (rmc_ == 0) return;  // nothing to release: the pointers stay where they are
    const uint8_t size = Pelican() ? StoredSize(ram_[rbsa_]) : StoredSizeBasic(ram_[(rbsa_ + 1) % kFifoBytes]);
    rbsa_ = (rbsa_ + size) % kFifoBytes;
    used_ -= std::min(size, used_);
    --rmc_;
    if (rmc_ > 0) UpdateIrq(true);
}

CanFrame Sja1000::DecodeTxBuffer() const {
    CanFrame f;
    if (!Pelican()) {
        // BasicCAN: ID.10-3; ID.2-0, RTR, DLC; data bytes.
        f.id = (uint32_t{txBuf_[0]} << SFF_ID_SHIFT1 | txBuf_[1] >> SFF_ID_SHIFT2) & SFF_ID_MASK;
        f.remote = txBuf_[1] & BASIC_ID2_RTR;
        f.dlc = txBuf_[1] & BASIC_ID2_DLC_MASK;
        for (int i = 0; i < f.DataBytes(); ++i) f.data[i] = txBuf_[kBasicHeaderBytes + i];
        return f;
    }
    const uint8_t info = txBuf_[0];
    f.extended = info & FI_FF;
    f.remote = info & FI_RTR;
    f.dlc = info & FI_DLC_MASK;
    const uint8_t* b = txBuf_ + 1;
    if (f.extended) {
        f.id = (uint32_t{b[0]} << EFF_ID_SHIFT1 | uint32_t{b[1]} << EFF_ID_SHIFT2 | uint32_t{b[2]} << EFF_ID_SHIFT3 |
                b[3] >> EFF_ID_SHIFT4) & EFF_ID_MASK;
        b += kEffHeaderBytes - 1;
    } else {
        f.id = (uint32_t{b[0]} << SFF_ID_SHIFT1 | b[1] >> SFF_ID_SHIFT2) & SFF_ID_MASK;
        b += kSffHeaderBytes - 1;
    }
    for (int i = 0; i < f.DataBytes(); ++i) f.data[i] = b[i];
    return f;
}

void Sja1000::EndTransmission(bool success) {
    txRequested_ = false;
    tcs_ = success;
    singleShot_ = selfRx_ = abortAfter_ = false;
    Raise(IR_TI);
}

// ---------------------------------------------------------------------------------
// Fault confinement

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

void Sja1000::AfterFailedAttempt() {
    if (singleShot_ || abortAfter_) EndTransmission(false);
    // Otherwise the request stays and the frame is retried at the next bus idle.
}

// ---------------------------------------------------------------------------------
// The bus side

bool Sja1000::Online() const {
    std::lock_guard lock(mu_);
    return link_ == Link::Online;
}

uint32_t Sja1000::BitRate() const {
    std::lock_guard lock(mu_);
    return link_ == Link::Online ? bitRate_ : 0;
}

bool Sja1000::Acknowledges() const {
    std::lock_guard lock(mu_);
    return !(mod_ & (MOD_LOM | MOD_SM));
}

bool Sja1000::SendsActiveErrorFlags() const {
    std::lock_guard lock(mu_);
    return !(mod_ & MOD_LOM) && tec_ < kPassiveLimit && rec_ < kPassiveLimit;
}

bool Sja1000::RequiresAck() const {
    std::lock_guard lock(mu_);
    return !(mod_ & MOD_STM);
}

bool Sja1000::HasPendingFrame(uint64_t nowNs) const {
    // Reset mode takes the link off the bus, so a controller in reset has no frame.
    if (link_ != Link::Online || !txRequested_ || txActive_ || (mod_ & MOD_SM)) return false;
    return nowNs >= suspendUntilNs_;
}

std::optional<CanFrame> Sja1000::PendingFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!HasPendingFrame(nowNs)) return std::nullopt;
    return txFrame_;
}

std::optional<FrameOffer> Sja1000::OfferFrame(uint64_t nowNs) {
    std::lock_guard lock(mu_);
    if (!HasPendingFrame(nowNs)) return std::nullopt;
    return FrameOffer{txFrame_, bitRate_};
}

uint64_t Sja1000::NextChangeNs(uint64_t nowNs) const {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    if (fromNs != lastIdleToNs_ || runFromNs_ == kNever) runFromNs_ = fromNs;
    lastIdleToNs_ = toNs;
    if (link_ != Link::Joining && link_ != Link::Recovering) return;
    const uint64_t runFrom = std::max(runFromNs_, waitFromNs_);
    const uint64_t occurrenceNs = kIdleRunBits * bitNs_;
    if (link_ == Link::Joining) {
        if (toNs >= runFrom + occurrenceNs) link_ = Link::Online;
        return;
    }
    const uint64_t from = std::max(runFrom, countFromNs_);
    if (toNs < from + occurrenceNs) return;
    const uint64_t n = (toNs - from) / occurrenceNs;
    occurrences_ += static_cast<unsigned>(std::min<uint64_t>(n, kRecoveryOccurrences));
    countFromNs_ = from + n * occurrenceNs;
    // TXERR shows the recovery's progress as it counts down.
    tec_ = kBusOffTxCount - std::min(occurrences_, kBusOffTxCount);
    if (occurrences_ >= kRecoveryOccurrences) {
        busOff_ = false;
        tec_ = rec_ = 0;
        link_ = Link::Online;
        UpdateErrorState();
        UpdateIrq();
    }
}

void Sja1000::FrameStarted(const CanFrame& frame, bool sender, uint64_t) {
    std::lock_guard lock(mu_);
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

void Sja1000::StoreShadow(const CanFrame& frame) {
    // The chip writes what it sends into the FIFO RAM at the write pointer without
    // making it a message, so an empty FIFO's window shows the last sent frame.
    uint8_t bytes[kFrameBytes];
    const uint8_t n = std::min<uint8_t>(Pelican() ? EncodeFrame(frame, bytes) : EncodeBasic(frame, bytes),
                                        kFifoBytes - used_);
    for (uint8_t i = 0; i < n; ++i) ram_[(writePtr_ + i) % kFifoBytes] = bytes[i];
}

void Sja1000::ArbitrationLost(const CanFrame& winner, uint64_t) {
    std::lock_guard lock(mu_);
    if (!txRequested_) return;
    const uint32_t diff = ArbitrationKey(txFrame_) ^ ArbitrationKey(winner);
    if (alcArmed_ && diff != 0) {
        alc_ = static_cast<uint8_t>(__builtin_clz(diff));
        alcArmed_ = false;
        Raise(IR_ALI);
    }
    if (singleShot_) EndTransmission(false);
    UpdateIrq();
}

void Sja1000::FrameError(const FrameErrorView& view, bool, uint64_t) {
    std::lock_guard lock(mu_);
    error_ = view;
}

uint64_t Sja1000::StoppedSendingNs() const {
    std::lock_guard lock(mu_);
    return stoppedSendingNs_;
}

// The frame is valid for a receiver at the last but one bit of end of frame: it is stored
// (RBS, RI) and counted then, one bit before its sender's success.
void Sja1000::FrameValid(const CanFrame& frame, uint64_t) {
    std::lock_guard lock(mu_);
    if (!rxActive_ || rxValid_) return;
    rxValid_ = true;
    if (!(mod_ & MOD_LOM)) {
        if (rec_ >= kPassiveLimit) rec_ = kPassiveRxSuccess;
        else if (rec_ > 0) --rec_;
    }
    Receive(frame);
    UpdateErrorState();
    UpdateIrq();
}

// Consecutive dominant bits after its own error flag (the bus held dominant): +8 after the
// 14th (8th after a passive flag) and for every 8 more.
void Sja1000::CountDominantAfterFlag(unsigned& counter, const FrameErrorView& view) {
    counter += kErrorStep * DominantSequences(view.dominantAfterFlag, view.activeFlag);
}

void Sja1000::FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) {
    std::lock_guard lock(mu_);
    const std::optional<FrameErrorView> error = std::exchange(error_, std::nullopt);
    if (sender) {
        if (!txActive_) return;  // reset mode came in between
        txActive_ = false;
        const bool passive = tec_ >= kPassiveLimit || rec_ >= kPassiveLimit;
        if (error && error->lostArbitration) {
            // It read a dominant bit for a recessive identifier bit that nobody sent: lost
            // arbitration, then it listened and met the error as a receiver.
            if (alcArmed_) {
                alc_ = error->lostAtBit;
                alcArmed_ = false;
                Raise(IR_ALI);
            }
            rec_ = std::min(rec_ + 1, kCounterMax);
            CaptureError(error->code | ECC_RX);
            CountDominantAfterFlag(rec_, *error);
            rec_ = std::min(rec_, kCounterMax);
            if (singleShot_ || abortAfter_) EndTransmission(false);
        } else {
            switch (outcome) {
                case FrameOutcome::Success:
                    if (tec_ > 0) --tec_;
                    if (selfRx_) Receive(frame);
                    EndTransmission(true);
                    break;
                case FrameOutcome::NoAck:
                    CaptureError(error ? error->code : ECC_OTHER | ECC_SEG_ACK_SLOT);
                    // An error-passive sender whose passive flag met no dominant bit
                    // keeps its count: a lone node stays error passive.
                    if (error ? error->counted : !passive) tec_ += kErrorStep;
                    AfterFailedAttempt();
                    break;
                default:
                    CaptureError(error ? error->code : ECC_BIT | ECC_SEG_DATA);
                    if (!error || error->counted) tec_ += kErrorStep;
                    AfterFailedAttempt();
                    break;
            }
            if (error) CountDominantAfterFlag(tec_, *error);
        }
        if (passive) suspendUntilNs_ = nowNs + (kIntermissionBits + kSuspendBits) * bitNs_;
    } else {
        if (!rxActive_) return;
        rxActive_ = false;
        const bool listenOnly = mod_ & MOD_LOM;
        switch (outcome) {
            case FrameOutcome::Success:
                if (rxValid_) break;  // stored when it became valid
                if (!listenOnly) {
                    if (rec_ >= kPassiveLimit) rec_ = kPassiveRxSuccess;
                    else if (rec_ > 0) --rec_;
                }
                Receive(frame);
                break;
            case FrameOutcome::NoAck:
                // Receivers that acknowledge make an ACK error impossible unless the slot
                // was disturbed; then they meet the sender's flag like any error.
                if (!error) break;
                [[fallthrough]];
            default:
                if (listenOnly) break;  // counters frozen, no error flags
                rec_ += 1;
                if (error) {
                    // A receiver that meets a dominant bit right after its own error flag
                    // (others' flags came later, or the bus is held dominant) adds 8.
                    if (error->dominantAfterFlag > 0) rec_ += kErrorStep;
                    CountDominantAfterFlag(rec_, *error);
                }
                rec_ = std::min(rec_, kCounterMax);
                CaptureError(ECC_RX | (error ? error->code
                                             : outcome == FrameOutcome::BitRateError ? (ECC_STUFF | ECC_SEG_ID28_21)
                                                                                     : (ECC_STUFF | ECC_SEG_DATA)));
                break;
        }
    }
    UpdateErrorState();
    UpdateIrq();
}

// The filters compare a frame's bytes as the receive buffer would hold them: the identifier
// bytes with the RTR bit, and for standard frames the first data bytes.
bool Sja1000::Accepts(const CanFrame& f) const {
    uint8_t bytes[kFrameBytes];
    EncodeFrame(f, bytes);
    const uint8_t* id = bytes + 1;
    if (!Pelican()) {
        // BasicCAN stores standard frames only (extended ones it tolerates and
        // acknowledges); one 8-bit filter on ID.10-3.
        return !f.extended && Match(id[0], acr_[0], amr_[0]);
    }
    const int n = f.DataBytes();
    const uint8_t* data = bytes + kSffHeaderBytes;
    if (mod_ & MOD_AFM) {  // one 32-bit filter
        if (f.extended) {
            return Match(id[0], acr_[0], amr_[0]) && Match(id[1], acr_[1], amr_[1]) &&
                   Match(id[2], acr_[2], amr_[2]) && Match(id[3], acr_[3], amr_[3], kEffId4Compared);
        }
        return Match(id[0], acr_[0], amr_[0]) && Match(id[1], acr_[1], amr_[1], kSffId2Compared) &&
               (n < 1 || Match(data[0], acr_[2], amr_[2])) && (n < 2 || Match(data[1], acr_[3], amr_[3]));
    }
    // Two 16-bit filters; a frame passes if either does.
    if (f.extended) {
        return (Match(id[0], acr_[0], amr_[0]) && Match(id[1], acr_[1], amr_[1])) ||
               (Match(id[0], acr_[2], amr_[2]) && Match(id[1], acr_[3], amr_[3]));
    }
    bool first = Match(id[0], acr_[0], amr_[0]) && Match(id[1], acr_[1], amr_[1], kSffId2Compared);
    if (first && n >= 1) {
        // The first data byte's nibbles sit in the low nibbles of ACR1 and ACR3.
        first = Match(static_cast<uint8_t>(data[0] >> kNibbleBits), acr_[1], amr_[1], kLowNibble) &&
                Match(static_cast<uint8_t>(data[0] & kLowNibble), acr_[3], amr_[3], kLowNibble);
    }
    const bool second = Match(id[0], acr_[2], amr_[2]) && Match(id[1], acr_[3], amr_[3], kSffId2Compared);
    return first || second;
}

void Sja1000::Receive(const CanFrame& frame) {
    if (!Accepts(frame)) return;
    uint8_t bytes[kFrameBytes];
    const uint8_t n = Pelican() ? EncodeFrame(frame, bytes) : EncodeBasic(frame, bytes);
    if (used_ + n > kFifoBytes) {
        // Dropped whole; only the first loss since the last CDO interrupts.
        if (!dos_) {
            dos_ = true;
            Raise(IR_DOI);
        }
        return;
    }
    for (uint8_t i = 0; i < n; ++i) ram_[(writePtr_ + i) % kFifoBytes] = bytes[i];
    writePtr_ = (writePtr_ + n) % kFifoBytes;
    used_ += n;
    ++rmc_;
}

// ---------------------------------------------------------------------------------
// Views

uint8_t Sja1000::PeekStatus() const {
    std::lock_guard lock(mu_);
    return StatusLocked();
}

uint8_t Sja1000::PeekInterrupts() const {
    std::lock_guard lock(mu_);
    return ir_ | RiBit();
}

unsigned Sja1000::TxErrorCounter() const {
    std::lock_guard lock(mu_);
    return tec_;
}

unsigned Sja1000::RxErrorCounter() const {
    std::lock_guard lock(mu_);
    return rec_;
}

bool Sja1000::BusOff() const {
    std::lock_guard lock(mu_);
    return busOff_;
}

bool Sja1000::ErrorPassive() const {
    std::lock_guard lock(mu_);
    return errorPassive_;
}

std::optional<ControllerStatus> Sja1000::Controller() const {
    std::lock_guard lock(mu_);
    ControllerStatus s;
    s.txErrors = static_cast<uint8_t>(std::min(tec_, kCounterMax));
    s.rxErrors = static_cast<uint8_t>(rec_);
    // As SR and the last EI/EPI told the host; reset mode hides the counters' state.
    if (busOff_) s.state = ControllerState::BusOff;
    else if (InReset()) s.state = ControllerState::Stopped;
    else if (errorPassive_) s.state = ControllerState::ErrorPassive;
    else if (errorWarning_) s.state = ControllerState::ErrorWarning;
    else s.state = ControllerState::ErrorActive;
    return s;
}

unsigned Sja1000::MessagesWaiting() const {
    std::lock_guard lock(mu_);
    return rmc_;
}

}  // namespace hw
