// What a bus carried: frames by type, error frames, load, and its controllers' states,
// gathered from the frames and controller events the bus reports to its observers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus_node.h"
#include "ce_export.h"

namespace hw {

struct ControllerFigures {
    const BusNode* controller = nullptr;
    std::string name;
    ControllerStatus status;
};

struct CEAPI BusFigures {
    uint64_t frames = 0;          // frames that ended successfully ...
    uint64_t standardFrames = 0;  // ... of them with an 11-bit identifier
    uint64_t extendedFrames = 0;  // ... with a 29-bit identifier
    uint64_t remoteFrames = 0;    // ... remote frames (of either format)
    uint64_t errorFrames = 0;     // attempts that an error frame ended
    uint64_t bits = 0;            // bits of all of them on the wire, stuff bits included
    uint64_t busyNs = 0;          // bus time they held the bus
    uint64_t sinceNs = 0;         // bus time the figures count from ...
    uint64_t untilNs = 0;         // ... and up to
    std::vector<ControllerFigures> controllers;

    // Share of the bus time in [sinceNs, untilNs) that frames and error frames took,
    // 0 to 100 (intermission and idle are free time). A frame counts whole in the
    // interval it ends in.
    double LoadPercent() const;
};

// Not thread-safe: the owner serialises calls (the bus under its lock, a node under its own).
class CEAPI BusStatistics {
public:
    // Room for `controllers` controllers is made at once, so that a node that keeps
    // statistics on the bus thread does not allocate there.
    explicit BusStatistics(size_t controllers = 0) { figures_.controllers.reserve(controllers); }
    void Frame(const FrameEvent& event);
    void Controller(const ControllerEvent& event);
    // Counts start again from `nowNs`; controllers keep their last state.
    void Restart(uint64_t nowNs);
    // A node left the bus.
    void Forget(const BusNode* node);
    BusFigures Figures(uint64_t nowNs) const;
    // The same into *out, reusing its storage.
    void FiguresInto(uint64_t nowNs, BusFigures* out) const;

private:
    BusFigures figures_;
};

}  // namespace hw
