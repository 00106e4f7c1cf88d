#include "hw/candump_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "hw/socketcan_error.h"
#include "cetext/digits.h"

namespace hw::candump {
using namespace socketcan;
namespace {

// "(SECONDS.FRACTION)" with up to 9 fraction digits.
bool ParseTime(std::string_view s, uint64_t* ns) {
    if (s.size() < 3 || s.front() != '(' || s.back() != ')') return false;
    s = s.substr(1, s.size() - 2);
    const size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (whole.empty() || whole.size() > 11 || frac.size() > 9 || (dot != std::string_view::npos && frac.empty()))
        return false;
    uint64_t sec = 0, part = 0;
    for (char c : whole) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        sec = sec * 10 + static_cast<uint64_t>(c - '0');
    }
    for (size_t i = 0; i < 9; ++i) {
        const char c = i < frac.size() ? frac[i] : '0';
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        part = part * 10 + static_cast<uint64_t>(c - '0');
    }
    *ns = sec * 1'000'000'000ull + part;
    return true;
}

// The part after '#': data bytes (optionally separated by '.'), or R with a length,
// each optionally followed by "_X" for a length code above 8.
bool ParseData(std::string_view s, can_frame* f, std::string* error) {
    if (!s.empty() && (s[0] == 'R' || s[0] == 'r')) {
        f->can_id |= CAN_RTR_FLAG;
        s.remove_prefix(1);
        if (!s.empty() && s[0] != '_') {
            const int len = cetext::HexDigit(s[0]);
            if (len < 0 || len > 8) return *error = "remote frame length must be 0 to 8", false;
            f->len = static_cast<uint8_t>(len);
            s.remove_prefix(1);
        }
    } else {
        while (!s.empty() && s[0] != '_') {
            if (s[0] == '.') {
                s.remove_prefix(1);
                continue;
            }
            if (f->len == 8) return *error = "more than 8 data bytes", false;
            if (s.size() < 2 || cetext::HexDigit(s[0]) < 0 || cetext::HexDigit(s[1]) < 0)
                return *error = "data must be pairs of hex digits", false;
            f->data[f->len++] = static_cast<uint8_t>(cetext::HexDigit(s[0]) << 4 | cetext::HexDigit(s[1]));
            s.remove_prefix(2);
        }
    }
    if (s.empty()) return true;
    const int dlc = s.size() == 2 ? cetext::HexDigit(s[1]) : -1;
    if (f->len != 8 || dlc < 9) return *error = "\"_\" must follow 8 bytes and give a length code 9 to F", false;
    f->len8_dlc = static_cast<uint8_t>(dlc);
    return true;
}

}  // namespace

std::string InterfaceName(std::string_view busName) {
    std::string out(busName.substr(0, kMaxInterface));
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    return out;
}

size_t FormatLine(uint64_t timeNs, std::string_view iface, const can_frame& f, char* out, LogClock* clock) {
    LogClock once;
    iface = iface.substr(0, kMaxInterface);
    char* p = out;
    *p++ = '(';
    p = (clock ? clock : &once)->Write(p, timeNs, 10, '0');
    *p++ = ')';
    *p++ = ' ';
    std::memcpy(p, iface.data(), iface.size());
    p += iface.size();
    *p++ = ' ';
    if (IsError(f)) p = cetext::Hex(p, f.can_id & (CAN_ERR_MASK | CAN_ERR_FLAG), 8);
    else p = cetext::Hex(p, IdOf(f), IsExtended(f) ? 8 : 3);
    *p++ = '#';
    const uint8_t len = f.len > 8 ? 8 : f.len;
    if (IsRemote(f) && !IsError(f)) {
        *p++ = 'R';
        if (len) *p++ = cetext::HexChar(len);
    } else {
        for (uint8_t i = 0; i < len; ++i) p = cetext::HexByte(p, f.data[i]);
    }
    if (len == 8 && f.len8_dlc > 8 && f.len8_dlc <= 15) {
        *p++ = '_';
        *p++ = cetext::HexChar(f.len8_dlc);
    }
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

std::optional<Entry> ParseLine(std::string_view line, std::string* error) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Three fields separated by blanks; python-can's writer adds a fourth, R or T, for
    // the frame's direction.
    std::string_view fields[4];
    size_t count = 0;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at == line.size()) break;
        const size_t end = line.find_first_of(" \t", at);
        if (count == 4) return *error = "expected \"(TIME) INTERFACE ID#DATA\", found more fields", std::nullopt;
        fields[count++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? line.size() : end;
    }
    if (count < 3) return *error = "expected \"(TIME) INTERFACE ID#DATA\"", std::nullopt;
    if (count == 4 && fields[3] != "R" && fields[3] != "T" && fields[3] != "r" && fields[3] != "t")
        return *error = "expected \"(TIME) INTERFACE ID#DATA\" and at most R or T, found \"" + std::string(fields[3]) +
                        "\"",
               std::nullopt;
    Entry e;
    if (!ParseTime(fields[0], &e.timeNs)) return *error = "bad time \"" + std::string(fields[0]) + "\"", std::nullopt;
    e.iface = std::string(fields[1]);
    const std::string_view frame = fields[2];
    const size_t hash = frame.find('#');
    if (hash == std::string_view::npos) return *error = "no '#' in \"" + std::string(frame) + "\"", std::nullopt;
    if (frame.substr(hash + 1, 1) == "#")
        return *error = "CAN FD frame \"" + std::string(frame) + "\" cannot travel on this bus", std::nullopt;
    const std::string_view id = frame.substr(0, hash);
    uint32_t value = 0;
    if ((id.size() != 3 && id.size() != 8) || !cetext::ParseHex(id, 8, &value))
        return *error = "identifier \"" + std::string(id) + "\" must be 3 or 8 hex digits", std::nullopt;
    if (id.size() == 3) {
        if (value > CAN_SFF_MASK)
            return *error = "standard identifier " + std::string(id) + " above 7FF", std::nullopt;
        e.frame.can_id = value;
    } else if (value & CAN_ERR_FLAG) {
        e.frame.can_id = value & (CAN_ERR_FLAG | CAN_ERR_MASK);
    } else {
        if (value > CAN_EFF_MASK)
            return *error = "extended identifier " + std::string(id) + " above 1FFFFFFF", std::nullopt;
        e.frame.can_id = value | CAN_EFF_FLAG;
    }
    std::string why;
    if (!ParseData(frame.substr(hash + 1), &e.frame, &why))
        return *error = "frame \"" + std::string(frame) + "\": " + why, std::nullopt;
    return e;
}

}  // namespace hw::candump
