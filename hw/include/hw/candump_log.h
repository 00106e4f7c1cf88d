// can-utils' log format, as `candump -l` writes and `canplayer`, `log2asc` and
// python-can read it: one line per frame, "(SECONDS.MICROSECONDS) IFACE ID#DATA".
// Standard identifiers take 3 hex digits, extended ones and error frames 8; a remote
// frame is "ID#R" with its length when not 0; a length code 9..15 sent with 8 bytes
// follows the data as "_X".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <linux/can.h>

#include "ce_export.h"
#include "log_time.h"

namespace hw::candump {

inline constexpr size_t kMaxLine = 80;  // room FormatLine needs, newline included
inline constexpr size_t kMaxInterface = 15;  // a Linux interface name's length
// The longest line a reader takes: the longest valid line is about 190 characters (a
// CAN FD frame of 64 bytes, refused as such; a CAN frame needs at most 80).
inline constexpr size_t kMaxReadLine = 256;

// The interface name a bus appears under: its name cut to 15 characters, anything but
// letters, digits, '-', '_' and '.' replaced by '_'.
CEAPI std::string InterfaceName(std::string_view busName);

// Writes one line with its newline into `out` (kMaxLine bytes); answers its length. A
// writer of many lines passes its clock, which keeps the seconds from line to line.
CEAPI size_t FormatLine(uint64_t timeNs, std::string_view iface, const can_frame& frame, char* out,
                  LogClock* clock = nullptr);

struct Entry {
    uint64_t timeNs = 0;
    std::string iface;
    can_frame frame{};
};

// One line of a log (without its newline). A fourth field R or T (python-can's writer
// marks received and sent frames so) is accepted. Answers null with the problem in *error.
CEAPI std::optional<Entry> ParseLine(std::string_view line, std::string* error);

}  // namespace hw::candump
