// Every control code's size tests, replies, returned lengths and last-error values.
#include <sys/mman.h>

#include <string>
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {

constexpr DWORD kFillWord = 0xA5A5A5A5u;

// One request and what it must answer. `reply` lists the leading words of the output
// buffer; a refused request must leave the whole output untouched.
struct Row {
    const char* name;
    DWORD code;
    std::vector<uint8_t> in;
    DWORD outLen;
    BOOL ok;
    DWORD lastError;
    DWORD returned;
    std::vector<uint32_t> reply;
};

std::vector<uint8_t> Bytes(size_t count, uint8_t value = 0) { return std::vector<uint8_t>(count, value); }

// Message-code inputs cut or padded to another length. They point at real records, so
// only their length can be what refuses them.
constexpr size_t kRecordRequest = sizeof(CanRecordRequest);
constexpr size_t kArrayRequest = sizeof(CanArrayRequest);
CanMessageTimed g_records[2];
// An address in the first page, which nothing maps.
const void* const kUnmapped = reinterpret_cast<const void*>(uintptr_t{0x1000});
// Truncates or zero-pads to exactly `length` bytes. For example, a record request plus 4 gains
// four zero bytes after the real address, so only the size is wrong.
std::vector<uint8_t> Resized(std::vector<uint8_t> in, size_t length) {
    in.resize(length, 0);
    return in;
}

// A set-parameter request of the given total length, type first, value bytes 1.
std::vector<uint8_t> SetRequest(uint32_t type, size_t length) {
    // Every byte starts as 1, and the first four are then overwritten by the type.
    // SetRequest(type, 7) is the 4-byte type followed by three bytes of 1, a value one byte short
    // of a word.
    std::vector<uint8_t> in(length, 1);
    std::memcpy(in.data(), &type, 4);
    return in;
}

// Combines the device fixture with gtest's value parameterization, so each Row below runs as its
// own named case on a freshly brought device.
class ControlCodeTable : public DriverTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ControlCodeTable, Answers) {
    const Row& row = GetParam();
    // Each row starts from a booted bench with the driver activated and its file open, so earlier
    // rows cannot leave parameters or queue contents behind.
    Bring();
    Answer answer = Control(row.code, row.in, row.outLen);
    EXPECT_EQ(answer.Ok, row.ok);
    EXPECT_EQ(answer.LastError, row.lastError);
    // The byte count is checked only on success: Ioctl presets it to kStaleError, and on refusal
    // the driver's value is not part of the contract.
    if (row.ok) {
        EXPECT_EQ(answer.Returned, row.returned);
    }
    // Word(i) reads output bytes 4*i to 4*i+3, so a reply of one word checks only the first four
    // bytes.
    for (size_t i = 0; i < row.reply.size(); ++i) EXPECT_EQ(answer.Word(i), row.reply[i]) << "word " << i;
    // Nothing beyond the reply (or nothing at all, when refused) is written.
    size_t written = row.ok ? row.returned : row.reply.size() * 4;
    // Output was prefilled with kFill, so any changed byte past `written` shows a stray write.
    // VersionShort answers TRUE with 4 returned, so bytes 4 to 66 of its 67 must be untouched.
    // SetType9 is refused but lists one reply word, so only bytes from 4 on are checked.
    for (size_t i = written; i < answer.Out.size(); ++i)
        ASSERT_EQ(answer.Out[i], kFill) << "byte " << i << " written";
}

// Fields in order: name, code, input, output length, expected result, last error, bytes returned,
// leading reply words. The version reply is a 4-byte error word plus 32 UTF-16 characters, 68
// bytes. With 67 bytes it still answers TRUE, returning only the error word. Unknown set types are
// refused yet write CAN_ERR_PARAMTYPE, while unknown get types answer TRUE with 4 bytes. The
// counter frequency needs 12 bytes because its value is two words, so 8 is refused. Codes the
// driver does not handle fail with 50 instead of 87.
const Row kRows[] = {
    {"VersionFits", IOCTL_CAN_VERSIONINFO, {}, 259, TRUE, 0, 68, {0}},
    {"VersionShort", IOCTL_CAN_VERSIONINFO, {}, 67, TRUE, 0, 4, {CAN_ERR_RESOURCE}},
    {"VersionWithInput", IOCTL_CAN_VERSIONINFO, Bytes(1), 259, FALSE, 87, 0, {}},
    {"VersionNoRoomForWord", IOCTL_CAN_VERSIONINFO, {}, 3, FALSE, 87, 0, {}},
    {"InitShortRequest", IOCTL_CAN_INIT, Bytes(15), 4, FALSE, 87, 0, {}},
    {"InitNoRoomForReply", IOCTL_CAN_INIT, Bytes(16), 3, FALSE, 87, 0, {}},
    {"ReadLongRequest", IOCTL_CAN_READ, Resized(RecordRequest(g_records), kRecordRequest + 4), 4, FALSE, 87, 0, {}},
    {"ReadNullAddress", IOCTL_CAN_READ, RecordRequest(nullptr), 4, FALSE, 87, 0, {}},
    {"ReadExThreeByteRequest", IOCTL_CAN_READEX, Bytes(3), 4, FALSE, 87, 0, {}},
    {"ReadExNullAddress", IOCTL_CAN_READEX, RecordRequest(nullptr), 4, FALSE, 87, 0, {}},
    {"WriteShortRequest", IOCTL_CAN_WRITE, Bytes(2), 4, FALSE, 87, 0, {}},
    {"WriteNullAddress", IOCTL_CAN_WRITE, RecordRequest(nullptr), 4, FALSE, 87, 0, {}},
    {"StatusInReset", IOCTL_CAN_STATUS, {}, 4, TRUE, 0, 4, {0}},
    {"StatusNoRoom", IOCTL_CAN_STATUS, {}, 3, FALSE, 87, 0, {}},
    {"CloseCode", IOCTL_CAN_CLOSE, {}, 4, TRUE, 0, 4, {0}},
    {"CloseCodeNoRoom", IOCTL_CAN_CLOSE, {}, 0, FALSE, 87, 0, {}},
    {"SetDualFilter14Bytes", IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_DUALFILTER, 14), 4, FALSE, 87, 0, {}},
    {"SetDualFilter7Bytes", IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_DUALFILTER, 7), 4, FALSE, 87, 0, {}},
    {"SetListenOnly14Bytes", IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_LISTENONLY, 14), 4, TRUE, 0, 4, {0}},
    {"SetAccCode7Bytes", IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_ACCCODE, 7), 4, FALSE, 87, 0, {}},
    {"SetAccMaskNoRoom", IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_ACCMASK, 8), 3, FALSE, 87, 0, {}},
    {"SetTimestamp", IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_TIMESTAMP, 8), 4, TRUE, 0, 4, {0}},
    {"SetBusOnParam", IOCTL_CAN_SETPARAM, Words({CAN_PARAM_BUSON}), 4, TRUE, 0, 4, {0}},
    {"SetBusOnParamNoRoom", IOCTL_CAN_SETPARAM, Words({CAN_PARAM_BUSON}), 0, FALSE, 87, 0, {}},
    {"SetEventNameEmpty", IOCTL_CAN_SETPARAM, Words({CAN_PARAM_EVENTNAME, 0}), 4, FALSE, 87, 0, {}},
    {"SetEventNameUnterminated", IOCTL_CAN_SETPARAM, Words({CAN_PARAM_EVENTNAME, 0x00420041}), 4,
     FALSE, 87, 0, {}},
    {"SetEventNameShortRequest", IOCTL_CAN_SETPARAM, Words({CAN_PARAM_EVENTNAME}), 4, FALSE, 87, 0, {}},
    {"SetType9", IOCTL_CAN_SETPARAM, Words({9, 1}), 4, FALSE, 87, 0, {CAN_ERR_PARAMTYPE}},
    {"SetType0", IOCTL_CAN_SETPARAM, Words({0, 1}), 4, FALSE, 87, 0, {CAN_ERR_PARAMTYPE}},
    {"SetType5", IOCTL_CAN_SETPARAM, Words({CAN_PARAM_COUNTERFREQ, 1}), 4, FALSE, 87, 0, {CAN_ERR_PARAMTYPE}},
    {"SetType9NoRoom", IOCTL_CAN_SETPARAM, Words({9, 1}), 0, FALSE, 87, 0, {}},
    {"SetWithoutType", IOCTL_CAN_SETPARAM, Bytes(3), 4, FALSE, 87, 0, {}},
    {"GetAccMask", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_ACCMASK}), 8, TRUE, 0, 8, {0, 0xFFFFFFFF}},
    {"GetType6", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_EVENTNAME}), 8, TRUE, 0, 4, {CAN_ERR_PARAMTYPE}},
    {"GetType8", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_BUSON}), 8, TRUE, 0, 4, {CAN_ERR_PARAMTYPE}},
    {"GetType9", IOCTL_CAN_GETPARAM, Words({9}), 8, TRUE, 0, 4, {CAN_ERR_PARAMTYPE}},
    {"GetNoRoom", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_ACCCODE}), 3, FALSE, 87, 0, {}},
    {"GetValueInFourBytes", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_ACCCODE}), 4, FALSE, 87, 0, {}},
    {"GetValueInSevenBytes", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_TIMESTAMP}), 7, FALSE, 87, 0, {}},
    {"GetFrequencyInEightBytes", IOCTL_CAN_GETPARAM, Words({CAN_PARAM_COUNTERFREQ}), 8, FALSE, 87, 0, {}},
    {"GetWithoutType", IOCTL_CAN_GETPARAM, Bytes(2), 8, FALSE, 87, 0, {}},
    {"ReadManyLongRequest", IOCTL_CAN_READMANY, Resized(ArrayRequest(g_records, 1), kArrayRequest + 4), 8, FALSE, 87, 0, {}},
    {"ReadManyShortRequest", IOCTL_CAN_READMANY, Resized(ArrayRequest(g_records, 1), kArrayRequest - 4), 8, FALSE, 87, 0, {}},
    {"ReadManyNullAddress", IOCTL_CAN_READMANY, ArrayRequest(nullptr, 1), 8, FALSE, 87, 0, {}},
    {"WriteManyShortRequest", IOCTL_CAN_WRITEMANY, Resized(ArrayRequest(g_records, 1), kArrayRequest - 4), 8, FALSE, 87, 0, {}},
    {"WriteManyOneByteShort", IOCTL_CAN_WRITEMANY, Resized(ArrayRequest(g_records, 1), kArrayRequest - 1), 8, FALSE, 87, 0, {}},
    {"WriteManyNullAddress", IOCTL_CAN_WRITEMANY, ArrayRequest(nullptr, 1), 8, FALSE, 87, 0, {}},
    // Addresses the caller cannot access are refused like null ones, never dereferenced.
    {"ReadUnmappedAddress", IOCTL_CAN_READ, RecordRequest(kUnmapped), 4, FALSE, 87, 0, {}},
    {"ReadExUnmappedAddress", IOCTL_CAN_READEX, RecordRequest(kUnmapped), 4, FALSE, 87, 0, {}},
    {"WriteUnmappedAddress", IOCTL_CAN_WRITE, RecordRequest(kUnmapped), 4, FALSE, 87, 0, {}},
    {"ReadManyUnmappedAddress", IOCTL_CAN_READMANY, ArrayRequest(kUnmapped, 1), 8, FALSE, 87, 0, {}},
    {"WriteManyUnmappedAddress", IOCTL_CAN_WRITEMANY, ArrayRequest(kUnmapped, 1), 8, FALSE, 87, 0, {}},
    {"BusOnCode", IOCTL_CAN_SETBUSON, {}, 4, TRUE, 0, 4, {0}},
    {"BusOnCodeNoRoom", IOCTL_CAN_SETBUSON, {}, 2, FALSE, 87, 0, {}},
    {"NextFunctionAfterBusOn", 0x220354, {}, 8, FALSE, 50, 0, {}},
    {"CodeZero", 0, {}, 8, FALSE, 50, 0, {}},
    {"OtherDeviceType", 0x230328, Bytes(16), 8, FALSE, 50, 0, {}},
};

// Each instance is named by its row's `name`, so names must stay unique and hold only letters,
// digits and underscores for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Rows, ControlCodeTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

using ControlCodeTest = DriverTest;

TEST_F(ControlCodeTest, VersionTextAndZeroFill) {
    Bring();
    Answer answer = Control(IOCTL_CAN_VERSIONINFO, {}, 68);
    ASSERT_TRUE(answer.Ok);
    ASSERT_EQ(answer.Returned, 68u);
    // The text starts after the 4-byte error word and spans 32 UTF-16 units, the 64 bytes that
    // bring the reply to 68.
    std::u16string text(reinterpret_cast<const char16_t*>(answer.Out.data() + 4), 32);
    std::u16string expected = u"ORVA_ISA CE VersionInfo : 1.1.0";
    // Padding the expected text with zeros to 32 units requires the driver to zero-fill the unused
    // tail, not leave kFill there.
    expected.resize(32, u'\0');
    EXPECT_EQ(text, expected);
}

// Read requests against an empty queue leave the caller's record alone.
TEST_F(ControlCodeTest, ReadFromEmptyQueueLeavesRecordUntouched) {
    Bring();
    CanMessageTimed record;
    // The 0x5A pattern makes any write visible. The plain read reuses the same storage through a
    // CanMessage pointer, so one comparison covers both codes.
    std::memset(&record, 0x5A, sizeof record);
    CanMessageTimed before = record;
    EXPECT_EQ(ReadControl(reinterpret_cast<CanMessage*>(&record)), CAN_ERR_RCVQUEUEEMPTY);
    EXPECT_EQ(ReadControlTimed(&record), CAN_ERR_RCVQUEUEEMPTY);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

// A refused init leaves the controller in reset mode: nothing goes on the bus, and a
// write is refused rather than accepted into a queue that nothing drains.
TEST_F(ControlCodeTest, RefusedInitLeavesControllerUntouched) {
    Bring();
    // 15 bytes is one short of the 16 that InitController sends, so the driver refuses it on
    // length alone, even with a valid timing byte.
    std::vector<uint8_t> in(15, 0);
    in[0] = kBitTiming1M & 0xFF;
    ASSERT_FALSE(Control(IOCTL_CAN_INIT, in, 4).Ok);
    EXPECT_EQ(WriteControl(Frame(0x66, {6})), CAN_ERR_RESOURCE) << "nothing would send it";
    StepBus();
    // An empty drain shows that the refused write never reached the bus and that nothing was
    // received.
    EXPECT_TRUE(Drain().empty());
    // A proper init afterwards still works, and the echoed 0x67 arriving last shows the refused
    // init left nothing that blocks the controller.
    InitController();
    Echo(Frame(0x67, {7}));
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().ID, 0x67u);
}

TEST_F(ControlCodeTest, InitWhoseRegisterTestFailsAnswersResource) {
    Bring("two_keys.reg");
    // The first device's file is closed before the second activation is opened, and CloseDevice
    // also drops it from the fixture's list.
    CloseDevice();
    // The same driver, reconfigured to an I/O base where no card answers.
    ASSERT_NE(Activate(u"Drivers\\ISA\\orvaisa_nocard"), nullptr);
    device = OpenDevice(u"CAN3:");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in(16, 0);
    // A failed register test is not a refusal: the call succeeds, last error is 0, four bytes come
    // back, and only the reply word carries CAN_ERR_RESOURCE.
    Answer answer = Control(IOCTL_CAN_INIT, in, 4);
    EXPECT_TRUE(answer.Ok);
    EXPECT_EQ(answer.LastError, 0u);
    EXPECT_EQ(answer.Returned, 4u);
    EXPECT_EQ(answer.Word(0), CAN_ERR_RESOURCE);
    // With 3 output bytes there is no room for that word, so the same init is refused with 87 and
    // all three bytes keep kFill.
    answer = Control(IOCTL_CAN_INIT, in, 3);
    EXPECT_FALSE(answer.Ok);
    EXPECT_EQ(answer.LastError, 87u);
    EXPECT_EQ(answer.Out, std::vector<uint8_t>(3, kFill));
}

TEST_F(ControlCodeTest, ParametersSetGetAndClose) {
    Bring();
    SetParameter(CAN_PARAM_LISTENONLY, 1);
    SetParameter(CAN_PARAM_DUALFILTER, 1);
    EXPECT_EQ(GetParameter(CAN_PARAM_DUALFILTER), 1u);
    EXPECT_EQ(GetParameter(CAN_PARAM_LISTENONLY), 1u);
    SetParameter(CAN_PARAM_ACCCODE, 0xCAFEBABE);
    SetParameter(CAN_PARAM_ACCMASK, 0x1);
    SetParameter(CAN_PARAM_TIMESTAMP, 7);
    // Only bytes of the value count for the flags.
    SetParameter(CAN_PARAM_LISTENONLY, 0x100);
    EXPECT_EQ(GetParameter(CAN_PARAM_LISTENONLY), 0u);

    // Close resets the acceptance code to 0, the mask to all ones and dual filter to 0, but the
    // timestamp setting of 7 survives.
    Answer closed = Control(IOCTL_CAN_CLOSE, {}, 4);
    ASSERT_TRUE(closed.Ok);
    EXPECT_EQ(GetParameter(CAN_PARAM_ACCCODE), 0u);
    EXPECT_EQ(GetParameter(CAN_PARAM_ACCMASK), 0xFFFFFFFFu);
    EXPECT_EQ(GetParameter(CAN_PARAM_DUALFILTER), 0u);
    EXPECT_EQ(GetParameter(CAN_PARAM_TIMESTAMP), 7u);
}

TEST_F(ControlCodeTest, RefusedDualFilterKeepsFlag) {
    Bring();
    SetParameter(CAN_PARAM_DUALFILTER, 1);
    // A 14-byte dual-filter request is refused whatever its value: the all-ones value here and the
    // zero value below both fail, and neither changes the flag set to 1 before.
    Answer refused = Control(IOCTL_CAN_SETPARAM, SetRequest(CAN_PARAM_DUALFILTER, 14), 4);
    ASSERT_FALSE(refused.Ok);
    std::vector<uint8_t> zero = Words({CAN_PARAM_DUALFILTER, 0});
    zero.resize(14, 0);
    ASSERT_FALSE(Control(IOCTL_CAN_SETPARAM, zero, 4).Ok);
    EXPECT_EQ(GetParameter(CAN_PARAM_DUALFILTER), 1u);
}

TEST_F(ControlCodeTest, CounterFrequency) {
    Bring();
    // The reply is the error word followed by the 64-bit frequency, low word first, 12 bytes in
    // all.
    Answer answer = Control(IOCTL_CAN_GETPARAM, Words({CAN_PARAM_COUNTERFREQ}), 12);
    ASSERT_TRUE(answer.Ok);
    EXPECT_EQ(answer.Returned, 12u);
    EXPECT_EQ(answer.Word(0), CAN_ERR_OK);
    EXPECT_NE(uint64_t(answer.Word(1)) | (uint64_t(answer.Word(2)) << 32), 0u);

    // Under the injected fault the call still succeeds with last error 0 and 12 bytes, reporting
    // only CAN_ERR_PARAMVALUE in word 0. TearDown clears the fault.
    cetest::InjectFault(cetest::Fault::CounterFrequency);
    answer = Control(IOCTL_CAN_GETPARAM, Words({CAN_PARAM_COUNTERFREQ}), 12);
    ASSERT_TRUE(answer.Ok);
    EXPECT_EQ(answer.LastError, 0u);
    EXPECT_EQ(answer.Returned, 12u);
    EXPECT_EQ(answer.Word(0), CAN_ERR_PARAMVALUE);
}

// Builds the type word followed by little-endian UTF-16 characters cycling through a to z, then an
// optional two-byte zero. For 3 characters that is 4 + 6 + 2 = 12 bytes.
std::vector<uint8_t> EventNameRequest(size_t chars, bool terminated = true) {
    std::vector<uint8_t> in = Words({CAN_PARAM_EVENTNAME});
    for (size_t i = 0; i < chars; ++i) {
        char16_t c = u'a' + i % 26;
        in.push_back(c & 0xFF);
        in.push_back(c >> 8);
    }
    if (terminated) {
        in.push_back(0);
        in.push_back(0);
    }
    return in;
}

TEST_F(ControlCodeTest, EventNameOf260CharactersFitsAnd261DoesNot) {
    Bring();
    // 260 characters make 4 + 520 + 2 = 526 bytes and are accepted. 261 characters make 528 bytes
    // and are refused with 87.
    Answer fits = Control(IOCTL_CAN_SETPARAM, EventNameRequest(260), 4);
    EXPECT_TRUE(fits.Ok);
    EXPECT_EQ(fits.Word(0), CAN_ERR_OK);
    Answer tooLong = Control(IOCTL_CAN_SETPARAM, EventNameRequest(261), 4);
    EXPECT_FALSE(tooLong.Ok);
    EXPECT_EQ(tooLong.LastError, 87u);
    // The terminator must lie inside the request: one byte short cuts it off.
    std::vector<uint8_t> cut = EventNameRequest(10);
    // Dropping the last byte leaves 25 bytes, with half of the terminator missing.
    cut.pop_back();
    EXPECT_FALSE(Control(IOCTL_CAN_SETPARAM, cut, 4).Ok);
    EXPECT_FALSE(Control(IOCTL_CAN_SETPARAM, EventNameRequest(10, false), 4).Ok);
}

// Requests run concurrently: names set from two threads at once each free the name they
// replace, whatever the interleaving (the sanitized build's leak check sees one that is
// not freed).
TEST_F(ControlCodeTest, EventNamesSetFromTwoThreadsLeaveNoNameBehind) {
    Bring();
    auto setNames = [this] {
        // Each thread sets 2000 names of 8 to 15 characters, so lengths vary and each set replaces
        // a name of a different size.
        for (int i = 0; i < 2000; ++i) EXPECT_TRUE(Control(IOCTL_CAN_SETPARAM, EventNameRequest(8 + i % 8), 4).Ok);
    };
    std::thread other(setNames);
    setNames();
    other.join();
}

// An address the driver cannot map takes nothing from the queue.
TEST_F(ControlCodeTest, UnmappableAddressesTakeNothing) {
    Bring();
    InitController();
    // One received message is queued before any of the refusals, so the final drain can show
    // whether a refused request took it.
    Echo(Frame(0x42, {4, 2}));
    EXPECT_FALSE(Control(IOCTL_CAN_READ, RecordRequest(nullptr), 4).Ok);
    EXPECT_FALSE(Control(IOCTL_CAN_READEX, RecordRequest(nullptr), 4).Ok);
    EXPECT_FALSE(Control(IOCTL_CAN_READMANY, ArrayRequest(nullptr, 4), 8).Ok);
    std::vector<CanMessageTimed> array(2);
    // 0x0AAAAAAB records of 24 bytes overflow 32 bits.
    Answer overflow = Control(IOCTL_CAN_READMANY, ArrayRequest(array.data(), 0x0AAAAAABu), 8);
    EXPECT_FALSE(overflow.Ok);
    EXPECT_EQ(overflow.LastError, 87u);
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x42u);
}

// A record on a page the caller can read but not write: the codes that fill a record
// refuse it (87) and take nothing, instead of faulting in the driver; the write code,
// which only reads its record, sends from there.
TEST_F(ControlCodeTest, ReadOnlyRecordsAreRefusedForFillingOnly) {
    Bring();
    InitController();
    Echo(Frame(0x42, {4, 2}));
    // One anonymous page holds a frame to send. It is made read-only only after the frame is
    // copied in.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    CanMessage send = Frame(0x43, {4, 3});
    std::memcpy(page, &send, sizeof send);
    ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
    struct Case {
        const char* what;
        DWORD code;
        std::vector<uint8_t> in;
    } refused[] = {
        {"read", IOCTL_CAN_READ, RecordRequest(page)},
        {"readex", IOCTL_CAN_READEX, RecordRequest(page)},
        {"readmany", IOCTL_CAN_READMANY, ArrayRequest(page, 2)},
    };
    for (const Case& c : refused) {
        Answer answer = Control(c.code, c.in, 8);
        EXPECT_FALSE(answer.Ok) << c.what;
        EXPECT_EQ(answer.LastError, 87u) << c.what;
    }
    // WriteControl copies the message into a writable local before sending, so this first send
    // does not use the read-only page. The request below sends straight from the page.
    EXPECT_EQ(WriteControl(*static_cast<const CanMessage*>(page)), CAN_ERR_OK) << "a record to send may be const";
    Answer sent = Control(IOCTL_CAN_WRITE, RecordRequest(page), 4);
    ASSERT_TRUE(sent.Ok);
    EXPECT_EQ(sent.Word(0), CAN_ERR_OK);
    StepBus();
    std::vector<CanMessageTimed> got = Drain();
    // Expected order: the earlier echo 0x42, then the two 0x43 sends. A refused read taking 0x42
    // would leave two.
    ASSERT_EQ(got.size(), 3u) << "the refused reads took nothing";
    EXPECT_EQ(got[0].ID, 0x42u);
    EXPECT_EQ(got[1].ID, 0x43u);
    EXPECT_EQ(got[2].ID, 0x43u);
    munmap(page, 4096);
}

TEST_F(ControlCodeTest, ReadManyTakesAtMostCount) {
    Bring();
    InitController();
    for (uint32_t id = 1; id <= 3; ++id) Echo(Frame(id, {static_cast<uint8_t>(id)}));
    std::vector<CanMessageTimed> array(4);
    // With three queued messages and a count of 2, the reply is error word 0 and taken count 2,
    // and only array[0] and array[1] are filled, with ids 1 and 2.
    Answer two = Control(IOCTL_CAN_READMANY, ArrayRequest(array.data(), 2), 8);
    ASSERT_TRUE(two.Ok);
    EXPECT_EQ(two.Returned, 8u);
    EXPECT_EQ(two.Word(0), 0u);
    EXPECT_EQ(two.Word(1), 2u);
    EXPECT_EQ(array[0].ID, 1u);
    EXPECT_EQ(array[1].ID, 2u);
    // Too small a reply for the count: refused before anything is taken, so the message
    // is still there for the next request.
    array[0] = CanMessageTimed{};
    Answer shortReply = Control(IOCTL_CAN_READMANY, ArrayRequest(array.data(), 4), 4);
    EXPECT_FALSE(shortReply.Ok);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(array[0].ID, 0u) << "a refused request wrote a record";
    Answer third = Control(IOCTL_CAN_READMANY, ArrayRequest(array.data(), 4), 8);
    ASSERT_TRUE(third.Ok);
    EXPECT_EQ(third.Word(1), 1u);
    EXPECT_EQ(array[0].ID, 3u);
    // An empty queue is not an error for this code: the error word is 0 and the taken count is 0.
    Answer empty = Control(IOCTL_CAN_READMANY, ArrayRequest(array.data(), 4), 8);
    ASSERT_TRUE(empty.Ok);
    EXPECT_EQ(empty.Word(0), 0u);
    EXPECT_EQ(empty.Word(1), 0u);
}

// The reply of a batch write: the error word, then how many messages were taken.
TEST_F(ControlCodeTest, WriteManyRepliesErrorWordAndTaken) {
    Bring();
    InitController();
    std::vector<CanMessage> batch;
    // Three frames with ids 0x200 to 0x202, each carrying its index as one data byte.
    for (uint32_t id = 0; id < 3; ++id) batch.push_back(Frame(0x200 + id, {static_cast<uint8_t>(id)}));
    Answer answer = Control(IOCTL_CAN_WRITEMANY, ArrayRequest(batch.data(), 3), 8);
    ASSERT_TRUE(answer.Ok);
    EXPECT_EQ(answer.Returned, 8u);
    EXPECT_EQ(answer.Word(0), CAN_ERR_OK);
    EXPECT_EQ(answer.Word(1), 3u);
    // With room for the error word only, only the error word is written.
    Answer small = Control(IOCTL_CAN_WRITEMANY, ArrayRequest(batch.data(), 1), 4);
    ASSERT_TRUE(small.Ok);
    EXPECT_EQ(small.Returned, 4u);
    EXPECT_EQ(small.Word(0), CAN_ERR_OK);
    StepBus();
    std::vector<CanMessageTimed> got = Drain();
    // Three from the batch plus the one from the 4-byte request, so the last one is the batch's
    // first frame again, 0x200.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].ID, 0x200u);
}

TEST_F(ControlCodeTest, WriteManyStopsAtFullQueueAndCountsTaken) {
    Bring();  // QueueXMT 128 in echo.reg
    InitController();
    std::vector<CanMessage> batch(200, Frame(0x300, {1}));
    Answer answer = Control(IOCTL_CAN_WRITEMANY, ArrayRequest(batch.data(), 200), 8);
    ASSERT_TRUE(answer.Ok);
    // The call itself succeeds. The full queue is reported only in the error word, with word 1
    // counting what was taken.
    EXPECT_EQ(answer.Word(0), CAN_ERR_XMTQUEUEFULL);
    // One goes straight into the controller, 127 wait in the queue.
    EXPECT_EQ(answer.Word(1), 128u);
}

TEST_F(ControlCodeTest, TrueAnswersClearLastError) {
    Bring();
    for (DWORD code : {IOCTL_CAN_STATUS, IOCTL_CAN_SETBUSON, IOCTL_CAN_CLOSE}) {
        // Ioctl sets last error to kStaleError before each call, so a 0 here means the driver
        // itself cleared it on success.
        Answer answer = Control(code, {}, 4);
        EXPECT_TRUE(answer.Ok);
        EXPECT_EQ(answer.LastError, 0u);
    }
}

}  // namespace
}  // namespace drvtest
