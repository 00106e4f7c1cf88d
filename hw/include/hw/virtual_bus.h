// The virtual CAN bus: nodes, arbitration, acknowledgement, error frames, and time.
//
// Frames take their real length on the wire (stuff bits included) at the sender's bit
// rate, followed by 3 bits of intermission; an error-passive sender waits 8 more bits.
// Arbitration compares the arbitration field bit by bit (standard before extended on
// equal base identifier, data before remote); senders of identical frames all succeed;
// equal identifiers with other content collide with a bit error. A frame succeeds when
// at least one other node at the same bit rate acknowledges it. A node at another bit
// rate that hears the frame sees errors and, while error active, destroys it.
//
// Thread-safety: every member may be called from any thread. Node callbacks run under
// the bus's lock on the stepping thread (see bus_node.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_node.h"
#include "bus_stats.h"
#include "can_frame.h"
#include "ce_export.h"
#include "frame_wire.h"

namespace hw {

enum class BusClock {
    Virtual,   // time moves only when a caller steps it (tests; no sleeps)
    RealTime,  // a bus thread paces frames at the bus's bit rate
};

struct BusStats {
    uint64_t framesOk = 0;      // frames that ended successfully
    uint64_t framesFailed = 0;  // attempts that ended in an error frame
    uint64_t busyNs = 0;        // bus time spent carrying frames and error frames
    // Real-time clock: times the bus thread woke so late that bus time slipped behind real
    // time rather than carry the overdue frames back to back, and the real time lost so.
    uint64_t slips = 0;
    uint64_t slippedNs = 0;
};

class CEAPI VirtualBus {
public:
    // `bitRate` 0: the bus runs at the rate of its controllers (nodes that follow the
    // bus take the first controller's rate; 1 Mbit/s before any controller ran).
    explicit VirtualBus(BusClock clock, uint32_t bitRate = 0);
    ~VirtualBus();
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    // Nodes are not owned; they must outlive the bus or detach first.
    void Attach(BusNode* node);
    void Detach(BusNode* node);

    uint64_t NowNs() const;
    // Virtual clock: carry out everything due within the next `ns` nanoseconds.
    void AdvanceBy(uint64_t ns);
    // Virtual clock: step until no node has anything to send or to wait for (bounded by
    // maxNs of bus time); answers false when the bound was hit with traffic pending.
    bool RunUntilIdle(uint64_t maxNs = 1'000'000'000ull);

    // Real-time clock: start and stop the bus thread (Start is idempotent).
    void Start();
    void Stop();

    // Called by a node (any thread) when it has something new to send or its state changed.
    void Wake();

    BusClock Clock() const { return clock_; }
    // The rate nodes that follow the bus run at right now.
    uint32_t EffectiveBitRate() const;
    BusStats Stats() const;
    // Frames by type, error frames, load and the controllers' states since the bus was
    // built (or since the last ResetStatistics).
    BusFigures Statistics() const;
    void ResetStatistics();
    // True while a frame or error frame occupies the bus.
    bool Busy() const;

    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }

private:
    enum class Role : uint8_t { Sender, Loser, Receiver };
    // A node with a frame to send, as arbitration found it.
    struct Candidate {
        BusNode* node;
        CanFrame frame;
        uint32_t rate;  // resolved, never 0
    };
    struct Participant {
        BusNode* node;
        uint32_t rate;
        Role role;
        bool acknowledges = false;  // a receiver at the sender's rate that drives the ACK slot
    };
    struct Flight {
        bool active = false;
        CanFrame frame;
        uint64_t startNs = 0;
        uint64_t endNs = 0;
        uint32_t rate = 0;
        uint32_t spanBits = 0;
        BusNode* sender = nullptr;
        FrameOutcome outcome = FrameOutcome::Success;
        std::vector<Participant> participants;
        std::vector<CanFrame> loserFrames;  // own frames of bit-error losers, in order
        std::vector<uint32_t> loserBits;    // where each loser met the first differing bit
        // The attempt bit by bit: what disturbs it and what the nodes make of it. Worked
        // out again when something new disturbs it (the bus held dominant, the sender
        // entering reset mode) while it is on the bus.
        FrameWire wire;
        AttemptSetup setup;
        AttemptResult result;
        bool rateError = false;        // a node at another rate broke it
        bool hold = false;             // no frame: the bus held dominant while idle
        bool senderStopped = false;
        uint64_t validNs = kNever;     // receivers' validity still to be told at this time
        uint64_t lookedWakes = 0;      // wakes_ when the sender was last asked if it stopped
    };
    // Overload frame: a 6-bit flag, the other nodes' flags one bit later, 8-bit delimiter.
    static constexpr uint32_t kOverloadFlagBits = 6 + 1;
    static constexpr uint32_t kOverloadDelimiterBits = 8;
    static constexpr uint32_t kOverloadFrameBits = kOverloadFlagBits + kOverloadDelimiterBits;
    // Intermission bits in which a dominant bit is an overload condition.
    static constexpr uint32_t kOverloadIntermissionBits = 2;

    uint32_t Resolve(uint32_t nodeRate) const;
    uint32_t EffectiveRateLocked() const;
    static uint64_t BitsToNs(uint64_t bits, uint32_t rate);
    // Time moving on, in the order AdvanceToLocked takes its steps.
    void AdvanceToLocked(uint64_t target);
    void SetNowLocked(uint64_t& now, uint64_t to);
    void IdleUntilLocked(uint64_t& now, uint64_t to);
    bool StepFlightLocked(uint64_t& now, uint64_t target);
    bool StepIdleLocked(uint64_t& now, uint64_t target);
    bool ArbitrateOnceLocked(uint64_t now);
    // Arbitration and the start of a frame, in the order TryStartFrameLocked takes them.
    bool TryStartFrameLocked(uint64_t now);
    bool CollectOffersLocked(uint64_t now);
    size_t ArbitrateLocked() const;
    void BeginFlightLocked(const CanFrame& frame, uint32_t rate, uint64_t now, bool hold);
    void AssignRolesLocked(uint64_t now);
    Role AddLoserLocked(BusNode* node, const CanFrame& own);
    void AddReceiverFaultsLocked(BusNode* sender, uint64_t now);
    void LaunchFlightLocked(uint64_t now);
    void ResolveFlightLocked();
    uint64_t HoldDueLocked() const;
    uint64_t TakeHoldLocked(uint64_t now, BusNode** holder);
    void StartHoldLocked(uint64_t now);
    bool InOverloadWindowLocked(uint64_t now) const;
    void OverloadForHoldLocked(uint64_t now);
    void HoldDuringFlightLocked(uint64_t now);
    bool SenderStoppedLocked(uint64_t now);
    void DeliverValidLocked();
    // The end of a frame, in the order FinishFrameLocked takes its steps.
    void FinishFrameLocked();
    void FinishSenderLocked(BusNode* node, uint64_t end);
    void FinishLoserLocked(BusNode* node, size_t loser, uint64_t end);
    void FinishReceiverLocked(const Participant& p, uint64_t end);
    void CountFrameLocked(uint64_t end);
    void StartIdleAfterFrameLocked(uint64_t end);
    void ObserveFrameLocked(uint32_t spanBits);
    void PollControllersLocked(uint64_t now);
    void DeliverIdleLocked(uint64_t to);
    uint64_t NextChangeLocked(uint64_t now) const;
    uint64_t NextEventLocked();
    void RealTimeStepLocked();
    uint64_t PlanWakeLocked() const;
    void SlipIfLateLocked(uint64_t plannedNs);
    void ThreadMain();
    uint64_t RealNowNs() const;

    const BusClock clock_;
    const uint32_t configuredRate_;
    std::string name_;

    mutable std::mutex mu_;
    // Guarded by mu_.
    std::vector<BusNode*> nodes_;
    Flight flight_;
    uint64_t earliestSofNs_ = 0;   // end of the last intermission (and of suspend)
    uint64_t intermissionFromNs_ = kNever;  // start of the last intermission
    uint64_t idleFromNs_ = 0;      // recessive time not yet reported to the nodes
    uint64_t idleCheckedAt_ = kNever;  // time at which arbitration last found nothing
    uint64_t idleCheckedWakes_ = 0;    // wakes_ then: a later Wake() voids that finding
    mutable uint32_t lastRate_ = 1'000'000;
    uint32_t arbitrationRate_ = 0;  // while arbitrating: the rate followers run at
    BusStats stats_;
    BusStatistics statistics_;
    // Controllers on the bus with the status last reported to the observers.
    std::vector<std::pair<BusNode*, ControllerStatus>> controllers_;
    std::vector<Candidate> candidates_;  // scratch, reused per arbitration
    std::vector<Candidate> yielding_;
    std::vector<uint32_t> rates_;        // per node of nodes_, taken once per arbitration

    std::atomic<uint64_t> now_{0};  // bus time; read without the lock
    std::atomic<uint64_t> wakes_{0};  // calls of Wake(): a node's news since the bus last looked

    // Real-time thread.
    std::chrono::steady_clock::time_point epoch_;
    std::atomic<uint64_t> slippedNs_{0};  // real time the bus clock has fallen behind by
    std::thread thread_;
    std::mutex wakeMu_;  // never held while taking mu_ or a node's lock
    std::condition_variable wakeCv_;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace hw
