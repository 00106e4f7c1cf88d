// The requests busgate.dll sends, byte for byte, and how it maps the answers, seen
// through the recording stand-in driver.
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "recorder_fixture.h"

namespace apitest {
namespace {

using Bytes = std::vector<uint8_t>;

// Splits v into four bytes, lowest first, the order a value has in a request: 0xA1B2C3D4 becomes
// D4 C3 B2 A1.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins the parts in the order given, so an expected request can be written field by field.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Text as the request carries it: UTF-16LE characters, then zero characters up to `chars`.
Bytes WideField(const std::u16string& text, size_t chars) {
    // Each character gives its low byte, then its high byte; characters past chars are dropped and
    // missing ones are zero, so ("abc", 4) yields a, 0, b, 0, c, 0, 0, 0.
    Bytes out;
    for (size_t i = 0; i < chars; ++i) {
        char16_t c = i < text.size() ? text[i] : 0;
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

std::u16string Letters(size_t n) {
    std::u16string s;
    // Repeats A to Z, so 64 letters are two alphabets plus A to L; the known text makes a
    // misplaced or missing byte visible.
    for (size_t i = 0; i < n; ++i) s.push_back(char16_t(u'A' + i % 26));
    return s;
}

// ---- Wire format: one call, one control request with exactly these sizes and bytes ----

struct WireCase {
    const char* name;
    // call makes one export call through the loaded table and returns its result.
    std::function<DWORD(const BusgateApi&)> call;
    uint32_t code;
    Bytes input;  // exactly InBytes bytes; empty means no input (null pointer, 0 bytes)
    // replyBytes is the output size the request must announce to the driver.
    uint32_t replyBytes;
};

// Lets gtest print a case by its name.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The lambdas below reach these through their addresses, so they are globals that outlive the
// parameter list; the 200 bytes of g_getBuffer exceed the largest reply of 132.
std::u16string g_text64 = Letters(64);
std::u16string g_text70 = Letters(70);
DWORD g_one = 1;
DWORD g_number = 0xA1B2C3D4;
BYTE g_getBuffer[200];

std::vector<WireCase> WireCases() {
    // Builds a GetParam call with the given type and size into g_getBuffer.
    auto get = [](DWORD type, int size) {
        return [=](const BusgateApi& a) { return a.GetParam(type, g_getBuffer, size); };
    };
    // Builds a SetParam call with event-name text; s is captured as a pointer, so the strings it
    // points to must live as long as the cases, hence the static and global strings.
    auto text = [](const std::u16string* s, DWORD length) {
        return [=](const BusgateApi& a) {
            return a.SetParam(CAN_PARAM_EVENTNAME, const_cast<char16_t*>(s->c_str()), length);
        };
    };
    static const std::u16string abc = u"abc", abcdef = u"abcdef", e = u"E";
    // Per these cases, Init sends its timing word low byte first in a 16-byte block; Close,
    // Status, SetBUSON and VersionInfo send no input; a number goes as type then four bytes, zero
    // for a null pointer; text goes as type then length plus one characters, padded or cut, so 64
    // gives 4 + 65 × 2 = 134 bytes; GetParam sends only the type and asks for 4 plus the size,
    // held between 4 and 128, so -1 asks 8 and 1000 asks 132.
    return {
        {"InitBitTimingLowByteFirst", [](auto& a) { return a.Init(0x1234); }, IOCTL_CAN_INIT,
         Concat({{0x34, 0x12}, Bytes(14, 0)}), 4},
        {"InitOneMegabit", [](auto& a) { return a.Init(BUSGATE_BTR_1M); }, IOCTL_CAN_INIT,
         Concat({{0x14, 0x00}, Bytes(14, 0)}), 4},
        {"Close", [](auto& a) { return a.Close(); }, IOCTL_CAN_CLOSE, {}, 4},
        {"Status", [](auto& a) { return a.Status(); }, IOCTL_CAN_STATUS, {}, 4},
        {"SetBusOnSendsTheBusOnCode", [](auto& a) { return a.SetBUSON(); }, IOCTL_CAN_SETBUSON,
         {}, 4},
        {"VersionInfo",
         [](auto& a) {
             WCHAR text[255];
             // A 255-character buffer, the amount the library fills.
             return a.VersionInfo(text);
         },
         IOCTL_CAN_VERSIONINFO, {}, 259},
        {"SetParamNumberLength0", [](auto& a) { return a.SetParam(CAN_PARAM_TIMESTAMP, &g_one, 0); },
         IOCTL_CAN_SETPARAM, Concat({Le32(7), Le32(1)}), 4},
        {"SetParamNumberBytesUnchanged",
         [](auto& a) { return a.SetParam(CAN_PARAM_ACCCODE, &g_number, 0); }, IOCTL_CAN_SETPARAM,
         Concat({Le32(1), Le32(0xA1B2C3D4)}), 4},
        {"SetParamNullValueLength0SendsZero",
         [](auto& a) { return a.SetParam(CAN_PARAM_BUSON, nullptr, 0); }, IOCTL_CAN_SETPARAM,
         Concat({Le32(8), Le32(0)}), 4},
        {"SetParamTextLength1", text(&e, 1), IOCTL_CAN_SETPARAM,
         Concat({Le32(6), WideField(u"E", 2)}), 4},
        {"SetParamTextShorterThanLength", text(&abc, 10), IOCTL_CAN_SETPARAM,
         Concat({Le32(6), WideField(u"abc", 11)}), 4},
        {"SetParamTextLength64Sends134Bytes", text(&g_text64, 64), IOCTL_CAN_SETPARAM,
         Concat({Le32(6), WideField(g_text64, 65)}), 4},
        {"SetParamTextLongerThanLengthIsCut", text(&abcdef, 3), IOCTL_CAN_SETPARAM,
         Concat({Le32(6), WideField(u"abc", 4)}), 4},
        {"SetParamText70CutTo64", text(&g_text70, 64), IOCTL_CAN_SETPARAM,
         Concat({Le32(6), WideField(g_text70.substr(0, 64), 65)}), 4},
        {"GetParamSize0", get(CAN_PARAM_ACCMASK, 0), IOCTL_CAN_GETPARAM, Le32(2), 8},
        {"GetParamSizeNegative", get(CAN_PARAM_ACCMASK, -1), IOCTL_CAN_GETPARAM, Le32(2), 8},
        {"GetParamSizeIntMin", get(CAN_PARAM_ACCMASK, INT_MIN), IOCTL_CAN_GETPARAM, Le32(2), 8},
        {"GetParamSize1", get(CAN_PARAM_LISTENONLY, 1), IOCTL_CAN_GETPARAM, Le32(3), 8},
        {"GetParamSize2", get(CAN_PARAM_LISTENONLY, 2), IOCTL_CAN_GETPARAM, Le32(3), 8},
        {"GetParamSize3", get(CAN_PARAM_LISTENONLY, 3), IOCTL_CAN_GETPARAM, Le32(3), 8},
        {"GetParamSize4", get(CAN_PARAM_ACCCODE, 4), IOCTL_CAN_GETPARAM, Le32(1), 8},
        {"GetParamSize5", get(CAN_PARAM_ACCCODE, 5), IOCTL_CAN_GETPARAM, Le32(1), 9},
        {"GetParamSize8", get(CAN_PARAM_COUNTERFREQ, 8), IOCTL_CAN_GETPARAM, Le32(5), 12},
        {"GetParamSize128", get(CAN_PARAM_ACCCODE, 128), IOCTL_CAN_GETPARAM, Le32(1), 132},
        {"GetParamSize129", get(CAN_PARAM_ACCCODE, 129), IOCTL_CAN_GETPARAM, Le32(1), 132},
        {"GetParamSize1000", get(CAN_PARAM_ACCCODE, 1000), IOCTL_CAN_GETPARAM, Le32(1), 132},
        {"GetParamSizeIntMax", get(CAN_PARAM_ACCCODE, INT_MAX), IOCTL_CAN_GETPARAM, Le32(1), 132},
        {"GetParamUnknownType", get(0xDEAD, 8), IOCTL_CAN_GETPARAM, Le32(0xDEAD), 12},
    };
}

class WireFormat : public RecorderTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireFormat, SendsExactlyOneRequestWithTheseBytes) {
    // The assertion of exactly one call below needs the record to hold nothing from Open(), so
    // that Calls[0] is the call under test.
    Open();
    const WireCase& c = GetParam();
    EXPECT_EQ(c.call(api), CAN_ERR_OK);
    ASSERT_EQ(rec->CallCount, 1u);
    const apirec::Call& call = rec->Calls[0];
    EXPECT_EQ(call.What, apirec::Entry::IoControl);
    EXPECT_EQ(call.Code, c.code);
    EXPECT_EQ(call.OutBytes, c.replyBytes);
    // Asserted first, so a wrong size stops the test before the bytes are compared.
    ASSERT_EQ(call.InBytes, c.input.size());
    // An empty expected input also requires a null pointer, not only zero bytes.
    EXPECT_EQ(call.InIsNull != 0, c.input.empty());
    EXPECT_EQ(Bytes(call.In, call.In + call.InBytes), c.input);
}

// The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Busgate, WireFormat, ::testing::ValuesIn(WireCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Calls that send nothing ----

struct SilentCase {
    const char* name;
    std::function<DWORD(const BusgateApi&)> call;
    // result is what the call must return, with no request reaching the driver.
    DWORD result;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

// Arguments for the calls below; since no request is sent with them, their contents are never
// looked at by the driver.
CanMessage g_msg;
CanMessageTimed g_timed;
WCHAR g_version[300];

// Without a connection every export but CloseDevice answers NOVXD, even the SetParam with length
// 65 that an open connection refuses as a bad value, so the connection check comes before argument
// checks; CloseDevice with nothing open succeeds.
std::vector<SilentCase> RequestsBeforeOpen() {
    return {
        {"Init", [](auto& a) { return a.Init(BUSGATE_BTR_1M); }, CAN_ERR_NOVXD},
        {"Close", [](auto& a) { return a.Close(); }, CAN_ERR_NOVXD},
        {"Status", [](auto& a) { return a.Status(); }, CAN_ERR_NOVXD},
        {"Write", [](auto& a) { return a.Write(&g_msg); }, CAN_ERR_NOVXD},
        {"Read", [](auto& a) { return a.Read(&g_msg); }, CAN_ERR_NOVXD},
        {"ReadEx", [](auto& a) { return a.ReadEx(&g_timed); }, CAN_ERR_NOVXD},
        {"VersionInfo", [](auto& a) { return a.VersionInfo(g_version); }, CAN_ERR_NOVXD},
        {"SetParam", [](auto& a) { return a.SetParam(CAN_PARAM_TIMESTAMP, &g_one, 0); },
         CAN_ERR_NOVXD},
        {"SetParamTooLong",
         [](auto& a) { return a.SetParam(CAN_PARAM_EVENTNAME, g_version, 65); }, CAN_ERR_NOVXD},
        {"GetParam", [](auto& a) { return a.GetParam(CAN_PARAM_ACCCODE, g_getBuffer, 4); },
         CAN_ERR_NOVXD},
        {"SetBUSON", [](auto& a) { return a.SetBUSON(); }, CAN_ERR_NOVXD},
        {"CloseDevice", [](auto& a) { return a.CloseDevice(); }, CAN_ERR_OK},
    };
}

// Refused while open, without a request: a text length over 64, including 0x80000000 and all bits
// set, a number length of 65, null pointers, and a second OpenDevice, which gets RESOURCE.
std::vector<SilentCase> RefusedWhileOpen() {
    return {
        {"TextLength65", [](auto& a) { return a.SetParam(CAN_PARAM_EVENTNAME, g_version, 65); },
         CAN_ERR_PARAMVALUE},
        {"TextLengthAllBits",
         [](auto& a) { return a.SetParam(CAN_PARAM_EVENTNAME, g_version, 0xFFFFFFFFu); },
         CAN_ERR_PARAMVALUE},
        {"TextLengthSignBit",
         [](auto& a) { return a.SetParam(CAN_PARAM_EVENTNAME, g_version, 0x80000000u); },
         CAN_ERR_PARAMVALUE},
        {"NumberLength65", [](auto& a) { return a.SetParam(CAN_PARAM_ACCCODE, &g_one, 65); },
         CAN_ERR_PARAMVALUE},
        {"NullText", [](auto& a) { return a.SetParam(CAN_PARAM_EVENTNAME, nullptr, 5); },
         CAN_ERR_PARAMVALUE},
        {"GetParamNullBuffer", [](auto& a) { return a.GetParam(CAN_PARAM_ACCCODE, nullptr, 4); },
         CAN_ERR_PARAMVALUE},
        {"WriteNull", [](auto& a) { return a.Write(nullptr); }, CAN_ERR_PARAMVALUE},
        {"ReadNull", [](auto& a) { return a.Read(nullptr); }, CAN_ERR_PARAMVALUE},
        {"ReadExNull", [](auto& a) { return a.ReadEx(nullptr); }, CAN_ERR_PARAMVALUE},
        {"VersionInfoNull", [](auto& a) { return a.VersionInfo(nullptr); }, CAN_ERR_PARAMVALUE},
        {"OpenDeviceAgain", [](auto& a) { return a.OpenDevice(kRecorderKey); }, CAN_ERR_RESOURCE},
    };
}

class BeforeOpen : public RecorderTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(BeforeOpen, AnswersWithoutARequest) {
    // Activate the recorder so that a request, if the library made one, would be seen.
    HANDLE activation = Activate();
    ASSERT_NE(activation, nullptr);
    ForgetCalls();
    EXPECT_EQ(GetParam().call(api), GetParam().result);
    // Zero calls means the export answered from its own state.
    EXPECT_EQ(rec->CallCount, 0u);
    Deactivate(activation);
}

INSTANTIATE_TEST_SUITE_P(Busgate, BeforeOpen, ::testing::ValuesIn(RequestsBeforeOpen()),
                         [](const auto& info) { return std::string(info.param.name); });

class RefusedLocally : public RecorderTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(RefusedLocally, AnswersWithoutARequestAndKeepsTheConnection) {
    Open();
    EXPECT_EQ(GetParam().call(api), GetParam().result);
    // The refused call sends nothing, and the Status call after it must be the only call recorded,
    // which shows the connection is still in use.
    EXPECT_EQ(rec->CallCount, 0u);
    EXPECT_EQ(api.Status(), CAN_ERR_OK);  // the connection still works
    EXPECT_EQ(rec->CallCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(Busgate, RefusedLocally, ::testing::ValuesIn(RefusedWhileOpen()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Control results: the reply word unchanged, a refused request CAN_ERR_NOVXD ----

struct ControlExport {
    const char* name;
    // Calls one export with valid arguments, for the result tests.
    std::function<DWORD(const BusgateApi&)> call;
};

void PrintTo(const ControlExport& c, std::ostream* os) { *os << c.name; }

// One entry per export whose result comes from a control request's reply word, with GetParam at
// two sizes and SetParam with both a number and text.
std::vector<ControlExport> ControlExports() {
    return {
        {"Init", [](auto& a) { return a.Init(BUSGATE_BTR_500K); }},
        {"Close", [](auto& a) { return a.Close(); }},
        {"Status", [](auto& a) { return a.Status(); }},
        {"SetParam", [](auto& a) { return a.SetParam(CAN_PARAM_LISTENONLY, &g_one, 0); }},
        {"SetParamText",
         [](auto& a) { return a.SetParam(CAN_PARAM_EVENTNAME, const_cast<char16_t*>(u"ev"), 2); }},
        {"GetParam", [](auto& a) { return a.GetParam(CAN_PARAM_ACCCODE, g_getBuffer, 4); }},
        {"GetParamLong", [](auto& a) { return a.GetParam(CAN_PARAM_ACCCODE, g_getBuffer, 64); }},
        {"SetBUSON", [](auto& a) { return a.SetBUSON(); }},
        {"VersionInfo", [](auto& a) { return a.VersionInfo(g_version); }},
    };
}

class ControlResult : public RecorderTest, public ::testing::WithParamInterface<ControlExport> {};

TEST_P(ControlResult, PassesTheReplyWordThroughUnchanged) {
    Open();
    for (uint32_t word : {0x0000001Au, 0x00002000u, 0x00004000u, 0xFFFFFFFFu}) {
        // Each scripted answer serves the next request; the words include values above any code
        // and all bits set, and each must come back as it is.
        Script(WordAnswer(word));
        EXPECT_EQ(GetParam().call(api), word) << std::hex << word;
    }
}

TEST_P(ControlResult, RefusedRequestIsNoVxdAndKeepsTheLastError) {
    Open();
    for (uint32_t error : {87u, 50u}) {
        Script(RefusedAnswer(error));
        EXPECT_EQ(GetParam().call(api), CAN_ERR_NOVXD);
        // The library returns NOVXD but leaves the thread's last error as the refused request set
        // it, 87 and then 50.
        EXPECT_EQ(GetLastError(), error);
    }
}

INSTANTIATE_TEST_SUITE_P(Busgate, ControlResult, ::testing::ValuesIn(ControlExports()),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver refuses an unknown parameter type after writing its reply word: the caller
// sees that the request was refused, not the word.
TEST_F(RecorderTest, SetParamRefusedWithAReplyWordIsNoVxd) {
    Open();
    apirec::Answer a = WordAnswer(CAN_ERR_PARAMTYPE);
    // Result 0 refuses the request although the reply word holds PARAMTYPE.
    a.Result = 0;
    a.LastError = 87;
    Script(a);
    EXPECT_EQ(api.SetParam(9, &g_one, 0), CAN_ERR_NOVXD);
    EXPECT_EQ(GetLastError(), 87u);
}

// ---- Stream requests: marker, size and the mapping of the byte count ----

enum class StreamExport { Read, ReadEx, Write };

struct StreamCase {
    StreamExport what;
    uint32_t count;  // what the driver returns; its word 0 is always 0x0080
    // expected is what the export must return for that count.
    DWORD expected;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    static const char* names[] = {"Read", "ReadEx", "Write"};
    *os << names[int(c.what)] << " count " << c.count;
}

// Gives instance names such as ReadExCount24.
std::string StreamName(const ::testing::TestParamInfo<StreamCase>& info) {
    static const char* names[] = {"Read", "ReadEx", "Write"};
    return std::string(names[int(info.param.what)]) + "Count" + std::to_string(info.param.count);
}

class StreamResult : public RecorderTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamResult, MapsTheByteCount) {
    Open();
    const StreamCase& c = GetParam();
    // The reply word is XMTQUEUEFULL, so a result equal to it shows that the word itself was
    // returned rather than a mapped value.
    apirec::Answer a = WordAnswer(CAN_ERR_XMTQUEUEFULL);
    a.Count = c.count;
    Script(a);
    // Sized for the longer timed record and filled with 0x5A, the same record serves all three
    // exports, with an ID of 0x123.
    union {
        CanMessage msg;
        CanMessageTimed timed;
    } record;
    memset(&record, 0x5A, sizeof(record));
    record.msg.ID = 0x123;
    DWORD result = c.what == StreamExport::Read     ? api.Read(&record.msg)
                   : c.what == StreamExport::ReadEx ? api.ReadEx(&record.timed)
                                                    : api.Write(&record.msg);
    EXPECT_EQ(result, c.expected);
    ASSERT_EQ(rec->CallCount, 1u);
    const apirec::Call& call = rec->Calls[0];
    uint32_t arrivedWord;
    // The first four bytes the driver received: the read marker for reads, the caller's ID for
    // Write.
    memcpy(&arrivedWord, call.In, 4);
    switch (c.what) {
        case StreamExport::Read:
            EXPECT_EQ(call.What, apirec::Entry::Read);
            // A plain record is 16 bytes, a timed one 24.
            EXPECT_EQ(call.InBytes, 16u);
            EXPECT_EQ(arrivedWord, CAN_READ_ONE);
            break;
        case StreamExport::ReadEx:
            EXPECT_EQ(call.What, apirec::Entry::Read);
            EXPECT_EQ(call.InBytes, 24u);
            EXPECT_EQ(arrivedWord, CAN_READ_ONE_TIMED);
            break;
        case StreamExport::Write:
            EXPECT_EQ(call.What, apirec::Entry::Write);
            EXPECT_EQ(call.InBytes, 16u);
            EXPECT_EQ(arrivedWord, 0x123u);  // the record as given, no marker
            break;
    }
}

std::vector<StreamCase> StreamCases() {
    std::vector<StreamCase> out;
    for (StreamExport what : {StreamExport::Read, StreamExport::ReadEx, StreamExport::Write}) {
        // For each export, counts under 4 cannot hold the word and give NOVXD, exactly 4 returns
        // the word, and 5 or more give OK whatever the word says.
        for (uint32_t count : {0u, 1u, 3u}) out.push_back({what, count, CAN_ERR_NOVXD});
        out.push_back({what, 4, CAN_ERR_XMTQUEUEFULL});
        for (uint32_t count : {5u, 16u, 24u, 240u}) out.push_back({what, count, CAN_ERR_OK});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Busgate, StreamResult, ::testing::ValuesIn(StreamCases()), StreamName);

TEST_F(RecorderTest, ReadOfAnEmptyQueueLeavesTheCodeInTheRecord) {
    Open();  // the recorder answers reads like an empty queue
    CanMessage msg{};
    EXPECT_EQ(api.Read(&msg), CAN_ERR_RCVQUEUEEMPTY);
    // The code also lands in the record's ID field.
    EXPECT_EQ(msg.ID, CAN_ERR_RCVQUEUEEMPTY);
    CanMessageTimed timed{};
    EXPECT_EQ(api.ReadEx(&timed), CAN_ERR_RCVQUEUEEMPTY);
    EXPECT_EQ(timed.ID, CAN_ERR_RCVQUEUEEMPTY);
}

TEST_F(RecorderTest, RefusedWriteOverwritesTheIdentifier) {
    Open();
    for (uint32_t code : {CAN_ERR_BUSOFF, CAN_ERR_XMTQUEUEFULL}) {
        // Each pass builds a fresh record; the code replaces ID while LEN keeps the caller's 2.
        Script(WordAnswer(code));
        CanMessage msg{0x7FF, CAN_MSGTYPE_STANDARD, 2, {1, 2}};
        EXPECT_EQ(api.Write(&msg), code);
        EXPECT_EQ(msg.ID, code);
        EXPECT_EQ(msg.LEN, 2);
    }
}

TEST_F(RecorderTest, ReadDeliversTheDriversRecord) {
    Open();
    CanMessageTimed sent{0x1ABCDEF, CAN_MSGTYPE_EXTENDED, 8, {1, 2, 3, 4, 5, 6, 7, 8},
                         0x0102030405060708ull};
    apirec::Answer a;
    // A count and reply of 24 bytes make ReadEx copy the driver's record whole, timestamp
    // included.
    a.Count = 24;
    a.ReplyBytes = 24;
    memcpy(a.Reply, &sent, 24);
    Script(a);
    CanMessageTimed got{};
    EXPECT_EQ(api.ReadEx(&got), CAN_ERR_OK);
    EXPECT_EQ(memcmp(&got, &sent, 24), 0);
}

// ---- CAN_GetParam: what lands in the caller's buffer ----

struct GetCase {
    const char* name;
    // size is passed to GetParam as it stands, negative values included.
    int size;
    uint32_t returned;        // what the driver reports
    size_t expectedCopied;    // bytes of the caller's buffer that change
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetParamCopy : public RecorderTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetParamCopy, CopiesWhatTheDriverAnsweredUpToTheClampedSize) {
    Open();
    const GetCase& c = GetParam();
    apirec::Answer a;
    a.Returned = c.returned;
    a.ReplyBytes = apirec::kMaxBytes;
    // The first four reply bytes are a zero word and each later byte i holds i, so buffer byte j,
    // copied from reply offset 4 + j, must equal j + 4, and bytes not copied keep 0xEE.
    for (uint32_t i = 0; i < apirec::kMaxBytes; ++i) a.Reply[i] = uint8_t(i < 4 ? 0 : i);
    Script(a);
    uint8_t buffer[200];
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(api.GetParam(CAN_PARAM_ACCCODE, buffer, c.size), CAN_ERR_OK);
    for (size_t i = 0; i < sizeof(buffer); ++i) {
        uint8_t expected = i < c.expectedCopied ? uint8_t(i + 4) : 0xEE;
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
}

// Per these cases, sizes up to 4, zero and negative ones included, store four bytes even from a
// 4-byte reply; a larger size stores the reply past its word, at most the size and at most 128:
// size 8 from 8 stores 4, size 6 from 12 stores 6, size 1000 from 132 stores 128, and a reply
// claiming more is cut the same way.
INSTANTIATE_TEST_SUITE_P(
    Busgate, GetParamCopy,
    ::testing::ValuesIn(std::vector<GetCase>{
        {"Size0StoresFour", 0, 8, 4},
        {"NegativeStoresFour", -7, 8, 4},
        {"Size1StoresFour", 1, 8, 4},
        {"Size3StoresFour", 3, 8, 4},
        {"Size4StoresFour", 4, 8, 4},
        {"Size4StoresFourEvenFromAShortReply", 4, 4, 4},
        {"Size8From12", 8, 12, 8},
        {"Size8From8", 8, 8, 4},
        {"Size8FromWordAlone", 8, 4, 0},
        {"Size8FromNothing", 8, 0, 0},
        {"Size6From12", 6, 12, 6},
        {"Size1000From132", 1000, 132, 128},
        {"OverclaimedReplyCutToSize", 8, 300, 8},
        {"OverclaimedReplyCutToClamp", 1000, 0xFFFFFFFFu, 128},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, GetParamCounterFrequencyDeliversSixtyFourBits) {
    Open();  // the recorder answers type 5 with 12 bytes
    uint64_t frequency = 0;
    EXPECT_EQ(api.GetParam(CAN_PARAM_COUNTERFREQ, &frequency, sizeof(frequency)), CAN_ERR_OK);
    // After the word, the 12-byte reply carries two 32-bit words, and they reach the caller's
    // buffer with the low word first.
    EXPECT_EQ(frequency, (uint64_t(apirec::kParamWord2) << 32) | apirec::kParamWord1);
}

TEST_F(RecorderTest, GetParamUnknownTypeCopiesNothingAboveFour) {
    Open();
    Script(WordAnswer(CAN_ERR_PARAMTYPE, 4));
    uint8_t buffer[16];
    memset(buffer, 0xEE, sizeof(buffer));
    // The PARAMTYPE word is returned, and not one of the 16 offered bytes changes.
    EXPECT_EQ(api.GetParam(9, buffer, sizeof(buffer)), CAN_ERR_PARAMTYPE);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
}

TEST_F(RecorderTest, RefusedGetParamLeavesTheBufferUntouched) {
    Open();
    for (int size : {2, 4, 8, 1000}) {
        // A fresh refused answer is scripted for each size, and none of them writes to the buffer.
        Script(RefusedAnswer(87));
        uint8_t buffer[200];
        memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(api.GetParam(CAN_PARAM_ACCCODE, buffer, size), CAN_ERR_NOVXD);
        for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << "size " << size;
    }
}

// ---- CAN_VersionInfo: 255 characters, or nothing ----

TEST_F(RecorderTest, VersionInfoFillsTwoHundredFiftyFiveCharacters) {
    Open();
    // Filling 300 characters with 0xFFFF shows exactly where the library stops writing.
    std::vector<WCHAR> text(300, 0xFFFF);
    EXPECT_EQ(api.VersionInfo(text.data()), CAN_ERR_OK);
    std::u16string expected = apirec::kVersionText;
    EXPECT_EQ(std::u16string(text.data()), expected);
    // Past the text the library writes zeros up to character 255 and nothing beyond it.
    for (size_t i = expected.size(); i < 255; ++i) ASSERT_EQ(text[i], 0) << i;
    for (size_t i = 255; i < text.size(); ++i) ASSERT_EQ(text[i], 0xFFFF) << i;
}

TEST_F(RecorderTest, VersionInfoLeavesTheBufferOnAnErrorWord) {
    Open();
    // Answers are used in order: the first call gets the error word back, the second a refused
    // request and so NOVXD; neither touches the buffer.
    Script(WordAnswer(CAN_ERR_RESOURCE));
    Script(RefusedAnswer(87));
    std::vector<WCHAR> text(255, 0xFFFF);
    EXPECT_EQ(api.VersionInfo(text.data()), CAN_ERR_RESOURCE);
    EXPECT_EQ(api.VersionInfo(text.data()), CAN_ERR_NOVXD);
    for (WCHAR c : text) ASSERT_EQ(c, 0xFFFF);
}

// A driver that fills the whole reply area without a terminator: the copy ends inside
// the area (bytes 4 to 258), never beyond it.
TEST_F(RecorderTest, VersionInfoNeverReadsBeyondTheReplyArea) {
    Open();
    apirec::Answer a;
    a.Returned = 259;
    a.ReplyBytes = 259;
    memset(a.Reply, 'A', sizeof(a.Reply));
    // Only the reply word is zero, an OK word; every text byte is 'A', with no terminator.
    memset(a.Reply, 0, 4);
    Script(a);
    std::vector<WCHAR> text(300, 0xFFFF);
    EXPECT_EQ(api.VersionInfo(text.data()), CAN_ERR_OK);
    // Bytes 4 to 257 give 127 whole characters of two 'A' bytes each, and byte 258 is the odd
    // 255th byte.
    for (size_t i = 0; i < 127; ++i) ASSERT_EQ(text[i], 0x4141) << i;
    EXPECT_EQ(text[127], 0x0041);  // the area's last byte, the rest is outside
    for (size_t i = 128; i < 255; ++i) ASSERT_EQ(text[i], 0) << i;
    for (size_t i = 255; i < text.size(); ++i) ASSERT_EQ(text[i], 0xFFFF) << i;
}

}  // namespace
}  // namespace apitest
