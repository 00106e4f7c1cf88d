// The SJA1000-type controller, as one node of a virtual bus and one device in the I/O
// space (32 ports from its I/O base, one interrupt line). It takes part in bus traffic in
// both register maps: PeliCAN, and BasicCAN (the power-up map, standard frames only).
//
// Behaves as the datasheet describes the chip (see docs/hw.md for the few choices
// where it is silent). Register r is port offset r; reads and writes have the chip's
// side effects (IR read-to-clear, CMR commands, the receive window). The interrupt
// output is a level, recomputed by one function after every change and reported to
// the sink only when it changes (the card wires it to an ISA line).
//
// The sources follow the chip's seams (see docs/hw.md): the register map, the receive FIFO,
// the bus side and fault confinement each in a file of their own; the frame codec and the
// acceptance filter are pure functions (sja1000_frame_bytes.h, sja1000_filter.h).
//
// Thread-safety: one lock guards all state; the bus thread and any number of
// port-I/O callers may meet here. The views without side effects and the bus's questions
// that only read a status (bit rate, acknowledging, error flags, a frame to offer) take no
// lock: they read a summary published as each locked section ends, so they see the state
// as it was when the lock was last let go. The sink is called right after that lock is let go,
// with the output's changes in the order they were made (a second lock, taken before the
// first is let go, keeps that order across threads): a driver thread the interrupt
// wakes finds the controller free rather than blocking on it at once. The sink must not
// call back into this controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "adaptive_mutex.h"
#include "bus_node.h"
#include "ce_export.h"
#include "ce_hal.h"
#include "sja1000_filter.h"
#include "sja1000_regs.h"

namespace hw {

class VirtualBus;

class CEAPI Sja1000 final : public BusNode, public cehal::PortDevice {
public:
    explicit Sja1000(uint32_t crystalHz = sja::kDefaultCrystalHz);
    ~Sja1000() override;
    Sja1000(const Sja1000&) = delete;
    Sja1000& operator=(const Sja1000&) = delete;

    // Register access with the chip's side effects (IR read-to-clear, CMR, FIFO window).
    // Addresses above 31 reach what the chip decodes there (FIFO RAM at 32..95, the
    // transmit buffer at 96..108) though the card's 32-port window cannot.
    uint8_t ReadRegister(uint8_t reg);
    void WriteRegister(uint8_t reg, uint8_t value);
    void HardwareReset();  // power-up state: BasicCAN, reset mode

    // The interrupt output as a level (IR & enabled != 0), and who wants to know of changes.
    bool IrqAsserted() const;
    void SetIrqSink(std::function<void(bool asserted)> sink);

    // The bus it sits on: attaches to it (and leaves the previous one). The controller
    // wakes the bus when a transmission is requested.
    void ConnectBus(class VirtualBus* bus);

    uint32_t CurrentBitRate() const;  // from BTR0/BTR1 and the crystal; 0 in reset mode

    // Views without side effects, for tests and front ends.
    uint8_t PeekStatus() const;      // SR
    uint8_t PeekInterrupts() const;  // IR, not cleared
    unsigned TxErrorCounter() const;
    unsigned RxErrorCounter() const;
    bool BusOff() const;
    bool ErrorPassive() const;
    unsigned MessagesWaiting() const;  // RMC
    bool Online() const;               // operating mode, joined, not bus-off

    // PortDevice
    uint8_t PortRead(uint16_t offset) override;
    void PortWrite(uint16_t offset, uint8_t value) override;
    // BusNode
    uint32_t BitRate() const override;
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    std::optional<FrameOffer> OfferFrame(uint64_t nowNs) override;
    bool Acknowledges() const override;
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;
    void ArbitrationLost(const CanFrame& winner, uint64_t nowNs) override;
    void IdleBits(uint64_t bits, uint64_t nowNs) override {}
    void FrameStarted(const CanFrame& frame, bool sender, uint64_t nowNs) override;
    void IdleTime(uint64_t fromNs, uint64_t toNs, uint64_t bitTimeNs) override;
    uint64_t NextChangeNs(uint64_t nowNs) const override;
    bool SendsActiveErrorFlags() const override;
    bool RequiresAck() const override;
    void FrameError(const FrameErrorView& view, bool sender, uint64_t nowNs) override;
    void FrameValid(const CanFrame& frame, uint64_t nowNs) override;
    uint64_t StoppedSendingNs() const override;
    std::optional<ControllerStatus> Controller() const override;

private:
    // How far the controller is on the bus after leaving reset mode.
    enum class Link : uint8_t {
        Off,         // reset mode, BasicCAN, or no bus
        Joining,     // waiting for 11 recessive bits
        Recovering,  // bus-off: waiting for 128 occurrences of 11 recessive bits
        Online,
    };

    // Fault confinement's numbers (the CAN rules, not register fields).
    static constexpr unsigned kPassiveLimit = 128;      // a counter at or above: error passive
    static constexpr unsigned kCounterMax = 255;        // RXERR saturates; TXERR beyond it is bus-off
    static constexpr unsigned kBusOffTxCount = 127;     // TXERR at bus-off; recovery counts it down
    static constexpr unsigned kPassiveRxSuccess = 119;  // RXERR after a good frame while passive
    static constexpr unsigned kErrorStep = 8;           // a transmit error; a dominant bit after a flag
    static constexpr unsigned kRecoveryOccurrences = 128;  // of 11 recessive bits, to leave bus-off
    static constexpr unsigned kIdleRunBits = 11;        // recessive bits that make bus-free

    bool Pelican() const { return cdr_ & sja::CDR_PELICAN; }
    bool InReset() const { return mod_ & sja::MOD_RM; }

    // The interrupt output (sja1000.cpp).
    uint8_t RiBit() const;
    uint8_t Enabled() const;  // interrupt sources enabled in the current map
    void Raise(uint8_t irBit);
    void UpdateIrq(bool receivePulse = false);
    uint64_t NowOnBus() const;
    void WakeBus();  // once the lock is let go

    // The register map: both maps' reads and writes, modes, commands (sja1000_registers.cpp).
    uint8_t StatusLocked() const;
    uint8_t ReadPelican(uint8_t reg);
    void WritePelican(uint8_t reg, uint8_t value);
    uint8_t ReadFrameWindow(uint8_t reg) const;
    void WriteFrameWindow(uint8_t reg, uint8_t value);
    uint8_t ReadInternalRam(uint8_t reg) const;
    void WriteInternalRam(uint8_t reg, uint8_t value);
    uint8_t ReadAndClearInterrupts(uint8_t shown);
    uint8_t ReadBasic(uint8_t reg);
    void WriteBasic(uint8_t reg, uint8_t value);
    void WriteBasicControl(uint8_t value);
    void WriteMode(uint8_t value);
    void WriteClockDivider(uint8_t value);
    void RequestSleep(bool sleep);
    void Command(uint8_t value);
    void RequestTransmission(bool selfReception, bool singleShot);
    void EnterReset();
    void LeaveReset();
    uint32_t ComputeBitRate() const;
    CanFrame DecodeTxBuffer() const;

    // The receive FIFO (sja1000_fifo.cpp).
    void Receive(const CanFrame& frame);
    void StoreShadow(const CanFrame& frame);
    void ReleaseReceiveBuffer();
    uint8_t Encode(const CanFrame& frame, uint8_t* bytes) const;  // in the current map's layout
    sja::FilterMode CurrentFilterMode() const;

    // The bus side: joining, frames starting and ending (sja1000_bus.cpp).
    bool HasPendingFrame(uint64_t nowNs) const;
    void SenderDone(const CanFrame& frame, FrameOutcome outcome, const std::optional<FrameErrorView>& error,
                    uint64_t nowNs);
    void ReceiverDone(const CanFrame& frame, FrameOutcome outcome, const std::optional<FrameErrorView>& error);
    void EndTransmission(bool success);
    void AfterFailedAttempt();

    // Fault confinement: counters, error states, bus-off and its recovery (sja1000_fault.cpp).
    bool CountersPassive() const;
    void WriteTxErrorCounter(uint8_t value);
    void CountTransmitSuccess();
    void CountReceiveSuccess();
    void CountTransmitError(FrameOutcome outcome, const std::optional<FrameErrorView>& error, bool passive);
    void CountLostArbitrationError(const FrameErrorView& error);
    void CountReceiveError(FrameOutcome outcome, const std::optional<FrameErrorView>& error);
    void CountDominantAfterFlag(unsigned& counter, const FrameErrorView& view);
    void CaptureError(uint8_t ecc);
    void UpdateErrorState();
    void GoBusOff();
    void CountRecovery(uint64_t fromNs, uint64_t toNs);

    // Takes the chip's lock; on leaving, publishes the summary the lock-free views read (a
    // section that only reads says so and skips that), lets the lock go and hands the
    // interrupt output's changes made under it to the sink.
    class ChipLock {
    public:
        enum Kind { Publishes, KeepsSummary };
        explicit ChipLock(const Sja1000& chip, Kind kind = Publishes) : chip_(chip), kind_(kind) { chip_.mu_.lock(); }
        ~ChipLock() { chip_.UnlockAndDeliver(kind_ == Publishes); }
        ChipLock(const ChipLock&) = delete;
        ChipLock& operator=(const ChipLock&) = delete;
        // Nothing the summary shows changed in this section after all.
        void KeepSummary() { kind_ = KeepsSummary; }

    private:
        const Sja1000& chip_;
        Kind kind_;
    };
    void QueueLevel(bool level);
    void UnlockAndDeliver(bool publish) const;
    // The summary the lock-free views read (sja1000.cpp); called with the lock held. SR,
    // the counters, RMC and the flags the views answer.
    void Publish() const;
    uint64_t Published() const { return published_.load(std::memory_order_acquire); }
    static uint64_t Field(uint64_t published, unsigned shift, uint64_t mask) { return (published >> shift) & mask; }
    static constexpr unsigned kPubSrShift = 0;
    static constexpr unsigned kPubTecShift = 8;  // 16 bits: TXERR may pass 255 for one moment
    static constexpr unsigned kPubRecShift = 24;
    static constexpr unsigned kPubRmcShift = 32;
    static constexpr uint64_t kPubByte = 0xFF;
    static constexpr uint64_t kPubWord = 0xFFFF;
    static constexpr uint64_t kPubOnline = 1ull << 40;
    static constexpr uint64_t kPubAcknowledges = 1ull << 41;
    static constexpr uint64_t kPubRequiresAck = 1ull << 42;
    static constexpr uint64_t kPubActiveFlags = 1ull << 43;
    static constexpr uint64_t kPubIrq = 1ull << 44;
    static constexpr uint64_t kPubBusOff = 1ull << 45;
    static constexpr uint64_t kPubErrorPassive = 1ull << 46;
    static constexpr uint64_t kPubErrorWarning = 1ull << 47;
    static constexpr uint64_t kPubReset = 1ull << 48;
    static constexpr uint64_t kPubMayOffer = 1ull << 49;  // a frame may be pending: ask under the lock
    static constexpr uint64_t kPubNoChange = 1ull << 50;  // nothing to wait for on the bus

    const uint32_t crystalHz_;
    mutable AdaptiveMutex mu_;
    // Written under mu_ at the end of each locked section, read without it.
    mutable std::atomic<uint64_t> published_{0};
    mutable std::atomic<uint32_t> publishedBitRate_{0};  // 0 unless online
    // Held from before mu_ is let go until the queued levels reached the sink; guards sink_.
    mutable std::mutex sinkMu_;
    std::function<void(bool)> sink_;
    // Everything below is guarded by mu_.
    static constexpr unsigned kMaxQueuedLevels = 8;
    mutable bool queuedLevels_[kMaxQueuedLevels] = {};  // not yet given to the sink, oldest first
    mutable unsigned queuedCount_ = 0;
    mutable bool wakeBus_ = false;  // the bus to be woken once the lock is let go
    VirtualBus* bus_ = nullptr;
    bool irqLevel_ = false;

    uint8_t mod_ = 0, cdr_ = 0, ier_ = 0, ir_ = 0;  // ir_: latched bits (RI is a level)
    uint8_t btr0_ = 0, btr1_ = 0, ocr_ = 0, ewlr_ = 96;
    uint8_t basicCr_ = 0;  // BasicCAN interrupt-enable bits and bit 6
    uint8_t alc_ = 0, ecc_ = 0;
    bool alcArmed_ = true, eccArmed_ = true;
    sja::AcceptanceFilter filter_;
    uint8_t txBuf_[sja::kFrameBytes] = {};
    unsigned tec_ = 0, rec_ = 0;  // tec_ may pass 255 for one moment: bus-off
    bool forceBusOff_ = false;    // TXERR written 255 in reset mode

    // Receive FIFO: messages stored back to back in a 64-byte ring.
    uint8_t ram_[sja::kFifoBytes] = {};
    uint8_t rbsa_ = 0, writePtr_ = 0, used_ = 0, rmc_ = 0;
    bool dos_ = false;

    // Transmission.
    CanFrame txFrame_;
    bool txRequested_ = false;  // TBS = 0
    bool txActive_ = false;     // TS: own frame on the bus
    bool tcs_ = true;
    bool singleShot_ = false, selfRx_ = false, abortAfter_ = false;
    bool rxActive_ = false;     // RS: receiving a frame
    bool rxValid_ = false;      // the frame being received became valid (stored)
    uint64_t stoppedSendingNs_ = kNever;  // reset mode came during its own frame
    // What the bus said of the attempt that is ending in an error frame.
    std::optional<FrameErrorView> error_;
    uint64_t suspendUntilNs_ = 0;

    // Fault confinement as last reported through SR.ES / SR.BS / EI / EPI.
    bool busOff_ = false, errorWarning_ = false, errorPassive_ = false, bsReported_ = false;

    // Joining and bus-off recovery.
    Link link_ = Link::Off;
    uint32_t bitRate_ = 0;
    uint64_t bitNs_ = 1000;
    uint64_t waitFromNs_ = 0;     // recessive bits count from here on (RM cleared)
    uint64_t runFromNs_ = kNever; // start of the current recessive stretch
    uint64_t lastIdleToNs_ = kNever;
    uint64_t countFromNs_ = 0;    // recovery: start of the occurrence being counted
    unsigned occurrences_ = 0;
};

}  // namespace hw
