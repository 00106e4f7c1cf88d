// Digits in text, both ways: the log writers format every frame the bus carries, so
// formatting is plain digit loops instead of printf's format parsing; the readers of
// logs, bench files and network protocols share one hex parser. Header-only, for the
// platform library and the emulated hardware alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cetext {

// `value` in decimal, at least `width` digits, padded with `pad` on the left.
inline char* Decimal(char* out, uint64_t value, int width = 1, char pad = '0') {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = n; i < width; ++i) *out++ = i == n ? (pad == ' ' ? ' ' : '0') : pad;
    while (n) *out++ = digits[--n];
    return out;
}

// Two decimal digits per entry, "00" to "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `micros` (below 1000000) as exactly six digits.
inline char* Micros(char* out, uint32_t micros) {
    const uint32_t parts[3] = {micros / 10000, micros / 100 % 100, micros % 100};
    for (uint32_t pair : parts) {
        *out++ = kDigitPairs[2 * pair];
        *out++ = kDigitPairs[2 * pair + 1];
    }
    return out;
}

enum class HexCase { Upper, Lower };

// The hex digit of `nibble` (0 to 15). Setting bit 5 lowers A-F and leaves 0-9 as they are.
inline char HexChar(unsigned nibble, HexCase letters = HexCase::Upper) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char c = kHex[nibble & 15];
    return letters == HexCase::Lower ? static_cast<char>(c | 0x20) : c;
}

// A byte as two hex digits.
inline char* HexByte(char* out, uint8_t value, HexCase letters = HexCase::Upper) {
    *out++ = HexChar(value >> 4, letters);
    *out++ = HexChar(value & 15, letters);
    return out;
}

// `value` in upper-case hex, exactly `digits` digits (0: as many as it needs).
inline char* Hex(char* out, uint32_t value, int digits = 0) {
    if (digits == 0) {
        digits = 1;
        while (digits < 8 && (value >> (4 * digits))) ++digits;
    }
    for (int i = digits - 1; i >= 0; --i) *out++ = HexChar(value >> (4 * i));
    return out;
}

// The value of one hex digit in either case, or -1 for anything else.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` (at most 8) hex digits and nothing else. `value` is left alone on failure.
inline bool ParseHex(std::string_view text, size_t maxDigits, uint32_t* value) {
    if (text.empty() || text.size() > maxDigits || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

}  // namespace cetext
