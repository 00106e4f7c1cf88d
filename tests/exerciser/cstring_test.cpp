// Formatting into 16-bit text: the conversions the dialog uses, with their flags.
#include <gtest/gtest.h>

#include "afxwin.h"
#include "text_conversion.h"

namespace {

// %.3X pads to three digits but never cuts (0x1FFFFFFF gives eight), %s takes 16-bit text, a null
// %s prints (null), * takes width and precision from the arguments, and an unknown conversion such
// as %q is copied as it stands.
TEST(DialogFrameworkCStringFormat, NumbersTextAndFlags) {
    struct Case {
        CString got;
        const char16_t* expected;
    };
    // Generic lambda so each case can pass any number and mix of arguments.
    auto f = [](LPCTSTR format, auto... args) {
        CString s;
        s.Format(format, args...);
        return s;
    };
    const Case cases[] = {
        {f(u" ID: %.3Xh  DLC: %d", 0x123u, 8), u" ID: 123h  DLC: 8"},
        {f(u"%.3X", 5u), u"005"},
        {f(u"%.3X", 0x1FFFFFFFu), u"1FFFFFFF"},
        {f(u"%.2X", 0x0Au), u"0A"},
        {f(u"%.2X", 0u), u"00"},
        {f(u"%d", -42), u"-42"},
        {f(u"Error: %d", 126), u"Error: 126"},
        {f(u"%u", 0xFFFFFFFFu), u"4294967295"},
        {f(u"%x|%08X|%-4d|%4d", 0xabu, 0xBEEFu, 7, 7), u"ab|0000BEEF|7   |   7"},
        {f(u" Status:%s", u" OK"), u" Status: OK"},
        {f(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abc"), u"[   ab][ab   ][ab]"},
        {f(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {f(u"100%% %c", u'x'), u"100% x"},
        {f(u"%lld", -5000000000ll), u"-5000000000"},
        {f(u"%*d|%.*s", 3, 1, 1, u"xyz"), u"  1|x"},
        {f(u"%q"), u"%q"},
        {f(u"grüße %s", u"€"), u"grüße €"},
    };
    // On failure the text is narrowed so the message shows what was produced.
    for (const Case& c : cases) EXPECT_EQ(afx::TextOf(c.got), c.expected) << afx::Narrow(afx::TextOf(c.got));
}

// s is both the target and the %s argument, so Format must read the old text before replacing it;
// assigning s its own pointer must keep the text as well.
TEST(DialogFrameworkCStringFormat, FormattingIntoItselfReadsTheOldText) {
    CString s(u"abc");
    s.Format(u"<%s>", static_cast<LPCTSTR>(s));
    EXPECT_EQ(s, u"<abc>");
    s = static_cast<LPCTSTR>(s);
    EXPECT_EQ(s, u"<abc>");
}

TEST(DialogFrameworkCString, AppendCompareAndEmpty) {
    CString s;
    EXPECT_TRUE(s.IsEmpty());
    s += u"  DATA:";
    s += CString(u" 11");
    s += u'!';
    EXPECT_EQ(s, u"  DATA: 11!");
    EXPECT_EQ(s.GetLength(), 11);
    CString copy = s;
    EXPECT_TRUE(copy == s);
    s.Empty();
    EXPECT_EQ(s, u"");
    EXPECT_EQ(afx::Narrow(afx::TextOf(copy)), "  DATA: 11!");
    CString fromNull(static_cast<LPCTSTR>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
}

// The text lives in a buffer of the CString's own: copies do not share it, growing keeps
// what was there, and a text taken from the CString itself survives the buffer's move.
TEST(DialogFrameworkCString, OwnsItsBuffer) {
    CString s(u"ab");
    CString copy(s);
    s += u"cd";
    EXPECT_EQ(copy, u"ab") << "a copy keeps its own text";
    s += s;
    EXPECT_EQ(s, u"abcdabcd");
    // The pointer skips 4 characters into s's own buffer, at "abcd", which must be read before
    // growth can move the buffer, giving 12 characters.
    s += static_cast<LPCTSTR>(s) + 4;
    EXPECT_EQ(s, u"abcdabcdabcd");
    s = static_cast<LPCTSTR>(s) + 8;
    EXPECT_EQ(s, u"abcd");
    s = s;
    EXPECT_EQ(s, u"abcd");
    CString grown;
    // 1000 single-character appends make the buffer grow many times, and none of the text may be
    // lost.
    for (int i = 0; i < 1000; ++i) grown += u'x';
    EXPECT_EQ(grown.GetLength(), 1000);
    EXPECT_EQ(afx::TextOf(grown), std::u16string(1000, u'x'));
    grown.Empty();
    EXPECT_EQ(static_cast<LPCTSTR>(grown)[0], u'\0') << "an emptied text reads as empty";
    // The length argument keeps the embedded zero: three characters, where reading up to the zero
    // would give one.
    const CString withZero(u"a\0b", 3);
    EXPECT_EQ(withZero.GetLength(), 3);
    EXPECT_EQ(CString(withZero).GetLength(), 3) << "copies keep every character";
}

}  // namespace
