#include "hw/bus_stats.h"

#include <algorithm>

namespace hw {

const char* ControllerStateName(ControllerState state) {
    switch (state) {
        case ControllerState::Stopped: return "stopped";
        case ControllerState::ErrorActive: return "error-active";
        case ControllerState::ErrorWarning: return "error-warning";
        case ControllerState::ErrorPassive: return "error-passive";
        case ControllerState::BusOff: return "bus-off";
    }
    return "?";
}

double BusFigures::LoadPercent() const {
    if (untilNs <= sinceNs) return 0.0;
    return 100.0 * static_cast<double>(busyNs) / static_cast<double>(untilNs - sinceNs);
}

void BusStatistics::Frame(const FrameEvent& e) {
    BusFigures& f = figures_;
    if (e.outcome == FrameOutcome::Success) {
        ++f.frames;
        ++(e.frame.extended ? f.extendedFrames : f.standardFrames);
        if (e.frame.remote) ++f.remoteFrames;
    } else {
        ++f.errorFrames;
    }
    f.bits += e.bits;
    f.busyNs += e.endNs - e.startNs;
}

void BusStatistics::Controller(const ControllerEvent& e) {
    auto& list = figures_.controllers;
    auto it = std::find_if(list.begin(), list.end(), [&](const ControllerFigures& c) { return c.controller == e.controller; });
    if (it == list.end()) it = list.insert(list.end(), ControllerFigures{e.controller, e.controller->Name(), {}});
    it->status = e.current;
}

void BusStatistics::Restart(uint64_t nowNs) {
    BusFigures fresh;
    fresh.sinceNs = nowNs;
    fresh.controllers = std::move(figures_.controllers);
    figures_ = std::move(fresh);
}

void BusStatistics::Forget(const BusNode* node) {
    auto& list = figures_.controllers;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ControllerFigures& c) { return c.controller == node; }),
               list.end());
}

BusFigures BusStatistics::Figures(uint64_t nowNs) const {
    BusFigures out;
    FiguresInto(nowNs, &out);
    return out;
}

void BusStatistics::FiguresInto(uint64_t nowNs, BusFigures* out) const {
    *out = figures_;
    out->untilNs = std::max(nowNs, out->sinceNs);
}

}  // namespace hw
