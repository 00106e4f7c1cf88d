// The output behind recorder files and monitors: records cross the end of its ring and
// come out whole and in order, formatted on the writer's side when asked, and a reader
// that stops reading costs whole records, counted, never a blocked Put.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "hw/log_output.h"
#include "stream_reader.h"
#include "tools.h"

namespace {

using hw::LogOutput;
using hwtest::TempDir;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Record i: 1 to 28 bytes (the most the ring below takes), each byte telling its record.
std::string Record(int i) {
    std::string r(static_cast<size_t>(1 + i * 7 % 28), '\0');
    for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<char>('A' + (i + static_cast<int>(k)) % 26);
    return r;
}

// Brackets the record; records starting with 'Z' become nothing.
size_t Bracket(const void* record, size_t size, char* out) {
    const char* r = static_cast<const char*>(record);
    if (size && r[0] == 'Z') return 0;
    out[0] = '[';
    std::memcpy(out + 1, r, size);
    out[size + 1] = ']';
    return size + 2;
}

struct RingCase {
    const char* name;
    bool formatted;
    int flushEvery;  // records put between two flushes; the rest of a full ring is dropped
};

class LogOutputRing : public ::testing::TestWithParam<RingCase> {};

TEST_P(LogOutputRing, RecordsComeOutWholeAndInOrderAcrossTheRingsEnd) {
    const RingCase& c = GetParam();
    TempDir dir;
    LogOutput::Options options;
    options.owner = "test";
    options.bufferBytes = 64;
    options.header = "<";
    options.footer = ">";
    if (c.formatted) {
        options.format = Bracket;
        options.formattedBytes = 2 + 28;
    }
    std::string error;
    auto out = LogOutput::Open(LogOutput::Target::File, dir / "out", options, &error);
    ASSERT_TRUE(out) << error;
    ASSERT_EQ(out->BufferBytes(), 64u);
    std::string expected = "<";
    uint64_t accepted = 0, refused = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string r = Record(i);
        if (!out->Put(r.data(), r.size())) {
            ++refused;
            continue;
        }
        ++accepted;
        if (!c.formatted) {
            expected += r;
        } else if (r[0] != 'Z') {
            expected += "[" + r + "]";
        }
        if (i % c.flushEvery == c.flushEvery - 1) {
            ASSERT_TRUE(out->Flush());
        }
    }
    ASSERT_TRUE(out->Flush());
    EXPECT_EQ(out->Written(), accepted);
    EXPECT_EQ(out->Dropped(), refused);
    if (c.flushEvery == 1) {
        EXPECT_EQ(refused, 0u);  // an empty ring takes any record
    }
    if (c.flushEvery > 10) {
        EXPECT_GT(refused, 0u);
    }
    out.reset();
    EXPECT_EQ(ReadFile(dir / "out"), expected + ">");
}

INSTANTIATE_TEST_SUITE_P(Table, LogOutputRing,
                         ::testing::Values(RingCase{"as_put", false, 1}, RingCase{"as_put_two_at_once", false, 2},
                                           RingCase{"as_put_ring_overflowing", false, 50},
                                           RingCase{"formatted", true, 1},
                                           RingCase{"formatted_ring_overflowing", true, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe whose reader stops reading: the pipe fills, then the ring; Put goes on refusing
// whole records. What the reader gets afterwards is the header and whole records in
// order, exactly the ones counted as written.
TEST(LogOutputPipe, AStalledReaderCostsWholeCountedRecords) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LogOutput::Options options;
    options.owner = "test";
    options.bufferBytes = 4096;
    options.header = "HEADER\n";
    std::string error;
    auto out = LogOutput::Open(LogOutput::Target::File, fifo, options, &error);
    ASSERT_TRUE(out) << error;
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (int i = 0; i < 3000 && !out->Connected(); ++i) usleep(10'000);
    ASSERT_TRUE(out->Connected());

    constexpr int kRecords = 50'000;  // 800 KB: far beyond the pipe and the ring
    int refused = 0;
    for (int i = 0; i < kRecords; ++i) {
        char r[17];
        std::snprintf(r, sizeof r, "%015d\n", i);
        refused += !out->Put(r, 16);
    }
    EXPECT_GT(refused, 0);

    streamtest::StreamReader drained(reader);
    std::thread drain([&] { drained.ReadToEnd(60'000); });  // until the output closes
    EXPECT_TRUE(out->Flush(60'000));
    const uint64_t written = out->Written();
    EXPECT_EQ(written + out->Dropped(), static_cast<uint64_t>(kRecords));
    out.reset();
    drain.join();
    ::close(reader);
    const std::string& got = drained.Buffer();

    ASSERT_EQ(got.rfind("HEADER\n", 0), 0u);
    const std::string records = got.substr(7);
    ASSERT_EQ(records.size() % 16, 0u);
    EXPECT_EQ(records.size() / 16, written);
    long last = -1;
    for (size_t at = 0; at < records.size(); at += 16) {
        const std::string r = records.substr(at, 16);
        ASSERT_EQ(r.back(), '\n') << "at byte " << at;
        const long seq = std::stol(r);
        ASSERT_GT(seq, last) << "at byte " << at;
        last = seq;
    }
}

}  // namespace
