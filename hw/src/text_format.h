// Number formatting for the log writers, which run on the bus thread for every frame:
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
