// The parts a bench is made of, as the loader builds them and the bench runs them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ce_hal.h"
#include "hw/bench.h"
#include "hw/bus_node.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"

namespace hw {

struct Bench::BusEntry {
    std::string name;
    std::unique_ptr<VirtualBus> bus;
};

// The card's place on the ISA bus. While the card is present its ports and its interrupt
// line reach the controller; without it the ports float (read all ones, writes go
// nowhere) and so does the line, which then reads asserted, as on a bus whose card was
// pulled or lost power. The controller itself stays on its CAN bus, untouched.
class CardSlot final : public cehal::PortDevice {
public:
    CardSlot(Sja1000& chip, unsigned irq, bool present) : chip_(chip), irq_(irq), present_(present) {}

    uint8_t PortRead(uint16_t offset) override { return present_ ? chip_.PortRead(offset) : 0xFF; }
    void PortWrite(uint16_t offset, uint8_t value) override {
        if (present_) chip_.PortWrite(offset, value);
    }

    // The controller's interrupt output (called with the controller's lock held).
    void ChipLine(bool asserted) {
        std::lock_guard lock(mutex_);
        chipLevel_ = asserted;
        if (wired_ && present_) cehal::SetIrqLevel(irq_, asserted);
    }
    void SetPresent(bool present) {
        std::lock_guard lock(mutex_);
        present_ = present;
        if (wired_) cehal::SetIrqLevel(irq_, present ? chipLevel_ : true);
    }
    bool Present() const { return present_; }
    // Plugged into the interrupt controller (between Start and Stop).
    void Wire(bool wired) {
        std::lock_guard lock(mutex_);
        wired_ = wired;
        cehal::SetIrqLevel(irq_, wired && (present_ ? chipLevel_ : true));
    }

private:
    Sja1000& chip_;
    const unsigned irq_;
    std::atomic<bool> present_;
    std::mutex mutex_;  // the line's state below
    bool chipLevel_ = false;
    bool wired_ = false;
};

struct Bench::CardEntry {
    CardInfo info;
    int ioBaseLine = 0;
    std::unique_ptr<Sja1000> chip;
    std::unique_ptr<CardSlot> slot;
    bool attached = false;
};

struct Bench::NodeEntry {
    std::string name;
    VirtualBus* bus = nullptr;
    std::unique_ptr<BusNode> node;
    // Nodes that open sockets do so when the bench starts; a failure names this line.
    std::function<bool(std::string*)> start;
    int startLine = 0;
};

}  // namespace hw
