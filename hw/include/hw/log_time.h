// A log writer's clock: times in nanoseconds split into seconds and the rest, and the
// seconds' digits, kept from one record to the next. A writer sees its times go forward
// and mostly stay within a second, and splitting off the seconds takes a 64-bit division
// (a library call on the 32-bit build), so it is done again only when the second changes.
// One per writer; not thread-safe.
#pragma once

#include <cstdint>

#include "ce_export.h"

namespace hw {

class CEAPI LogClock {
public:
    // The second `ns` falls in, and the nanoseconds within it.
    uint64_t Split(uint64_t ns, uint32_t* nanos);
    // "SECONDS.MICROSECONDS" into `out`: the seconds at least `width` digits wide, padded
    // with `pad` (a writer always asks with the same width and pad); answers the end.
    char* Write(char* out, uint64_t ns, int width, char pad);

private:
    bool valid_ = false;
    uint64_t seconds_ = 0;
    uint64_t secondStartNs_ = 0;
    char digits_[24] = {};
    int digitCount_ = -1;  // the digits of seconds_, -1 until written
};

}  // namespace hw
