#include "hw/virtual_bus.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "ce_hal.h"

namespace hw {
namespace {

// A node at another bit rate trips over the sender's arbitration field and breaks the frame
// with its error flag there, this many bits in.
constexpr uint32_t kBitRateErrorAt = 12;
constexpr uint32_t kErrorFlagBits = 6;
// The longest the bus is held dominant at one request (10 s at 1 Mbit/s).
constexpr uint64_t kMaxHoldBits = 10'000'000;
// ALC numbering ends at the RTR bit of an extended frame.
constexpr uint32_t kLastArbitrationBit = 31;
// The length code as sent: 4 bits, 9 to 15 carrying 8 bytes.
constexpr uint8_t kDlcField = 0x0F;
// Nodes of a usual bench: the per-arbitration lists hold that many without growing on the
// bus thread.
constexpr size_t kUsualNodes = 16;

// A faulty node breaks a frame with its error flag right after the control field.
uint32_t AfterControlField(const FrameWire& w) {
    const uint32_t data = w.Find(kSegData);
    return data < w.Length() ? data : w.Find(kSegCrc);
}

// ALC numbering of a bit of the stream: identifier bits from 0, stuff bits not counted.
uint8_t AlcPosition(const FrameWire& w, uint32_t bit) {
    uint32_t n = 0;
    for (uint32_t i = 1; i < bit && i < w.Length(); ++i) n += w.StuffBit(i) ? 0 : 1;
    return static_cast<uint8_t>(std::min(n, kLastArbitrationBit));
}

// What a node made of the attempt, as the controller is told it.
FrameErrorView ErrorView(const WireView& w) {
    FrameErrorView v;
    v.code = w.code;
    v.counted = w.counted;
    v.dominantAfterFlag = w.dominantAfterFlag;
    return v;
}

// Lower wins: the content bits after an equal arbitration field (DLC, then data).
bool ContentBefore(const CanFrame& a, const CanFrame& b) {
    if ((a.dlc & kDlcField) != (b.dlc & kDlcField)) return (a.dlc & kDlcField) < (b.dlc & kDlcField);
    const int n = std::min(a.DataBytes(), b.DataBytes());
    return std::memcmp(a.data, b.data, n) < 0;
}

}  // namespace

VirtualBus::VirtualBus(BusClock clock, uint32_t bitRate)
    : clock_(clock), configuredRate_(bitRate), epoch_(std::chrono::steady_clock::now()) {
    flight_.participants.reserve(kUsualNodes);
    candidates_.reserve(kUsualNodes);
    yielding_.reserve(kUsualNodes);
    rates_.reserve(kUsualNodes);
}

VirtualBus::~VirtualBus() { Stop(); }

void VirtualBus::Attach(BusNode* node) {
    std::lock_guard lock(mu_);
    if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) {
        nodes_.push_back(node);
        if (node->Controller()) {
            controllers_.emplace_back(node, ControllerStatus{});
            statistics_.Controller({node, {}, {}, now_.load(std::memory_order_relaxed)});
        }
    }
    Wake();
}

void VirtualBus::Detach(BusNode* node) {
    std::lock_guard lock(mu_);
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    controllers_.erase(std::remove_if(controllers_.begin(), controllers_.end(),
                                      [&](const auto& c) { return c.first == node; }),
                       controllers_.end());
    statistics_.Forget(node);
    if (flight_.sender == node) flight_.sender = nullptr;
    auto& p = flight_.participants;
    p.erase(std::remove_if(p.begin(), p.end(), [&](const Participant& x) { return x.node == node; }),
            p.end());
}

// Real time on the bus's clock: since the bus was built, less what it let slip. The clock
// is read after the slip: a slip never exceeds the clock at the moment it is taken, so the
// difference cannot fall below zero, as it could for a reader that read the clock, was
// preempted while the bus thread slipped, and then took the new slip. A slip taken
// meanwhile is read again, so the pair is the one of a single moment.
uint64_t VirtualBus::RealNowNs() const {
    for (;;) {
        const uint64_t slipped = slippedNs_.load(std::memory_order_acquire);
        const auto sinceEpoch = std::chrono::steady_clock::now() - epoch_;
        if (slippedNs_.load(std::memory_order_acquire) != slipped) continue;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()) -
               slipped;
    }
}

uint64_t VirtualBus::NowNs() const {
    if (clock_ == BusClock::RealTime) return std::max(RealNowNs(), now_.load(std::memory_order_relaxed));
    return now_.load(std::memory_order_relaxed);
}

uint32_t VirtualBus::EffectiveBitRate() const {
    std::lock_guard lock(mu_);
    return EffectiveRateLocked();
}

BusStats VirtualBus::Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

BusFigures VirtualBus::Statistics() const {
    std::lock_guard lock(mu_);
    return statistics_.Figures(now_.load(std::memory_order_relaxed));
}

void VirtualBus::ResetStatistics() {
    std::lock_guard lock(mu_);
    statistics_.Restart(now_.load(std::memory_order_relaxed));
}

bool VirtualBus::Busy() const {
    std::lock_guard lock(mu_);
    return flight_.active;
}

uint32_t VirtualBus::EffectiveRateLocked() const {
    if (configuredRate_ != 0) return configuredRate_;
    for (BusNode* n : nodes_) {
        const uint32_t r = n->BitRate();
        if (r != 0 && r != kBusBitRate) {
            lastRate_ = r;
            return r;
        }
    }
    return lastRate_;
}

uint32_t VirtualBus::Resolve(uint32_t nodeRate) const {
    if (nodeRate != kBusBitRate) return nodeRate;
    return arbitrationRate_ ? arbitrationRate_ : EffectiveRateLocked();
}

uint64_t VirtualBus::BitsToNs(uint64_t bits, uint32_t rate) {
    return (bits * 1'000'000'000ull + rate / 2) / rate;
}

void VirtualBus::Wake() {
    wakes_.fetch_add(1, std::memory_order_acq_rel);
    wakePending_.store(true, std::memory_order_release);
    if (clock_ == BusClock::RealTime) {
        { std::lock_guard lock(wakeMu_); }
        wakeCv_.notify_one();
    }
}

void VirtualBus::DeliverIdleLocked(uint64_t to) {
    if (to <= idleFromNs_) return;
    const uint64_t bitNs = BitsToNs(1, EffectiveRateLocked());
    for (BusNode* n : nodes_) n->IdleTime(idleFromNs_, to, bitNs);
    idleFromNs_ = to;
    PollControllersLocked(to);
}

void VirtualBus::ObserveFrameLocked(uint32_t spanBits) {
    const Flight& fl = flight_;
    FrameEvent ev;
    ev.frame = fl.frame;
    ev.startNs = fl.startNs;
    ev.endNs = fl.endNs;
    ev.bitRate = fl.rate;
    ev.bits = spanBits;
    ev.outcome = fl.outcome;
    ev.sender = fl.sender;
    statistics_.Frame(ev);
    for (BusNode* n : nodes_) n->ObserveFrame(ev);
}

void VirtualBus::PollControllersLocked(uint64_t now) {
    for (auto& [node, last] : controllers_) {
        const ControllerStatus current = node->Controller().value_or(ControllerStatus{});
        if (current == last) continue;
        const ControllerEvent ev{node, last, current, now};
        last = current;
        statistics_.Controller(ev);
        for (BusNode* n : nodes_) n->ObserveController(ev);
    }
}

uint64_t VirtualBus::NextChangeLocked(uint64_t now) const {
    uint64_t next = kNever;
    for (BusNode* n : nodes_) next = std::min(next, n->NextChangeNs(now));
    return next;
}

bool VirtualBus::TryStartFrameLocked(uint64_t now) {
    // Nodes that follow the bus all take the rate found once per arbitration.
    arbitrationRate_ = 0;
    arbitrationRate_ = EffectiveRateLocked();
    struct ClearRate {
        uint32_t& rate;
        ~ClearRate() { rate = 0; }
    } clearRate{arbitrationRate_};
    if (!CollectOffersLocked(now)) return false;
    const Candidate& winner = candidates_[ArbitrateLocked()];
    BeginFlightLocked(winner.frame, winner.rate, now, false);
    AssignRolesLocked(now);
    AddReceiverFaultsLocked(winner.node, now);
    LaunchFlightLocked(now);
    return true;
}

// Each node is asked once: a controller's register thread may put it into reset mode at any
// moment, so its rate and frame are taken together and then kept. Nodes that yield only
// contend when nobody else has a frame.
bool VirtualBus::CollectOffersLocked(uint64_t now) {
    candidates_.clear();
    yielding_.clear();
    rates_.clear();
    for (BusNode* n : nodes_) {
        uint32_t rate = 0;
        if (auto offer = n->OfferFrame(now)) {
            rate = Resolve(offer->rate);
            (n->Yields() ? yielding_ : candidates_).push_back({n, offer->frame, rate});
        } else {
            rate = Resolve(n->BitRate());
        }
        rates_.push_back(rate);
    }
    if (candidates_.empty()) candidates_.swap(yielding_);
    return !candidates_.empty();
}

// The lowest arbitration field wins; among equal ones the first differing content bit
// decides, and senders of identical frames all go on.
size_t VirtualBus::ArbitrateLocked() const {
    size_t best = 0;
    for (size_t i = 1; i < candidates_.size(); ++i) {
        const CanFrame& a = candidates_[i].frame;
        const CanFrame& b = candidates_[best].frame;
        const uint32_t ka = ArbitrationKey(a), kb = ArbitrationKey(b);
        if (ka < kb || (ka == kb && ContentBefore(a, b))) best = i;
    }
    return best;
}

// A new flight: a frame (or, for a hold, no frame) from `now` at `rate`, nothing known yet
// of what disturbs it.
void VirtualBus::BeginFlightLocked(const CanFrame& frame, uint32_t rate, uint64_t now, bool hold) {
    Flight& fl = flight_;
    fl.active = true;
    fl.frame = frame;
    fl.startNs = now;
    fl.rate = rate;
    fl.participants.clear();
    fl.loserFrames.clear();
    fl.loserBits.clear();
    fl.wire.Reset(fl.frame);
    fl.setup = AttemptSetup{};
    fl.hold = hold;
    fl.senderStopped = false;
    fl.rateError = false;
    fl.lookedWakes = wakes_.load(std::memory_order_acquire);
}

// The flight worked out and every participant told of its start.
void VirtualBus::LaunchFlightLocked(uint64_t now) {
    idleFromNs_ = now;
    ResolveFlightLocked();
    const Flight& fl = flight_;
    for (const Participant& p : fl.participants) p.node->FrameStarted(fl.frame, p.role != Role::Receiver, now);
}

// Every node at a rate takes part: senders of the winning frame send it, a sender of the
// same identifier with other content breaks it, the other contenders lost arbitration and
// listen.
void VirtualBus::AssignRolesLocked(uint64_t now) {
    Flight& fl = flight_;
    const uint32_t key = ArbitrationKey(fl.frame);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        BusNode* n = nodes_[i];
        const uint32_t rate = rates_[i];
        if (rate == 0) continue;
        Role role = Role::Receiver;
        for (const Candidate& c : candidates_) {
            if (c.node != n) continue;
            if (c.frame == fl.frame) role = Role::Sender;
            else if (ArbitrationKey(c.frame) == key) role = AddLoserLocked(n, c.frame);
            else n->ArbitrationLost(fl.frame, now);
        }
        fl.participants.push_back({n, rate, role});
    }
}

// Same identifier, other content: the loser reads dominant where it sends recessive after
// arbitration, a bit error, and its flag breaks the frame.
VirtualBus::Role VirtualBus::AddLoserLocked(BusNode* node, const CanFrame& own) {
    Flight& fl = flight_;
    const FrameWire other(own);
    uint32_t bit = 0;
    while (bit < other.Length() && other.Recessive(bit) == fl.wire.Recessive(bit)) ++bit;
    fl.loserFrames.push_back(own);
    fl.loserBits.push_back(bit);
    if (node->SendsActiveErrorFlags()) fl.setup.Add({WireFault::Dominant, bit + 1, kErrorFlagBits});
    return Role::Loser;
}

// What the nodes hearing the frame do to it: acknowledge it, break it at another bit rate,
// destroy it or flip a bit (faulty nodes).
void VirtualBus::AddReceiverFaultsLocked(BusNode* sender, uint64_t now) {
    Flight& fl = flight_;
    fl.sender = sender;
    fl.setup.senderActive = sender->SendsActiveErrorFlags();
    fl.setup.needsAck = sender->RequiresAck();
    fl.setup.acknowledged = false;
    fl.setup.receiversFlag = false;
    fl.setup.ackersFlag = false;
    bool destroyed = false;
    for (Participant& p : fl.participants) {
        if (p.role != Role::Receiver) continue;
        const bool active = p.node->SendsActiveErrorFlags();
        if (p.rate != fl.rate) {
            fl.rateError |= active;
            continue;
        }
        p.acknowledges = p.node->Acknowledges();
        fl.setup.acknowledged |= p.acknowledges;
        fl.setup.receiversFlag |= active;
        (p.acknowledges ? fl.setup.ackersFlag : fl.setup.silentFlag) |= active;
        fl.setup.silentReceivers |= !p.acknowledges;
        destroyed |= p.node->DestroysFrame(fl.frame, now);
        if (auto bit = p.node->FlipsBit(fl.frame, fl.wire, now)) fl.setup.Add({WireFault::Flip, *bit, 1});
    }
    if (fl.rateError) fl.setup.Add({WireFault::Dominant, kBitRateErrorAt, kErrorFlagBits});
    if (destroyed) fl.setup.Add({WireFault::Dominant, AfterControlField(fl.wire), kErrorFlagBits});
}

// Works out the attempt from what disturbs it: its outcome, its length, and when it
// becomes valid for the receivers.
void VirtualBus::ResolveFlightLocked() {
    Flight& fl = flight_;
    fl.result = SimulateAttempt(fl.wire, fl.setup);
    const AttemptResult& r = fl.result;
    if (fl.hold) fl.outcome = FrameOutcome::Destroyed;
    else if (r.senderSucceeded || (!r.sender.error && r.validForReceivers)) fl.outcome = FrameOutcome::Success;
    else if (r.sender.error && r.sender.code == (kErrOther | kSegAckSlot)) fl.outcome = FrameOutcome::NoAck;
    else if (fl.rateError) fl.outcome = FrameOutcome::BitRateError;
    else fl.outcome = FrameOutcome::Destroyed;
    fl.spanBits = static_cast<uint32_t>(std::min<uint64_t>(r.bits, UINT32_MAX));
    fl.endNs = fl.startNs + BitsToNs(r.bits, fl.rate);
    fl.validNs = r.validForReceivers && !fl.hold ? fl.startNs + BitsToNs(fl.wire.Length() - 1, fl.rate) : kNever;
}

uint64_t VirtualBus::HoldDueLocked() const {
    uint64_t due = kNever;
    for (BusNode* n : nodes_) due = std::min(due, n->DominantHoldDueNs());
    return due;
}

uint64_t VirtualBus::TakeHoldLocked(uint64_t now, BusNode** holder) {
    uint64_t bits = 0;
    for (BusNode* n : nodes_) {
        if (n->DominantHoldDueNs() > now) continue;
        const uint64_t b = n->TakeDominantHold(now);
        if (b > bits) {
            bits = b;
            if (holder) *holder = n;
        }
    }
    return std::min(bits, kMaxHoldBits);
}

// The bus held dominant while no frame is on it: every node takes the first dominant bit
// for a start of frame and meets a stuff error where a stuff bit is missing: at bit 5 while
// the bus is still dominant there, else at the sixth bit after the hold (five recessive
// bits, then no dominant stuff bit). The holder sends no frame of its own.
void VirtualBus::StartHoldLocked(uint64_t now) {
    BusNode* holder = nullptr;
    const uint64_t bits = TakeHoldLocked(now, &holder);
    if (bits == 0 || !holder) return;
    BeginFlightLocked(CanFrame{}, EffectiveRateLocked(), now, true);
    Flight& fl = flight_;
    fl.sender = holder;
    fl.setup.senderActive = false;
    fl.setup.needsAck = false;
    fl.setup.acknowledged = false;
    fl.setup.receiversFlag = false;
    fl.setup.Add({WireFault::SenderStops, 0, 0});  // no frame: only the dominant stretch
    fl.setup.Add({WireFault::Dominant, 0, bits});
    for (BusNode* n : nodes_) {
        if (n == holder) {
            fl.participants.push_back({n, fl.rate, Role::Sender});
            continue;
        }
        if (n->BitRate() == 0) continue;
        // A dominant level is dominant at any rate: all of them hear it alike.
        fl.participants.push_back({n, fl.rate, Role::Receiver});
        fl.setup.receiversFlag |= n->SendsActiveErrorFlags();
    }
    LaunchFlightLocked(now);
}

// The bus held dominant while a frame is on it: from the next bit on.
void VirtualBus::HoldDuringFlightLocked(uint64_t now) {
    const uint64_t bits = TakeHoldLocked(now, nullptr);
    if (bits == 0) return;
    Flight& fl = flight_;
    const uint64_t bitNs = BitsToNs(1, fl.rate);
    const uint64_t at = (now - fl.startNs + bitNs - 1) / bitNs;
    fl.setup.Add({WireFault::Dominant, static_cast<uint32_t>(std::min<uint64_t>(at, UINT32_MAX)), bits});
    ResolveFlightLocked();
}

// A sender that entered reset mode during its frame drives nothing from the next bit on.
bool VirtualBus::SenderStoppedLocked(uint64_t now) {
    Flight& fl = flight_;
    fl.lookedWakes = wakes_.load(std::memory_order_acquire);
    if (fl.hold || fl.senderStopped || !fl.sender) return false;
    const uint64_t stopped = fl.sender->StoppedSendingNs();
    if (stopped == kNever) return false;
    fl.senderStopped = true;
    const uint64_t bitNs = BitsToNs(1, fl.rate);
    const uint64_t t = std::max(stopped, fl.startNs);
    const uint64_t at = std::max<uint64_t>(1, (t - fl.startNs + bitNs - 1) / bitNs);
    if (at >= fl.wire.Length()) return false;
    fl.setup.Add({WireFault::SenderStops, static_cast<uint32_t>(at), 0});
    ResolveFlightLocked();
    return true;
}

void VirtualBus::DeliverValidLocked() {
    Flight& fl = flight_;
    const uint64_t at = fl.validNs;
    fl.validNs = kNever;
    for (const Participant& p : fl.participants)
        if (p.role == Role::Receiver && p.rate == fl.rate) p.node->FrameValid(fl.frame, at);
}

// The end of a frame or error frame, in named steps: each participant told how it went
// for it (the senders, the bit-error losers, the receivers), the frame counted and shown
// to the observers, then the recessive tail and what must pass before the next start.
void VirtualBus::FinishFrameLocked() {
    Flight& fl = flight_;
    const uint64_t end = fl.endNs;
    size_t loser = 0;
    for (const Participant& p : fl.participants) {
        switch (p.role) {
            case Role::Sender: FinishSenderLocked(p.node, end); break;
            case Role::Loser: FinishLoserLocked(p.node, loser++, end); break;
            case Role::Receiver: FinishReceiverLocked(p, end); break;
        }
    }
    CountFrameLocked(end);
    fl.active = false;
    StartIdleAfterFrameLocked(end);
}

// A sender that stopped (reset mode) or held the bus is told no error of its own.
void VirtualBus::FinishSenderLocked(BusNode* node, uint64_t end) {
    const Flight& fl = flight_;
    const WireView& w = fl.result.sender;
    if (!fl.hold && !fl.senderStopped && (w.error || w.lostArbitration)) {
        FrameErrorView v = ErrorView(w);
        v.lostArbitration = w.lostArbitration;
        if (v.lostArbitration) v.lostAtBit = AlcPosition(fl.wire, w.bit);
        node->FrameError(v, true, end);
    }
    node->FrameDone(fl.frame, fl.outcome, true, end);
}

// A loser met a bit error at the first bit where its own frame differs; the dominant
// bits after its flag come from the others' flags or a hold.
void VirtualBus::FinishLoserLocked(BusNode* node, size_t loser, uint64_t end) {
    const Flight& fl = flight_;
    const uint32_t bit = fl.loserBits[loser];
    const FrameWire own(fl.loserFrames[loser]);
    FrameErrorView v;
    v.code = kErrBit | own.Segment(bit);
    const uint64_t flagEnd = uint64_t{bit} + 1 + kErrorFlagBits;
    const uint64_t dominantUntil = fl.result.dominantUntil;
    v.dominantAfterFlag = dominantUntil > flagEnd ? dominantUntil - flagEnd : 0;
    node->FrameError(v, true, end);
    node->FrameDone(fl.loserFrames[loser], FrameOutcome::BitError, true, end);
}

// A receiver at another rate trips over the arbitration field whatever became of the
// frame; at the sender's rate it has the frame once it became valid, however it ended.
void VirtualBus::FinishReceiverLocked(const Participant& p, uint64_t end) {
    const Flight& fl = flight_;
    const AttemptResult& r = fl.result;
    FrameOutcome o = fl.outcome;
    if (p.rate != fl.rate) {
        o = FrameOutcome::BitRateError;
        FrameErrorView v;
        v.code = kErrStuff | kSegId28_21;
        p.node->FrameError(v, false, end);
    } else if (r.validForReceivers && !fl.hold) {
        o = FrameOutcome::Success;
    } else if (const WireView& view = p.acknowledges ? r.receivers : r.silent; view.error) {
        p.node->FrameError(ErrorView(view), false, end);
    }
    p.node->FrameDone(fl.frame, o, false, end);
}

void VirtualBus::CountFrameLocked(uint64_t end) {
    const Flight& fl = flight_;
    if (fl.outcome == FrameOutcome::Success) ++stats_.framesOk;
    else ++stats_.framesFailed;
    stats_.busyNs += end - fl.startNs;
    ObserveFrameLocked(fl.spanBits);  // controllers' changes follow with the idle tail
}

// The frame ends with 8 recessive bits (ACK delimiter and end of frame, or the error
// delimiter); intermission follows. A node may ask for an overload frame: its flag breaks
// the recessive run and the next frame waits for the whole overload frame.
void VirtualBus::StartIdleAfterFrameLocked(uint64_t end) {
    const Flight& fl = flight_;
    const uint64_t bitNs = BitsToNs(1, fl.rate);
    idleFromNs_ = end - std::min<uint64_t>(end - fl.startNs, 8 * bitNs);
    DeliverIdleLocked(end);
    intermissionFromNs_ = end;
    earliestSofNs_ = end + kIntermissionBits * bitNs;
    bool overload = false;
    for (BusNode* n : nodes_) overload |= n->RequestsOverload(fl.frame, end);
    if (overload) {
        idleFromNs_ = end + kOverloadFlagBits * bitNs;
        intermissionFromNs_ = end + kOverloadFrameBits * bitNs;
        earliestSofNs_ = intermissionFromNs_ + kIntermissionBits * bitNs;
    }
}

// A dominant bit in the first or second bit of intermission is an overload condition; in
// the third it is a start of frame.
bool VirtualBus::InOverloadWindowLocked(uint64_t now) const {
    if (intermissionFromNs_ == kNever || now < intermissionFromNs_) return false;
    return now < intermissionFromNs_ + kOverloadIntermissionBits * BitsToNs(1, flight_.rate);
}

// Every node answers the overload condition with an overload flag from the next bit; the
// bus is dominant until the later of the flags' end and the hold's, then come the overload
// delimiter and intermission again. No error is counted, no frame is seen.
void VirtualBus::OverloadForHoldLocked(uint64_t now) {
    const uint64_t bits = TakeHoldLocked(now, nullptr);
    if (bits == 0) return;
    const uint64_t bitNs = BitsToNs(1, flight_.rate);
    const uint64_t dominantUntil = now + std::max<uint64_t>(bits, 1 + kErrorFlagBits) * bitNs;
    idleFromNs_ = dominantUntil;
    intermissionFromNs_ = dominantUntil + kOverloadDelimiterBits * bitNs;
    earliestSofNs_ = intermissionFromNs_ + kIntermissionBits * bitNs;
}

// Carries out everything due up to `target` one step at a time, a frame on the bus or
// the bus idle, then lets the rest of the time pass.
void VirtualBus::AdvanceToLocked(uint64_t target) {
    uint64_t now = now_.load(std::memory_order_relaxed);
    while (flight_.active ? StepFlightLocked(now, target) : StepIdleLocked(now, target)) {
    }
    if (target > now) {
        if (!flight_.active) DeliverIdleLocked(target);
        SetNowLocked(now, target);
    }
}

void VirtualBus::SetNowLocked(uint64_t& now, uint64_t to) {
    now = to;
    now_.store(to, std::memory_order_relaxed);
}

// The bus recessive until `to`: the nodes are told, and bus time moves there.
void VirtualBus::IdleUntilLocked(uint64_t& now, uint64_t to) {
    DeliverIdleLocked(to);
    SetNowLocked(now, to);
}

// One step with a frame on the bus: a hold falling due breaks into it, else its receivers'
// validity or its end, whichever comes first. False when nothing is due by `target`.
bool VirtualBus::StepFlightLocked(uint64_t& now, uint64_t target) {
    // Something may have disturbed the frame since the bus last looked.
    if (wakes_.load(std::memory_order_acquire) != flight_.lookedWakes) SenderStoppedLocked(now);
    const uint64_t next = std::max(now, std::min(flight_.validNs, flight_.endNs));
    const uint64_t hold = HoldDueLocked();
    // A hold due as the frame ends falls into intermission.
    if (hold <= std::min(next, target) && hold < flight_.endNs && !flight_.hold) {
        SetNowLocked(now, std::max(now, hold));
        HoldDuringFlightLocked(now);
        return true;
    }
    if (next > target) return false;
    SetNowLocked(now, next);
    if (flight_.validNs <= flight_.endNs && flight_.validNs <= now) DeliverValidLocked();
    else FinishFrameLocked();
    return true;
}

// One step of an idle bus: a hold falling due, else arbitration once the intermission is
// over, else the next change a node has scheduled. False when nothing is due by `target`.
bool VirtualBus::StepIdleLocked(uint64_t& now, uint64_t target) {
    const uint64_t sof = std::max(now, earliestSofNs_);
    const uint64_t hold = HoldDueLocked();
    if (hold <= std::min(sof, target)) {
        IdleUntilLocked(now, std::max(now, hold));
        if (InOverloadWindowLocked(now)) OverloadForHoldLocked(now);
        else StartHoldLocked(now);
        idleCheckedAt_ = kNever;
        return true;
    }
    if (sof > target) return false;
    IdleUntilLocked(now, sof);
    if (ArbitrateOnceLocked(now)) return true;
    uint64_t next = NextChangeLocked(now);
    if (next <= now) next = now + 1;
    if (next > target) return false;
    IdleUntilLocked(now, next);
    idleCheckedAt_ = kNever;
    return true;
}

// Arbitration already found nothing at this instant, unless a node has woken the bus
// since: a request made on an idle bus starts at the current bus time. True when a frame
// started.
bool VirtualBus::ArbitrateOnceLocked(uint64_t now) {
    const uint64_t wakes = wakes_.load(std::memory_order_acquire);
    const bool lookedAlready = idleCheckedAt_ == now && idleCheckedWakes_ == wakes;
    if (!lookedAlready && TryStartFrameLocked(now)) {
        idleCheckedAt_ = kNever;
        return true;
    }
    idleCheckedAt_ = now;
    idleCheckedWakes_ = wakes;
    return false;
}

void VirtualBus::AdvanceBy(uint64_t ns) {
    std::lock_guard lock(mu_);
    AdvanceToLocked(now_.load(std::memory_order_relaxed) + ns);
}

uint64_t VirtualBus::NextEventLocked() {
    if (flight_.active) return flight_.endNs;
    const uint64_t now = now_.load(std::memory_order_relaxed);
    const uint64_t sof = std::max(now, earliestSofNs_);
    for (BusNode* n : nodes_) {
        if (n->OfferFrame(sof)) return sof;
    }
    const uint64_t next = NextChangeLocked(now);
    return next == kNever ? kNever : std::max(next, now + 1);
}

bool VirtualBus::RunUntilIdle(uint64_t maxNs) {
    std::lock_guard lock(mu_);
    const uint64_t limit = now_.load(std::memory_order_relaxed) + maxNs;
    for (;;) {
        idleCheckedAt_ = kNever;
        const uint64_t next = NextEventLocked();
        if (next == kNever) return true;
        if (next > limit) {
            AdvanceToLocked(limit);
            return false;
        }
        AdvanceToLocked(next);
    }
}

void VirtualBus::RealTimeStepLocked() {
    const uint64_t real = RealNowNs();
    uint64_t now = now_.load(std::memory_order_relaxed);
    // A long stall (a debugger, a stopped process) is not replayed frame by frame.
    constexpr uint64_t kMaxLagNs = 100'000'000;
    if (!flight_.active && real > now + kMaxLagNs) idleCheckedAt_ = now;
    if (!flight_.active && idleCheckedAt_ == now && now < real) {
        // Nothing was waiting when the bus last looked: what is waiting now came
        // after, so it starts now, or at a change the nodes had scheduled before.
        const uint64_t t = std::max(now, std::min(NextChangeLocked(now), real));
        DeliverIdleLocked(t);
        now_.store(t, std::memory_order_relaxed);
        idleCheckedAt_ = kNever;
    }
    AdvanceToLocked(real);
}

// The bus time at which the bus thread next has something to do. Never before the bus's
// own time: a node's overdue frame would plan a wake-up in the past, the thread would
// wake at once and find nothing to do before the intermission ends, again and again. A
// frame that waits goes at the next start of frame.
uint64_t VirtualBus::PlanWakeLocked() const {
    const uint64_t now = now_.load(std::memory_order_relaxed);
    uint64_t at;
    if (flight_.active) {
        at = std::min(flight_.validNs, flight_.endNs);
    } else {
        at = NextChangeLocked(now);
        if (at <= now) at = std::max(now, earliestSofNs_);
        // Within the intermission a frame requested meanwhile starts at its end.
        if (earliestSofNs_ > now) at = std::min(at, earliestSofNs_);
    }
    return std::max(now, std::min(at, HoldDueLocked()));
}

// A bus thread that wakes later than planned does not carry the frames that fell due
// meanwhile back to back, faster than the wire could, into controllers whose FIFOs
// would overflow: the bus clock slips behind real time by what is overdue beyond
// kMaxLateNs (about one frame), and the slip is counted. Real time never slips behind
// the bus's own time: the bus could not move on until real time caught up again.
void VirtualBus::SlipIfLateLocked(uint64_t plannedNs) {
    constexpr uint64_t kMaxLateNs = 100'000;
    if (plannedNs == kNever) return;
    const uint64_t real = RealNowNs();
    const uint64_t floor = std::max(plannedNs + kMaxLateNs, now_.load(std::memory_order_relaxed));
    if (real <= floor) return;
    const uint64_t slip = real - floor;
    slippedNs_.fetch_add(slip, std::memory_order_release);
    ++stats_.slips;
    stats_.slippedNs += slip;
}

void VirtualBus::ThreadMain() {
    // Frames are paced by sleeps of around a hundred microseconds; the default timer
    // slack would add tens of microseconds to each.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    cehal::RunAsHardwareThread();
    // A thread that starts late does not burst what fell due since the bus's clock
    // started either: its first step is planned for the bus's time now.
    uint64_t wakeAt = now_.load();
    while (!stop_.load()) {
        {
            std::lock_guard lock(mu_);
            SlipIfLateLocked(wakeAt);
            RealTimeStepLocked();
            wakeAt = PlanWakeLocked();
        }
        std::unique_lock wl(wakeMu_);
        auto woken = [&] { return wakePending_.load() || stop_.load(); };
        if (wakeAt == kNever) {
            wakeCv_.wait(wl, woken);
        } else {
            const uint64_t wakeReal = wakeAt + slippedNs_.load(std::memory_order_relaxed);
            wakeCv_.wait_until(wl, epoch_ + std::chrono::nanoseconds(wakeReal), woken);
        }
        wakePending_.store(false);
    }
}

void VirtualBus::Start() {
    if (clock_ != BusClock::RealTime || thread_.joinable()) return;
    stop_.store(false);
    {
        std::lock_guard lock(mu_);
        const uint64_t real = RealNowNs();
        if (real > now_.load()) {
            DeliverIdleLocked(real);
            now_.store(real);
        }
    }
    thread_ = std::thread([this] { ThreadMain(); });
}

void VirtualBus::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    {
        std::lock_guard lock(wakeMu_);
    }
    wakeCv_.notify_one();
    thread_.join();
}

}  // namespace hw
