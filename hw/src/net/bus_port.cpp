/*
 * Joins one node to a virtual bus. Frames queued by Transmit wait in tx_, with their origin tags
 * kept in step in origins_; PendingFrame hands out the front frame and FrameDone retires it.
 * Successful frames seen on the bus collect in heard_, up to heardCapacity_ with the overflow
 * counted, and another thread takes the whole batch through TakeHeard. mu_ guards the queue, the
 * origins and the heard list. waker_ runs when a full queue regains room or when heard_ gets its
 * first frame.
 */
#include "hw/net/bus_port.h"

#include "hw/virtual_bus.h"

namespace hw::net {

BusPort::BusPort(VirtualBus* bus, bool acknowledges, size_t txCapacity, size_t heardCapacity)
    : bus_(bus), acknowledges_(acknowledges), heardCapacity_(heardCapacity), tx_(txCapacity) {
    heard_.reserve(heardCapacity_);
}

bool BusPort::Transmit(const CanFrame& frame, uint64_t origin, bool wake) {
    {
        std::lock_guard lock(mu_);
        // A full queue refuses before Push is tried; origins_ grows only with a successful push,
        // so its front always belongs to tx_'s front frame.
        if (tx_.Size() >= tx_.Capacity() || !tx_.Push(frame)) return false;
        origins_.push_back(origin);
    }
    if (wake) WakeBus();
    return true;
}

void BusPort::WakeBus() {
    if (bus_) bus_->Wake();
}

bool BusPort::TransmitFull() const { return tx_.Size() >= tx_.Capacity(); }

size_t BusPort::TxQueued() const { return tx_.Size(); }

uint64_t BusPort::Transmitted() const { return tx_.Sent(); }

void BusPort::TakeHeard(std::vector<HeardFrame>* out) {
    out->clear();
    // Reserving happens before the lock is taken, keeping allocation out of the critical section;
    // the swap leaves heard_ with out's cleared buffer, so the two vectors trade storage instead
    // of reallocating.
    if (out->capacity() < heardCapacity_) out->reserve(heardCapacity_);
    std::lock_guard lock(mu_);
    out->swap(heard_);
}

uint64_t BusPort::HeardDropped() const {
    std::lock_guard lock(mu_);
    return heardDropped_;
}

std::optional<CanFrame> BusPort::PendingFrame(uint64_t) { return tx_.Front(); }

void BusPort::FrameDone(const CanFrame&, FrameOutcome outcome, bool sender, uint64_t) {
    if (!sender) return;
    bool roomAgain = false;
    {
        std::lock_guard lock(mu_);
        // wasFull is read before Done removes the frame, so a queue that goes from full to one
        // free slot triggers the waker.
        const bool wasFull = tx_.Size() >= tx_.Capacity();
        if (!tx_.Done(outcome) || origins_.empty()) return;  // a failed frame is tried again
        // ObserveFrame reads sentOrigin_ when this port's own frame is later seen on the bus.
        sentOrigin_ = origins_.front();
        origins_.pop_front();
        roomAgain = wasFull;  // paused peers may go on
    }
    if (roomAgain && waker_) waker_();
}

void BusPort::ObserveFrame(const FrameEvent& event) {
    if (event.outcome != FrameOutcome::Success || !listening_.load(std::memory_order_relaxed)) return;
    if (skipOwn_ && event.sender == this) return;
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        // Frames from other ports get origin 0; this port's own frames carry the origin of the
        // frame FrameDone last retired.
        const uint64_t origin = event.sender == this ? sentOrigin_ : 0;
        if (heard_.size() >= heardCapacity_) {
            ++heardDropped_;
        } else {
            wake = heard_.empty();  // the network thread takes the whole burst at once
            heard_.push_back({event.frame, event.endNs, origin});
        }
    }
    if (wake && waker_) waker_();
}

}  // namespace hw::net
