// A register file for the driver core's tests: records every access in order and answers
// reads from scripted values, from a whole-bus rule, or else from what was last written.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <vector>

#include "register_port.h"

struct Access {
    char op;  // 'R' or 'W'
    uint8_t reg;
    uint8_t value;
    bool operator==(const Access&) const = default;
};

inline Access R(uint8_t reg, uint8_t value) { return {'R', reg, value}; }
inline Access W(uint8_t reg, uint8_t value) { return {'W', reg, value}; }

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
    const char* hex = "0123456789ABCDEF";
    return os << a.op << ' ' << int(a.reg) << " 0x" << hex[a.value >> 4] << hex[a.value & 15];
}

class RecordingRegisters final : public RegisterPort {
public:
    uint8_t Read(uint8_t reg) override {
        uint8_t value;
        if (!script[reg].empty()) {
            value = script[reg].front();
            script[reg].pop_front();
        } else if (readRule) {
            value = readRule(reg, mem[reg]);
        } else {
            value = mem[reg];
        }
        log.push_back(R(reg, value));
        return value;
    }
    void Write(uint8_t reg, uint8_t value) override {
        log.push_back(W(reg, value));
        // CMR is write-only and reads 0, as on the controller.
        if (writesStick && reg != kCommandRegister) mem[reg] = value;
        if (onWrite) onWrite(reg, value);
    }

    // Scripts the next reads of one register; once used up, the register reads as usual.
    void Script(uint8_t reg, std::initializer_list<uint8_t> values) {
        script[reg].insert(script[reg].end(), values);
    }
    std::vector<Access> Writes() const {
        std::vector<Access> out;
        for (const Access& a : log) {
            if (a.op == 'W') out.push_back(a);
        }
        return out;
    }

    static constexpr uint8_t kCommandRegister = 1;

    std::vector<Access> log;
    std::array<uint8_t, 32> mem{};
    std::array<std::deque<uint8_t>, 32> script;
    // Answers a read instead of the stored value (a floating bus, a stuck bit, ...).
    std::function<uint8_t(uint8_t reg, uint8_t stored)> readRule;
    std::function<void(uint8_t reg, uint8_t value)> onWrite;
    bool writesStick = true;
};
