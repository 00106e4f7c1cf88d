// Frames a node sends for another thread (a network peer, a file being played), in the
// order given, each offered at every arbitration until it succeeds: the node's
// PendingFrame answers Front(), its FrameDone(sender = true) calls Done(), and whoever
// pushes wakes the bus.
//
// Capacity: fixed at construction (allocated then, never on the bus thread); when full,
// Push refuses the newest frame and counts it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "bus_node.h"
#include "ce_export.h"

namespace hw {

class CEAPI TransmitQueue {
public:
    explicit TransmitQueue(size_t capacity);

    bool Push(const CanFrame& frame);  // false (and counted) when full
    std::optional<CanFrame> Front() const;
    // The outcome of sending Front(): a success takes it off the queue; with `retry`
    // off a failure does too. Answers whether the frame left the queue.
    bool Done(FrameOutcome outcome, bool retry = true);

    size_t Size() const;
    size_t Capacity() const { return ring_.size(); }
    uint64_t Sent() const;     // frames that went out successfully
    uint64_t Failed() const;   // attempts that ended in an error
    uint64_t Refused() const;  // frames refused because the queue was full

private:
    mutable std::mutex mu_;
    std::vector<CanFrame> ring_;  // guarded by mu_, as are the fields below
    size_t head_ = 0, count_ = 0;
    uint64_t sent_ = 0, failed_ = 0, refused_ = 0;
};

}  // namespace hw
