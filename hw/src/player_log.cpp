/*
 * Reads a candump or ASC log into a PlayerLog: a list of frames, each with its offset from the
 * first frame kept. LineReader sends each line to the chosen format's parser and returns both
 * formats' entries in one shape. ReadLine caps every line at the format's maximum length.
 * ReadPlayerLog filters entries by interface, counts the entries socketcan::ToCanFrame rejects as
 * errorFrames, and caps the number of frames. It stops at the first problem and reports it with
 * its line number, or 0 when the problem belongs to no single line.
 */
#include "hw/player_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "hw/asc_log.h"
#include "hw/candump_log.h"
#include "hw/socketcan_error.h"

namespace hw {
namespace {

// One frame line of either format, in the form both readers give.
struct LineEntry {
    uint64_t timeNs = 0;
    std::string interface;  // candump interface, or the ASC channel as a number
    can_frame frame{};
};

// Skip marks a line that holds no frame; the caller moves on without counting it.
enum class LineResult { Entry, Skip, Error };

class LineReader {
public:
    explicit LineReader(LogFormat format) : format_(format) {}

    // A single asc::Reader serves every line of the file. ASC channel numbers become text, so
    // channel 1 matches interface "1".
    LineResult Read(std::string_view line, LineEntry* out, std::string* error) {
        if (format_ == LogFormat::Asc) {
            asc::Entry e;
            switch (asc_.Line(line, &e, error)) {
                case asc::Reader::Result::Skip: return LineResult::Skip;
                case asc::Reader::Result::Error: return LineResult::Error;
                case asc::Reader::Result::Entry: break;
            }
            *out = {e.timeNs, std::to_string(e.channel), e.frame};
            return LineResult::Entry;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) return LineResult::Skip;
        auto e = candump::ParseLine(line, error);
        if (!e) return LineResult::Error;
        *out = {e->timeNs, std::move(e->iface), e->frame};
        return LineResult::Entry;
    }

private:
    const LogFormat format_;
    asc::Reader asc_;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

enum class NextLine { Line, End, TooLong };

// Reads the next line (without its newline) into `buffer`, which holds the longest line
// taken; a longer line is refused before the rest of it is read, however long it is.
NextLine ReadLine(std::istream& in, std::vector<char>& buffer, std::string_view* line) {
    // getline stores at most size - 1 characters plus a zero and takes the newline without storing
    // it. A line of exactly the maximum length followed by a newline still succeeds.
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    // If nothing was read and the file has ended, the input is over. A last line with no newline
    // sets only eofbit and is returned as a line.
    if (in.bad() || (in.fail() && got == 0 && in.eof())) return NextLine::End;
    // A failure after reading characters means the buffer filled before any newline came.
    if (in.fail()) return NextLine::TooLong;
    // The newline was taken unless the file ended first.
    *line = std::string_view(buffer.data(), in.eof() ? got : got - 1);
    return NextLine::Line;
}

size_t MaxReadLine(LogFormat format) {
    return format == LogFormat::Asc ? asc::kMaxReadLine : candump::kMaxReadLine;
}

}  // namespace

// Returns false and fills problem at the first failure. Frames taken before that point stay in
// log.
bool ReadPlayerLog(const std::string& path, LogFormat format, const std::string& interface, size_t maxFrames,
                   PlayerLog* log, PlayerLogProblem* problem) {
    *log = {};
    if (format == LogFormat::Pcap) {
        *problem = {0, "a player reads candump (.log) or ASC (.asc) logs, not pcap"};
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = {0, "cannot open " + Quoted(path) + ": " + std::strerror(errno)};
        return false;
    }
    LineReader reader(format);
    std::string error, otherName;
    std::vector<char> buffer(MaxReadLine(format) + 1);  // and the terminating zero
    std::string_view text;
    bool started = false;
    uint64_t firstNs = 0, lastNs = 0;
    // number counts every line read, skipped lines included, so the reported numbers match the
    // file.
    for (int number = 1;; ++number) {
        const NextLine next = ReadLine(in, buffer, &text);
        if (next == NextLine::End) break;
        if (next == NextLine::TooLong) {
            *problem = {number, "line longer than " + std::to_string(MaxReadLine(format)) + " characters"};
            return false;
        }
        LineEntry e;
        switch (reader.Read(text, &e, &error)) {
            case LineResult::Skip: continue;
            case LineResult::Error: *problem = {number, error}; return false;
            case LineResult::Entry: break;
        }
        // An empty interface takes every line. The first other interface seen is kept for the
        // message about an empty result.
        if (!interface.empty() && e.interface != interface) {
            ++log->otherInterfaces;
            if (otherName.empty()) otherName = e.interface;
            continue;
        }
        const std::optional<CanFrame> frame = socketcan::ToCanFrame(e.frame);
        if (!frame) {
            ++log->errorFrames;
            continue;
        }
        // The cap is checked before a frame is kept, so maxFrames frames are accepted and the next
        // one fails; with maxFrames 0 the first frame fails.
        if (log->frames.size() == maxFrames) {
            *problem = {number, "more than " + std::to_string(maxFrames) + " frames, beyond what the bench's memory allows"};
            return false;
        }
        // Offsets count from the first frame kept. Times 5, 8 and 7 s give offsets 0, 3 and 3 s.
        if (!started) firstNs = lastNs = e.timeNs, started = true;
        lastNs = std::max(lastNs, e.timeNs);  // a time going back plays right after the frame before
        log->frames.push_back({lastNs - firstNs, *frame});
    }
    // bad() marks a read failure; reaching the end of the file doesn't set it.
    if (in.bad()) {
        *problem = {0, "cannot read " + Quoted(path) + ": " + std::strerror(errno)};
        return false;
    }
    if (log->frames.empty()) {
        std::string why = Quoted(path) + " holds no frames to play";
        if (!interface.empty()) why += " of interface " + Quoted(interface);
        if (!otherName.empty()) why += " (it has " + Quoted(otherName) + ")";
        *problem = {0, why};
        return false;
    }
    return true;
}

}  // namespace hw
