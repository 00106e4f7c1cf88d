#include "hw/virtual_bus.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace hw {
namespace {

// Where an error is detected, in bits from start of frame (stuff bits not counted):
// a node at another bit rate trips over the arbitration field; a frame broken on
// purpose or by a colliding sender is broken at the end of its control field.
constexpr uint32_t kBitRateErrorAt = 12;
uint32_t ControlFieldEnd(const CanFrame& f) { return f.extended ? 39 : 19; }

// Lower wins: the content bits after an equal arbitration field (DLC, then data).
bool ContentBefore(const CanFrame& a, const CanFrame& b) {
    if ((a.dlc & 0x0F) != (b.dlc & 0x0F)) return (a.dlc & 0x0F) < (b.dlc & 0x0F);
    const int n = std::min(a.DataBytes(), b.DataBytes());
    return std::memcmp(a.data, b.data, n) < 0;
}

}  // namespace

VirtualBus::VirtualBus(BusClock clock, uint32_t bitRate)
    : clock_(clock), configuredRate_(bitRate), epoch_(std::chrono::steady_clock::now()) {
    flight_.participants.reserve(16);
    candidates_.reserve(16);
    yielding_.reserve(16);
    rates_.reserve(16);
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

uint64_t VirtualBus::RealNowNs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_)
            .count());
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
    // Each node is asked once: a controller's register thread may put it into reset mode
    // at any moment, so its rate and frame are taken together and then kept.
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
    if (candidates_.empty()) return false;

    // The lowest arbitration field wins; among equal ones the first differing content
    // bit decides, and senders of identical frames all go on.
    size_t best = 0;
    for (size_t i = 1; i < candidates_.size(); ++i) {
        const CanFrame& a = candidates_[i].frame;
        const CanFrame& b = candidates_[best].frame;
        const uint32_t ka = ArbitrationKey(a), kb = ArbitrationKey(b);
        if (ka < kb || (ka == kb && ContentBefore(a, b))) best = i;
    }
    Flight& fl = flight_;
    fl.active = true;
    fl.frame = candidates_[best].frame;
    fl.startNs = now;
    fl.rate = candidates_[best].rate;
    fl.participants.clear();
    fl.loserFrames.clear();
    const uint32_t key = ArbitrationKey(fl.frame);

    bool loserDestroys = false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        BusNode* n = nodes_[i];
        const uint32_t rate = rates_[i];
        if (rate == 0) continue;
        Role role = Role::Receiver;
        for (const Candidate& c : candidates_) {
            if (c.node != n) continue;
            if (c.frame == fl.frame) {
                role = Role::Sender;
            } else if (ArbitrationKey(c.frame) == key) {
                role = Role::Loser;
                fl.loserFrames.push_back(c.frame);
                loserDestroys |= n->SendsActiveErrorFlags();
            } else {
                n->ArbitrationLost(fl.frame, now);
            }
        }
        fl.participants.push_back({n, rate, role});
    }

    // What becomes of the frame, decided by the nodes hearing it.
    bool acked = false, rateError = false, destroyed = loserDestroys;
    BusNode* sender = candidates_[best].node;
    for (const Participant& p : fl.participants) {
        if (p.role != Role::Receiver) continue;
        if (p.rate != fl.rate) {
            rateError |= p.node->SendsActiveErrorFlags();
            continue;
        }
        acked |= p.node->Acknowledges();
        destroyed |= p.node->DestroysFrame(fl.frame, now);
    }
    const uint32_t bits = FrameBitLength(fl.frame);
    uint32_t spanBits = bits;
    fl.receiversAccept = true;
    if (rateError) {
        fl.outcome = FrameOutcome::BitRateError;
        spanBits = kBitRateErrorAt + kErrorFrameBits;
        fl.receiversAccept = false;
    } else if (destroyed) {
        fl.outcome = FrameOutcome::Destroyed;
        spanBits = ControlFieldEnd(fl.frame) + kErrorFrameBits;
        fl.receiversAccept = false;
    } else if (!acked && sender->RequiresAck()) {
        fl.outcome = FrameOutcome::NoAck;
        // The sender's error flag starts at the ACK delimiter; only an active flag
        // breaks the frame for listening nodes.
        spanBits = bits - 8 + 6 + 8;
        fl.receiversAccept = !sender->SendsActiveErrorFlags();
    } else {
        fl.outcome = FrameOutcome::Success;
    }
    fl.endNs = now + BitsToNs(spanBits, fl.rate);
    fl.spanBits = spanBits;
    fl.sender = sender;
    idleFromNs_ = now;
    for (const Participant& p : fl.participants)
        p.node->FrameStarted(fl.frame, p.role != Role::Receiver, now);
    return true;
}

void VirtualBus::FinishFrameLocked() {
    Flight& fl = flight_;
    const uint64_t end = fl.endNs;
    size_t loser = 0;
    for (const Participant& p : fl.participants) {
        switch (p.role) {
            case Role::Sender:
                p.node->FrameDone(fl.frame, fl.outcome, true, end);
                break;
            case Role::Loser:
                p.node->FrameDone(fl.loserFrames[loser++], FrameOutcome::BitError, true, end);
                break;
            case Role::Receiver: {
                FrameOutcome o = fl.outcome;
                if (p.rate != fl.rate) o = FrameOutcome::BitRateError;
                else if (o == FrameOutcome::NoAck && fl.receiversAccept) o = FrameOutcome::Success;
                p.node->FrameDone(fl.frame, o, false, end);
                break;
            }
        }
    }
    if (fl.outcome == FrameOutcome::Success) ++stats_.framesOk;
    else ++stats_.framesFailed;
    stats_.busyNs += end - fl.startNs;
    ObserveFrameLocked(fl.spanBits);  // controllers' changes follow with the idle tail below
    fl.active = false;
    // The frame ends with 8 recessive bits (ACK delimiter and end of frame, or the
    // error delimiter); intermission follows.
    const uint64_t bitNs = BitsToNs(1, fl.rate);
    idleFromNs_ = end - std::min<uint64_t>(end - fl.startNs, 8 * bitNs);
    DeliverIdleLocked(end);
    earliestSofNs_ = end + kIntermissionBits * bitNs;
}

void VirtualBus::AdvanceToLocked(uint64_t target) {
    uint64_t now = now_.load(std::memory_order_relaxed);
    for (;;) {
        if (flight_.active) {
            if (flight_.endNs > target) break;
            now = flight_.endNs;
            now_.store(now, std::memory_order_relaxed);
            FinishFrameLocked();
            continue;
        }
        const uint64_t sof = std::max(now, earliestSofNs_);
        if (sof > target) break;
        DeliverIdleLocked(sof);
        now = sof;
        now_.store(now, std::memory_order_relaxed);
        // Arbitration already found nothing at this instant, unless a node has woken the
        // bus since: a request made on an idle bus starts at the current bus time.
        const uint64_t wakes = wakes_.load(std::memory_order_acquire);
        const bool lookedAlready = idleCheckedAt_ == now && idleCheckedWakes_ == wakes;
        if (!lookedAlready && TryStartFrameLocked(now)) {
            idleCheckedAt_ = kNever;
            continue;
        }
        idleCheckedAt_ = now;
        idleCheckedWakes_ = wakes;
        uint64_t next = NextChangeLocked(now);
        if (next <= now) next = now + 1;
        if (next > target) break;
        DeliverIdleLocked(next);
        now = next;
        now_.store(now, std::memory_order_relaxed);
        idleCheckedAt_ = kNever;
    }
    if (target > now) {
        if (!flight_.active) DeliverIdleLocked(target);
        now = target;
        now_.store(now, std::memory_order_relaxed);
    }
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

void VirtualBus::ThreadMain() {
    // Frames are paced by sleeps of around a hundred microseconds; the default timer
    // slack would add tens of microseconds to each.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    while (!stop_.load()) {
        uint64_t wakeAt;
        {
            std::lock_guard lock(mu_);
            RealTimeStepLocked();
            wakeAt = flight_.active ? flight_.endNs : NextChangeLocked(now_.load());
            // Within the intermission a waiting frame starts at its end.
            if (!flight_.active && earliestSofNs_ > now_.load())
                wakeAt = std::min(wakeAt, earliestSofNs_);
        }
        std::unique_lock wl(wakeMu_);
        auto woken = [&] { return wakePending_.load() || stop_.load(); };
        if (wakeAt == kNever) {
            wakeCv_.wait(wl, woken);
        } else {
            wakeCv_.wait_until(wl, epoch_ + std::chrono::nanoseconds(wakeAt), woken);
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
