#include "hw/sja1000_filter.h"

#include "hw/sja1000_frame_bytes.h"

namespace hw::sja {
namespace {

// Bits of ID2 (standard) and ID4 (extended) that are compared: the identifier's low bits
// and RTR; the bits below them carry nothing.
constexpr uint8_t kSffId2Compared = 0xF0;
constexpr uint8_t kEffId4Compared = 0xFC;
constexpr uint8_t kAllCompared = 0xFF;
// Dual mode, standard frames: filter 1 takes the first data byte's two nibbles in the low
// nibbles of ACR1 and ACR3.
constexpr uint8_t kLowNibble = 0x0F;
constexpr uint8_t kNibbleBits = 4;

// The frame's bytes, split as the filters look at them.
struct FilterView {
    uint8_t bytes[kFrameBytes];
    const uint8_t* id;    // ID1..
    const uint8_t* data;  // the first data byte of a standard frame
    int dataBytes;
};

FilterView View(const CanFrame& f) {
    FilterView v;
    EncodeFrame(f, v.bytes);
    v.id = v.bytes + 1;
    v.data = v.bytes + kSffHeaderBytes;
    v.dataBytes = f.DataBytes();
    return v;
}

// Byte i of the filter passes the value where the mask does not say "don't care".
bool Match(const AcceptanceFilter& af, int i, uint8_t value, uint8_t compared = kAllCompared) {
    return ((value ^ af.code[i]) & ~af.mask[i] & compared) == 0;
}

// Data bytes a frame lacks are not compared.
bool SingleStandard(const AcceptanceFilter& af, const FilterView& v) {
    return Match(af, 0, v.id[0]) && Match(af, 1, v.id[1], kSffId2Compared) &&
           (v.dataBytes < 1 || Match(af, 2, v.data[0])) && (v.dataBytes < 2 || Match(af, 3, v.data[1]));
}

bool SingleExtended(const AcceptanceFilter& af, const FilterView& v) {
    return Match(af, 0, v.id[0]) && Match(af, 1, v.id[1]) && Match(af, 2, v.id[2]) &&
           Match(af, 3, v.id[3], kEffId4Compared);
}

bool DualStandard(const AcceptanceFilter& af, const FilterView& v) {
    bool first = Match(af, 0, v.id[0]) && Match(af, 1, v.id[1], kSffId2Compared);
    if (first && v.dataBytes >= 1) {
        first = Match(af, 1, static_cast<uint8_t>(v.data[0] >> kNibbleBits), kLowNibble) &&
                Match(af, 3, static_cast<uint8_t>(v.data[0] & kLowNibble), kLowNibble);
    }
    const bool second = Match(af, 2, v.id[0]) && Match(af, 3, v.id[1], kSffId2Compared);
    return first || second;
}

// ID.28-13 in each filter.
bool DualExtended(const AcceptanceFilter& af, const FilterView& v) {
    return (Match(af, 0, v.id[0]) && Match(af, 1, v.id[1])) || (Match(af, 2, v.id[0]) && Match(af, 3, v.id[1]));
}

}  // namespace

bool Accepts(const AcceptanceFilter& filter, FilterMode mode, const CanFrame& frame) {
    const FilterView v = View(frame);
    switch (mode) {
        case FilterMode::Basic: return !frame.extended && Match(filter, 0, v.id[0]);
        case FilterMode::Single: return frame.extended ? SingleExtended(filter, v) : SingleStandard(filter, v);
        case FilterMode::Dual: return frame.extended ? DualExtended(filter, v) : DualStandard(filter, v);
    }
    return false;
}

}  // namespace hw::sja
