// Plain read and write requests on "CAN1:": markers, byte counts, in-band error words.
#include "driver_fixture.h"

namespace drvtest {
namespace {

// Stream requests tested through ReadFile and WriteFile. The first four bytes of the buffer select
// the read form, and errors come back in-band while the call itself still answers TRUE.
class StreamTest : public DriverTest {
protected:
    // ReadFile with `count` bytes of a buffer that starts with `marker`; answers the count.
    DWORD Read(std::vector<uint8_t>& buffer, uint32_t marker, DWORD count) {
        if (buffer.size() < count) buffer.resize(count);
        // A count below 4 leaves no room for a marker, so the buffer is sent untouched.
        if (buffer.size() >= 4) std::memcpy(buffer.data(), &marker, 4);
        // Preset to 0xDEAD so that a call which never sets the count shows up.
        DWORD got = 0xDEAD;
        EXPECT_TRUE(ReadFile(device, buffer.data(), count, &got, nullptr));
        return got;
    }
    DWORD Write(CanMessage& msg, DWORD count = sizeof(CanMessage)) {
        DWORD written = 0xDEAD;
        EXPECT_TRUE(WriteFile(device, &msg, count, &written, nullptr));
        return written;
    }
    // Queues three echoed frames with IDs 1, 2 and 3, each carrying its own ID as its one data
    // byte.
    void EchoThree() {
        InitController();
        for (uint32_t id = 1; id <= 3; ++id) Echo(Frame(id, {static_cast<uint8_t>(id)}));
    }
    uint32_t Word0(const std::vector<uint8_t>& buffer) {
        uint32_t word;
        std::memcpy(&word, buffer.data(), 4);
        return word;
    }
};

TEST_F(StreamTest, ReadOneInArrivalOrderThenEmpty) {
    Bring();
    InitController();
    Echo(Frame(0x10, {1}));
    Echo(Frame(0x20, {2}));
    std::vector<uint8_t> buffer(16);
    ASSERT_EQ(Read(buffer, CAN_READ_ONE, 16), 16u);
    EXPECT_EQ(Word0(buffer), 0x10u);
    ASSERT_EQ(Read(buffer, CAN_READ_ONE, 16), 16u);
    EXPECT_EQ(Word0(buffer), 0x20u);
    // On an empty queue the read answers only 4 bytes, which hold the error word in place of a
    // record.
    ASSERT_EQ(Read(buffer, CAN_READ_ONE, 16), 4u);
    EXPECT_EQ(Word0(buffer), CAN_ERR_RCVQUEUEEMPTY);
}

TEST_F(StreamTest, ReadManyTimedTakesWholeRecordsOnly) {
    Bring();
    EchoThree();
    std::vector<uint8_t> buffer(240);
    // A timed record is 24 bytes, so 48 takes exactly two of them (IDs 1 and 2), and the first
    // word is the first record's ID.
    ASSERT_EQ(Read(buffer, CAN_READ_MANY_TIMED, 48), 48u);
    EXPECT_EQ(Word0(buffer), 1u);
    // Too small for one record: nothing is taken.
    ASSERT_EQ(Read(buffer, CAN_READ_MANY_TIMED, 23), 4u);
    EXPECT_EQ(Word0(buffer), CAN_ERR_RCVQUEUEEMPTY);
    // With 240 bytes on offer, only the one remaining record is taken (ID 3, 24 bytes).
    ASSERT_EQ(Read(buffer, CAN_READ_MANY_TIMED, 240), 24u);
    EXPECT_EQ(Word0(buffer), 3u);
    ASSERT_EQ(Read(buffer, CAN_READ_MANY_TIMED, 240), 4u);
}

TEST_F(StreamTest, ReadManyTimedDrainsAll) {
    Bring();
    EchoThree();
    std::vector<uint8_t> buffer(240);
    // All three timed records fit: 3 × 24 = 72 bytes.
    ASSERT_EQ(Read(buffer, CAN_READ_MANY_TIMED, 240), 72u);
    std::vector<uint8_t> after(16);
    EXPECT_EQ(Read(after, CAN_READ_ONE, 16), 4u);
}

// Unknown markers and counts too small for the form take nothing and write nothing.
TEST_F(StreamTest, RequestsThatCannotBeServedAnswerZero) {
    Bring();
    EchoThree();
    struct Case {
        uint32_t marker;
        DWORD count;
    };
    // The markers 0 and 0x80000004 are not read forms. A count of 15 is below a 16-byte record, 23
    // is below a 24-byte timed one, and 3 is too short to hold a marker.
    for (Case c : {Case{0, 64}, Case{0x80000004u, 64}, Case{CAN_READ_ONE, 15}, Case{CAN_READ_ONE_TIMED, 23},
                   Case{CAN_READ_ONE, 3}}) {
        std::vector<uint8_t> buffer(64, 0x77);
        if (c.count >= 4) std::memcpy(buffer.data(), &c.marker, 4);
        std::vector<uint8_t> before = buffer;
        DWORD got = 0xDEAD;
        ASSERT_TRUE(ReadFile(device, buffer.data(), c.count, &got, nullptr));
        EXPECT_EQ(got, 0u) << std::hex << c.marker << " " << c.count;
        EXPECT_EQ(buffer, before);
    }
    // All three frames must still be queued, which shows that none of the refused requests took
    // anything.
    EXPECT_EQ(Drain().size(), 3u);
}

TEST_F(StreamTest, StatusMessageReadLikeAnyOther) {
    Bring("queue2.reg");  // QueueRCV 2: the second frame becomes the overrun marker
    InitController();
    Echo(Frame(0x1, {}));
    Echo(Frame(0x2, {}));
    std::vector<uint8_t> buffer(16);
    ASSERT_EQ(Read(buffer, CAN_READ_ONE, 16), 16u);
    CanMessage msg;
    std::memcpy(&msg, buffer.data(), 16);
    EXPECT_EQ(msg.ID, CAN_ID_RCVQUEUEOVERRUN);
    EXPECT_EQ(msg.MSGTYPE, CAN_MSGTYPE_STATUS);
}

TEST_F(StreamTest, WriteAnswersSixteenEvenForIdentifierFour) {
    Bring();
    InitController();
    CanMessage msg = Frame(0x4, {9});
    // The answer is 16 and the record stays as it was, even though a reply of 4 would also write
    // an error word over the ID.
    EXPECT_EQ(Write(msg), 16u);
    EXPECT_EQ(msg.ID, 0x4u);
    StepBus();
    std::vector<CanMessageTimed> got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0x4u);
}

TEST_F(StreamTest, WriteWithFullQueueAnswersFourAndErrorWord) {
    Bring();
    InitController();
    std::vector<CanMessage> batch(128, Frame(0x300, {1}));
    // No StepBus follows, so the 128 frames stay in the transmit queue and fill it.
    Answer answer = Control(IOCTL_CAN_WRITEMANY, ArrayRequest(batch.data(), 128), 8);
    ASSERT_EQ(answer.Word(0), CAN_ERR_OK);
    CanMessage msg = Frame(0x301, {});
    EXPECT_EQ(Write(msg), 4u);
    // On a refusal the error word replaces the first four bytes of the record, which hold its ID.
    EXPECT_EQ(msg.ID, CAN_ERR_XMTQUEUEFULL);
}

TEST_F(StreamTest, ShortWriteSendsNothing) {
    Bring();
    InitController();
    CanMessage msg = Frame(0x5, {5});
    CanMessage before = msg;
    // A count of 15 is short of a whole 16-byte record, so the write answers 0 and leaves the
    // record as it was.
    EXPECT_EQ(Write(msg, 15), 0u);
    EXPECT_EQ(std::memcmp(&msg, &before, sizeof msg), 0);
    StepBus();
    EXPECT_TRUE(Drain().empty());
}

}  // namespace
}  // namespace drvtest
