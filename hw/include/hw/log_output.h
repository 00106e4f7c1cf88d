// Where a node writes its log: a file, a named pipe, standard error or the device's
// console, without ever blocking the bus thread. Put copies a record into a buffer of
// fixed size (allocated when opened); a writer thread of the output's own writes it out
// at once, so a reader following the file (`tail -f`, `tshark -i PIPE`) sees each record
// as it happens. A record that does not fit (the disk or the pipe's reader is slower than
// the bus), or that comes while a named pipe has no reader, is dropped whole and counted,
// and the writer warns on standard error (at most once a second, and when it closes).
//
// A named pipe is opened without waiting for a reader; the writer looks for one every
// 50 ms and starts each reader with the header (a pcap reader needs its file header).
// Thread-safety: Put from one thread at a time (the bus's); the rest from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hw {

class LogOutput {
public:
    enum class Target { File, Stderr, Console };
    struct Options {
        std::string owner;          // for warnings: the node's name
        size_t bufferBytes = 256 * 1024;  // each of the two buffers
        std::string header;         // written first (to every reader of a named pipe)
        std::string footer;         // written when the output closes
    };

    // Opens `path` for Target::File (a named pipe stays a pipe; anything else is created
    // or truncated). Answers null with the reason in *error. Throws std::bad_alloc when
    // the buffers cannot be had.
    static std::unique_ptr<LogOutput> Open(Target target, const std::string& path, Options options,
                                           std::string* error);
    ~LogOutput();  // writes what is buffered (a stalled pipe gets a second), then the footer
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // One record, whole or not at all; false when it was dropped.
    bool Put(const void* data, size_t size);
    // Waits until every record put so far was written or dropped; false on time-out.
    bool Flush(unsigned timeoutMs = 5000);

    bool Connected() const { return connected_.load(); }  // false while a pipe has no reader
    uint64_t Written() const;  // records written
    uint64_t Dropped() const;  // records dropped
    size_t BufferBytes() const { return capacity_; }

private:
    LogOutput(Target target, std::string path, Options options, int fd, bool pipe);
    struct Chunk {
        std::vector<char> bytes;  // capacity fixed at construction; size() is what is held
        size_t used = 0;
        uint64_t records = 0;
    };
    void ThreadMain();
    bool TryConnect();
    bool WriteAll(const char* data, size_t size);
    bool Emit(const char* data, size_t size);
    void WarnDrops(bool closing);

    const Target target_;
    const std::string path_;
    const Options options_;
    const bool pipe_;
    const size_t capacity_;
    int fd_;  // writer thread only (after construction); -1 while a pipe has no reader

    mutable std::mutex mu_;
    std::condition_variable wake_, done_;
    Chunk active_;  // guarded by mu_: filled by Put
    Chunk spare_;   // writer thread only, between swaps
    uint64_t putRecords_ = 0;      // guarded by mu_
    uint64_t handledRecords_ = 0;  // guarded by mu_: written or dropped by the writer
    bool stop_ = false;            // guarded by mu_
    bool idle_ = false;            // guarded by mu_: the writer waits for the next record
    std::atomic<bool> connected_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> dropped_{0};
    uint64_t reportedDrops_ = 0;   // writer thread only
    int64_t lastWarnMs_ = -1'000'000;
    std::thread thread_;
};

}  // namespace hw
