// The device's C runtime pieces: heap (fault-injectable), 16-bit wide-string routines
// and printf-style formatting into 16-bit text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ce_crt.h"
#include "internal.h"

namespace ceplat {

static char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

std::u16string FoldCase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = Lower(c);
    return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

namespace {

// Formats one conversion directive with its argument into `out`.
void FormatOne(std::string& directive, char conversion, const std::string& length, va_list* args,
               std::string& out) {
    char buffer[512];
    auto emit = [&](auto value) {
        int n = snprintf(buffer, sizeof buffer, directive.c_str(), value);
        if (n < 0) return;
        if (static_cast<size_t>(n) < sizeof buffer) {
            out.append(buffer, static_cast<size_t>(n));
        } else {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            snprintf(big.data(), big.size(), directive.c_str(), value);
            out.append(big.data(), static_cast<size_t>(n));
        }
    };
    switch (conversion) {
        case 'd': case 'i':
            if (length == "ll") emit(va_arg(*args, long long));
            else if (length == "l") emit(va_arg(*args, long));
            else if (length == "z" || length == "t") emit(va_arg(*args, ptrdiff_t));
            else if (length == "j") emit(va_arg(*args, intmax_t));
            else emit(va_arg(*args, int));
            break;
        case 'u': case 'x': case 'X': case 'o':
            if (length == "ll") emit(va_arg(*args, unsigned long long));
            else if (length == "l") emit(va_arg(*args, unsigned long));
            else if (length == "z" || length == "t") emit(va_arg(*args, size_t));
            else if (length == "j") emit(va_arg(*args, uintmax_t));
            else emit(va_arg(*args, unsigned int));
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (length == "L") emit(va_arg(*args, long double));
            else emit(va_arg(*args, double));
            break;
        case 'p':
            emit(va_arg(*args, void*));
            break;
        case 'c':
            if (length == "l") {
                char16_t c = static_cast<char16_t>(va_arg(*args, unsigned int));
                directive.back() = 's';
                directive.erase(directive.size() - 2, 1);  // drop the 'l'
                emit(Utf16ToUtf8(std::u16string_view(&c, 1)).c_str());
            } else {
                emit(va_arg(*args, int));
            }
            break;
        case 's': case 'S': {
            if (conversion == 'S' || length == "l") {
                const WCHAR* wide = va_arg(*args, const WCHAR*);
                std::string narrow = wide ? Utf16ToUtf8(wide) : std::string("(null)");
                directive = directive.substr(0, directive.size() - 1 - length.size()) + "s";
                emit(narrow.c_str());
            } else {
                const char* text = va_arg(*args, const char*);
                emit(text ? text : "(null)");
            }
            break;
        }
        default:
            out += directive;  // unknown conversion: shown as written
            break;
    }
}

}  // namespace
}  // namespace ceplat

using namespace ceplat;

extern "C" {

void* CeMalloc(size_t size) noexcept {
    if (FaultHit(cetest::Fault::Alloc)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return ::malloc(size);
}

void CeFree(void* block) noexcept { ::free(block); }

size_t CeWcslen(const WCHAR* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

WCHAR* CeWcsncpy(WCHAR* dest, const WCHAR* src, size_t count) {
    if (!dest) return dest;
    size_t i = 0;
    for (; src && i < count && src[i]; ++i) dest[i] = src[i];
    for (; i < count; ++i) dest[i] = 0;
    return dest;
}

WCHAR* CeWcscpy(WCHAR* dest, const WCHAR* src) {
    if (!dest) return dest;
    size_t i = 0;
    for (; src && src[i]; ++i) dest[i] = src[i];
    dest[i] = 0;
    return dest;
}

WCHAR* CeWcscat(WCHAR* dest, const WCHAR* src) {
    if (!dest) return dest;
    CeWcscpy(dest + CeWcslen(dest), src);
    return dest;
}

int CeWcscmp(const WCHAR* a, const WCHAR* b) { return CeWcsncmp(a, b, SIZE_MAX); }

int CeWcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
    static const WCHAR empty[1] = {0};
    if (!a) a = empty;
    if (!b) b = empty;
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (!a[i]) return 0;
    }
    return 0;
}

int CeWcsicmp(const WCHAR* a, const WCHAR* b) {
    static const WCHAR empty[1] = {0};
    if (!a) a = empty;
    if (!b) b = empty;
    for (size_t i = 0;; ++i) {
        char16_t x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

WCHAR* CeWcsrchr(const WCHAR* text, WCHAR c) {
    if (!text) return nullptr;
    const WCHAR* found = nullptr;
    for (size_t i = 0;; ++i) {
        if (text[i] == c) found = text + i;
        if (!text[i]) break;
    }
    return const_cast<WCHAR*>(found);
}

WCHAR* CeWcschr(const WCHAR* text, WCHAR c) {
    if (!text) return nullptr;
    for (size_t i = 0;; ++i) {
        if (text[i] == c) return const_cast<WCHAR*>(text + i);
        if (!text[i]) return nullptr;
    }
}

int CeSwprintf(WCHAR* dest, size_t count, const char* format, ...) {
    if (!dest || count == 0 || !format) return -1;
    va_list args;
    va_start(args, format);
    std::string narrow;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            narrow.push_back(*p++);
            continue;
        }
        if (p[1] == '%') {
            narrow.push_back('%');
            p += 2;
            continue;
        }
        std::string directive = "%";
        ++p;
        while (*p && std::string_view("-+ #0").find(*p) != std::string_view::npos) directive += *p++;
        auto takeNumber = [&] {
            if (*p == '*') {
                directive += std::to_string(va_arg(args, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive += *p++;
            }
        };
        takeNumber();
        if (*p == '.') {
            directive += *p++;
            takeNumber();
        }
        std::string length;
        while (*p && std::string_view("hlLqjzt").find(*p) != std::string_view::npos) length += *p++;
        if (!*p) break;
        char conversion = *p++;
        if (conversion == 'n') continue;  // never writes through the caller's pointer
        directive += length;
        directive += conversion;
        FormatOne(directive, conversion, length, &args, narrow);
    }
    va_end(args);
    std::u16string wide = Utf8ToUtf16(narrow);
    if (wide.size() + 1 > count) {
        CeWcsncpy(dest, wide.c_str(), count - 1);
        dest[count - 1] = 0;
        return -1;
    }
    CeWcscpy(dest, wide.c_str());
    return static_cast<int>(wide.size());
}

}  // extern "C"
