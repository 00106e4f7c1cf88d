// Number formatting for the log writers, which run for every frame the bus carries:
// plain digit loops instead of printf's format parsing.
#pragma once

#include <cstdint>

namespace hw::text {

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

// A byte as two upper-case hex digits.
inline char* HexByte(char* out, uint8_t value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    *out++ = kHex[value >> 4];
    *out++ = kHex[value & 15];
    return out;
}

// `value` in upper-case hex, exactly `digits` digits (0: as many as it needs).
inline char* Hex(char* out, uint32_t value, int digits = 0) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (digits == 0) {
        digits = 1;
        while (digits < 8 && (value >> (4 * digits))) ++digits;
    }
    for (int i = digits - 1; i >= 0; --i) *out++ = kHex[(value >> (4 * i)) & 15];
    return out;
}

}  // namespace hw::text
