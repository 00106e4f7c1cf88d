// A log a player node sends back onto the bus: every frame of a candump or ASC log with
// its time from the log's first frame, read whole when the bench is built, so that a
// malformed line stops the boot before anything is sent and the bus thread never reads
// a file.
//
// Lines that are not frames (ASC headers, comments, status events) and error frames are
// skipped; an error frame is a record of a fault, not something a node sends. A time
// earlier than the previous frame's is played right after that frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "can_frame.h"
#include "ce_export.h"
#include "recorder_file.h"

namespace hw {

struct PlayedFrame {
    uint64_t offsetNs = 0;  // from the log's first frame played
    CanFrame frame;
};

struct PlayerLog {
    std::vector<PlayedFrame> frames;  // in log order
    uint64_t errorFrames = 0;         // in the log, not played
    uint64_t otherInterfaces = 0;     // frames of interfaces (channels) not chosen
};

struct PlayerLogProblem {
    int line = 0;  // 0: the file as a whole
    std::string problem;
};

// Reads `path` in `format` (candump or asc). `interface` picks the frames of one bus of
// a log with several: a candump interface name, or an ASC channel number; empty takes
// every frame. At most `maxFrames` frames are kept (more is a problem at the line that
// crosses it). Answers false with what is wrong in *problem.
CEAPI bool ReadPlayerLog(const std::string& path, LogFormat format, const std::string& interface, size_t maxFrames,
                   PlayerLog* log, PlayerLogProblem* problem);

}  // namespace hw
