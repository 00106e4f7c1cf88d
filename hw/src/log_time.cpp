/*
 * Formats a nanosecond timestamp as seconds, a dot and microseconds. The seconds' digits are
 * rendered once per second into digits_, and each later time within that second copies them and
 * formats only the fraction.
 */
#include "hw/log_time.h"

#include <cstring>

#include "cetext/digits.h"

namespace hw {

uint64_t LogClock::Split(uint64_t ns, uint32_t* nanos) {
    constexpr uint64_t kSecond = 1'000'000'000ull;
    // Unsigned: a time before the held second also lands here.
    if (!valid_ || ns - secondStartNs_ >= kSecond) {
        seconds_ = ns / kSecond;
        secondStartNs_ = seconds_ * kSecond;
        digitCount_ = -1;
        valid_ = true;
    }
    *nanos = static_cast<uint32_t>(ns - secondStartNs_);
    return seconds_;
}

char* LogClock::Write(char* out, uint64_t ns, int width, char pad) {
    uint32_t nanos;
    const uint64_t seconds = Split(ns, &nanos);
    // A digitCount_ of -1, set by Split whenever a new second starts, forces the seconds to be
    // rendered again; otherwise the cached digits are reused.
    if (digitCount_ < 0) digitCount_ = static_cast<int>(cetext::Decimal(digits_, seconds, width, pad) - digits_);
    std::memcpy(out, digits_, static_cast<size_t>(digitCount_));
    out += digitCount_;
    *out++ = '.';
    return cetext::Micros(out, nanos / 1000);
}

}  // namespace hw
