// ASCII logs as CAN analysis tools and python-can write and read them:
//
//   date Thu Jan 01 12:00:00.000 am 1970
//   base hex  timestamps absolute
//   internal events logged
//   Begin Triggerblock Thu Jan 01 12:00:00.000 am 1970
//      0.000000 Start of measurement
//      0.001234 1  123             Rx   d 8 11 22 33 44 55 66 77 88
//      0.002345 1  1ABCDEFx        Rx   r 4
//      0.003456 1  ErrorFrame
//      0.004567 CAN 1 Status:chip status error passive - TxErr: 128 RxErr: 0
//   End TriggerBlock
//
// Times are seconds from the measurement's start, which the date line gives in local
// time; channels count from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bus_node.h"
#include "ce_export.h"
#include "log_time.h"
#include <linux/can.h>

namespace hw::asc {

inline constexpr size_t kMaxLine = 96;
// The longest line a reader takes: other writers add fields after the data (length, bit
// count, symbolic names), and a CAN FD line of 64 bytes, refused as such, is about 450.
inline constexpr size_t kMaxReadLine = 1024;

// The lines up to "Start of measurement"; `startWallNs` is the start on the system clock.
CEAPI std::string Header(uint64_t startWallNs);
inline constexpr std::string_view kFooter = "End TriggerBlock\n";

// One line with its newline into `out` (kMaxLine bytes); answers its length. A writer of
// many lines passes its clock, which keeps the seconds from line to line.
CEAPI size_t FormatFrame(uint64_t timeNs, int channel, const can_frame& frame, char* out, LogClock* clock = nullptr);
CEAPI size_t FormatStatus(uint64_t timeNs, int channel, const ControllerStatus& status, char* out,
                    LogClock* clock = nullptr);

struct Entry {
    uint64_t timeNs = 0;  // from the measurement's start
    int channel = 1;
    can_frame frame{};
};

// Reads a log line by line: the header lines, then frames and error frames. Lines of
// other events (status, statistics, comments) are skipped.
class CEAPI Reader {
public:
    enum class Result { Entry, Skip, Error };
    Result Line(std::string_view line, Entry* entry, std::string* error);

private:
    bool relative_ = false;  // "timestamps relative": each time counts from the previous
    bool decimal_ = false;   // "base dec"
    uint64_t lastNs_ = 0;
};

}  // namespace hw::asc
