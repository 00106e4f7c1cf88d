// The two-call seam between the driver and the controller: real port I/O, an
// ordered register recorder and the emulated controller are interchangeable here.
#pragma once

#include <cstdint>

class RegisterPort {
public:
    virtual ~RegisterPort() = default;
    virtual uint8_t Read(uint8_t reg) = 0;
    virtual void Write(uint8_t reg, uint8_t value) = 0;
};

// The card: register r at I/O port IoBase + r, one byte-wide port access each.
class IoPortRegisters final : public RegisterPort {
public:
    explicit IoPortRegisters(uint32_t ioBase = 0) : ioBase_(ioBase) {}
    void SetIoBase(uint32_t ioBase) { ioBase_ = ioBase; }
    uint8_t Read(uint8_t reg) override;
    void Write(uint8_t reg, uint8_t value) override;

private:
    uint32_t ioBase_;
};
