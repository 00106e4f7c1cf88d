// The client's requests byte for byte, its console lines and its failure mapping, over a
// fake platform that records each request and answers as a test tells it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "can_client.h"
#include "fake_platform.h"

namespace {

using fakeplat::Answer;
using fakeplat::Request;

// Each case resets the fake platform's recorded state and points the client's handle at the fake
// device, so every request the client makes ends up in state->requests.
class InProgramClient : public testing::Test {
protected:
    void SetUp() override {
        state = &fakeplat::Reset();
        g_hCanDevice = state->device;
    }
    void TearDown() override { g_hCanDevice = INVALID_HANDLE_VALUE; }

    // The single request of the call; the size check reports extra requests, and at() throws,
    // failing the case, when there were none.
    const Request& Only() {
        EXPECT_EQ(state->requests.size(), 1u);
        return state->requests.at(0);
    }

    fakeplat::State* state = nullptr;
};

// Lets the expected request bodies be written as brace lists; each value keeps only its low 8
// bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The address as the request carries it: a little-endian word of the pointer's size.
std::vector<uint8_t> AddressBytes(const void* p) {
    // Least significant byte first: on a 64-bit host the address 0x1000 gives 00 10 00 00 00 00 00
    // 00.
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < sizeof a; ++i) out.push_back(static_cast<uint8_t>(a >> (8 * i)));
    return out;
}

// One client function with the request it must make: the control code, the bytes it sends, the
// size of its reply area and the line it prints when refused.
struct RequestCase {
    const char* name;
    std::function<DWORD()> call;
    DWORD code;
    std::function<std::vector<uint8_t>()> in;
    DWORD outSize;
    const char* failLine;  // its console line, "%0x" for the last error
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Globals, so AddressBytes computes the same address the call passes.
CanMessage g_record;
WCHAR g_text[300];
DWORD g_value;

// Init sends its value little-endian followed by twelve zeros, 16 bytes in all (0x1234 gives 34
// 12). Read and Write send the record's address, not its contents. SetParam sends a 4-byte type
// (2, or 6 for the name) then the value (0x89ABCDEF as EF CD AB 89) or the zero-terminated UTF-16
// name. GetParam sends only its type 7 and expects 8 bytes back.
const RequestCase kRequests[] = {
    {"Init", [] { return CAN_Init(0x1234); }, 0x220328,
     [] { return Bytes({0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }, 4,
     "CAN_Init() \r\nERROR: DeviceIoControl returns %0x."},
    {"Read", [] { return CAN_Read(&g_record); }, 0x22032C, [] { return AddressBytes(&g_record); }, 4,
     "ERROR: CAN_Read DeviceIoControl returns %0x."},
    {"Write", [] { return CAN_Write(&g_record); }, 0x220330, [] { return AddressBytes(&g_record); }, 4,
     "ERROR: CAN_Write DeviceIoControl returns %0x."},
    {"Close", [] { return CAN_Close(); }, 0x220338, [] { return Bytes({}); }, 4,
     "ERROR: CAN_Close DeviceIoControl returns %0x."},
    {"Status", [] { return CAN_Status(); }, 0x220334, [] { return Bytes({}); }, 4,
     "ERROR: CAN_Status DeviceIoControl returns %0x."},
    {"VersionInfo", [] { return CAN_VersionInfo(g_text); }, 0x22018C, [] { return Bytes({}); }, 259,
     "ERROR: CAN_VersionInfo DeviceIoControl returns %0x."},
    {"SetParamValue", [] { return CAN_SetParam(CAN_PARAM_ACCMASK, 0x89ABCDEF); }, 0x220340,
     [] { return Bytes({2, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x89}); }, 4,
     "ERROR: CAN_SetParam DeviceIoControl returns %0x."},
    {"SetParamText", [] { return CAN_SetParam(u"Ev"); }, 0x220340,
     [] { return Bytes({6, 0, 0, 0, 'E', 0, 'v', 0, 0, 0}); }, 4,
     "ERROR: CAN_SetParam DeviceIoControl returns %0x."},
    {"SetParamEmptyText", [] { return CAN_SetParam(u""); }, 0x220340,
     [] { return Bytes({6, 0, 0, 0, 0, 0, 0, 0}); }, 4, "ERROR: CAN_SetParam DeviceIoControl returns %0x."},
    {"GetParam", [] { return CAN_GetParam(CAN_PARAM_TIMESTAMP, &g_value); }, 0x220344,
     [] { return Bytes({7, 0, 0, 0}); }, 8, "ERROR: CAN_GetParam DeviceIoControl returns %0x."},
};

class InProgramClientEachFunction : public InProgramClient, public testing::WithParamInterface<RequestCase> {};

// Each function must make one request on the device handle, with exactly the expected code, bytes
// and reply size.
TEST_P(InProgramClientEachFunction, MakesExactlyItsOneRequest) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(c.call(), CAN_ERR_OK);
    const Request& r = Only();
    EXPECT_EQ(r.handle, state->device);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.in, c.in());
    EXPECT_EQ(r.inSize, c.in().size());
    EXPECT_EQ(r.outSize, c.outSize);
    EXPECT_TRUE(r.returnedPointer);
}

TEST_P(InProgramClientEachFunction, AnswersTheReplyWordUnchanged) {
    // Whatever word 0 of the reply holds is returned as is, whether it is a single error bit or
    // another value such as 0x1A.
    for (DWORD word : {0x0020u, 0x0080u, 0x0200u, 0x2000u, 0x4000u, 0x001Au}) {
        state->responder = [word](const Request&) { return fakeplat::Word(word); };
        EXPECT_EQ(GetParam().call(), word);
    }
}

// The platform refused: the function's line with the last error in lower-case hex,
// without prefix or leading zeros, and CAN_ERR_NOVXD.
TEST_P(InProgramClientEachFunction, ARefusedRequestWritesItsLineAndAnswersNoVxd) {
    const RequestCase& c = GetParam();
    // The three errors show the hex format: 87 prints as 57, 2748 as abc, and zero as 0.
    for (DWORD error : {0x57u, 0xABCu, 0x0u}) {
        // Cleared on each round so the check sees only this round's line.
        state->console.clear();
        state->responder = [error](const Request&) {
            Answer a;
            a.ok = FALSE;
            a.lastError = error;
            return a;
        };
        EXPECT_EQ(c.call(), CAN_ERR_NOVXD);
        char expected[160];
        // failLine is also the printf format, so 0xABC yields the same text with abc in it.
        std::snprintf(expected, sizeof expected, c.failLine, error);
        EXPECT_EQ(state->console, expected);
    }
}

TEST_P(InProgramClientEachFunction, WithTheInvalidHandleFailsInThePlatform) {
    const RequestCase& c = GetParam();
    // The fake refuses the invalid handle before recording anything, with ERROR_INVALID_HANDLE,
    // which the line shows in hex.
    g_hCanDevice = INVALID_HANDLE_VALUE;
    EXPECT_EQ(c.call(), CAN_ERR_NOVXD);
    EXPECT_TRUE(state->requests.empty());
    char expected[160];
    std::snprintf(expected, sizeof expected, c.failLine, ERROR_INVALID_HANDLE);
    EXPECT_EQ(state->console, expected);
}

INSTANTIATE_TEST_SUITE_P(InProgramClient, InProgramClientEachFunction, testing::ValuesIn(kRequests),
                         [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The line is written on each call, so two calls give it twice.
TEST_F(InProgramClient, InitWritesItsLineOnEveryCall) {
    EXPECT_EQ(CAN_Init(20), CAN_ERR_OK);
    EXPECT_EQ(CAN_Init(20), CAN_ERR_OK);
    EXPECT_EQ(state->console, "CAN_Init() \r\nCAN_Init() \r\n");
}

// Init expects exactly 4 returned bytes; with 0 or 8 it prints the Output_len line and still
// returns the word, here 0x2000.
TEST_F(InProgramClient, InitWithAnOddReplyLengthSaysSoAndStillAnswersTheReplyWord) {
    for (DWORD returned : {0u, 8u}) {
        state->console.clear();
        state->responder = [returned](const Request&) { return fakeplat::Word(0x2000, returned); };
        EXPECT_EQ(CAN_Init(20), 0x2000u);
        EXPECT_EQ(state->console, "CAN_Init() \r\nERROR: Output_len ???\r\n");
    }
}

// With no reply bytes written the result is 0, CAN_ERR_OK, so the reply word must start as zero.
TEST_F(InProgramClient, InitWithNoReplyWrittenAnswersZeroNotStackContents) {
    state->responder = [](const Request&) {
        Answer a;
        a.returned = 0;
        return a;
    };
    EXPECT_EQ(CAN_Init(20), CAN_ERR_OK);
}

// What the driver writes into a record whose address a request carries.
Answer WriteRecord(const Request& r, const CanMessage& m, DWORD word0) {
    std::memcpy(fakeplat::RecordOf(r), &m, sizeof m);
    return fakeplat::Word(word0);
}

TEST_F(InProgramClient, ReadFillsTheCallersRecordThroughItsAddress) {
    const CanMessage sent = {0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    state->responder = [&](const Request& r) { return WriteRecord(r, sent, 0); };
    CanMessage got = {};
    EXPECT_EQ(CAN_Read(&got), CAN_ERR_OK);
    EXPECT_EQ(0, std::memcmp(&got, &sent, sizeof got));
}

TEST_F(InProgramClient, ReadOfAnEmptyQueueLeavesTheRecordAsItWas) {
    state->responder = [](const Request&) { return fakeplat::Word(CAN_ERR_RCVQUEUEEMPTY); };
    CanMessage record;
    std::memset(&record, 0xA5, sizeof record);
    EXPECT_EQ(CAN_Read(&record), CAN_ERR_RCVQUEUEEMPTY);
    for (size_t i = 0; i < sizeof record; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[i], 0xA5);
}

// The fake reads the record through the carried address while the request is in progress; the
// refusal word is still returned to the caller.
TEST_F(InProgramClient, WriteHandsTheDriverTheRecordItself) {
    CanMessage seen = {};
    state->responder = [&](const Request& r) {
        std::memcpy(&seen, fakeplat::RecordOf(r), sizeof seen);
        return fakeplat::Word(CAN_ERR_XMTQUEUEFULL);
    };
    const CanMessage msg = {0x7FF, CAN_MSGTYPE_RTR, 3, {9, 8, 7}};
    EXPECT_EQ(CAN_Write(&msg), CAN_ERR_XMTQUEUEFULL);
    EXPECT_EQ(0, std::memcmp(&seen, &msg, sizeof msg));
}

// Word 0 goes in the first 4 bytes, followed by the UTF-16 text and a zero character; for the
// 31-character version text that is 4 + 62 + 2 = 68 bytes, the count passed below.
Answer VersionReply(DWORD word0, std::u16string text, DWORD returned) {
    Answer a = fakeplat::Word(word0, returned);
    a.reply.resize(4 + 2 * text.size() + 2, 0);
    std::memcpy(a.reply.data() + 4, text.data(), 2 * text.size());
    return a;
}

TEST_F(InProgramClient, VersionCopiesTheTextAndZeroFillsTheCallersCharacters) {
    state->responder = [](const Request&) {
        return VersionReply(0, u"ORVA_ISA CE VersionInfo : 1.1.0", 68);
    };
    WCHAR buffer[300];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(CAN_VersionInfo(buffer), CAN_ERR_OK);
    EXPECT_EQ(std::u16string(buffer), u"ORVA_ISA CE VersionInfo : 1.1.0");
    for (int i = 31; i < 255; ++i) EXPECT_EQ(buffer[i], 0) << i;
    // Only 255 characters are filled, so the 45 past them keep their '#'.
    for (int i = 255; i < 300; ++i) EXPECT_EQ(buffer[i], u'#') << "beyond the 255 characters: " << i;
}

TEST_F(InProgramClient, VersionWithAnErrorWordLeavesTheBufferUntouched) {
    // Only the 4-byte word is reported as returned, and the error word keeps the text from being
    // copied.
    state->responder = [](const Request&) { return VersionReply(CAN_ERR_RESOURCE, u"garbage", 4); };
    WCHAR buffer[255];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(CAN_VersionInfo(buffer), CAN_ERR_RESOURCE);
    for (WCHAR c : buffer) EXPECT_EQ(c, u'#');
}

TEST_F(InProgramClient, VersionTextWithoutTerminatorStopsAtTheEndOfTheReplyArea) {
    // A reply area filled to its last byte: the copy ends inside it.
    state->responder = [](const Request&) {
        // Word 0 stays zero and resize fills bytes 4 to 258 with 'A', so each whole UTF-16
        // character reads 0x4141.
        Answer a = fakeplat::Word(0, 259);
        a.reply.resize(259, 'A');
        return a;
    };
    WCHAR buffer[255];
    EXPECT_EQ(CAN_VersionInfo(buffer), CAN_ERR_OK);
    // 127 whole characters and the half one in byte 258.
    EXPECT_EQ(std::u16string(buffer).size(), 128u);
    // The 128th character comes from byte 258 alone with a zero high byte, so it reads as u'A'.
    EXPECT_EQ(buffer[127], u'A');
}

TEST_F(InProgramClient, GetParamStoresWordOneWheneverTheRequestWasDelivered) {
    state->responder = [](const Request&) {
        Answer a = fakeplat::Word(0, 8);
        // Bytes 4 to 7 read little-endian give 0x12345678.
        a.reply = Bytes({0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12});
        return a;
    };
    DWORD value = 0;
    EXPECT_EQ(CAN_GetParam(CAN_PARAM_ACCCODE, &value), CAN_ERR_OK);
    EXPECT_EQ(value, 0x12345678u);

    // The driver's error word alone: word 1 means nothing but is stored all the same.
    state->responder = [](const Request&) { return fakeplat::Word(CAN_ERR_PARAMTYPE); };
    value = 99;
    EXPECT_EQ(CAN_GetParam(9, &value), CAN_ERR_PARAMTYPE);
    // The reply's bytes 4 to 7 are zero here, so value goes from 99 to 0.
    EXPECT_EQ(value, 0u);

    // Refused: nothing is stored.
    state->responder = [](const Request&) {
        Answer a;
        a.ok = FALSE;
        a.lastError = 87;
        return a;
    };
    value = 99;
    EXPECT_EQ(CAN_GetParam(1, &value), CAN_ERR_NOVXD);
    EXPECT_EQ(value, 99u);
}

TEST_F(InProgramClient, TextSetParamSendsTheLongestNameWhole) {
    // 260 characters plus the terminator make 261, sent as 4 + 522 = 526 bytes; the checks look at
    // the last 'n' and the zero after it.
    std::u16string name(260, u'n');
    EXPECT_EQ(CAN_SetParam(name.c_str()), CAN_ERR_OK);
    EXPECT_EQ(Only().inSize, 4u + 2u * 261u);
    EXPECT_EQ(Only().in[4 + 2 * 259], 'n');
    EXPECT_EQ(Only().in[4 + 2 * 260], 0);
}

TEST_F(InProgramClient, TextSetParamWithoutMemoryAnswersResourceAndSendsNothing) {
    // The first allocation fails, so the client makes no request and prints nothing.
    state->allocFailures = 1;
    EXPECT_EQ(CAN_SetParam(u"Ev"), CAN_ERR_RESOURCE);
    EXPECT_TRUE(state->requests.empty());
    EXPECT_EQ(state->console, "");
}

TEST_F(InProgramClient, TextSetParamWithANullTextSendsTheEmptyName) {
    // A null text is sent like the empty name: type 6 and one zero character, 8 bytes.
    EXPECT_EQ(CAN_SetParam(static_cast<LPCTSTR>(nullptr)), CAN_ERR_OK);
    EXPECT_EQ(Only().in, Bytes({6, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
