#include "hw/pcap_log.h"

#include <cstring>

#include "hw/socketcan_error.h"

namespace hw::pcap {
using namespace socketcan;
namespace {

constexpr uint32_t kNanosecondMagic = 0xA1B23C4D;
constexpr uint32_t kSnapLength = 16;  // a whole SocketCAN frame

// The file's own fields are little-endian (the magic tells readers so).
void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void FileHeader(uint8_t out[kFileHeaderBytes]) {
    Le32(out, kNanosecondMagic);
    Le16(out + 4, 2);  // version 2.4
    Le16(out + 6, 4);
    Le32(out + 8, 0);  // time zone
    Le32(out + 12, 0);  // accuracy
    Le32(out + 16, kSnapLength);
    Le32(out + 20, kLinkTypeSocketCan);
}

void Record(uint64_t timeNs, const can_frame& f, uint8_t out[kRecordBytes], LogClock* clock) {
    LogClock once;
    uint32_t nanos;
    Le32(out, static_cast<uint32_t>((clock ? clock : &once)->Split(timeNs, &nanos)));
    Le32(out + 4, nanos);
    Le32(out + 8, 16);
    Le32(out + 12, 16);
    uint8_t* can = out + 16;
    for (int i = 0; i < 4; ++i) can[i] = static_cast<uint8_t>(f.can_id >> (24 - 8 * i));  // network order
    can[4] = f.len;
    can[5] = 0;  // flags (CAN FD only)
    can[6] = 0;
    can[7] = f.len8_dlc;
    std::memcpy(can + 8, f.data, 8);
    if (IsRemote(f) && !IsError(f)) std::memset(can + 8, 0, 8);
}

}  // namespace hw::pcap
