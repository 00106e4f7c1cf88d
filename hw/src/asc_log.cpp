/*
 * Writes and reads CAN logs in ASC text form. Header gives the lines that open a log. FormatFrame
 * and FormatStatus each write one line into the caller's buffer and answer its length.
 * Reader::Line parses one line at a time. It keeps the number base and the choice of relative or
 * absolute times from a "base" line, and the previous entry's time for relative stamps, so lines
 * must be fed in file order.
 */
#include "hw/asc_log.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "hw/socketcan_error.h"
#include "cetext/digits.h"

namespace hw::asc {
using namespace socketcan;
namespace {

// "Thu Jan 01 12:00:00.000 am 1970", local time.
std::string Date(uint64_t wallNs) {
    // Seconds go to localtime_r and the milliseconds come from the remainder: wallNs 1'500'000'000
    // gives second 1 and ".500".
    const time_t secs = static_cast<time_t>(wallNs / 1'000'000'000ull);
    struct tm t {};
    localtime_r(&secs, &t);
    char day[32], clock[16], year[8];
    std::strftime(day, sizeof day, "%a %b %d", &t);
    std::strftime(clock, sizeof clock, "%I:%M:%S", &t);
    std::strftime(year, sizeof year, "%Y", &t);
    char out[80];
    std::snprintf(out, sizeof out, "%s %s.%03u %s %s", day, clock,
                  static_cast<unsigned>(wallNs % 1'000'000'000ull / 1'000'000), t.tm_hour < 12 ? "am" : "pm", year);
    return out;
}

// With no clock given, a LogClock local to this call writes the time, so nothing carries over from
// one line to the next.
char* TimeField(char* p, uint64_t ns, LogClock* clock) {
    LogClock once;
    p = (clock ? clock : &once)->Write(p, ns, 4, ' ');
    *p++ = ' ';
    return p;
}

// The views point into s, so they are valid only while the text behind s lives.
std::vector<std::string_view> Words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
        if (at == s.size()) break;
        size_t end = at;
        while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
        out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

// Only line's letters are lowered, so word must be lowercase. The test is on a prefix: "BASE"
// matches "base", and "decimal" matches "dec".
bool StartsWithWord(std::string_view line, std::string_view word) {
    if (line.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != word[i]) return false;
    return true;
}

// The fraction is padded to nine digits: "12.5" gives 12 s plus 500000000, which is 12'500'000'000
// ns. A missing dot, an empty integer part, more than 9 fraction digits or more than 11 integer
// digits is refused. "12." reads as 12 s.
bool ParseSeconds(std::string_view s, uint64_t* ns) {
    const size_t dot = s.find('.');
    if (dot == 0 || dot == std::string_view::npos || s.size() - dot - 1 > 9 || dot > 11) return false;
    uint64_t sec = 0, frac = 0;
    for (size_t i = 0; i < dot; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        sec = sec * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    for (size_t i = 0; i < 9; ++i) {
        const size_t at = dot + 1 + i;
        const char c = at < s.size() ? s[at] : '0';
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        frac = frac * 10 + static_cast<uint64_t>(c - '0');
    }
    *ns = sec * 1'000'000'000ull + frac;
    return true;
}

bool ParseNumber(std::string_view s, int base, uint32_t max, uint32_t* value) {
    // Ten digits at most keeps v within 64 bits even in base 16 (16^10 = 2^40), so the range is
    // checked once, after the loop.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > max) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

const char* StatusText(ControllerState s) {
    switch (s) {
        case ControllerState::Stopped: return "stopped";
        case ControllerState::ErrorActive: return "error active";
        case ControllerState::ErrorWarning: return "warning level";
        case ControllerState::ErrorPassive: return "error passive";
        case ControllerState::BusOff: return "busoff";
    }
    return "?";
}

}  // namespace

std::string Header(uint64_t startWallNs) {
    const std::string date = Date(startWallNs);
    return "date " + date + "\nbase hex  timestamps absolute\ninternal events logged\nBegin Triggerblock " + date +
           "\n   0.000000 Start of measurement\n";
}

// Nothing is NUL-terminated; the answer is the count of bytes written. An error frame stops after
// its channel with "ErrorFrame".
size_t FormatFrame(uint64_t timeNs, int channel, const can_frame& f, char* out, LogClock* clock) {
    char* p = TimeField(out, timeNs, clock);
    p = cetext::Decimal(p, static_cast<uint64_t>(channel));
    *p++ = ' ';
    *p++ = ' ';
    if (IsError(f)) {
        for (char c : std::string_view("ErrorFrame\n")) *p++ = c;
        return static_cast<size_t>(p - out);
    }
    char* const id = p;
    p = cetext::Hex(p, IdOf(f));
    if (IsExtended(f)) *p++ = 'x';
    while (p < id + 16) *p++ = ' ';  // the identifier's column is 15 wide
    for (char c : std::string_view("Rx   ")) *p++ = c;
    *p++ = IsRemote(f) ? 'r' : 'd';
    *p++ = ' ';
    // A length code above 8, kept in len8_dlc while len is 8, is printed as the code itself: 12
    // rather than 8.
    p = cetext::Hex(p, (f.len == 8 && f.len8_dlc > 8) ? f.len8_dlc : f.len);
    if (!IsRemote(f)) {
        // Data bytes are capped at 8 whatever len holds; a remote frame prints none.
        for (uint8_t i = 0; i < f.len && i < 8; ++i) {
            *p++ = ' ';
            p = cetext::HexByte(p, f.data[i]);
        }
    }
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

size_t FormatStatus(uint64_t timeNs, int channel, const ControllerStatus& s, char* out, LogClock* clock) {
    int n = static_cast<int>(TimeField(out, timeNs, clock) - out);
    n += std::snprintf(out + n, kMaxLine - n, "CAN %d Status:chip status %s - TxErr: %u RxErr: %u\n", channel,
                       StatusText(s.state), s.txErrors, s.rxErrors);
    return static_cast<size_t>(n);
}

Reader::Result Reader::Line(std::string_view line, Entry* entry, std::string* error) {
    const std::vector<std::string_view> w = Words(line);
    if (w.empty()) return Result::Skip;
    // "base dec timestamps relative" sets both flags. Any other words in those places select hex
    // and absolute times.
    if (StartsWithWord(w[0], "base") && w.size() >= 4) {
        decimal_ = StartsWithWord(w[1], "dec");
        relative_ = StartsWithWord(w[3], "relative");
        return Result::Skip;
    }
    // Header, comment and block lines do not start with a digit and are passed over.
    if (!std::isdigit(static_cast<unsigned char>(w[0][0]))) return Result::Skip;  // header, comment, block
    uint64_t ns = 0;
    if (!ParseSeconds(w[0], &ns)) return *error = "bad time \"" + std::string(w[0]) + "\"", Result::Error;
    if (w.size() >= 2 && StartsWithWord(w[1], "canfd"))
        return *error = "CAN FD frame cannot travel on this bus", Result::Error;
    uint32_t channel = 0;
    // The channel must be decimal and at most 255. "0.000000 Start of measurement" fails here and
    // is skipped, not refused.
    if (w.size() < 3 || !ParseNumber(w[1], 10, 255, &channel)) return Result::Skip;  // not a frame line
    Entry e;
    e.channel = static_cast<int>(channel);
    if (StartsWithWord(w[2], "errorframe")) {
        e.frame.can_id = CAN_ERR_FLAG;
        e.frame.len = CAN_ERR_DLC;
    } else {
        if (w.size() < 5) return *error = "expected \"ID Rx|Tx d|r LENGTH DATA\"", Result::Error;
        // Direction is matched case-sensitively. Other words in this column are channel events,
        // not frames.
        if (w[3] != "Rx" && w[3] != "Tx") return Result::Skip;  // another event of the channel
        std::string_view id = w[2];
        const bool extended = id.back() == 'x' || id.back() == 'X';
        if (extended) id.remove_suffix(1);
        uint32_t value = 0;
        const int base = decimal_ ? 10 : 16;
        if (!ParseNumber(id, base, extended ? CAN_EFF_MASK : CAN_SFF_MASK, &value))
            return *error = "bad identifier \"" + std::string(w[2]) + "\"", Result::Error;
        e.frame.can_id = value | (extended ? CAN_EFF_FLAG : 0);
        const bool remote = w[4] == "r" || w[4] == "R";
        if (!remote && w[4] != "d" && w[4] != "D")
            return *error = "expected 'd' or 'r', found \"" + std::string(w[4]) + "\"", Result::Error;
        uint32_t dlc = 0;
        // The length is always hex and may reach 15. len is cut to 8 and the full code kept in
        // len8_dlc, as FormatFrame writes it back.
        if (w.size() > 5 && !ParseNumber(w[5], 16, 15, &dlc))
            return *error = "bad length \"" + std::string(w[5]) + "\"", Result::Error;
        // A remote frame may leave out its length, which is then 0.
        if (!remote && w.size() < 6) return *error = "data frame without a length", Result::Error;
        e.frame.len = static_cast<uint8_t>(dlc > 8 ? 8 : dlc);
        if (dlc > 8) e.frame.len8_dlc = static_cast<uint8_t>(dlc);
        if (remote) {
            e.frame.can_id |= CAN_RTR_FLAG;
        } else {
            for (uint8_t i = 0; i < e.frame.len; ++i) {
                uint32_t byte = 0;
                // Data bytes are read in the log's base. The count checked is the capped len, so a
                // code of 12 still needs only 8 bytes.
                if (6u + i >= w.size() || !ParseNumber(w[6 + i], base, 255, &byte))
                    return *error = "expected " + std::to_string(e.frame.len) + " data bytes", Result::Error;
                e.frame.data[i] = static_cast<uint8_t>(byte);
            }
        }
    }
    // Relative stamps add up from the previous entry: 0.5 then 0.25 give 0.5 s and 0.75 s. lastNs_
    // is set in absolute mode too, so a later switch to relative counts from there.
    e.timeNs = relative_ ? lastNs_ + ns : ns;
    lastNs_ = e.timeNs;
    *entry = e;
    return Result::Entry;
}

}  // namespace hw::asc
