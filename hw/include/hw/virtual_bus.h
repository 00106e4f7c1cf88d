// The virtual CAN bus: nodes, arbitration, acknowledgement, error frames, and time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "can_frame.h"

namespace hw {

class BusNode;

enum class BusClock {
    Virtual,   // time moves only when a caller steps it (tests; no sleeps)
    RealTime,  // a bus thread paces frames at the bus's bit rate
};

class VirtualBus {
public:
    explicit VirtualBus(BusClock clock);
    ~VirtualBus();
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    // Nodes are not owned; they must outlive the bus or detach first.
    void Attach(BusNode* node);
    void Detach(BusNode* node);

    uint64_t NowNs() const;
    // Virtual clock: carry out everything due within the next `ns` nanoseconds.
    void AdvanceBy(uint64_t ns);
    // Virtual clock: step until no node has anything to send (bounded by maxNs of bus
    // time); answers false when the bound was hit with traffic still pending.
    bool RunUntilIdle(uint64_t maxNs = 1'000'000'000ull);

    // Real-time clock: start and stop the bus thread.
    void Start();
    void Stop();

    // Called by a node (any thread) when it has something new to send or its state changed.
    void Wake();
};

}  // namespace hw
