#include "bench_access.h"

#include "ce_testing.h"
#include "hw/bench.h"
#include "hw/nodes.h"
#include "hw/virtual_bus.h"

namespace drvtest {

namespace {

hw::Bench& Bench() {
    std::string error;
    cetest::Boot(&error);
    return *hw::CurrentBench();
}

}  // namespace

// The IST may load a queued message into the controller after the bus went idle, so
// the bus runs again until a round leaves its clock where it was.
bool RunBusUntilIdle() {
    hw::VirtualBus* bus = Bench().Bus(size_t{0});
    for (int round = 0; round < 10000; ++round) {
        uint64_t before = bus->NowNs();
        if (!Bench().RunUntilIdle()) return false;
        if (!cetest::WaitForInterruptsIdle()) return false;
        if (bus->NowNs() == before) return true;
    }
    return false;
}

void AdvanceBus(uint64_t ns) { Bench().Bus(size_t{0})->AdvanceBy(ns); }

void SetCardPresent(bool present) { Bench().SetCardPresent(0, present); }

void SetFaultyNodeActive(bool active) {
    auto* node = Bench().NodeAs<hw::FaultyNode>("Breaker");
    if (active) {
        node->DestroyAlways();
    } else {
        node->Stop();
    }
}

void SendFromScriptedNode(const CanMessage& msg) {
    hw::CanFrame frame;
    frame.id = msg.ID;
    frame.extended = (msg.MSGTYPE & CAN_MSGTYPE_EXTENDED) != 0;
    frame.remote = (msg.MSGTYPE & CAN_MSGTYPE_RTR) != 0;
    frame.dlc = static_cast<uint8_t>(msg.LEN & 0x0F);
    for (int i = 0; i < 8; ++i) frame.data[i] = msg.DATA[i];
    Bench().NodeAs<hw::ScriptedSender>("Script")->Send(frame);
}

}  // namespace drvtest
