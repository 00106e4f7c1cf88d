// Helpers shared by the hardware suites: programming a controller the way a driver
// does, and building frames.
#pragma once

#include <cstdint>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/bus_node.h"
#include "hw/can_frame.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"

namespace hwtest {

using namespace hw::sja;

inline hw::CanFrame Std(uint32_t id, std::initializer_list<uint8_t> data = {}, bool remote = false,
                        uint8_t dlc = 0xFF) {
    hw::CanFrame f;
    f.id = id;
    f.remote = remote;
    uint8_t n = 0;
    for (uint8_t b : data) f.data[n++] = b;
    f.dlc = dlc == 0xFF ? n : dlc;
    return f;
}

inline hw::CanFrame Ext(uint32_t id, std::initializer_list<uint8_t> data = {}, bool remote = false,
                        uint8_t dlc = 0xFF) {
    hw::CanFrame f = Std(id, data, remote, dlc);
    f.extended = true;
    return f;
}

struct ChipSetup {
    uint8_t btr0 = 0x00, btr1 = 0x14;  // 1 Mbit/s at 16 MHz
    uint8_t mode = MOD_AFM;            // operating mode, single filter
    uint8_t ier = 0xFF;
    uint8_t ewlr = EWLR_DEFAULT;
    uint8_t acr[4] = {0, 0, 0, 0};
    uint8_t amr[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};

// Reset mode, PeliCAN, filter, timing, then the mode write that leaves reset mode.
inline void Program(hw::Sja1000& c, const ChipSetup& s = {}) {
    c.WriteRegister(MOD, MOD_RM);
    c.WriteRegister(CDR, CDR_PELICAN | CDR_CBP);
    for (int i = 0; i < 4; ++i) {
        c.WriteRegister(ACR0 + i, s.acr[i]);
        c.WriteRegister(AMR0 + i, s.amr[i]);
    }
    c.WriteRegister(BTR0, s.btr0);
    c.WriteRegister(BTR1, s.btr1);
    c.WriteRegister(OCR, 0x1A);
    c.WriteRegister(IER, s.ier);
    c.WriteRegister(EWLR, s.ewlr);
    c.WriteRegister(MOD, s.mode);
}

// Loads the transmit buffer (operating mode) without requesting transmission.
inline void LoadTx(hw::Sja1000& c, const hw::CanFrame& f) {
    uint8_t r = FI;
    c.WriteRegister(r++, (f.extended ? FI_FF : 0) | (f.remote ? FI_RTR : 0) | (f.dlc & 0x0F));
    if (f.extended) {
        c.WriteRegister(r++, static_cast<uint8_t>(f.id >> 21));
        c.WriteRegister(r++, static_cast<uint8_t>(f.id >> 13));
        c.WriteRegister(r++, static_cast<uint8_t>(f.id >> 5));
        c.WriteRegister(r++, static_cast<uint8_t>(f.id << 3));
    } else {
        c.WriteRegister(r++, static_cast<uint8_t>(f.id >> 3));
        c.WriteRegister(r++, static_cast<uint8_t>(f.id << 5));
    }
    for (int i = 0; i < 8; ++i) c.WriteRegister(r++, f.data[i]);
}

inline void Send(hw::Sja1000& c, const hw::CanFrame& f, uint8_t command = CMR_TR) {
    LoadTx(c, f);
    c.WriteRegister(CMR, command);
}

// Reads the message in the receive window (does not release it).
inline hw::CanFrame ReadRx(hw::Sja1000& c) {
    hw::CanFrame f;
    const uint8_t info = c.ReadRegister(FI);
    f.extended = info & FI_FF;
    f.remote = info & FI_RTR;
    f.dlc = info & 0x0F;
    uint8_t r = FI + 1;
    if (f.extended) {
        f.id = uint32_t{c.ReadRegister(r)} << 21 | uint32_t{c.ReadRegister(r + 1)} << 13 |
               uint32_t{c.ReadRegister(r + 2)} << 5 | c.ReadRegister(r + 3) >> 3;
        r += 4;
    } else {
        f.id = uint32_t{c.ReadRegister(r)} << 3 | c.ReadRegister(r + 1) >> 5;
        r += 2;
    }
    for (int i = 0; i < f.DataBytes(); ++i) f.data[i] = c.ReadRegister(r + i);
    return f;
}

inline hw::CanFrame TakeRx(hw::Sja1000& c) {
    hw::CanFrame f = ReadRx(c);
    c.WriteRegister(CMR, CMR_RRB);
    return f;
}

// Watches only: takes no part in traffic, keeps what the bus reported, in order.
class Watcher final : public hw::BusNode {
public:
    struct Event {
        bool frame;  // else a controller's change
        hw::FrameEvent f;
        hw::ControllerEvent c;
    };

    uint32_t BitRate() const override { return hw::kBusBitRate; }
    std::optional<hw::CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return false; }
    bool SendsActiveErrorFlags() const override { return false; }
    void FrameDone(const hw::CanFrame&, hw::FrameOutcome, bool, uint64_t) override {}
    void ObserveFrame(const hw::FrameEvent& e) override {
        frames.push_back(e);
        events.push_back({true, e, {}});
    }
    void ObserveController(const hw::ControllerEvent& e) override {
        controllers.push_back(e);
        events.push_back({false, {}, e});
    }

    std::vector<hw::FrameEvent> frames;
    std::vector<hw::ControllerEvent> controllers;
    std::vector<Event> events;
};

// Nodes on a bus for a scope: attached at once, detached (last first) when the scope
// ends, however it ends, so that a failed assertion leaves no node behind on the bus.
class Attached {
public:
    Attached(hw::VirtualBus& bus, std::initializer_list<hw::BusNode*> nodes) : bus_(bus), nodes_(nodes) {
        for (hw::BusNode* n : nodes_) bus_.Attach(n);
    }
    ~Attached() {
        for (auto n = nodes_.rbegin(); n != nodes_.rend(); ++n) bus_.Detach(*n);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    hw::VirtualBus& bus_;
    std::vector<hw::BusNode*> nodes_;
};

// A refused bench's message: "FILE:LINE: " first, `problem` somewhere in it.
inline void ExpectBenchError(const std::string& error, const std::string& file, int line, const std::string& problem) {
    EXPECT_EQ(error.rfind(file + ":" + std::to_string(line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(problem), std::string::npos) << error;
}

// Readable names for table cases that carry a `what`.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace hwtest
