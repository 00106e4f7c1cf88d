#include "hw/recorder_file.h"

#include "hw/socketcan_error.h"

#include <cctype>

#include "hw/asc_log.h"
#include "hw/candump_log.h"
#include "hw/pcap_log.h"

namespace hw {
namespace {

constexpr int kAscChannel = 1;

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

std::unique_ptr<RecorderFile> RecorderFile::Open(const std::string& path, LogFormat format, std::string_view busName,
                                                 uint64_t wallOffsetNs, LogOutput::Options options,
                                                 std::string* error) {
    switch (format) {
        case LogFormat::Candump: break;
        case LogFormat::Pcap: {
            uint8_t header[pcap::kFileHeaderBytes];
            pcap::FileHeader(header);
            options.header.assign(reinterpret_cast<const char*>(header), sizeof header);
            break;
        }
        case LogFormat::Asc:
            options.header = asc::Header(wallOffsetNs);
            options.footer = std::string(asc::kFooter);
            break;
    }
    auto out = LogOutput::Open(LogOutput::Target::File, path, std::move(options), error);
    if (!out) return nullptr;
    return std::unique_ptr<RecorderFile>(
        new RecorderFile(std::move(out), format, candump::InterfaceName(busName), wallOffsetNs));
}

RecorderFile::RecorderFile(std::unique_ptr<LogOutput> out, LogFormat format, std::string iface, uint64_t wallOffsetNs)
    : out_(std::move(out)), format_(format), iface_(std::move(iface)), wallOffsetNs_(wallOffsetNs) {}

void RecorderFile::Put(uint64_t busNs, const can_frame& frame) {
    switch (format_) {
        case LogFormat::Candump: {
            char line[candump::kMaxLine];
            out_->Put(line, candump::FormatLine(wallOffsetNs_ + busNs, iface_, frame, line));
            break;
        }
        case LogFormat::Pcap: {
            uint8_t record[pcap::kRecordBytes];
            pcap::Record(wallOffsetNs_ + busNs, frame, record);
            out_->Put(record, sizeof record);
            break;
        }
        case LogFormat::Asc: {
            // The date line carries the offset; lines count from the measurement's start.
            char line[asc::kMaxLine];
            out_->Put(line, asc::FormatFrame(busNs, kAscChannel, frame, line));
            break;
        }
    }
}

void RecorderFile::Frame(const FrameEvent& event) {
    if (event.outcome == FrameOutcome::Success) {
        Put(event.endNs, socketcan::FromCanFrame(event.frame));
    } else if (auto error = socketcan::ErrorFrameFor(event)) {
        Put(event.endNs, *error);
    }
}

void RecorderFile::Controller(const ControllerEvent& event) {
    if (format_ == LogFormat::Asc) {
        if (event.previous.state == event.current.state) return;
        char line[asc::kMaxLine];
        out_->Put(line, asc::FormatStatus(event.atNs, kAscChannel, event.current, line));
        return;
    }
    if (auto error = socketcan::ErrorFrameFor(event)) Put(event.atNs, *error);
}

}  // namespace hw
