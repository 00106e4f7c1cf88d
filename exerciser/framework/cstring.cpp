// CString and its printf-style formatting over 16-bit text.
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <string>

#include "afxwin.h"
#include "text_conversion.h"

namespace {

int LengthOf(LPCTSTR text) { return text ? static_cast<int>(std::char_traits<TCHAR>::length(text)) : 0; }

}  // namespace

// Delegating to the empty constructor first gives Assign a null buffer and zero sizes to start
// from.
CString::CString(LPCTSTR text) : CString() { Assign(text, LengthOf(text)); }

CString::CString(LPCTSTR text, int length) : CString() { Assign(text, length); }

CString::CString(const CString& text) : CString() { Assign(text.data_, text.length_); }

CString::~CString() { delete[] data_; }

CString& CString::operator=(const CString& text) {
    // Self-assignment is skipped outright, although Assign's own copy would also cope with it.
    if (this != &text) Assign(text.data_, text.length_);
    return *this;
}

CString& CString::operator=(LPCTSTR text) {
    Assign(text, LengthOf(text));
    return *this;
}

CString& CString::operator+=(LPCTSTR text) {
    Append(text, LengthOf(text));
    return *this;
}

CString& CString::operator+=(const CString& text) {
    Append(text.data_, text.length_);
    return *this;
}

CString& CString::operator+=(TCHAR c) {
    Append(&c, 1);
    return *this;
}

// A text that has never held anything has no buffer, so a literal empty text stands in for it
// here.
CString::operator LPCTSTR() const { return data_ ? data_ : TEXT(""); }

void CString::Empty() { Assign(nullptr, 0); }

// Assigning the text's own buffer (or a part of it) to itself must not read freed memory:
// the text is copied before the old buffer goes.
void CString::Assign(LPCTSTR text, int length) {
    afx::TString copy(text ? text : TEXT(""), text ? static_cast<size_t>(length) : 0);
    // Setting the length to zero keeps the old buffer, so Append reuses it when it is big enough.
    // For example, giving 4 characters to a text with capacity 10 allocates nothing.
    length_ = 0;
    if (data_) data_[0] = 0;
    Append(copy.data(), static_cast<int>(copy.size()));
}

void CString::Append(LPCTSTR text, int length) {
    // An empty append leaves a null buffer null, which operator LPCTSTR covers.
    if (length <= 0) return;
    const int needed = length_ + length;
    if (!data_ || needed > capacity_) {
        // Growth at least doubles the capacity. With capacity 8 and length 8, appending 1
        // character gives capacity 16 and allocates 17, counting the terminator.
        const int capacity = std::max(needed, capacity_ * 2);
        TCHAR* grown = new TCHAR[static_cast<size_t>(capacity) + 1];
        if (data_) std::copy(data_, data_ + length_, grown);
        // The text may lie in the old buffer: it is copied before that buffer goes.
        std::copy(text, text + length, grown + length_);
        delete[] data_;
        data_ = grown;
        capacity_ = capacity;
    } else {
        std::copy(text, text + length, data_ + length_);
    }
    length_ = needed;
    data_[length_] = 0;
}

// The comparison runs over lengths, not terminators, so embedded zero characters count.
bool operator==(const CString& a, const CString& b) { return afx::TextOf(a) == afx::TextOf(b); }

bool operator==(const CString& a, LPCTSTR b) { return afx::TextOf(a) == afx::TStringView(b ? b : TEXT("")); }

afx::TStringView afx::TextOf(const CString& text) {
    return afx::TStringView(static_cast<LPCTSTR>(text), static_cast<size_t>(text.GetLength()));
}

void CString::Format(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

namespace {

// One conversion of a format: its flags, width and precision as written, so that the
// numeric ones can be handed to the C library unchanged.
struct Conversion {
    std::string directive;  // "%" flags width .precision length, without the conversion letter
    int width = -1;
    int precision = -1;
    bool leftAlign = false;
    int longs = 0;
    char letter = 0;
};

// Padding uses spaces only. With width 5 and text "ab", three spaces go before the text, or after
// it under '-'.
void Pad(afx::TString& out, afx::TStringView text, const Conversion& c) {
    size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 0;
    size_t fill = width > text.size() ? width - text.size() : 0;
    if (!c.leftAlign) out.append(fill, TEXT(' '));
    out.append(text);
    if (c.leftAlign) out.append(fill, TEXT(' '));
}

// Reads "%[flags][width][.precision][length]letter" from `f` (at the '%'); answers the
// position after it.
size_t ParseConversion(afx::TStringView f, size_t i, Conversion& c, va_list& args) {
    c.directive = "%";
    ++i;
    // The narrowing cast could turn a wide character whose low byte is '-' into a flag, so the
    // range test rejects such characters.
    while (i < f.size() && std::strchr("-+ #0", static_cast<char>(f[i])) && f[i] < 0x80) {
        if (f[i] == TEXT('-')) c.leftAlign = true;
        c.directive += static_cast<char>(f[i++]);
    }
    if (i < f.size() && f[i] == TEXT('*')) {
        c.width = va_arg(args, int);
        // A negative '*' width means left alignment with its absolute value, as in C's printf.
        if (c.width < 0) {
            c.leftAlign = true;
            c.directive += '-';
            c.width = -c.width;
        }
        c.directive += std::to_string(c.width);
        ++i;
    } else {
        while (i < f.size() && f[i] >= TEXT('0') && f[i] <= TEXT('9')) {
            // A width of -1 means none was written, so the first digit restarts the count from 0.
            // In "%08X" the '0' is taken as a flag and 8 as the width.
            c.width = (c.width < 0 ? 0 : c.width * 10) + (f[i] - TEXT('0'));
            c.directive += static_cast<char>(f[i++]);
        }
    }
    if (i < f.size() && f[i] == TEXT('.')) {
        c.directive += '.';
        ++i;
        c.precision = 0;
        if (i < f.size() && f[i] == TEXT('*')) {
            c.precision = va_arg(args, int);
            c.directive += std::to_string(c.precision < 0 ? 0 : c.precision);
            ++i;
        } else {
            while (i < f.size() && f[i] >= TEXT('0') && f[i] <= TEXT('9')) {
                c.precision = c.precision * 10 + (f[i] - TEXT('0'));
                c.directive += static_cast<char>(f[i++]);
            }
        }
    }
    // 'h' is accepted and dropped, while each 'l' is counted. Two or more make AppendNumber read a
    // long long.
    while (i < f.size() && (f[i] == TEXT('l') || f[i] == TEXT('h'))) {
        if (f[i] == TEXT('l')) ++c.longs;
        ++i;
    }
    // A non-ASCII letter becomes 0 and falls to the default branch of FormatV.
    c.letter = i < f.size() && f[i] < 0x80 ? static_cast<char>(f[i]) : 0;
    // At the end of the format, the position stays at the end. A lone trailing '%' therefore
    // yields letter 0 and is written back as "%".
    return i < f.size() ? i + 1 : i;
}

// The directive is rebuilt with the letter and handed to snprintf. For "%.3X" and 0x123 this gives
// "%.3X", which prints "123"; "%.2X" with 5 prints "05".
void AppendNumber(afx::TString& out, Conversion& c, va_list& args) {
    char buffer[128];
    const bool isSigned = c.letter == 'd' || c.letter == 'i';
    if (c.longs >= 2) {
        c.directive += "ll";
        c.directive += c.letter;
        if (isSigned) {
            std::snprintf(buffer, sizeof buffer, c.directive.c_str(), va_arg(args, long long));
        } else {
            std::snprintf(buffer, sizeof buffer, c.directive.c_str(), va_arg(args, unsigned long long));
        }
    } else {
        c.directive += c.letter;
        if (isSigned) {
            std::snprintf(buffer, sizeof buffer, c.directive.c_str(), va_arg(args, int));
        } else {
            std::snprintf(buffer, sizeof buffer, c.directive.c_str(), va_arg(args, unsigned int));
        }
    }
    // snprintf's ASCII output is widened one character at a time.
    for (const char* p = buffer; *p; ++p) out += static_cast<TCHAR>(*p);
}

}  // namespace

void CString::FormatV(LPCTSTR format, va_list args) {
    va_list ap;
    // Reading goes through a copy, so the caller's va_list is left as it was handed in.
    va_copy(ap, args);
    afx::TString out;
    afx::TStringView f(format ? format : TEXT(""));
    for (size_t i = 0; i < f.size();) {
        if (f[i] != TEXT('%')) {
            out += f[i++];
            continue;
        }
        // "%%" writes one '%' and reads no argument.
        if (i + 1 < f.size() && f[i + 1] == TEXT('%')) {
            out += TEXT('%');
            i += 2;
            continue;
        }
        Conversion c;
        i = ParseConversion(f, i, c, ap);
        switch (c.letter) {
            case 's': {
                const TCHAR* s = va_arg(ap, const TCHAR*);
                // A null %s argument shows "(null)". A precision cuts the text, so "%.3s" of
                // "abcdef" gives "abc".
                afx::TStringView text(s ? s : TEXT("(null)"));
                if (c.precision >= 0 && text.size() > static_cast<size_t>(c.precision))
                    text = text.substr(0, static_cast<size_t>(c.precision));
                Pad(out, text, c);
                break;
            }
            case 'c': {
                // A character argument arrives promoted to int through the varargs.
                TCHAR ch = static_cast<TCHAR>(va_arg(ap, int));
                Pad(out, afx::TStringView(&ch, 1), c);
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                AppendNumber(out, c, ap);
                break;
            default:
                // An unknown conversion is shown as written rather than guessed at.
                for (char ch : c.directive) out += static_cast<TCHAR>(ch);
                if (c.letter) out += static_cast<TCHAR>(c.letter);
                break;
        }
    }
    va_end(ap);
    // The result is built apart from this text, so a format that takes this text as a %s argument
    // still reads the old contents.
    Assign(out.data(), static_cast<int>(out.size()));
}
