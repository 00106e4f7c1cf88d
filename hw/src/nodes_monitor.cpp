// The monitor: the bus's figures per interval, one line each to the console or standard error.
#include "hw/nodes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace hw {

namespace {

// Used only to size current_ and to reserve last_.controllers in the constructor.
constexpr size_t kMonitorControllers = 16;  // room made at build; more still work
// Size of the stack buffer for one printed line, newline included; FormatMonitorLine cuts the line
// short to fit it.
constexpr size_t kMonitorLine = 512;

}  // namespace

// An interval of 0 becomes 1 ns so that EndIntervalsLocked always moves endNs_ forward. endNs_
// starts one interval in, so interval ends fall on multiples of intervalNs_ from bus time 0.
BusMonitor::BusMonitor(std::string busName, uint64_t intervalNs, std::unique_ptr<LogOutput> out,
                       bool wakeAtIntervals)
    : busName_(std::move(busName)),
      intervalNs_(intervalNs ? intervalNs : 1),
      out_(std::move(out)),
      wake_(wakeAtIntervals),
      current_(kMonitorControllers),
      endNs_(intervalNs_) {
    last_.controllers.reserve(kMonitorControllers);
}

// Returns a copy taken under mu_, so the caller never sees an interval that is half written.
BusFigures BusMonitor::LastInterval() const {
    std::lock_guard lock(mu_);
    return last_;
}

uint64_t BusMonitor::Intervals() const {
    std::lock_guard lock(mu_);
    return intervals_;
}

// With no output there is nothing to flush, and that counts as success.
bool BusMonitor::Flush(unsigned timeoutMs) const { return !out_ || out_->Flush(timeoutMs); }

// Caller holds mu_. Each pass closes one interval and prints one line, so a quiet gap prints one
// line per empty interval. Example: interval 100 ms, endNs_ 100 ms, nowNs 250 ms: the intervals
// ending at 100 and 200 close, and endNs_ becomes 300 ms.
void BusMonitor::EndIntervalsLocked(uint64_t nowNs, bool inclusive) {
    while (inclusive ? nowNs >= endNs_ : nowNs > endNs_) {
        // The figures are taken before Restart clears the accumulator; in the other order every
        // line would show an empty interval.
        current_.FiguresInto(endNs_, &last_);
        current_.Restart(endNs_);
        ++intervals_;
        endNs_ += intervalNs_;
        if (out_) {
            char line[kMonitorLine];
            out_->Put(line, FormatMonitorLine(busName_, bitRate_, last_, line, sizeof line));
        }
    }
}

// Bus idle time closes intervals up to its end, so lines still appear when no frames pass. The bit
// rate is derived only while no frame has given one: a bit time of 2000 ns gives (1e9 + 1000) /
// 2000 = 500000.
void BusMonitor::IdleTime(uint64_t, uint64_t toNs, uint64_t bitTimeNs) {
    std::lock_guard lock(mu_);
    if (bitRate_ == 0 && bitTimeNs != 0) bitRate_ = static_cast<uint32_t>((1'000'000'000ull + bitTimeNs / 2) / bitTimeNs);
    EndIntervalsLocked(toNs, true);
}

// Only with wake_ does the bus learn the next interval end; otherwise lines come out only when an
// event arrives.
uint64_t BusMonitor::NextChangeNs(uint64_t) const {
    if (!wake_) return kNever;
    std::lock_guard lock(mu_);
    return endNs_;
}

// Intervals ending strictly before the frame's end close first, so the frame counts in the
// interval holding its end. A frame ending exactly on endNs_ counts in that interval, which the
// second, inclusive call then closes.
void BusMonitor::ObserveFrame(const FrameEvent& event) {
    std::lock_guard lock(mu_);
    EndIntervalsLocked(event.endNs, false);
    current_.Frame(event);
    bitRate_ = event.bitRate;
    EndIntervalsLocked(event.endNs, true);
}

// An event that lands exactly on an interval end counts in that interval, which stays open until
// the next call.
void BusMonitor::ObserveController(const ControllerEvent& event) {
    std::lock_guard lock(mu_);
    EndIntervalsLocked(event.atNs, false);
    current_.Controller(event);
}

// Writes at most size bytes, always ending in a newline with no terminating zero, and returns the
// byte count. Rate text: 500000 prints "500k", 33333 prints "33333", 0 prints "?".
size_t FormatMonitorLine(std::string_view busName, uint32_t bitRate, const BusFigures& f, char* out, size_t size) {
    char rate[16];
    if (bitRate == 0) std::snprintf(rate, sizeof rate, "?");
    else if (bitRate % 1000 == 0) std::snprintf(rate, sizeof rate, "%uk", bitRate / 1000);
    else std::snprintf(rate, sizeof rate, "%u", bitRate);
    const double load = f.LoadPercent();
    const size_t room = size - 1;  // the newline
    // Time prints as seconds.microseconds: untilNs 1234567890123 prints "(1234.567890)". The bus
    // name is cut to 32 characters.
    int n = std::snprintf(out, room, "(%llu.%06llu) %.*s@%s %6llu %8llu %5.1f%%  std %llu ext %llu rtr %llu err %llu",
                          static_cast<unsigned long long>(f.untilNs / 1'000'000'000ull),
                          static_cast<unsigned long long>(f.untilNs % 1'000'000'000ull / 1000),
                          static_cast<int>(busName.size() > 32 ? 32 : busName.size()), busName.data(), rate,
                          static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.bits), load,
                          static_cast<unsigned long long>(f.standardFrames),
                          static_cast<unsigned long long>(f.extendedFrames),
                          static_cast<unsigned long long>(f.remoteFrames),
                          static_cast<unsigned long long>(f.errorFrames));
    // snprintf returns the length it would have written, so this clamps to what actually fits; a
    // negative return leaves the line empty.
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
    for (const ControllerFigures& c : f.controllers) {
        char item[96];
        const int m = std::snprintf(item, sizeof item, "  %.*s %s %u/%u", static_cast<int>(c.name.size() > 32 ? 32 : c.name.size()),
                                    c.name.data(), ControllerStateName(c.status.state), c.status.txErrors,
                                    c.status.rxErrors);
        // An item is appended only when it fits whole with a byte left for the newline. The first
        // item that doesn't fit ends the list.
        if (m <= 0 || used + static_cast<size_t>(m) >= room) break;
        std::memcpy(out + used, item, static_cast<size_t>(m));
        used += static_cast<size_t>(m);
    }
    out[used++] = '\n';
    return used;
}

}  // namespace hw
