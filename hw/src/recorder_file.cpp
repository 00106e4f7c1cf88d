/*
 * Turns format names and file extensions into LogFormat, and builds a RecorderFile that writes bus
 * events as a candump, pcap or ASC file through a LogOutput. Frame and Controller only copy each
 * event into a fixed-size LoggedEvent and Put its bytes. The EventWriter given to LogOutput as its
 * format callback turns each record into that format's bytes. Successful frames are written as
 * frames. Failed frames, and changes of controller state, become SocketCAN error frames, or an ASC
 * status line for state changes. Open sets each format's header, and the ASC footer, before
 * opening the output.
 */
#include "hw/recorder_file.h"

#include "hw/socketcan_error.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "hw/asc_log.h"
#include "hw/candump_log.h"
#include "hw/pcap_log.h"

namespace hw {
namespace {

// Every ASC line is written on channel 1.
constexpr int kAscChannel = 1;

// Converting to unsigned char before tolower keeps negative char values valid; the comparisons
// below ignore case because of it.
std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<LogFormat> LogFormatNamed(std::string_view name) {
    const std::string n = LowerCase(name);
    if (n == "candump") return LogFormat::Candump;
    if (n == "pcap") return LogFormat::Pcap;
    if (n == "asc") return LogFormat::Asc;
    return std::nullopt;
}

// Only the text after the last dot counts, and only if no '/' follows it: "trace.ASC" gives Asc,
// while "dir.v2/trace" has no extension.
std::optional<LogFormat> LogFormatOfPath(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return std::nullopt;
    const std::string ext = LowerCase(path.substr(dot));
    if (ext == ".log") return LogFormat::Candump;
    if (ext == ".pcap") return LogFormat::Pcap;
    if (ext == ".asc") return LogFormat::Asc;
    return std::nullopt;
}

const char* LogFormatName(LogFormat format) {
    switch (format) {
        case LogFormat::Candump: return "candump";
        case LogFormat::Pcap: return "pcap";
        case LogFormat::Asc: return "asc";
    }
    return "?";
}

namespace {

// What the bus thread puts for each event: a copy, cheap to make; the writer formats it.
struct LoggedEvent {
    // Kind chooses which fields count: frame and outcome for Frame, previous and current for
    // Controller.
    enum Kind : uint8_t { Frame, Controller };
    uint64_t busNs;
    CanFrame frame;  // Frame
    Kind kind;
    uint8_t outcome;  // Frame: a FrameOutcome
    ControllerStatus previous, current;  // Controller
};

// The writer thread's side: one event into the format's bytes.
class EventWriter {
public:
    EventWriter(LogFormat format, std::string iface, uint64_t wallOffsetNs)
        : format_(format), iface_(std::move(iface)), wallOffsetNs_(wallOffsetNs) {}

    // The largest output one event can produce in any format; LogOutput is told this as
    // formattedBytes.
    static constexpr size_t kMaxBytes = std::max({candump::kMaxLine, pcap::kRecordBytes, asc::kMaxLine});

    // Returns the number of bytes written to out, or 0 when the event leaves no record.
    size_t operator()(const void* record, size_t size, char* out) {
        // A record of any other size produces no output.
        if (size != sizeof(LoggedEvent)) return 0;  // never: only RecorderFile puts
        LoggedEvent e;
        // Copying out of record needs no alignment of the stored bytes.
        std::memcpy(&e, record, sizeof e);
        if (e.kind == LoggedEvent::Controller) {
            if (format_ == LogFormat::Asc) return asc::FormatStatus(e.busNs, kAscChannel, e.current, out, &clock_);
            ControllerEvent event;
            event.previous = e.previous;
            event.current = e.current;
            event.atNs = e.busNs;
            // ErrorFrameFor may give no frame; the event then leaves no record.
            const auto error = socketcan::ErrorFrameFor(event);
            return error ? Write(e.busNs, *error, out) : 0;
        }
        const auto outcome = static_cast<FrameOutcome>(e.outcome);
        // A failed frame is written only as an error frame built from its outcome, never as the
        // frame itself.
        if (outcome == FrameOutcome::Success) return Write(e.busNs, socketcan::FromCanFrame(e.frame), out);
        FrameEvent event;
        event.outcome = outcome;
        const auto error = socketcan::ErrorFrameFor(event);
        return error ? Write(e.busNs, *error, out) : 0;
    }

private:
    size_t Write(uint64_t busNs, const can_frame& frame, char* out) {
        switch (format_) {
            // candump and pcap times are wall times: wallOffsetNs_ plus bus time.
            case LogFormat::Candump: return candump::FormatLine(wallOffsetNs_ + busNs, iface_, frame, out, &clock_);
            case LogFormat::Pcap:
                // pcap records have a fixed size, so the fixed size is returned instead of a
                // length from the formatter.
                pcap::Record(wallOffsetNs_ + busNs, frame, reinterpret_cast<uint8_t*>(out), &clock_);
                return pcap::kRecordBytes;
            case LogFormat::Asc:
                // The date line carries the offset; lines count from the measurement's start.
                return asc::FormatFrame(busNs, kAscChannel, frame, out, &clock_);
        }
        return 0;
    }

    const LogFormat format_;
    const std::string iface_;
    const uint64_t wallOffsetNs_;
    LogClock clock_;
};

}  // namespace

// options is a copy; its header, footer, format and formattedBytes are set here. On failure this
// returns nullptr, with error filled by LogOutput::Open.
std::unique_ptr<RecorderFile> RecorderFile::Open(const std::string& path, LogFormat format, std::string_view busName,
                                                 uint64_t wallOffsetNs, LogOutput::Options options,
                                                 std::string* error) {
    switch (format) {
        case LogFormat::Candump: break;
        case LogFormat::Pcap: {
            uint8_t header[pcap::kFileHeaderBytes];
            pcap::FileHeader(header);
            // The binary pcap file header is held as raw bytes in a string.
            options.header.assign(reinterpret_cast<const char*>(header), sizeof header);
            break;
        }
        case LogFormat::Asc:
            options.header = asc::Header(wallOffsetNs);
            options.footer = std::string(asc::kFooter);
            break;
    }
    // The interface written on candump lines comes from the bus name through
    // candump::InterfaceName.
    options.format = EventWriter(format, candump::InterfaceName(busName), wallOffsetNs);
    options.formattedBytes = EventWriter::kMaxBytes;
    auto out = LogOutput::Open(LogOutput::Target::File, path, std::move(options), error);
    if (!out) return nullptr;
    return std::unique_ptr<RecorderFile>(new RecorderFile(std::move(out), format));
}

RecorderFile::RecorderFile(std::unique_ptr<LogOutput> out, LogFormat format) : out_(std::move(out)), format_(format) {}

// Each frame is stamped with its end time and logged whatever its outcome; EventWriter decides
// what to write.
void RecorderFile::Frame(const FrameEvent& event) {
    LoggedEvent e;
    e.busNs = event.endNs;
    e.frame = event.frame;
    e.kind = LoggedEvent::Frame;
    e.outcome = static_cast<uint8_t>(event.outcome);
    // The size passed here is the one EventWriter checks against sizeof(LoggedEvent).
    out_->Put(&e, sizeof e);
}

// A change only in the error counters is dropped here, before anything is queued.
void RecorderFile::Controller(const ControllerEvent& event) {
    // Counters alone make no record in any format.
    if (event.previous.state == event.current.state) return;
    LoggedEvent e;
    e.busNs = event.atNs;
    e.kind = LoggedEvent::Controller;
    e.previous = event.previous;
    e.current = event.current;
    out_->Put(&e, sizeof e);
}

}  // namespace hw
