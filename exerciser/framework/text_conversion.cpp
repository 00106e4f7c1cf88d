/*
 * Converts text between UTF-8 and the platform's 16-bit characters. Widen and WidenStrictly share
 * WidenWith and differ only in the MB_ERR_INVALID_CHARS flag; Narrow goes the other way.
 */
#include "text_conversion.h"

#include <climits>

namespace afx {
namespace {

// One call with no output for the length, one to convert.
bool WidenWith(DWORD flags, std::string_view text, TString* out) {
    out->clear();
    if (text.empty()) return true;
    // The platform calls take an int count, so longer input is refused rather than truncated.
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int count = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, flags, text.data(), count, nullptr, 0);
    // Zero means failure here, because empty input already returned; out is still empty, which is
    // what Widen hands back for text it cannot convert.
    if (length == 0) return false;
    out->resize(static_cast<size_t>(length));
    return MultiByteToWideChar(CP_UTF8, flags, text.data(), count, out->data(), length) == length;
}

}  // namespace

TString Widen(std::string_view text) {
    TString out;
    WidenWith(0, text, &out);
    return out;
}

bool WidenStrictly(std::string_view text, TString* out) { return WidenWith(MB_ERR_INVALID_CHARS, text, out); }

std::string Narrow(TStringView text) {
    std::string out;
    // Empty or oversized input gives an empty string; a failed length query gives length 0, so the
    // result is also empty.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return out;
    const int count = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(length));
    if (length != 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), count, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace afx
