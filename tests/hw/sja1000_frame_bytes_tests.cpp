// Frames to the controller's buffer bytes and back: the datasheet's layouts byte by byte,
// and round trips of every length code in both formats and both register maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/sja1000_frame_bytes.h"
#include "hw_test_util.h"

namespace {

using namespace hwtest;
using hw::CanFrame;
namespace sja = hw::sja;

struct LayoutCase {
    const char* what;
    bool basic;
    CanFrame frame;
    std::vector<uint8_t> bytes;
};

class FrameBytesLayout : public ::testing::TestWithParam<LayoutCase> {};

// 0x2A5 = ID.10-3 0x54, ID.2-0 101b; 0x12345679 = 0x91, 0xA2, 0xB3, ID.4-0 11001b.
TEST_P(FrameBytesLayout, EncodesAsTheDatasheetAndDecodesBack) {
    const LayoutCase& c = GetParam();
    uint8_t out[sja::kFrameBytes] = {};
    const uint8_t n = c.basic ? sja::EncodeBasicFrame(c.frame, out) : sja::EncodeFrame(c.frame, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
    const CanFrame back = c.basic ? sja::DecodeBasicFrame(out) : sja::DecodeFrame(out);
    EXPECT_EQ(back, c.frame);
    EXPECT_EQ(back.dlc, c.frame.dlc);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameBytesLayout,
    ::testing::Values(
        LayoutCase{"standard data", false, Std(0x2A5, {0x11, 0x22}), {0x02, 0x54, 0xA0, 0x11, 0x22}},
        LayoutCase{"standard remote: RTR in FI and ID2, no data", false, Std(0x2A5, {}, true, 2), {0x42, 0x54, 0xB0}},
        LayoutCase{"extended data", false, Ext(0x12345679, {0x05}), {0x81, 0x91, 0xA2, 0xB3, 0xC8, 0x05}},
        LayoutCase{"extended remote: RTR in FI and ID4", false, Ext(0x12345679, {}, true, 0),
                   {0xC0, 0x91, 0xA2, 0xB3, 0xCC}},
        LayoutCase{"length code 12 carries 8 bytes", false, Std(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}, false, 12),
                   {0x0C, 0xFF, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8}},
        LayoutCase{"BasicCAN data", true, Std(0x2A5, {0x11}), {0x54, 0xA1, 0x11}},
        LayoutCase{"BasicCAN remote", true, Std(0x2A5, {}, true, 3), {0x54, 0xB3}},
        LayoutCase{"BasicCAN length code 15", true, Std(0x001, {1, 2, 3, 4, 5, 6, 7, 8}, false, 15),
                   {0x00, 0x2F, 1, 2, 3, 4, 5, 6, 7, 8}}),
    CaseName<LayoutCase>);

// Every length code 0-15, data and remote, both formats (PeliCAN) and standard (BasicCAN),
// at identifiers with every bit set and alternating ones: the frame comes back whole, its
// length code kept above 8, and the FIFO size read from the stored bytes is what was written.
TEST(FrameBytesRoundTrip, EveryLengthCodeBothFormatsAndBothMaps) {
    const uint8_t payload[8] = {0xA5, 0x5A, 0x00, 0xFF, 0x01, 0x80, 0x7E, 0xE7};
    for (const bool extended : {false, true}) {
        for (const uint32_t id : extended ? std::vector<uint32_t>{0x1FFFFFFF, 0x0AAAAAAA, 0x15555555, 0}
                                          : std::vector<uint32_t>{0x7FF, 0x2AA, 0x555, 0}) {
            for (const bool remote : {false, true}) {
                for (uint8_t dlc = 0; dlc <= 15; ++dlc) {
                    CanFrame f;
                    f.id = id;
                    f.extended = extended;
                    f.remote = remote;
                    f.dlc = dlc;
                    std::copy_n(payload, f.DataBytes(), f.data);
                    const std::string where = (extended ? "extended " : "standard ") + std::to_string(id) +
                                              (remote ? " remote" : " data") + " DLC " + std::to_string(dlc);
                    const uint8_t header = extended ? sja::kEffHeaderBytes : sja::kSffHeaderBytes;
                    const uint8_t dataBytes = remote ? 0 : std::min<uint8_t>(dlc, 8);

                    uint8_t bytes[sja::kFrameBytes] = {};
                    const uint8_t n = sja::EncodeFrame(f, bytes);
                    EXPECT_EQ(n, header + dataBytes) << where;
                    EXPECT_EQ(sja::StoredSize(bytes[0]), n) << where;
                    const CanFrame back = sja::DecodeFrame(bytes);
                    EXPECT_EQ(back, f) << where;
                    EXPECT_EQ(back.dlc, dlc) << where;
                    EXPECT_EQ(back.extended, extended) << where;
                    EXPECT_EQ(back.remote, remote) << where;

                    if (extended) continue;
                    uint8_t basic[sja::basic::kBufferBytes] = {};
                    const uint8_t nb = sja::EncodeBasicFrame(f, basic);
                    EXPECT_EQ(nb, sja::kBasicHeaderBytes + dataBytes) << where;
                    EXPECT_EQ(sja::StoredSizeBasic(basic[1]), nb) << where;
                    const CanFrame backBasic = sja::DecodeBasicFrame(basic);
                    EXPECT_EQ(backBasic, f) << where;
                    EXPECT_EQ(backBasic.dlc, dlc) << where;
                }
            }
        }
    }
}

// A transmit buffer is read by its frame information byte: bits of the identifier bytes
// that carry no identifier (the RTR copy, the unused low bits) change nothing.
TEST(FrameBytesDecode, BitsOutsideTheIdentifierAreIgnored) {
    const uint8_t standard[sja::kFrameBytes] = {0x01, 0x54, 0xBF, 0x33};
    EXPECT_EQ(sja::DecodeFrame(standard), Std(0x2A5, {0x33}));
    const uint8_t extended[sja::kFrameBytes] = {0x80, 0x91, 0xA2, 0xB3, 0xCF};
    EXPECT_EQ(sja::DecodeFrame(extended), Ext(0x12345679));
    EXPECT_FALSE(sja::DecodeFrame(extended).remote);
}

}  // namespace
