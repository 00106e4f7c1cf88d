// The device's C runtime pieces: heap (fault-injectable) and 16-bit wide-string routines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ce_crt.h"
#include "internal.h"

namespace ceplat {

// Folds only ASCII A to Z. Every other code unit, accented letters included, compares as it
// stands.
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

}  // namespace ceplat

using namespace ceplat;

extern "C" {

void* CeMalloc(size_t size) noexcept {
    // An injected allocation fault fails like an exhausted heap: null, with
    // ERROR_NOT_ENOUGH_MEMORY as the last error.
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
    // Copies at most count units and pads the rest with zeros. When src holds count or more units,
    // dest gets no terminator, and a null src fills dest with count zeros.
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

// With SIZE_MAX as the bound, the comparison runs until the first difference or a shared
// terminator.
int CeWcscmp(const WCHAR* a, const WCHAR* b) { return CeWcsncmp(a, b, SIZE_MAX); }

int CeWcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
    // A null string compares as the empty one, so null equals empty and sorts before any non-empty
    // text.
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
        // After folding, "Z" becomes 'z' (0x7A) and sorts after "a" (0x61), though CeWcscmp puts
        // it before.
        char16_t x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

WCHAR* CeWcsrchr(const WCHAR* text, WCHAR c) {
    if (!text) return nullptr;
    // Scans to the terminator, keeping each match, so the last one wins. Searching for 0 returns
    // the terminator itself.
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

}  // extern "C"
