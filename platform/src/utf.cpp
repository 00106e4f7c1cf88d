// UTF-8 and UTF-16, the one conversion the platform and everything above it use (the
// deliverables through MultiByteToWideChar and WideCharToMultiByte).
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"

namespace ceplat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void PutUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

void PutUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The sequence starting at text[i]: its code point and length, or length 0 when the bytes
// there form no well-formed sequence (the Unicode standard's table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF). The second byte's range depends on the
// first; the others are 80..BF.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
        *cp = (*cp << 6) | (next & 0x3F);
    }
    return length;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text, bool* malformed) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t length = DecodeUtf8(text, i, &cp);
        if (length == 0) {
            // Malformed input never stops the conversion: one replacement per bad byte.
            if (malformed) *malformed = true;
            cp = kReplacement;
            length = 1;
        }
        PutUtf16(out, cp);
        i += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text, bool* malformed) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            if (malformed) *malformed = true;
            cp = kReplacement;
        }
        PutUtf8(out, cp);
    }
    return out;
}

}  // namespace ceplat

using namespace ceplat;

namespace {

// The counted or terminated text of a conversion call: `count` -1 means up to and with
// the terminator. Null with a non-zero count is refused by the caller.
template <typename Char>
std::basic_string_view<Char> InputText(const Char* text, int count) {
    if (count == -1) return {text, std::char_traits<Char>::length(text) + 1};
    return {text, static_cast<size_t>(count)};
}

// Copies the converted text out, or answers its length when `capacity` is 0.
template <typename Char>
int Deliver(const std::basic_string<Char>& converted, Char* out, int capacity) {
    if (converted.size() > static_cast<size_t>(INT_MAX)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int length = static_cast<int>(converted.size());
    if (capacity == 0) return length;
    if (length > capacity) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, converted.data(), converted.size() * sizeof(Char));
    return length;
}

bool ValidArguments(UINT codePage, DWORD flags, DWORD allowedFlags, const void* in, int inCount, const void* out,
                    int outCount) {
    if (codePage != CP_UTF8 || (flags & ~allowedFlags) != 0) {
        SetError(codePage != CP_UTF8 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
        return false;
    }
    if (!in || inCount == 0 || inCount < -1 || outCount < 0 || (outCount > 0 && !out) || in == out) {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inCount, LPWSTR out, int outCount) {
    if (!ValidArguments(codePage, flags, MB_ERR_INVALID_CHARS, in, inCount, out, outCount)) return 0;
    bool malformed = false;
    const std::u16string converted = Utf8ToUtf16(InputText(in, inCount), &malformed);
    if (malformed && (flags & MB_ERR_INVALID_CHARS)) {
        SetError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return Deliver(converted, out, outCount);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inCount, LPSTR out, int outCount,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    // UTF-8 can write every character: a default character has no meaning there.
    if (defaultChar || usedDefaultChar) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!ValidArguments(codePage, flags, WC_ERR_INVALID_CHARS, in, inCount, out, outCount)) return 0;
    bool malformed = false;
    const std::string converted = Utf16ToUtf8(InputText(in, inCount), &malformed);
    if (malformed && (flags & WC_ERR_INVALID_CHARS)) {
        SetError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return Deliver(converted, out, outCount);
}

}  // extern "C"
