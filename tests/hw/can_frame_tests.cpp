// Frame length on the wire, stuff bits and the arbitration order of frames.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hw/can_frame.h"
#include "hw/frame_wire.h"
#include "hw_test_util.h"

namespace {

using hw::CanFrame;
using hwtest::Ext;
using hwtest::Std;

// The stream worked out here bit by bit, apart from the library's tables and image: the
// CRC-15 register and the stuffing rule as the bus standard states them.
struct ReferenceStream {
    std::vector<int> bits;  // start of frame to the end of the CRC, unstuffed
    uint16_t crc = 0;
    uint32_t stuff = 0;

    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<int>((value >> i) & 1));
    }

    explicit ReferenceStream(const CanFrame& f) {
        Put(0, 1);
        if (f.extended) {
            Put(f.id >> 18, 11);
            Put(3, 2);  // SRR, IDE
            Put(f.id, 18);
            Put(f.remote, 1);
            Put(0, 2);  // r1, r0
        } else {
            Put(f.id, 11);
            Put(f.remote, 1);
            Put(0, 2);  // IDE, r0
        }
        Put(f.dlc & 0x0F, 4);
        for (int i = 0; i < f.DataBytes(); ++i) Put(f.data[i], 8);
        for (int b : bits) {
            const bool feedback = (b ^ (crc >> 14)) & 1;
            crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
            if (feedback) crc ^= 0x4599;
        }
        Put(crc, 15);
        int last = -1, run = 0;
        for (int b : bits) {
            run = b == last ? run + 1 : 1;
            last = b;
            if (run == 5) {  // the stuff bit starts the next run
                ++stuff;
                last ^= 1;
                run = 1;
            }
        }
    }
    uint32_t Length() const { return static_cast<uint32_t>(bits.size()) + stuff + 10; }
};

// Frames of every shape: all lengths and both formats, remote frames with odd DLCs,
// long runs (stuffing across field and byte borders) and a seeded random spread.
std::vector<CanFrame> FrameTable() {
    std::vector<CanFrame> t = {
        Std(0x000, {}),
        Std(0x7FF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        Std(0x000, {0, 0, 0, 0, 0, 0, 0, 0}),
        Ext(0x00000000, {0, 0, 0, 0, 0, 0, 0, 0}),
        Ext(0x1FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        Std(0x01F, {0x07, 0xC1, 0xF0}),
        Std(0x123, {}, true, 15),
        Ext(0x155AA, {}, true, 9),
        Std(0x555, {1, 2, 3}, false, 12),  // DLC above 8 carries 8 bytes
    };
    std::mt19937 rng(20261217);
    for (int i = 0; i < 2000; ++i) {
        CanFrame f;
        f.extended = rng() & 1;
        f.id = rng() & (f.extended ? 0x1FFFFFFF : 0x7FF);
        f.remote = (rng() % 8) == 0;
        f.dlc = static_cast<uint8_t>(rng() % 16);
        // Runs of equal bits are what stuffing is about: bias data towards 0x00 and 0xFF.
        for (uint8_t& b : f.data) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : (rng() & 1) * 0xFF);
        t.push_back(f);
    }
    return t;
}

TEST(FrameBits, TablesMatchABitByBitReference) {
    for (const CanFrame& f : FrameTable()) {
        const ReferenceStream ref(f);
        EXPECT_EQ(hw::FrameCrc(f), ref.crc) << std::hex << f.id;
        EXPECT_EQ(hw::FrameStuffBits(f), ref.stuff) << std::hex << f.id;
        EXPECT_EQ(hw::FrameBitLength(f), ref.Length()) << std::hex << f.id;
    }
}

// The image worked out on demand carries the same stream: its stuff bits, the CRC its CRC
// field sends, its end of frame where the tables put it.
TEST(FrameBits, BitImageAgreesWithTables) {
    for (const CanFrame& f : FrameTable()) {
        const hw::FrameWire wire(f);
        ASSERT_FALSE(wire.Detailed());
        const uint32_t length = wire.Length();
        ASSERT_EQ(length, hw::FrameBitLength(f));
        uint32_t stuff = 0;
        uint16_t crc = 0;
        for (uint32_t i = 0; i < length; ++i) {
            stuff += wire.StuffBit(i);
            if (wire.Segment(i) == hw::kSegCrc && !wire.StuffBit(i))
                crc = static_cast<uint16_t>(crc << 1 | wire.Recessive(i));
        }
        EXPECT_TRUE(wire.Detailed());
        EXPECT_EQ(stuff, hw::FrameStuffBits(f)) << std::hex << f.id;
        EXPECT_EQ(crc & 0x7FFF, hw::FrameCrc(f)) << std::hex << f.id;
        EXPECT_EQ(wire.Segment(length - 10), hw::kSegCrcDelimiter) << std::hex << f.id;
        EXPECT_EQ(wire.Segment(length - 1), hw::kSegEof) << std::hex << f.id;
        EXPECT_EQ(wire.Segment(length), hw::kSegIntermission) << std::hex << f.id;
    }
}

// An undisturbed attempt is answered from the frame's length; walked bit by bit (a
// disturbance that changes nothing forces the walk) it must end at the same bit.
TEST(FrameBits, UndisturbedAttemptEndsAlikeWithAndWithoutTheWalk) {
    for (const CanFrame& f : FrameTable()) {
        const hw::FrameWire wire(f);
        hw::AttemptSetup quick;
        const hw::AttemptResult fast = hw::SimulateAttempt(wire, quick);
        EXPECT_FALSE(wire.Detailed());
        hw::AttemptSetup walked;
        walked.Add({hw::WireFault::Dominant, 0, 0});
        const hw::AttemptResult slow = hw::SimulateAttempt(wire, walked);
        EXPECT_EQ(fast.bits, slow.bits) << std::hex << f.id;
        EXPECT_EQ(fast.senderSucceeded, slow.senderSucceeded) << std::hex << f.id;
        EXPECT_EQ(fast.validForReceivers, slow.validForReceivers) << std::hex << f.id;
        EXPECT_FALSE(slow.sender.error || slow.receivers.error) << std::hex << f.id;
    }
}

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
