// The bus side of a network node: a node of the bus that sends what its network peers
// queue (arbitrating, retrying until acknowledged, like a controller with automatic
// retransmission) and hands every frame that completes on the bus, with its bus time,
// to the node's network thread, each marked with the peer it came from, if any.
//
// Called by the bus under the bus lock (the BusNode part) and by the network thread
// (the rest); each side only takes the port's own short lock and never waits on the
// other. Both queues are bounded:
//   - transmit (a TransmitQueue of `txCapacity` frames): full, Transmit answers false and
//     the network side stops reading its peers until there is room again (the waker is
//     called when a full queue frees a slot); nothing a peer sent is lost;
//   - heard: `heardCapacity` frames (8192 by default); full (a network thread that fell
//     behind), the newest frame is not handed over and counts in HeardDropped().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ce_export.h"
#include "hw/bus_node.h"
#include "hw/transmit_queue.h"

namespace hw {
class VirtualBus;
}

namespace hw::net {

struct HeardFrame {
    CanFrame frame;
    uint64_t endNs = 0;   // end of frame, bus time
    uint64_t origin = 0;  // what Transmit was given with it; 0: another node sent it
};

class CEAPI BusPort : public BusNode {
public:
    static constexpr size_t kTxCapacity = 1024;
    static constexpr size_t kHeardCapacity = 8192;  // about a second of a saturated 1 Mbit/s bus
    // What a port allocates as it is built (so that the bus thread never allocates): the
    // transmit queue and the heard frames on both sides of the hand-over.
    static constexpr uint64_t kBufferBytes = kTxCapacity * sizeof(CanFrame) + 2 * kHeardCapacity * sizeof(HeardFrame);

    BusPort(VirtualBus* bus, bool acknowledges, size_t txCapacity = kTxCapacity,
            size_t heardCapacity = kHeardCapacity);

    VirtualBus* Bus() const { return bus_; }
    // Called (on the bus thread) when frames were heard or transmit room came free.
    void SetWaker(std::function<void()> waker) { waker_ = std::move(waker); }
    // Frames are handed over only while someone listens.
    void SetListening(bool on) { listening_.store(on, std::memory_order_relaxed); }

    // Network thread. A node that queues a batch of frames at once passes wake=false for
    // each and calls WakeBus() after the batch: one wake-up of the bus thread, not one a frame.
    bool Transmit(const CanFrame& frame, uint64_t origin, bool wake = true);
    void WakeBus();
    bool TransmitFull() const;
    // Swaps the heard frames into *out (which it gives the full capacity first, so that
    // what the bus thread gets back never needs to grow).
    void TakeHeard(std::vector<HeardFrame>* out);

    uint64_t Transmitted() const;   // frames of the port's peers that went through
    uint64_t HeardDropped() const;  // frames the network thread was too late to take
    size_t TxQueued() const;

    // BusNode.
    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override { return acknowledges_; }
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) override;
    void ObserveFrame(const FrameEvent& event) override;

protected:
    // A node that has no use for the frames it put on the bus itself (a link: they came
    // from its network peer, which has them) is not handed them: its network thread is
    // not woken for them. Set before the port is on a bus.
    void SkipOwnFrames() { skipOwn_ = true; }

private:
    VirtualBus* const bus_;
    const bool acknowledges_;
    const size_t heardCapacity_;
    std::function<void()> waker_;  // set before the port is on a bus
    std::atomic<bool> listening_{false};
    bool skipOwn_ = false;
    TransmitQueue tx_;  // pushed by the network thread only, so a check for room holds

    mutable std::mutex mu_;
    std::deque<uint64_t> origins_;  // of the frames in tx_, in order; guarded by mu_,
    uint64_t sentOrigin_ = 0;       // as are the fields below: the origin of the frame
                                    // that just went out, for its ObserveFrame
    std::vector<HeardFrame> heard_;
    uint64_t heardDropped_ = 0;
};

}  // namespace hw::net
