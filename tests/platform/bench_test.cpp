// REGEDIT4 bench files: what the parser accepts, what it refuses (naming file and
// line), and how boot reacts to a bad bench.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ce_hal.h"
#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

// Writes each UTF-16 code unit low byte first, then a two-byte zero terminator, because the
// expected REG_SZ data includes the terminator. For example, u"A" gives 41 00 00 00, and an empty
// string gives just 00 00.
std::vector<uint8_t> Utf16(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Test names from the cases' descriptions.
template <class Info>
std::string CaseName(const Info& info) {
    // Turns every character that is not a letter or digit into '_' and adds the case index, so the
    // names are valid test identifiers and stay distinct. For example, "hex(7)" at index 13
    // becomes "hex_7__13".
    std::string name;
    for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_" + std::to_string(info.index);
}

// One document that must parse to exactly one key holding exactly one value. key is the path below
// HKEY_LOCAL_MACHINE without the root, and data is the expected byte image.
struct GoodCase {
    const char* what;
    std::string text;
    std::u16string key;
    std::u16string value;
    DWORD type;
    std::vector<uint8_t> data;
    // Lines are counted from 1, and blank and comment lines count. That is why the CRLF case, with
    // its leading comment and blanks, expects 7.
    int line;  // of the value
};

// Lets gtest print a failing parameter by its description instead of dumping the struct's bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.what; }

class ParseAccepts : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ParseAccepts, Value) {
    const GoodCase& c = GetParam();
    cehal::BenchDocument doc;
    std::string error;
    // ParseBench returns false and fills error on refusal, so the message is streamed to explain
    // any unexpected failure. The name passed here must come back in doc.file.
    ASSERT_TRUE(cehal::ParseBench(c.text, "t.reg", &doc, &error)) << error;
    EXPECT_EQ(doc.file, "t.reg");
    ASSERT_EQ(doc.keys.size(), 1u);
    EXPECT_EQ(doc.keys[0].path, c.key);
    ASSERT_EQ(doc.keys[0].values.size(), 1u);
    const auto& v = doc.keys[0].values[0];
    EXPECT_EQ(v.name, c.value);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.data, c.data);
    EXPECT_EQ(v.line, c.line);
}

const std::string kHead = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n";

// Expected data is the raw stored bytes. For example, dword:0000012c is 300, stored little-endian
// as 2C 01 00 00. A multi_sz holds each string in UTF-16 with its own terminator plus one final
// empty terminator, so "a","bc" takes 12 bytes. hex(7) and hex(4) keep the bytes as written but
// take the numbered type. For a continued value, the line is the one where the value starts.
INSTANTIATE_TEST_SUITE_P(Table, ParseAccepts, ::testing::Values(
    GoodCase{"string", kHead + "\"A\"=\"text\"\n", u"K", u"A", REG_SZ, Utf16(u"text"), 3},
    GoodCase{"escapes", kHead + "\"A\"=\"a\\\\b \\\"q\\\"\"\n", u"K", u"A", REG_SZ, Utf16(u"a\\b \"q\""), 3},
    GoodCase{"utf8", kHead + "\"A\"=\"\xC3\xA9\"\n", u"K", u"A", REG_SZ, Utf16(u"\u00E9"), 3},
    GoodCase{"semicolon in string", kHead + "\"A\"=\"x;y\" ; comment\n", u"K", u"A", REG_SZ, Utf16(u"x;y"), 3},
    GoodCase{"quoted name with escapes", kHead + "\"A\\\"B\"=\"v\"\n", u"K", u"A\"B", REG_SZ, Utf16(u"v"), 3},
    GoodCase{"default value", kHead + "@=\"d\"\n", u"K", u"", REG_SZ, Utf16(u"d"), 3},
    GoodCase{"dword", kHead + "\"N\"=dword:0000012c\n", u"K", u"N", REG_DWORD, {0x2C, 0x01, 0, 0}, 3},
    GoodCase{"dword upper, short", kHead + "\"N\"=DWORD:FF\n", u"K", u"N", REG_DWORD, {0xFF, 0, 0, 0}, 3},
    GoodCase{"dword max", kHead + "\"N\"=dword:ffffffff\n", u"K", u"N", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 3},
    GoodCase{"hex", kHead + "\"B\"=hex:01,2,ab\n", u"K", u"B", REG_BINARY, {1, 2, 0xAB}, 3},
    GoodCase{"hex empty", kHead + "\"B\"=hex:\n", u"K", u"B", REG_BINARY, {}, 3},
    GoodCase{"hex continued", kHead + "\"B\"=hex:01,02,\\\n  03,\\\n  04\n", u"K", u"B", REG_BINARY, {1, 2, 3, 4}, 3},
    GoodCase{"hex continued with comments", kHead + "\"B\"=hex:01,\\ ; one\n 02 ; two\n", u"K", u"B", REG_BINARY, {1, 2}, 3},
    GoodCase{"hex(7)", kHead + "\"M\"=hex(7):61,00,00,00,00,00\n", u"K", u"M", REG_MULTI_SZ, {0x61, 0, 0, 0, 0, 0}, 3},
    GoodCase{"hex(4)", kHead + "\"M\"=hex(4):01,00,00,00\n", u"K", u"M", REG_DWORD, {1, 0, 0, 0}, 3},
    GoodCase{"multi_sz", kHead + "\"M\"=multi_sz:\"a\",\"bc\"\n", u"K", u"M", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}, 3},
    GoodCase{"multi_sz continued", kHead + "\"M\"=multi_sz:\"a\",\\\n \"b\"\n", u"K", u"M", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, 3},
    GoodCase{"comments, blanks, CRLF", "; head\r\n\r\nREGEDIT4\r\n  ; c\r\n[HKEY_LOCAL_MACHINE\\A\\B]\r\n\r\n\"X\"=dword:1\r\n", u"A\\B", u"X", REG_DWORD, {1, 0, 0, 0}, 7},
    GoodCase{"spaces around '='", kHead + "\"X\" = dword:1\n", u"K", u"X", REG_DWORD, {1, 0, 0, 0}, 3},
    GoodCase{"byte order mark", "\xEF\xBB\xBFREGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"X\"=\"\"\n", u"K", u"X", REG_SZ, {0, 0}, 3}),
    [](const auto& info) { return CaseName(info); });

// Keys must come out in file order, each carrying the line of its bracket line. A bare
// [HKEY_LOCAL_MACHINE] is accepted and gives an empty path, and a key with no values still
// appears.
TEST(Parse, KeysKeepFileOrderAndLines) {
    cehal::BenchDocument doc;
    std::string error;
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Drivers\\ISA\\orvaisa]\n\"Dll\"=\"orvaisa.dll\"\n\n"
                       "[HKEY_LOCAL_MACHINE\\Bench\\Card0]\n\"IoBase\"=dword:300\n\"Irq\"=dword:5\n[HKEY_LOCAL_MACHINE]\n";
    ASSERT_TRUE(cehal::ParseBench(text, "b.reg", &doc, &error)) << error;
    ASSERT_EQ(doc.keys.size(), 3u);
    EXPECT_EQ(doc.keys[0].path, u"Drivers\\ISA\\orvaisa");
    EXPECT_EQ(doc.keys[0].line, 3);
    EXPECT_EQ(doc.keys[1].path, u"Bench\\Card0");
    EXPECT_EQ(doc.keys[1].line, 6);
    ASSERT_EQ(doc.keys[1].values.size(), 2u);
    EXPECT_EQ(doc.keys[1].values[1].name, u"Irq");
    EXPECT_EQ(doc.keys[1].values[1].line, 8);
    EXPECT_EQ(doc.keys[2].path, u"");
}

// One refused document and the prefix its error message must start with.
struct BadCase {
    const char* what;
    std::string text;
    std::string message;  // the whole "file:line: problem" starts with this
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

class ParseRefuses : public ::testing::TestWithParam<BadCase> {};

// rfind(message, 0) == 0 checks only that error begins with the message. This lets cases leave out
// any text after it, such as the "(only HKEY_LOCAL_MACHINE)" tail seen in the control cases. Even
// a value continued past the end reports the value's first line.
TEST_P(ParseRefuses, NamingFileAndLine) {
    cehal::BenchDocument doc;
    std::string error;
    ASSERT_FALSE(cehal::ParseBench(GetParam().text, "t.reg", &doc, &error));
    EXPECT_EQ(error.rfind(GetParam().message, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, ParseRefuses, ::testing::Values(
    BadCase{"no header", "[HKEY_LOCAL_MACHINE\\K]\n", "t.reg:1: expected the REGEDIT4 header"},
    BadCase{"empty file", "", "t.reg:1: expected the REGEDIT4 header"},
    BadCase{"other header", "\nWindows Registry Editor Version 5.00\n", "t.reg:2: expected the REGEDIT4 header"},
    BadCase{"value outside a key", "REGEDIT4\n\"A\"=\"b\"\n", "t.reg:2: value outside a key"},
    BadCase{"unknown root", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n", "t.reg:2: unknown root key 'HKEY_CURRENT_USER'"},
    BadCase{"unclosed key", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\n", "t.reg:2: key name without closing ']'"},
    BadCase{"empty key part", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "t.reg:2: empty key name"},
    BadCase{"key deletion", "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\A]\n", "t.reg:2: deleting a key is not supported"},
    BadCase{"bad dword", kHead + "\"N\"=dword:0x300\n", "t.reg:3: bad dword value '0x300'"},
    BadCase{"long dword", kHead + "\"N\"=dword:123456789\n", "t.reg:3: bad dword value"},
    BadCase{"empty dword", kHead + "\"N\"=dword:\n", "t.reg:3: bad dword value"},
    BadCase{"bad hex byte", kHead + "\"B\"=hex:01,xy\n", "t.reg:3: bad hex byte 'xy'"},
    BadCase{"long hex byte", kHead + "\"B\"=hex:123\n", "t.reg:3: bad hex byte '123'"},
    BadCase{"bad hex on a continuation", kHead + "\"B\"=hex:01,\\\n zz\n", "t.reg:3: bad hex byte 'zz'"},
    BadCase{"continuation at the end", kHead + "\"B\"=hex:01,\\\n", "t.reg:3: value continues past the end of the file"},
    BadCase{"bad hex type", kHead + "\"B\"=hex(q):01\n", "t.reg:3: bad hex type"},
    BadCase{"unterminated string", kHead + "\"A\"=\"text\n", "t.reg:3: unterminated string"},
    BadCase{"unterminated name", kHead + "\"A=1\n", "t.reg:3: unterminated string"},
    BadCase{"unknown escape", kHead + "\"A\"=\"a\\nb\"\n", "t.reg:3: unknown escape '\\n'"},
    BadCase{"missing '='", kHead + "\"A\" \"b\"\n", "t.reg:3: expected '=' after the value name"},
    BadCase{"missing value", kHead + "\"A\"=\n", "t.reg:3: missing value after '='"},
    BadCase{"unknown type", kHead + "\"A\"=qword:1\n", "t.reg:3: unknown value type 'qword:1'"},
    BadCase{"value deletion", kHead + "\"A\"=-\n", "t.reg:3: deleting a value is not supported"},
    BadCase{"text after value", kHead + "\"A\"=\"b\" extra\n", "t.reg:3: unexpected text after the value"},
    BadCase{"bad multi_sz", kHead + "\"M\"=multi_sz:a,b\n", "t.reg:3: expected a quoted string"},
    BadCase{"multi_sz without comma", kHead + "\"M\"=multi_sz:\"a\" \"b\"\n", "t.reg:3: expected ','"},
    BadCase{"stray text", kHead + "Name=1\n", "t.reg:3: syntax error: 'Name=1'"}),
    [](const auto& info) { return CaseName(info); });

// Text from the file (key and value names, values, the file name) is quoted in the
// messages; a control character in it is written as an escape, never passed through to
// the terminal or log that shows the message. The hardware's own checks quote the same way.
struct ControlCase {
    // A file name plus text that must be refused, either by the parser or by the hardware checks,
    // with the exact message expected.
    const char* what;
    std::string file;
    std::string text;
    std::string message;  // the whole message
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.what; }

class MessagesEscapeControls : public ::testing::TestWithParam<ControlCase> {};

// If parsing succeeds, the refusal has to come from StartHardware, so both error paths are covered
// by one table. The whole message is compared, and then no byte may be a control character under
// iscntrl, which in the default C locale means bytes 0 to 31 and 127.
TEST_P(MessagesEscapeControls, InQuotedText) {
    const ControlCase& c = GetParam();
    cehal::BenchDocument doc;
    std::string error;
    if (cehal::ParseBench(c.text, c.file, &doc, &error)) {
        ASSERT_FALSE(cehal::StartHardware(doc, &error)) << "the hardware must refuse it";
    }
    EXPECT_EQ(error, c.message);
    for (char ch : error) EXPECT_FALSE(std::iscntrl(static_cast<unsigned char>(ch))) << error;
}

INSTANTIATE_TEST_SUITE_P(Table, MessagesEscapeControls, ::testing::Values(
    ControlCase{"carriage return in a hardware key name", "t.reg",
                "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Bench\\Bu\rses]\r\n",
                "t.reg:2: unknown bench key [HKEY_LOCAL_MACHINE\\Bench\\Bu\\rses]"},
    ControlCase{"escape character in the root", "t.reg", "REGEDIT4\n[HKEY_\x1b[2JLOCAL_MACHINE\\K]\n",
                "t.reg:2: unknown root key 'HKEY_\\x1b[2JLOCAL_MACHINE' (only HKEY_LOCAL_MACHINE)"},
    ControlCase{"control character after a backslash in a string", "t.reg", kHead + "\"A\"=\"a\\\x01\"\n",
                "t.reg:3: unknown escape '\\\\x01' in string"},
    ControlCase{"tab and delete in stray text", "t.reg", kHead + "Na\tme\x7f=1\n",
                "t.reg:3: syntax error: 'Na\\tme\\x7f=1'"},
    ControlCase{"C1 control in a value type", "t.reg", kHead + "\"A\"=q\xc2\x85word:1\n",
                "t.reg:3: unknown value type 'q\\u0085word:1'"},
    ControlCase{"newline in the file name", "be\nnch.reg", "\n", "be\\nnch.reg:1: expected the REGEDIT4 header"},
    ControlCase{"carriage return in a value name", "t.reg",
                "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clo\rck\"=\"virtual\"\n",
                "t.reg:3: unknown value \"Clo\\rck\" in [Bench\\Buses\\Main]"},
    ControlCase{"bell in a value", "t.reg",
                "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Bench\\Buses\\Main]\n\"Clock\"=\"virt\aual\"\n",
                "t.reg:3: unknown clock \"virt\\x07ual\" (virtual or realtime) for bus \"Main\""}),
    [](const auto& info) { return CaseName(info); });

// ---- Boot ----

TEST(Boot, BadBenchFailsExplicitBootWithFileAndLine) {
    benchtest::NameBench(PT_BENCH_DIR, "bad_dword.reg");
    std::string error;
    EXPECT_FALSE(cetest::Boot(&error));
    EXPECT_EQ(error, PT_BENCH_DIR "/bad_dword.reg:4: bad dword value '0x300'");
    // A second explicit Boot must fail again with the identical message, so a failed boot is kept
    // rather than retried into success.
    std::string again;
    EXPECT_FALSE(cetest::Boot(&again)) << "the failure stands";
    EXPECT_EQ(again, error);
}

TEST(Boot, BadBenchStopsAnImplicitBootWithExitStatus1) {
    // EXPECT_EXIT runs the block in a child process. Opening a registry key boots implicitly, and
    // with a bad bench the child must exit with status 1 and print the message to stderr. The
    // print and exit(0) are reached only if boot did not stop the process.
    EXPECT_EXIT(
        {
            benchtest::NameBench(PT_BENCH_DIR, "bad_dword.reg");
            HKEY key = nullptr;
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Drivers", 0, KEY_READ, &key);
            fprintf(stderr, "still running\n");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "bad_dword.reg:4: bad dword value");
}

// Each listed call must start the boot by itself. They are run one per child process because a
// process that has booted, or has exited on a bad bench, cannot test the next call.
TEST(Boot, EveryDeviceFacingCallBoots) {
    using Call = void (*)();
    const Call calls[] = {
        [] { READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x300)); },
        [] { WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x300), 1); },
        [] { LoadLibrary(u"nothing.dll"); },
        [] { CreateFile(u"CAN1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
        [] { ActivateDeviceEx(u"Drivers\\X", nullptr, 0, nullptr); },
        [] { LoadIntChainHandler(u"giisr.dll", u"ISRHandler", 5); },
        [] { OpenDeviceKey(u"Drivers\\Active\\01"); },
    };
    for (Call call : calls) {
        EXPECT_EXIT(
            {
                benchtest::NameBench(PT_BENCH_DIR, "bad_dword.reg");
                call();
                exit(0);
            },
            ::testing::ExitedWithCode(1), "bad dword value");
    }
}

// Had any of these calls booted with the bad bench, the process would have exited with status 1 as
// in the implicit test. Reaching the explicit Boot, which reports the failure instead, shows that
// none of them booted. GetLastError must still answer the 3 just set, so nothing between the two
// calls touched the last-error value.
TEST(Boot, ThreadsEventsCounterAndConsoleDoNotBoot) {
    benchtest::NameBench(PT_BENCH_DIR, "bad_dword.reg");
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
    LARGE_INTEGER count;
    EXPECT_TRUE(QueryPerformanceCounter(&count));
    SetLastError(3);
    EXPECT_EQ(GetLastError(), 3u);
    std::string error;
    EXPECT_FALSE(cetest::Boot(&error)) << "nothing above booted";
}

// An unreadable file is reported by path with no line number. The prefix match allows more text
// after "cannot open the bench file".
TEST(Boot, MissingNamedBenchIsAnError) {
    benchtest::NameBench(PT_BENCH_DIR, "no_such_bench.reg");
    std::string error;
    EXPECT_FALSE(cetest::Boot(&error));
    EXPECT_EQ(error.rfind(PT_BENCH_DIR "/no_such_bench.reg: cannot open the bench file", 0), 0u) << error;
}

// With a good bench the first Boot succeeds and a second one still answers true. Every listed key
// must then open under HKEY_LOCAL_MACHINE.
TEST(Boot, GoodBenchLoadsEveryKey) {
    benchtest::NameBench(PT_BENCH_DIR, "registry.reg");
    std::string error;
    ASSERT_TRUE(cetest::Boot(&error)) << error;
    EXPECT_TRUE(cetest::Boot(&error)) << "idempotent";
    for (const char16_t* path : {u"Drivers\\ISA\\Sample", u"Drivers\\Active\\01", u"Drivers\\Active\\03"}) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
    }
}

}  // namespace
