// Frame length on the wire, stuff bits and the arbitration order of frames.
#include <gtest/gtest.h>

#include "hw/can_frame.h"
#include "hw_test_util.h"

namespace {

using hw::CanFrame;
using hwtest::Ext;
using hwtest::Std;

TEST(FrameBits, LengthIsStuffedStreamPlusTail) {
    // Without stuffing a standard frame is 44 + 8n bits and an extended one 64 + 8n.
    for (uint8_t n = 0; n <= 8; ++n) {
        CanFrame s = Std(0x555, {}), e = Ext(0x15555555, {});
        s.dlc = e.dlc = n;
        for (int i = 0; i < n; ++i) s.data[i] = e.data[i] = 0x55;
        EXPECT_EQ(hw::FrameBitLength(s), 44u + 8 * n + hw::FrameStuffBits(s)) << int(n);
        EXPECT_EQ(hw::FrameBitLength(e), 64u + 8 * n + hw::FrameStuffBits(e)) << int(n);
    }
}

TEST(FrameBits, StuffBitsStayWithinWorstCase) {
    // Worst case adds floor((L - 1) / 4) bits over the stuffable length L.
    for (uint32_t id : {0x000u, 0x7FFu, 0x0F0u, 0x555u}) {
        for (uint8_t fill : {0x00, 0xFF, 0x0F, 0x3C}) {
            CanFrame s = Std(id, {fill, fill, fill, fill, fill, fill, fill, fill});
            EXPECT_LE(hw::FrameStuffBits(s), (34u + 64 - 1) / 4);
            CanFrame e = Ext(id << 18 | 0x3FFFF, {fill, fill, fill, fill, fill, fill, fill, fill});
            EXPECT_LE(hw::FrameStuffBits(e), (54u + 64 - 1) / 4);
        }
    }
}

TEST(FrameBits, RunsOfEqualBitsAreStuffed) {
    // Identifier 0: fifteen dominant bits up to r0 take three stuff bits; DLC 8 (1000b)
    // and 64 zero data bits make 67 dominant bits in a row, 13 more.
    CanFrame f = Std(0x000, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_GE(hw::FrameStuffBits(f), 16u);
    // A stuff bit starts the next run: 0000 0 then 1111 1 stuffs after four more.
    CanFrame h = Std(0x01F);  // 0 00000 11111 0 ... : SOF and five zeros, then ones
    EXPECT_GE(hw::FrameStuffBits(h), 2u);
    CanFrame g = Std(0x555, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
    EXPECT_LE(hw::FrameStuffBits(g), 3u);
}

TEST(FrameBits, RemoteFrameCarriesNoDataWhateverItsDlc) {
    CanFrame r = Std(0x123, {}, true, 8);
    CanFrame d = Std(0x123, {}, true, 0);
    EXPECT_EQ(hw::FrameBitLength(r) - hw::FrameStuffBits(r), 44u);
    EXPECT_EQ(hw::FrameBitLength(d) - hw::FrameStuffBits(d), 44u);
}

TEST(FrameBits, CrcMatchesKnownValue) {
    // CRC-15 (0x4599) of the all-zero 19-bit header of identifier 0, DLC 0 is 0.
    EXPECT_EQ(hw::FrameCrc(Std(0x000, {})), 0u);
    EXPECT_NE(hw::FrameCrc(Std(0x001, {})), hw::FrameCrc(Std(0x002, {})));
}

TEST(FrameArbitration, OrderOfKeys) {
    // Lower key wins: lower identifier; data before remote; standard before extended
    // on the same base identifier.
    struct Case {
        CanFrame winner, loser;
        unsigned alc;  // bit position the loser loses at
    } cases[] = {
        {Std(0x100), Std(0x101), 10},
        {Std(0x100), Std(0x100, {}, true), 11},
        {Std(0x100, {}, true), Ext(0x100u << 18), 12},
        {Std(0x100), Ext(0x100u << 18), 11},
        {Ext(0x100u << 18 | 1), Ext(0x100u << 18 | 1, {}, true), 31},
        {Ext(0x100u << 18 | 0), Ext(0x100u << 18 | 1), 30},
        {Ext(0x0FFu << 18), Std(0x100), 2},
    };
    for (const Case& c : cases) {
        const uint32_t w = hw::ArbitrationKey(c.winner), l = hw::ArbitrationKey(c.loser);
        EXPECT_LT(w, l);
        EXPECT_EQ(static_cast<unsigned>(__builtin_clz(w ^ l)), c.alc);
    }
}

}  // namespace
