// Frames to and from the kernel's raw CAN socket frames, as the SocketCAN bridge and the
// recorder files carry them.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/socketcan_error.h"
#include "hw_test_util.h"

namespace {

using namespace hw;
using hwtest::Ext;
using hwtest::Std;

struct Case {
    CanFrame frame;
    canid_t id;
    uint8_t len, len8;
};

TEST(SocketCanFrames, FlagsLengthsAndDataBothWays) {
    const Case cases[] = {
        {Std(0x123, {1, 2}), 0x123, 2, 0},
        {Std(0x7FF, {}), 0x7FF, 0, 0},
        {Ext(0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}), 0x1FFFFFFF | CAN_EFF_FLAG, 8, 0},
        {Ext(0x5, {}), 0x5 | CAN_EFF_FLAG, 0, 0},
        {Std(0x100, {}, true, 4), 0x100 | CAN_RTR_FLAG, 4, 0},
        {Ext(0x100, {}, true, 0), 0x100 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, 0},
        {Std(0x1, {9, 9, 9, 9, 9, 9, 9, 9}, false, 13), 0x1, 8, 13},
    };
    for (const Case& c : cases) {
        const can_frame out = socketcan::FromCanFrame(c.frame);
        EXPECT_EQ(out.can_id, c.id);
        EXPECT_EQ(out.len, c.len);
        EXPECT_EQ(out.len8_dlc, c.len8);
        EXPECT_EQ(0, std::memcmp(out.data, c.frame.data, c.frame.DataBytes()));
        const auto back = socketcan::ToCanFrame(out);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.frame);
        EXPECT_EQ(back->dlc, c.frame.dlc);
        EXPECT_EQ(back->extended, c.frame.extended);
    }
}

TEST(SocketCanFrames, WhatIsNoFrameOfTheBusIsRefused) {
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | 0x4;  // an error report of the interface
    EXPECT_FALSE(socketcan::ToCanFrame(f).has_value());
    f.can_id = 0x800;  // standard identifier beyond 11 bits
    EXPECT_FALSE(socketcan::ToCanFrame(f).has_value());
    f.can_id = 0x123;
    f.len = 9;
    EXPECT_FALSE(socketcan::ToCanFrame(f).has_value());
}

}  // namespace
