// The acceptance filter's cases, as the datasheet's figures give them: run against the
// filter function alone and against the controller receiving from the bus.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "hw/can_frame.h"
#include "hw_test_util.h"

namespace hwtest {

struct FilterCase {
    const char* what;
    bool single;
    uint8_t acr[4], amr[4];
    hw::CanFrame frame;
    bool accepted;
};

// Standard identifier 0x2A5 = ID.28-21 0x54, ID.20-18 101b.
inline const std::vector<FilterCase> kSingleFilterCases = {
    FilterCase{"all pass", true, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, Std(0x2A5, {1}), true},
    FilterCase{"exact id, low nibble don't care", true, {0x54, 0xA0, 0, 0}, {0x00, 0x0F, 0xFF, 0xFF},
               Std(0x2A5, {1}), true},
    FilterCase{"id bit 18 differs", true, {0x54, 0x80, 0, 0}, {0x00, 0x0F, 0xFF, 0xFF}, Std(0x2A5), false},
    FilterCase{"id bit 28 differs", true, {0xD4, 0xA0, 0, 0}, {0x00, 0x0F, 0xFF, 0xFF}, Std(0x2A5), false},
    FilterCase{"RTR compared", true, {0x54, 0xB0, 0, 0}, {0x00, 0x0F, 0xFF, 0xFF}, Std(0x2A5), false},
    FilterCase{"RTR compared, remote", true, {0x54, 0xB0, 0, 0}, {0x00, 0x0F, 0xFF, 0xFF},
               Std(0x2A5, {}, true, 2), true},
    FilterCase{"unused low nibble ignored", true, {0x54, 0xAF, 0, 0}, {0x00, 0x00, 0xFF, 0xFF},
               Std(0x2A5), true},
    FilterCase{"data byte 1 compared", true, {0x54, 0xA0, 0x33, 0}, {0x00, 0x0F, 0x00, 0xFF},
               Std(0x2A5, {0x34}), false},
    FilterCase{"data byte 1 matches", true, {0x54, 0xA0, 0x33, 0}, {0x00, 0x0F, 0x00, 0xFF},
               Std(0x2A5, {0x33}), true},
    FilterCase{"data byte 1 absent: skipped", true, {0x54, 0xA0, 0x33, 0x44}, {0x00, 0x0F, 0x00, 0x00},
               Std(0x2A5), true},
    FilterCase{"data byte 2 absent with DLC 1", true, {0x54, 0xA0, 0x33, 0x44}, {0x00, 0x0F, 0x00, 0x00},
               Std(0x2A5, {0x33}), true},
    FilterCase{"data byte 2 compared", true, {0x54, 0xA0, 0x33, 0x44}, {0x00, 0x0F, 0x00, 0x00},
               Std(0x2A5, {0x33, 0x45}), false},
    FilterCase{"remote skips data bytes", true, {0x54, 0xB0, 0x33, 0x44}, {0x00, 0x0F, 0x00, 0x00},
               Std(0x2A5, {}, true, 8), true},
    // Extended 0x12345678 >> ... : ID.28-21 0x91, ID.20-13 0xA2, ID.12-5 0xB3, ID.4-0 0x19 -> C8
    FilterCase{"extended exact", true, {0x91, 0xA2, 0xB3, 0xC8}, {0, 0, 0, 0x03}, Ext(0x12345679, {5}), true},
    FilterCase{"extended id bit 0 differs", true, {0x91, 0xA2, 0xB3, 0xC0}, {0, 0, 0, 0x03},
               Ext(0x12345679), false},
    FilterCase{"extended RTR compared", true, {0x91, 0xA2, 0xB3, 0xCC}, {0, 0, 0, 0x03}, Ext(0x12345679),
               false},
    FilterCase{"extended remote", true, {0x91, 0xA2, 0xB3, 0xCC}, {0, 0, 0, 0x03},
               Ext(0x12345679, {}, true, 0), true},
    FilterCase{"extended: no data compare", true, {0x91, 0xA2, 0xB3, 0xC8}, {0, 0, 0, 0x03},
               Ext(0x12345679, {0xFF, 0xFF}), true},
    // The filter does not compare the frame format: a standard frame whose first
    // bytes look like the code passes an extended-looking filter.
    FilterCase{"format not compared", true, {0x91, 0xA2, 0xB3, 0xC8}, {0, 0, 0, 0x03}, Std(0x48D), true}
};

inline const std::vector<FilterCase> kDualFilterCases = {
    FilterCase{"filter 1 with data nibbles", false, {0x54, 0xA3, 0xFF, 0x0C}, {0x00, 0x00, 0x00, 0xF0},
               Std(0x2A5, {0x3C}), true},
    FilterCase{"filter 1 data high nibble differs", false, {0x54, 0xA3, 0xFF, 0xEC}, {0x00, 0x00, 0x00, 0xF0},
               Std(0x2A5, {0x4C}), false},
    FilterCase{"filter 1 data low nibble differs", false, {0x54, 0xA3, 0xFF, 0xEC}, {0x00, 0x00, 0x00, 0xF0},
               Std(0x2A5, {0x3D}), false},
    FilterCase{"filter 1 without data byte: id and RTR only", false, {0x54, 0xA3, 0xFF, 0xEC},
               {0x00, 0x00, 0x00, 0xF0}, Std(0x2A5), true},
    FilterCase{"filter 1 remote: id and RTR only", false, {0x54, 0xB3, 0xFF, 0xEC}, {0x00, 0x00, 0x00, 0xF0},
               Std(0x2A5, {}, true, 4), true},
    FilterCase{"filter 2 id and RTR", false, {0xFF, 0xFF, 0x54, 0xA0}, {0x00, 0x00, 0x00, 0x0F},
               Std(0x2A5, {0x77}), true},
    FilterCase{"filter 2 RTR differs", false, {0xFF, 0xFF, 0x54, 0xB0}, {0x00, 0x00, 0x00, 0x0F},
               Std(0x2A5), false},
    FilterCase{"neither filter", false, {0x11, 0x00, 0x22, 0x00}, {0x00, 0x0F, 0x00, 0x0F}, Std(0x2A5), false},
    FilterCase{"extended filter 1 on ID.28-13", false, {0x91, 0xA2, 0x00, 0x00}, {0, 0, 0, 0},
               Ext(0x12345679), true},
    FilterCase{"extended filter 2 on ID.28-13", false, {0x00, 0x00, 0x91, 0xA2}, {0, 0, 0, 0},
               Ext(0x12345FFF, {}, true, 1), true},
    FilterCase{"extended ID.13 differs", false, {0x91, 0xA3, 0x91, 0xA3}, {0, 0, 0, 0}, Ext(0x12345679),
               false},
    FilterCase{"extended low bits never compared", false, {0x91, 0xA2, 0xFF, 0xFF}, {0, 0, 0, 0},
               Ext(0x12344000), true}
};

// ---------------------------------------------------------------------------------
// An independent reference: the datasheet's filter figures as lists of single bits, each
// message bit against the code and mask bit it meets. A bit passes where the mask bit is 1
// or the code bit equals it; a filter passes when all its bits do.

struct FilterBit {
    int reg;   // ACRn / AMRn
    int bit;   // 7..0 within it
    bool value;  // the message's bit
};

// The message's arbitration bits from ID.28 on (standard frames: ID.28-18, then RTR;
// extended: ID.28-0, then RTR), laid from bit 7 of register `firstReg` onwards.
inline void LayIdentifier(std::vector<FilterBit>& bits, const hw::CanFrame& f, int firstReg, int count) {
    const int idBits = f.extended ? 29 : 11;
    for (int k = 0; k < count; ++k) {
        const bool value = k < idBits ? (f.id >> (idBits - 1 - k)) & 1 : f.remote;
        bits.push_back({firstReg + k / 8, 7 - k % 8, value});
    }
}

inline void LayByte(std::vector<FilterBit>& bits, uint8_t byte, int fromBit, int reg, int toBit, int n) {
    for (int k = 0; k < n; ++k) bits.push_back({reg, toBit - k, ((byte >> (fromBit - k)) & 1) != 0});
}

inline bool Passes(const std::vector<FilterBit>& bits, const uint8_t acr[4], const uint8_t amr[4]) {
    for (const FilterBit& b : bits) {
        const bool dontCare = (amr[b.reg] >> b.bit) & 1;
        const bool code = (acr[b.reg] >> b.bit) & 1;
        if (!dontCare && code != b.value) return false;
    }
    return true;
}

// The filters of one mode for one frame: single mode has one, dual mode two.
inline std::vector<std::vector<FilterBit>> ReferenceFilters(const hw::CanFrame& f, bool single) {
    const int dataBytes = f.DataBytes();
    std::vector<std::vector<FilterBit>> filters;
    if (single) {
        std::vector<FilterBit> bits;
        if (f.extended) {
            LayIdentifier(bits, f, 0, 30);  // ACR0-ACR3.2; ACR3.1-0 unused
        } else {
            LayIdentifier(bits, f, 0, 12);  // ACR0-ACR1.4; ACR1.3-0 unused
            if (dataBytes >= 1) LayByte(bits, f.data[0], 7, 2, 7, 8);
            if (dataBytes >= 2) LayByte(bits, f.data[1], 7, 3, 7, 8);
        }
        filters.push_back(bits);
        return filters;
    }
    std::vector<FilterBit> first, second;
    if (f.extended) {
        LayIdentifier(first, f, 0, 16);  // ID.28-13 in ACR0-1
        LayIdentifier(second, f, 2, 16);  // and in ACR2-3
    } else {
        LayIdentifier(first, f, 0, 12);
        if (dataBytes >= 1) {
            LayByte(first, f.data[0], 7, 1, 3, 4);  // data 1 bits 7-4: ACR1.3-0
            LayByte(first, f.data[0], 3, 3, 3, 4);  // data 1 bits 3-0: ACR3.3-0
        }
        LayIdentifier(second, f, 2, 12);  // ACR2-ACR3.4
    }
    filters.push_back(first);
    filters.push_back(second);
    return filters;
}

inline bool ReferenceAccepts(const FilterCase& c) {
    for (const auto& filter : ReferenceFilters(c.frame, c.single))
        if (Passes(filter, c.acr, c.amr)) return true;
    return false;
}

// A seeded table: frames of every kind, masks with any bits set, and codes that mostly
// match the frame where compared, with a few bits flipped, so that about as many cases
// pass as fail and every single bit matters somewhere. The expectation is the reference's.
inline std::vector<FilterCase> RandomFilterCases(unsigned count, uint32_t seed) {
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    std::vector<FilterCase> cases;
    for (unsigned n = 0; n < count; ++n) {
        FilterCase c{"random", (rng() & 1) != 0, {}, {}, {}, false};
        hw::CanFrame& f = c.frame;
        f.extended = rng() & 1;
        f.id = rng() & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        f.remote = (rng() & 3) == 0;
        f.dlc = static_cast<uint8_t>(rng() % 11);  // 9 and 10: eight bytes travel
        for (uint8_t& d : f.data) d = byte();
        for (int i = 0; i < 4; ++i) {
            c.acr[i] = byte();
            c.amr[i] = byte();
        }
        // Codes from one of the frame's filters, then one to three bits flipped.
        const auto filters = ReferenceFilters(f, c.single);
        for (const FilterBit& b : filters[rng() % filters.size()])
            c.acr[b.reg] = static_cast<uint8_t>((c.acr[b.reg] & ~(1u << b.bit)) | (unsigned{b.value} << b.bit));
        for (unsigned flips = 1 + rng() % 3; flips > 0; --flips) c.acr[rng() % 4] ^= static_cast<uint8_t>(1u << (rng() % 8));
        c.accepted = ReferenceAccepts(c);
        cases.push_back(c);
    }
    return cases;
}

inline constexpr unsigned kRandomFilterCases = 400;
inline constexpr uint32_t kRandomFilterSeed = 20261217;

}  // namespace hwtest
