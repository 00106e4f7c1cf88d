// The controller as a whole: its life, its bus, its interrupt output and the views without
// side effects. The register map, the receive FIFO, the bus side and fault confinement are
// in sja1000_registers.cpp, sja1000_fifo.cpp, sja1000_bus.cpp and sja1000_fault.cpp.
#include "hw/sja1000.h"

#include <algorithm>
#include <utility>

#include "hw/virtual_bus.h"

namespace hw {

using namespace sja;

Sja1000::Sja1000(uint32_t crystalHz) : crystalHz_(crystalHz ? crystalHz : kDefaultCrystalHz) {
    HardwareReset();
}

Sja1000::~Sja1000() {
    VirtualBus* bus;
    {
        ChipLock lock(*this);
        bus = bus_;
        bus_ = nullptr;
    }
    if (bus) bus->Detach(this);
}

void Sja1000::ConnectBus(VirtualBus* bus) {
    VirtualBus* old;
    {
        ChipLock lock(*this);
        old = bus_;
        bus_ = bus;
    }
    if (old == bus) return;
    if (old) old->Detach(this);
    if (bus) bus->Attach(this);
}

void Sja1000::SetIrqSink(std::function<void(bool)> sink) {
    ChipLock lock(*this);
    std::lock_guard sinkLock(sinkMu_);
    sink_ = std::move(sink);
    if (sink_) sink_(irqLevel_);
}

bool Sja1000::IrqAsserted() const { return Published() & kPubIrq; }

void Sja1000::HardwareReset() {
    ChipLock lock(*this);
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
    filter_ = {};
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

uint64_t Sja1000::NowOnBus() const { return bus_ ? bus_->NowNs() : 0; }

void Sja1000::WakeBus() { wakeBus_ = true; }

// ---------------------------------------------------------------------------------
// Interrupt output

uint8_t Sja1000::RiBit() const { return (rmc_ > 0 && (Enabled() & IR_RI)) ? IR_RI : 0; }

// PeliCAN: IER. BasicCAN: CR's four enable bits for RI, TI, EI and DOI (the same IR bit
// positions, one lower); the wake-up interrupt has no enable there. The PeliCAN-only
// sources (EPI, ALI, BEI) never latch in BasicCAN.
uint8_t Sja1000::Enabled() const {
    if (Pelican()) return ier_;
    return static_cast<uint8_t>(((basicCr_ & CR_IE_MASK) >> CR_IE_SHIFT) | IR_WUI);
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
        QueueLevel(false);
        QueueLevel(true);
        return;
    }
    if (level == irqLevel_) return;
    irqLevel_ = level;
    QueueLevel(level);
}

// The queue alternates between levels; when full, its two oldest entries (one pulse)
// go, which keeps the last level and merges two edges into one, as a line that is
// slow to be looked at would.
void Sja1000::QueueLevel(bool level) {
    if (queuedCount_ == kMaxQueuedLevels) {
        std::copy(queuedLevels_ + 2, queuedLevels_ + kMaxQueuedLevels, queuedLevels_);
        queuedCount_ -= 2;
    }
    queuedLevels_[queuedCount_++] = level;
}

// Called at the end of most locked sections: kept free of branches.
void Sja1000::Publish() const {
    const auto flag = [](bool set, uint64_t bit) { return set ? bit : 0; };
    const bool online = link_ == Link::Online;
    const bool waitingToSend = txRequested_ && !txActive_;
    const bool listenOnly = mod_ & MOD_LOM, sleeping = mod_ & MOD_SM;
    const uint64_t p = uint64_t{StatusLocked()} << kPubSrShift |
                       uint64_t{std::min<unsigned>(tec_, kPubWord)} << kPubTecShift |
                       uint64_t{std::min<unsigned>(rec_, kPubByte)} << kPubRecShift |
                       uint64_t{rmc_} << kPubRmcShift | flag(online, kPubOnline) |
                       flag(!listenOnly && !sleeping, kPubAcknowledges) |
                       flag(!(mod_ & MOD_STM), kPubRequiresAck) |
                       flag(!listenOnly && !CountersPassive(), kPubActiveFlags) | flag(irqLevel_, kPubIrq) |
                       flag(busOff_, kPubBusOff) | flag(errorPassive_, kPubErrorPassive) |
                       flag(errorWarning_, kPubErrorWarning) | flag(InReset(), kPubReset) |
                       flag(online && waitingToSend && !sleeping, kPubMayOffer) |
                       flag(link_ == Link::Off || (online && !waitingToSend), kPubNoChange);
    published_.store(p, std::memory_order_release);
    publishedBitRate_.store(online ? bitRate_ : 0, std::memory_order_release);
}

// The bus is woken only once the summary shows what woke it: a bus thread that asked
// before would find nothing to do and sleep on.
void Sja1000::UnlockAndDeliver(bool publish) const {
    if (publish) Publish();
    VirtualBus* const wake = wakeBus_ ? bus_ : nullptr;
    wakeBus_ = false;
    if (queuedCount_ == 0) {
        mu_.unlock();
        if (wake) wake->Wake();
        return;
    }
    bool levels[kMaxQueuedLevels];
    const unsigned count = queuedCount_;
    std::copy(queuedLevels_, queuedLevels_ + count, levels);
    queuedCount_ = 0;
    std::lock_guard sinkLock(sinkMu_);  // before mu_ goes: the next changes queue behind these
    mu_.unlock();
    if (wake) wake->Wake();
    if (!sink_) return;
    for (unsigned i = 0; i < count; ++i) sink_(levels[i]);
}

// ---------------------------------------------------------------------------------
// Views

uint8_t Sja1000::PeekStatus() const { return static_cast<uint8_t>(Field(Published(), kPubSrShift, kPubByte)); }

uint8_t Sja1000::PeekInterrupts() const {
    ChipLock lock(*this, ChipLock::KeepsSummary);
    return ir_ | RiBit();
}

unsigned Sja1000::TxErrorCounter() const {
    return static_cast<unsigned>(Field(Published(), kPubTecShift, kPubWord));
}

unsigned Sja1000::RxErrorCounter() const {
    return static_cast<unsigned>(Field(Published(), kPubRecShift, kPubByte));
}

bool Sja1000::BusOff() const { return Published() & kPubBusOff; }

bool Sja1000::ErrorPassive() const { return Published() & kPubErrorPassive; }

std::optional<ControllerStatus> Sja1000::Controller() const {
    const uint64_t p = Published();
    ControllerStatus s;
    s.txErrors = static_cast<uint8_t>(std::min<uint64_t>(Field(p, kPubTecShift, kPubWord), kCounterMax));
    s.rxErrors = static_cast<uint8_t>(Field(p, kPubRecShift, kPubByte));
    // As SR and the last EI/EPI told the host; reset mode hides the counters' state.
    if (p & kPubBusOff) s.state = ControllerState::BusOff;
    else if (p & kPubReset) s.state = ControllerState::Stopped;
    else if (p & kPubErrorPassive) s.state = ControllerState::ErrorPassive;
    else if (p & kPubErrorWarning) s.state = ControllerState::ErrorWarning;
    else s.state = ControllerState::ErrorActive;
    return s;
}

unsigned Sja1000::MessagesWaiting() const {
    return static_cast<unsigned>(Field(Published(), kPubRmcShift, kPubByte));
}

// The bus side's questions that only read a status.

bool Sja1000::Online() const { return Published() & kPubOnline; }

uint32_t Sja1000::BitRate() const { return publishedBitRate_.load(std::memory_order_acquire); }

bool Sja1000::Acknowledges() const { return Published() & kPubAcknowledges; }

bool Sja1000::RequiresAck() const { return Published() & kPubRequiresAck; }

bool Sja1000::SendsActiveErrorFlags() const { return Published() & kPubActiveFlags; }

}  // namespace hw
