// Where a node writes its log: a file, a named pipe, standard error or the device's
// console, without ever blocking the bus thread. Put copies a record into a ring of fixed
// size (allocated when opened), without a lock or a system call; a writer thread of the
// output's own takes the records out as they come and writes them, so a reader following
// the file (`tail -f`, `tshark -i PIPE`) sees each record as it happens. A node may put
// its raw event and leave the formatting to the writer (Options::format), so that the
// bus thread pays for a copy only. A record that does not fit (the disk or the pipe's
// reader is slower than the bus), or that comes while a named pipe has no reader, is
// dropped whole and counted, and the writer warns on standard error (at most once a
// second, and when it closes).
//
// A named pipe is opened without waiting for a reader; the writer looks for one every
// 50 ms and starts each reader with the header (a pcap reader needs its file header).
// Thread-safety: Put from one thread at a time (the bus's); the rest from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ce_export.h"

namespace hw {

class CEAPI LogOutput {
public:
    enum class Target { File, Stderr, Console };
    // Turns one record as put into the bytes written, on the writer thread: writes at
    // most Options::formattedBytes into `out` and answers how many (0: nothing).
    using Formatter = std::function<size_t(const void* record, size_t size, char* out)>;
    struct Options {
        std::string owner;          // for warnings: the node's name
        size_t bufferBytes = 256 * 1024;  // the ring, and as much again for the writer
        std::string header;         // written first (to every reader of a named pipe)
        std::string footer;         // written when the output closes
        Formatter format;           // null: records are written as put
        size_t formattedBytes = 0;  // the most `format` writes for one record
    };

    // Opens `path` for Target::File (a named pipe stays a pipe; anything else is created
    // or truncated). Answers null with the reason in *error. Throws std::bad_alloc when
    // the buffers cannot be had.
    static std::unique_ptr<LogOutput> Open(Target target, const std::string& path, Options options,
                                           std::string* error);
    ~LogOutput();  // writes what is buffered (a stalled pipe gets a second), then the footer
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // One record (at most half the ring, less 4 bytes), whole or not at all; false when
    // it was dropped.
    bool Put(const void* data, size_t size);
    // Waits until every record put so far was written or dropped; false on time-out.
    bool Flush(unsigned timeoutMs = 5000);

    bool Connected() const { return connected_.load(); }  // false while a pipe has no reader
    uint64_t Written() const;  // records written
    uint64_t Dropped() const;  // records dropped
    size_t BufferBytes() const { return capacity_; }  // the ring's

private:
    LogOutput(Target target, std::string path, Options options, int fd, bool pipe);
    void ThreadMain();
    bool RingEmpty() const;
    // Moves whole records from the ring into staging_ (formatted when asked), as many as
    // staging_ holds; answers how many, and the bytes staged in *bytes.
    uint32_t TakeRecords(size_t* bytes);
    void WakeWriter();
    bool TryConnect();
    bool WriteAll(const char* data, size_t size);
    bool Emit(const char* data, size_t size);
    void WarnDrops(bool closing);

    const Target target_;
    const std::string path_;
    const Options options_;
    const bool pipe_;
    const size_t capacity_;  // a power of two
    int fd_;  // writer thread only (after construction); -1 while a pipe has no reader

    // The ring: each record is its length (4 bytes) and its bytes, padded to 4, never
    // split at the ring's end (a length of kWrap sends the reader back to the start).
    // Positions count bytes from the start and wrap at 2^32.
    std::vector<char> ring_;
    std::vector<char> staging_;  // writer thread only: records on their way out

    // The bus thread's side, on a cache line of its own: it alone moves head_ (after
    // writing the record), and reads tail_ only when its last look says the ring is full.
    struct alignas(64) Producer {
        std::atomic<uint32_t> head{0};
        uint32_t tailSeen = 0;
        std::atomic<uint64_t> dropped{0};  // refused by Put
    } producer_;
    // The writer's side: it alone moves tail_ (after taking records out) and done_
    // (after writing or dropping them).
    struct alignas(64) Consumer {
        std::atomic<uint32_t> tail{0};
        std::atomic<uint32_t> done{0};
        std::atomic<uint64_t> written{0};
        std::atomic<uint64_t> dropped{0};  // taken while a pipe had no reader, or failed
    } consumer_;
    alignas(64) std::atomic<bool> idle_{false};  // the writer waits for the next record
    std::atomic<bool> connected_;

    std::mutex mu_;  // for waits only: the bus thread takes it only to wake an idle writer
    std::condition_variable wake_, done_;
    bool stop_ = false;  // guarded by mu_
    uint64_t reportedDrops_ = 0;   // writer thread only
    int64_t lastWarnMs_ = -1'000'000;
    std::thread thread_;
};

}  // namespace hw
