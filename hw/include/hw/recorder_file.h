// The file side of a recorder: each frame, error frame and controller event the bus
// reports, written as it happens in one of the formats CAN tools read.
//
// Times are the end of the frame on the bus: seconds from the bench's start on a
// virtual clock, the system clock's time on a real-time bus (`wallOffsetNs` is the
// system clock's time at bus time 0; 0 for a virtual clock).
// The bus thread only copies each event into the output's ring; the output's writer
// thread turns it into the format's line or record.
// Thread-safety: Frame and Controller are called by the bus (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus_node.h"
#include "ce_export.h"
#include "log_output.h"
#include <linux/can.h>

namespace hw {

enum class LogFormat { Candump, Pcap, Asc };

CEAPI std::optional<LogFormat> LogFormatNamed(std::string_view name);          // candump, pcap, asc
CEAPI std::optional<LogFormat> LogFormatOfPath(std::string_view path);         // .log, .pcap, .asc
CEAPI const char* LogFormatName(LogFormat format);

class CEAPI RecorderFile {
public:
    // `busName` becomes the candump interface name.
    static std::unique_ptr<RecorderFile> Open(const std::string& path, LogFormat format, std::string_view busName,
                                              uint64_t wallOffsetNs, LogOutput::Options options, std::string* error);

    void Frame(const FrameEvent& event);
    void Controller(const ControllerEvent& event);
    LogOutput& Output() { return *out_; }
    LogFormat Format() const { return format_; }

private:
    RecorderFile(std::unique_ptr<LogOutput> out, LogFormat format);

    std::unique_ptr<LogOutput> out_;
    const LogFormat format_;
};

}  // namespace hw
