// The SJA1000-type controller in PeliCAN mode, as one node of a virtual bus and one
// device in the I/O space (32 ports from its I/O base, one interrupt line).
//
// Thread-safe: the bus thread and any number of port-I/O callers may meet here.
#pragma once

#include <cstdint>
#include <functional>

#include "bus_node.h"
#include "ce_hal.h"

namespace hw {

class Sja1000 final : public BusNode, public cehal::PortDevice {
public:
    explicit Sja1000(uint32_t crystalHz = 16'000'000);
    ~Sja1000() override;

    // Register access with the chip's side effects (IR read-to-clear, CMR, FIFO window).
    uint8_t ReadRegister(uint8_t reg);
    void WriteRegister(uint8_t reg, uint8_t value);
    void HardwareReset();  // power-up state: BasicCAN, reset mode

    // The interrupt output as a level (IR & enabled != 0), and who wants to know of changes.
    bool IrqAsserted() const;
    void SetIrqSink(std::function<void(bool asserted)> sink);

    // The bus it sits on, for waking the bus when a transmission is requested.
    void ConnectBus(class VirtualBus* bus);

    uint32_t CurrentBitRate() const;  // from BTR0/BTR1 and the crystal; 0 in reset mode

    // PortDevice
    uint8_t PortRead(uint16_t offset) override;
    void PortWrite(uint16_t offset, uint8_t value) override;
    // BusNode
    uint32_t BitRate() const override;
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override;
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;
    void ArbitrationLost(const CanFrame& winner, uint64_t nowNs) override;
    void IdleBits(uint64_t bits, uint64_t nowNs) override;
};

}  // namespace hw
