// The resource reader's pure parts on their own: the lexer (tokens, their places, the
// directives) and the icon file reader, each held to a table of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "icon_file.h"
#include "resource_lexer.h"

namespace {

// Wraps a test text as an embedded file under the given name; the size comes from strlen, so it
// counts the bytes before the first NUL and leaves the terminator out.
afx::EmbeddedFile File(const char* name, const char* text) {
    return {name, text, static_cast<unsigned>(std::strlen(text))};
}

// Every token as kind:text@line, or the refusal as "error: <message>".
std::string Tokens(const std::vector<afx::EmbeddedFile>& files, std::map<std::string, long long>* defines) {
    std::ostringstream out;
    // The caller's map goes to the lexer, so #define lines fill it as the tokens are read;
    // DefinesReachTheParsersTable reads it afterwards.
    afx::rc::Lexer lex(files, *defines);
    try {
        // Lexing starts at the first file; any other file is reached only through an #include.
        lex.Open(files[0].name);
        // Each token is written followed by a space, which is why every expected token list ends
        // in one; the End token stops the loop without being written.
        for (afx::rc::Token t = lex.Next(); t.kind != afx::rc::Tok::End; t = lex.Next()) {
            // Indexed by the token kind's integer value, so this list must keep the order of
            // afx::rc::Tok's enumerators.
            static const char* const kinds[] = {"end", "name", "number", "string", "punct"};
            // Numbers print their value, not their spelling: 0x1F shows as 31, 017 as 15 and 7L as
            // 7.
            out << kinds[static_cast<int>(t.kind)] << ":"
                << (t.kind == afx::rc::Tok::Number ? std::to_string(t.number) : t.text) << "@" << t.file << ":"
                << t.line << " ";
        }
    } catch (const afx::rc::ScriptError& e) {
        // A refusal ends the output: tokens read before it stay in front of the message, which is
        // why the cases match only a part of it.
        out << "error: " << e.message;
    }
    return out.str();
}

struct LexCase {
    const char* name;
    const char* script;
    const char* included;  // the file "inc.h"
    const char* expected;  // the tokens, or a part of the refusal
};
// Lets gtest name a case in failure messages instead of dumping its bytes.
void PrintTo(const LexCase& c, std::ostream* os) { *os << c.name; }

class ResourceLexer : public testing::TestWithParam<LexCase> {};

TEST_P(ResourceLexer, TokensWithTheirPlacesOrARefusalWithItsPlace) {
    const LexCase& c = GetParam();
    // inc.h is always offered, empty unless a case gives it text, so #include "inc.h" finds it
    // while none.h stays missing.
    const std::vector<afx::EmbeddedFile> files = {File("t.rc", c.script), File("inc.h", c.included)};
    std::map<std::string, long long> defines;
    const std::string got = Tokens(files, &defines);
    // A substring match: token lists are given in full, refusals only as their file:line and the
    // start of the message.
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
}

// The last argument names each instance after its case, so the case names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ResourceReader, ResourceLexer,
    testing::Values(
        LexCase{"NumbersInEveryBase", "10 0x1F 017 7L", "", "number:10@t.rc:1 number:31@t.rc:1 number:15@t.rc:1 number:7@t.rc:1 "},
        LexCase{"NamesStringsAndPunctuation", "WS_A|_b2,\"q\"\"x\\ty\"", "",
                "name:WS_A@t.rc:1 punct:|@t.rc:1 name:_b2@t.rc:1 punct:,@t.rc:1 string:q\"x\ty@t.rc:1 "},
        // Lines are counted through comments, so a later refusal names the right line.
        LexCase{"LinesCountedThroughComments", "a /* one\ntwo\n*/ b // c\nd", "",
                "name:a@t.rc:1 name:b@t.rc:3 name:d@t.rc:4 "},
        LexCase{"IncludedTokensCarryTheirFile", "a\n#include \"inc.h\"\nb", "\n x",
                "name:a@t.rc:1 name:x@inc.h:2 name:b@t.rc:3 "},
        LexCase{"DirectivesAreNotTokens", "#pragma once\n#define X 5\nX", "", "name:X@t.rc:3 "},
        LexCase{"UnterminatedComment", "a\n/* never closed\nb", "", "error: t.rc:2: unterminated comment"},
        LexCase{"UnterminatedStringAtTheEnd", "\"abc", "", "error: t.rc:1: unterminated string"},
        LexCase{"NumberWithLetters", "\n12ab", "", "error: t.rc:2: bad number \"12ab\""},
        LexCase{"HexWithoutDigits", "0x", "", "error: t.rc:1: bad number \"0x\""},
        LexCase{"NumberOutOfRange", "99999999999999999999", "", "error: t.rc:1: bad number"},
        LexCase{"DefineOfNoNumber", "#define X 0x", "", "error: t.rc:1: #define X: not a number"},
        LexCase{"DefineOutOfRange", "#define X 99999999999999999999", "", "error: t.rc:1: #define X: not a number"},
        // Without the closing quote the name was cut by one character and the refusal
        // named a file nobody wrote.
        LexCase{"IncludeWithoutClosingQuote", "#include \"inc.h", "x", "error: t.rc:1: #include needs a file name in quotes"},
        LexCase{"IncludeOfAMissingFile", "\n#include \"none.h\"", "", "error: t.rc:2: cannot find \"none.h\""},
        LexCase{"IncludeOfItself", "#include \"inc.h\"", "#include \"inc.h\"", "error: inc.h:1: includes nested too deeply"},
        LexCase{"UnsupportedDirective", "#ifdef X", "", "error: t.rc:1: unsupported directive \"#ifdef X\""}),
    [](const testing::TestParamInfo<LexCase>& info) { return std::string(info.param.name); });

TEST(ResourceLexerDefines, DefinesReachTheParsersTable) {
    const std::vector<afx::EmbeddedFile> files = {File("t.rc", "#define A 0x10\n#define B -1L // why\n")};
    std::map<std::string, long long> defines;
    // A script of nothing but directives yields no token at all, the comment after -1L included.
    EXPECT_EQ(Tokens(files, &defines), "");
    // 0x10 is stored as 16, and the L suffix of -1L is dropped, giving -1.
    EXPECT_EQ(defines, (std::map<std::string, long long>{{"A", 16}, {"B", -1}}));
}

// ---- Icon files ----

const char kTwoByTwo[] = "IMAGE 2 2 2\nCOLOR . 000000\nCOLOR W FFFFFF\nROW .W\nROW W.\nEND\n";

TEST(IconFile, ReadsPalettesAndPixelsOfEveryImage) {
    // One file covers a leading # comment line, a blank line, CRLF line ends and mixed-case hex
    // digits.
    const std::string text = std::string("# two images\r\n\n") + kTwoByTwo + "IMAGE 1 1 1\r\nCOLOR x 12aBcD\r\nROW x\r\nEND";
    afx::IconGroup group;
    std::string error;
    ASSERT_TRUE(afx::ReadIconFile(File("i.icon", text.c_str()), &group, &error)) << error;
    ASSERT_EQ(group.images.size(), 2u);
    EXPECT_EQ(group.images[0].palette, (std::vector<uint32_t>{0x000000, 0xFFFFFF}));
    // Pixels are palette indices row by row: '.' was declared first and 'W' second, so the rows .W
    // and W. become 0 1 1 0.
    EXPECT_EQ(group.images[0].pixels, (std::vector<uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(group.images[1].width, 1);
    // The lowercase digits of 12aBcD read as the same value as upper case ones.
    EXPECT_EQ(group.images[1].palette, std::vector<uint32_t>{0x12ABCD});
}

struct IconCase {
    const char* name;
    const char* text;
    const char* expectedError;  // a part of the message
};
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class IconFileRefused : public testing::TestWithParam<IconCase> {};

TEST_P(IconFileRefused, WithItsPlace) {
    const IconCase& c = GetParam();
    afx::IconGroup group;
    std::string error;
    EXPECT_FALSE(afx::ReadIconFile(File("i.icon", c.text), &group, &error));
    // The message starts with the file name and the number, counted from 1, of the line the reader
    // blames.
    EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
}

// The blamed line is the IMAGE line for a bad header, the COLOR or ROW line for its own fault, and
// the END line when rows are missing; for an image that never ends only the reason is matched.
INSTANTIATE_TEST_SUITE_P(
    ResourceReader, IconFileRefused,
    testing::Values(
        IconCase{"ZeroWidth", "IMAGE 0 2 2\n", "i.icon:1: bad IMAGE line"},
        IconCase{"TooHigh", "IMAGE 2 257 2\n", "i.icon:1: bad IMAGE line"},
        IconCase{"TooManyColoursDeclared", "IMAGE 2 2 257\n", "i.icon:1: bad IMAGE line"},
        IconCase{"ImageLineWithMore", "IMAGE 2 2 2 9\n", "i.icon:1: bad IMAGE line"},
        IconCase{"ImageLineNotNumbers", "IMAGE 2 two 2\n", "i.icon:1: bad IMAGE line"},
        IconCase{"ColourOfFiveDigits", "IMAGE 1 1 1\nCOLOR . 00000\n", "i.icon:2: bad COLOR line"},
        IconCase{"ColourOfSevenDigits", "IMAGE 1 1 1\nCOLOR . 0000000\n", "i.icon:2: bad COLOR line"},
        IconCase{"ColourNotHex", "IMAGE 1 1 1\nCOLOR . 00000G\n", "i.icon:2: bad COLOR line"},
        IconCase{"ColourWithoutCharacter", "IMAGE 1 1 1\nCOLOR  000000\n", "i.icon:2: bad COLOR line"},
        IconCase{"ColourTwice", "IMAGE 1 1 2\nCOLOR . 000000\nCOLOR . FFFFFF\n", "i.icon:3: duplicate colour"},
        IconCase{"MoreColoursThanDeclared", "IMAGE 1 1 1\nCOLOR . 000000\nCOLOR W FFFFFF\n",
                 "i.icon:3: duplicate colour or too many colours"},
        IconCase{"RowTooLong", "IMAGE 1 1 1\nCOLOR . 000000\nROW ..\n", "i.icon:3: row width"},
        IconCase{"PixelNotInPalette", "IMAGE 1 1 1\nCOLOR . 000000\nROW x\n", "i.icon:3: colour 'x' not in the palette"},
        IconCase{"RowsMissing", "IMAGE 1 2 1\nCOLOR . 000000\nROW .\nEND\n", "i.icon:4: image has the wrong number"},
        IconCase{"RowOutsideAnImage", "ROW ..\n", "i.icon:1: unexpected line \"ROW ..\""},
        IconCase{"ImageInsideAnImage", "IMAGE 1 1 1\nIMAGE 1 1 1\n", "i.icon:2: IMAGE inside an image"},
        IconCase{"ImageWithoutEnd", "IMAGE 1 1 1\nCOLOR . 000000\nROW .\n", "image without END"}),
    [](const testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

}  // namespace
