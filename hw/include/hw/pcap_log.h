// pcap capture files of link type 227 (SocketCAN), as Wireshark and tshark read them:
// nanosecond time stamps, one 16-byte frame per record with the identifier word in
// network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/can.h>

#include "ce_export.h"
#include "log_time.h"

namespace hw::pcap {

inline constexpr uint32_t kLinkTypeSocketCan = 227;
inline constexpr size_t kFileHeaderBytes = 24;
inline constexpr size_t kRecordBytes = 16 + 16;

CEAPI void FileHeader(uint8_t out[kFileHeaderBytes]);
// A writer of many records passes its clock, which keeps the seconds from one to the next.
CEAPI void Record(uint64_t timeNs, const can_frame& frame, uint8_t out[kRecordBytes], LogClock* clock = nullptr);

}  // namespace hw::pcap
