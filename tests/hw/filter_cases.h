// The acceptance filter's cases, as the datasheet's figures give them: run against the
// filter function alone and against the controller receiving from the bus.
#pragma once

#include <cstdint>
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

}  // namespace hwtest
