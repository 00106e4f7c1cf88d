#include "hw/net/slcan_codec.h"

#include <cstdio>

#include "cetext/digits.h"
#include "hw/sja1000_regs.h"

namespace hw::net::slcan {
namespace {

// Every field is at most 8 digits (an extended identifier).
bool Hex(std::string_view s, uint32_t* value) { return cetext::ParseHex(s, 8, value); }

Command Invalid() { return Command{}; }

}  // namespace

void LineSplitter::Feed(std::string_view bytes, std::vector<Line>* out) {
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!skipping_ && !current_.empty()) out->push_back({false, current_});
            current_.clear();
            skipping_ = false;
        } else if (skipping_) {
        } else if (current_.size() >= max_) {
            out->push_back({true, current_.substr(0, 16)});
            current_.clear();
            skipping_ = true;
        } else {
            current_.push_back(c);
        }
    }
}

uint32_t BitRateOfCode(char digit) {
    static constexpr uint32_t kRates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
    if (digit < '0' || digit > '8') return 0;
    return kRates[digit - '0'];
}

uint32_t BitRateOfTiming(uint8_t btr0, uint8_t btr1) { return sja::TimingBitRate(sja::kDefaultCrystalHz, btr0, btr1); }

bool ParseFrame(std::string_view line, CanFrame* frame) {
    if (line.empty()) return false;
    CanFrame f;
    const char kind = line[0];
    f.extended = kind == 'T' || kind == 'R';
    f.remote = kind == 'r' || kind == 'R';
    if (kind != 't' && kind != 'T' && kind != 'r' && kind != 'R') return false;
    const size_t idDigits = f.extended ? 8 : 3;
    if (line.size() < 1 + idDigits + 1) return false;
    uint32_t id, len;
    if (!Hex(line.substr(1, idDigits), &id) || id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
    const char l = line[1 + idDigits];
    if (l < '0' || l > '8') return false;
    len = static_cast<uint32_t>(l - '0');
    const std::string_view data = line.substr(2 + idDigits);
    if (data.size() != (f.remote ? 0 : 2 * len)) return false;
    for (size_t i = 0; i < data.size() / 2; ++i) {
        uint32_t b;
        if (!Hex(data.substr(2 * i, 2), &b)) return false;
        f.data[i] = static_cast<uint8_t>(b);
    }
    f.id = id;
    f.dlc = static_cast<uint8_t>(len);
    *frame = f;
    return true;
}

Command ParseCommand(std::string_view line) {
    if (line.empty()) return Invalid();
    Command c;
    const std::string_view rest = line.substr(1);
    switch (line[0]) {
        case 'O': c.verb = Command::Open; break;
        case 'L': c.verb = Command::ListenOnly; break;
        case 'C': c.verb = Command::Close; break;
        case 'F': c.verb = Command::Status; break;
        case 'V': c.verb = Command::Version; break;
        case 'N': c.verb = Command::Serial; break;
        case 'S':
            if (rest.size() != 1 || !(c.bitRate = BitRateOfCode(rest[0]))) return Invalid();
            c.verb = Command::BitRate;
            return c;
        case 's': {
            uint32_t btr;
            if (rest.size() != 4 || !Hex(rest, &btr)) return Invalid();
            c.verb = Command::Timing;
            c.bitRate = BitRateOfTiming(static_cast<uint8_t>(btr >> 8), static_cast<uint8_t>(btr));
            return c;
        }
        case 'Z':
            if (rest != "0" && rest != "1") return Invalid();
            c.verb = Command::Timestamps;
            c.on = rest == "1";
            return c;
        case 't': case 'T': case 'r': case 'R':
            if (!ParseFrame(line, &c.frame)) return Invalid();
            c.verb = Command::Transmit;
            return c;
        default:
            return Invalid();
    }
    // The one-letter commands take nothing after the letter.
    return rest.empty() ? c : Invalid();
}

std::string FormatFrame(const CanFrame& frame, bool timestamps, uint64_t busNs) {
    char buf[48];
    const char kind = frame.remote ? (frame.extended ? 'R' : 'r') : (frame.extended ? 'T' : 't');
    const unsigned len = frame.dlc > 8 ? 8 : frame.dlc;
    int n = frame.extended ? std::snprintf(buf, sizeof buf, "%c%08X%u", kind, frame.id, len)
                           : std::snprintf(buf, sizeof buf, "%c%03X%u", kind, frame.id, len);
    for (int i = 0; i < frame.DataBytes(); ++i) n += std::snprintf(buf + n, sizeof buf - n, "%02X", frame.data[i]);
    if (timestamps)
        n += std::snprintf(buf + n, sizeof buf - n, "%04X",
                           static_cast<unsigned>(busNs / 1'000'000ull % 60000));
    std::snprintf(buf + n, sizeof buf - n, "\r");
    return buf;
}

std::string FormatStatus(uint8_t flags) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "F%02X\r", flags);
    return buf;
}

}  // namespace hw::net::slcan
