#include "hw/net/socketcand_codec.h"

#include <cstdio>

#include "cetext/digits.h"

namespace hw::net::socketcand {
namespace {

constexpr uint32_t kEffFlag = 0x80000000u;
constexpr uint32_t kRtrFlag = 0x40000000u;
constexpr uint32_t kErrFlag = 0x20000000u;
constexpr size_t kGarbageShown = 16;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && Blank(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !Blank(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

using cetext::ParseHex;

// The identifier word: plain (extended when longer than 3 digits or above 7FF) or with
// the SocketCAN flag bits. Fills id, extended and remote; false with the reason.
bool ParseId(std::string_view word, CanFrame* f, std::string* why) {
    uint32_t v;
    if (!ParseHex(word, 8, &v)) {
        *why = "bad identifier \"" + std::string(word.substr(0, 16)) + "\"";
        return false;
    }
    if (v & kErrFlag) {
        *why = "error frames cannot be sent";
        return false;
    }
    if (v & (kEffFlag | kRtrFlag)) {
        f->extended = (v & kEffFlag) != 0;
        f->remote = (v & kRtrFlag) != 0;
        v &= ~(kEffFlag | kRtrFlag);
    } else {
        f->extended = word.size() > 3 || v > 0x7FF;
        f->remote = false;
    }
    if (v > (f->extended ? 0x1FFFFFFFu : 0x7FFu)) {
        *why = "identifier " + std::string(word) + " out of range";
        return false;
    }
    f->id = v;
    return true;
}

Command Bad(Command::Verb verb, std::string words) {
    Command c;
    c.verb = verb;
    c.error = std::move(words);
    return c;
}

Command ParseSend(const std::vector<std::string_view>& w) {
    if (w.size() < 3) return Bad(Command::Malformed, "send needs an identifier and a length");
    Command c;
    c.verb = Command::Send;
    std::string why;
    if (!ParseId(w[1], &c.frame, &why)) return Bad(Command::Malformed, why);
    uint32_t len;
    if (!ParseHex(w[2], 1, &len) || len > 8) return Bad(Command::Malformed, "length must be 0 to 8");
    const size_t given = w.size() - 3;
    c.frame.dlc = static_cast<uint8_t>(len);
    if (given == 0 && len > 0) c.frame.remote = true;  // a length alone asks for that many
    if (c.frame.remote) {
        // Bytes given with a remote frame (as SocketCAN keeps them) are not sent.
        if (given != 0 && given != len)
            return Bad(Command::Malformed, "length " + std::to_string(len) + " but " + std::to_string(given) + " data bytes");
        return c;
    }
    if (given != len)
        return Bad(Command::Malformed,
                   "length " + std::to_string(len) + " but " + std::to_string(given) + " data bytes");
    for (size_t i = 0; i < given; ++i) {
        uint32_t b;
        if (!ParseHex(w[3 + i], 2, &b)) return Bad(Command::Malformed, "bad data byte \"" + std::string(w[3 + i].substr(0, 8)) + "\"");
        c.frame.data[i] = static_cast<uint8_t>(b);
    }
    return c;
}

}  // namespace

void Splitter::Feed(std::string_view bytes, std::vector<Piece>* out) {
    for (char c : bytes) {
        switch (state_) {
            case State::Between:
                if (c == '<') {
                    state_ = State::Inside;
                    current_.clear();
                } else if (!Blank(c)) {
                    // Reported at its first byte, so that endless garbage is answered at once.
                    out->push_back({Piece::Garbage, std::string(1, c)});
                    state_ = State::Garbage;
                }
                break;
            case State::Garbage:
                if (c == '<') {
                    state_ = State::Inside;
                    current_.clear();
                } else if (out->size() && out->back().kind == Piece::Garbage &&
                           out->back().text.size() < kGarbageShown) {
                    out->back().text.push_back(c);
                }
                break;
            case State::Inside:
                if (c == '>') {
                    out->push_back({Piece::Message, std::string(Trim(current_))});
                    state_ = State::Between;
                } else if (c == '<') {
                    // A message cut short by the next one: the part so far is garbage.
                    out->push_back({Piece::Garbage, "< " + current_.substr(0, kGarbageShown)});
                    current_.clear();
                } else if (current_.empty() && Blank(c)) {
                } else if (current_.size() >= max_) {
                    out->push_back({Piece::Overlong, current_.substr(0, kGarbageShown)});
                    state_ = State::Skipping;
                } else {
                    current_.push_back(c);
                }
                break;
            case State::Skipping:
                if (c == '>') state_ = State::Between;
                break;
        }
    }
}

Command ParseCommand(std::string_view text) {
    const std::vector<std::string_view> w = Words(text);
    if (w.empty()) return Bad(Command::Unknown, "empty command");
    const std::string_view verb = w[0];
    auto noArguments = [&](Command::Verb v) {
        if (w.size() != 1) return Bad(Command::Malformed, std::string(verb) + " takes no arguments");
        Command c;
        c.verb = v;
        return c;
    };
    if (verb == "open") {
        if (w.size() != 2) return Bad(Command::Malformed, "open needs one bus name");
        Command c;
        c.verb = Command::Open;
        c.bus = std::string(w[1]);
        return c;
    }
    if (verb == "rawmode") return noArguments(Command::RawMode);
    if (verb == "bcmmode") return noArguments(Command::BcmMode);
    if (verb == "echo") return noArguments(Command::Echo);
    if (verb == "send") return ParseSend(w);
    static constexpr std::string_view kOthers[] = {"add",         "update",    "delete",     "filter",
                                                   "subscribe",   "unsubscribe", "muxfilter", "controlmode",
                                                   "isotpmode",   "statistics", "opt"};
    for (std::string_view other : kOthers)
        if (verb == other) return Bad(Command::Unsupported, std::string(verb) + " is not supported by this server");
    return Bad(Command::Unknown, "unknown command \"" + std::string(verb.substr(0, 16)) + "\"");
}

bool ParseFrame(std::string_view text, CanFrame* frame, uint64_t* busNs) {
    const std::vector<std::string_view> w = Words(text);
    if (w.size() < 3 || w.size() > 4 || w[0] != "frame") return false;
    CanFrame f;
    std::string why;
    if (!ParseId(w[1], &f, &why)) return false;
    const std::string_view ts = w[2];
    const size_t dot = ts.find('.');
    if (dot == std::string_view::npos || dot == 0 || ts.size() - dot - 1 != 6) return false;
    uint64_t seconds = 0, micros = 0;
    for (size_t i = 0; i < ts.size(); ++i) {
        if (i == dot) continue;
        if (ts[i] < '0' || ts[i] > '9') return false;
        uint64_t& part = i < dot ? seconds : micros;
        part = part * 10 + static_cast<uint64_t>(ts[i] - '0');
    }
    const std::string_view data = w.size() == 4 ? w[3] : std::string_view();
    if (data.size() % 2 != 0 || data.size() > 16) return false;
    for (size_t i = 0; i < data.size() / 2; ++i) {
        uint32_t b;
        if (!ParseHex(data.substr(2 * i, 2), 2, &b)) return false;
        if (!f.remote) f.data[i] = static_cast<uint8_t>(b);
    }
    f.dlc = static_cast<uint8_t>(data.size() / 2);
    *frame = f;
    *busNs = seconds * 1'000'000'000ull + micros * 1000;
    return true;
}

std::string FormatId(const CanFrame& frame) {
    char buf[16];
    if (frame.remote)
        std::snprintf(buf, sizeof buf, "%08X", frame.id | kRtrFlag | (frame.extended ? kEffFlag : 0));
    else if (frame.extended)
        std::snprintf(buf, sizeof buf, "%08X", frame.id);
    else
        std::snprintf(buf, sizeof buf, "%03X", frame.id);
    return buf;
}

std::string FormatFrame(const CanFrame& frame, uint64_t busNs) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, " < frame %s %llu.%06llu ", FormatId(frame).c_str(),
                          static_cast<unsigned long long>(busNs / 1'000'000'000ull),
                          static_cast<unsigned long long>(busNs % 1'000'000'000ull / 1000));
    // A remote frame shows its length as that many zero bytes, as SocketCAN hands it over.
    const int shown = frame.remote ? (frame.dlc > 8 ? 8 : frame.dlc) : frame.DataBytes();
    for (int i = 0; i < shown; ++i)
        n += std::snprintf(buf + n, sizeof buf - n, "%02X", frame.remote ? 0 : frame.data[i]);
    std::snprintf(buf + n, sizeof buf - n, " >");
    return buf;
}

std::string FormatSend(const CanFrame& frame) {
    char buf[96];
    // A remote frame's length travels in the length word, with no data bytes.
    const unsigned len = frame.remote ? (frame.dlc > 8 ? 8 : frame.dlc) : frame.DataBytes();
    int n = std::snprintf(buf, sizeof buf, " < send %s %X", FormatId(frame).c_str(), len);
    for (int i = 0; i < frame.DataBytes(); ++i) n += std::snprintf(buf + n, sizeof buf - n, " %02X", frame.data[i]);
    std::snprintf(buf + n, sizeof buf - n, " >");
    return buf;
}

std::string FormatError(std::string_view words) {
    std::string s = " < error ";
    for (char c : words) s.push_back(c == '<' || c == '>' ? '?' : c);
    s += " >";
    return s;
}

}  // namespace hw::net::socketcand
