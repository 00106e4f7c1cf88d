// The SLCAN (Lawicel) ASCII command set as pure functions: splitting a byte stream into
// commands, parsing one, and formatting frames and answers.
//
// Commands end with CR (a LF is taken as CR too). Answers: CR for done, BEL for refused;
// a transmit request answers "z" CR (standard) or "Z" CR (extended) when queued.
// Frames both ways:  tIIILDD..  TIIIIIIIILDD..  rIIIL  RIIIIIIIIL  (hex, L = 0-8),
// from the server followed by a 4-digit hex millisecond time stamp (0-59999) while
// time stamps are on, then CR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ce_export.h"
#include "hw/can_frame.h"

namespace hw::net::slcan {

struct Line {
    bool overlong = false;  // longer than the limit: dropped up to its end
    std::string text;       // without the terminator
};

// Splits a byte stream into command lines; an overlong line is reported once and
// skipped as it arrives, so memory stays bounded. Empty lines are not reported.
class CEAPI LineSplitter {
public:
    explicit LineSplitter(size_t maxLine = 64) : max_(maxLine) {}
    void Feed(std::string_view bytes, std::vector<Line>* out);

private:
    size_t max_;
    bool skipping_ = false;
    std::string current_;
};

struct Command {
    enum Verb {
        Open,        // O
        ListenOnly,  // L: open without acknowledging or sending
        Close,       // C
        BitRate,     // S0-S8
        Timing,      // sBBbb: BTR0, BTR1 of a 16 MHz SJA1000
        Transmit,    // t T r R
        Status,      // F
        Version,     // V
        Serial,      // N
        Timestamps,  // Z0 / Z1
        Invalid,     // anything else, or a known command with bad arguments
    };
    Verb verb = Invalid;
    uint32_t bitRate = 0;  // BitRate, Timing: bit/s
    CanFrame frame;        // Transmit
    bool on = false;       // Timestamps
};

CEAPI Command ParseCommand(std::string_view line);

// Bit rate of S0..S8, 0 for any other digit.
CEAPI uint32_t BitRateOfCode(char digit);
// Bit rate an SJA1000 on a 16 MHz crystal runs at with these timing registers.
CEAPI uint32_t BitRateOfTiming(uint8_t btr0, uint8_t btr1);

CEAPI std::string FormatFrame(const CanFrame& frame, bool timestamps, uint64_t busNs);
// Parses a frame as FormatFrame writes it (without time stamp); false if it is none.
CEAPI bool ParseFrame(std::string_view line, CanFrame* frame);

inline constexpr std::string_view kOk = "\r";
inline constexpr std::string_view kRefused = "\a";
inline constexpr std::string_view kVersion = "V0101\r";
inline constexpr std::string_view kSerial = "N0001\r";
// "Fxx" CR; bits as the command set defines them.
inline constexpr uint8_t kStatusRxFull = 0x01;
inline constexpr uint8_t kStatusTxFull = 0x02;
inline constexpr uint8_t kStatusOverrun = 0x08;
CEAPI std::string FormatStatus(uint8_t flags);

}  // namespace hw::net::slcan
