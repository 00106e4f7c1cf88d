#include "hw/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ce_crt.h"
#include "ce_hal.h"

namespace hw {
namespace {

constexpr int kConnectPollMs = 50;
constexpr int kStalledCloseMs = 1000;
constexpr int64_t kWarnEveryMs = 1000;
constexpr auto kBatchPeriod = std::chrono::milliseconds(2);
constexpr auto kShortestPause = std::chrono::microseconds(100);

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::unique_ptr<LogOutput> LogOutput::Open(Target target, const std::string& path, Options options,
                                           std::string* error) {
    int fd = -1;
    bool pipe = false;
    if (target == Target::File) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            pipe = true;
        } else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (error) *error = "cannot write \"" + path + "\": it is a directory";
            return nullptr;
        } else {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                if (error) *error = "cannot open \"" + path + "\": " + std::strerror(errno);
                return nullptr;
            }
        }
    }
    try {
        return std::unique_ptr<LogOutput>(new LogOutput(target, path, std::move(options), fd, pipe));
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
}

namespace {

constexpr uint32_t kLengthBytes = 4;  // before each record in the ring
constexpr uint32_t kWrap = 0xFFFFFFFF;  // as a length: the next record is at the ring's start
constexpr auto kIdleWait = std::chrono::milliseconds(20);

// The largest power of two not above `bytes` (at least 64), so that ring positions wrap
// with a mask.
size_t RingSize(size_t bytes) {
    size_t size = 64;
    while (size <= bytes / 2) size *= 2;
    return size;
}

uint32_t Padded(size_t size) { return static_cast<uint32_t>((size + 3) & ~size_t{3}); }

}  // namespace

LogOutput::LogOutput(Target target, std::string path, Options options, int fd, bool pipe)
    : target_(target),
      path_(std::move(path)),
      options_(std::move(options)),
      pipe_(pipe),
      capacity_(RingSize(options_.bufferBytes)),
      fd_(fd),
      ring_(capacity_),
      staging_(std::max(capacity_, options_.formattedBytes)),
      connected_(!pipe) {
    thread_ = std::thread([this] { ThreadMain(); });
}

LogOutput::~LogOutput() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// The bus thread's side: no lock and no system call, unless the writer sleeps for want of
// records (once per quiet spell).
bool LogOutput::Put(const void* data, size_t size) {
    Producer& p = producer_;
    const uint32_t head = p.head.load(std::memory_order_relaxed);
    const uint32_t need = kLengthBytes + Padded(size);
    const uint32_t at = head & static_cast<uint32_t>(capacity_ - 1);
    // A record that would cross the ring's end starts at its beginning instead.
    const uint32_t skip = capacity_ - at < need ? static_cast<uint32_t>(capacity_ - at) : 0;
    // At most half the ring, so that a record always fits an empty ring wherever it starts.
    if (!connected_.load(std::memory_order_relaxed) || size > capacity_ / 2 - kLengthBytes) {
        p.dropped.store(p.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return false;
    }
    if (skip + need > capacity_ - (head - p.tailSeen)) {
        p.tailSeen = consumer_.tail.load(std::memory_order_acquire);
        if (skip + need > capacity_ - (head - p.tailSeen)) {
            p.dropped.store(p.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return false;
        }
    }
    char* ring = ring_.data();
    if (skip) std::memcpy(ring + at, &kWrap, kLengthBytes);
    const uint32_t length = static_cast<uint32_t>(size);
    char* record = ring + ((at + skip) & (capacity_ - 1));
    std::memcpy(record, &length, kLengthBytes);
    std::memcpy(record + kLengthBytes, data, size);
    p.head.store(head + skip + need, std::memory_order_release);
    if (idle_.load(std::memory_order_relaxed)) WakeWriter();
    return true;
}

void LogOutput::WakeWriter() {
    idle_.store(false, std::memory_order_relaxed);
    { std::lock_guard lock(mu_); }
    wake_.notify_one();
}

bool LogOutput::Flush(unsigned timeoutMs) {
    const uint32_t target = producer_.head.load(std::memory_order_acquire);
    WakeWriter();
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<int32_t>(consumer_.done.load(std::memory_order_acquire) - target) >= 0;
    });
}

uint64_t LogOutput::Written() const { return consumer_.written.load(); }

uint64_t LogOutput::Dropped() const { return producer_.dropped.load() + consumer_.dropped.load(); }

bool LogOutput::RingEmpty() const {
    return producer_.head.load(std::memory_order_acquire) == consumer_.tail.load(std::memory_order_relaxed);
}

uint32_t LogOutput::TakeRecords(size_t* bytes) {
    const uint32_t head = producer_.head.load(std::memory_order_acquire);
    uint32_t tail = consumer_.tail.load(std::memory_order_relaxed);
    const char* ring = ring_.data();
    uint32_t records = 0;
    size_t used = 0;
    while (tail != head) {
        const uint32_t at = tail & static_cast<uint32_t>(capacity_ - 1);
        uint32_t length;
        std::memcpy(&length, ring + at, kLengthBytes);
        if (length == kWrap) {
            tail += static_cast<uint32_t>(capacity_ - at);
            continue;
        }
        const char* record = ring + at + kLengthBytes;
        if (options_.format) {
            if (used + options_.formattedBytes > staging_.size()) break;
            used += options_.format(record, length, staging_.data() + used);
        } else {
            if (used + length > staging_.size()) break;
            std::memcpy(staging_.data() + used, record, length);
            used += length;
        }
        tail += kLengthBytes + Padded(length);
        ++records;
    }
    consumer_.tail.store(tail, std::memory_order_release);
    *bytes = used;
    return records;
}

bool LogOutput::TryConnect() {
    // Without a reader the open fails at once (ENXIO) instead of waiting for one.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = fd;
    if (!WriteAll(options_.header.data(), options_.header.size())) return false;
    connected_.store(true);
    return true;
}

// Writes on the writer thread. A pipe is non-blocking, so a reader that stops reading
// holds the writer only until the output closes; a reader that leaves ends the
// connection (the next reader gets the header again).
bool LogOutput::WriteAll(const char* data, size_t size) {
    int64_t stalledSince = -1;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            stalledSince = -1;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && pipe_) {
            bool stopping;
            {
                std::lock_guard lock(mu_);
                stopping = stop_;
            }
            if (stopping) {
                if (stalledSince < 0) stalledSince = MonotonicMs();
                if (MonotonicMs() - stalledSince > kStalledCloseMs) break;
            }
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, kConnectPollMs);
            continue;
        }
        break;
    }
    if (size == 0) return true;
    if (pipe_) {
        // The reader left (EPIPE; SIGPIPE is blocked on this thread) or stalled at close.
        ::close(fd_);
        fd_ = -1;
        connected_.store(false);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
        }
    }
    return false;
}

bool LogOutput::Emit(const char* data, size_t size) {
    switch (target_) {
        case Target::File: return WriteAll(data, size);
        case Target::Stderr: {
            const bool ok = std::fwrite(data, 1, size, stderr) == size;
            std::fflush(stderr);
            return ok;
        }
        case Target::Console: CePrintf("%.*s", static_cast<int>(size), data); return true;
    }
    return false;
}

void LogOutput::WarnDrops(bool closing) {
    const uint64_t dropped = Dropped();
    if (dropped == reportedDrops_) return;
    const int64_t now = MonotonicMs();
    if (!closing && now - lastWarnMs_ < kWarnEveryMs) return;
    lastWarnMs_ = now;
    reportedDrops_ = dropped;
    const char* where = target_ == Target::File ? path_.c_str() : target_ == Target::Stderr ? "standard error" : "the console";
    std::fprintf(stderr, "%s: %s is not taking the log as fast as the bus makes it: %llu records dropped so far\n",
                 options_.owner.c_str(), where, static_cast<unsigned long long>(dropped));
}

void LogOutput::ThreadMain() {
    cehal::PlaceHardwareThread();
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    if (!pipe_ && !options_.header.empty()) Emit(options_.header.data(), options_.header.size());
    auto lastTake = std::chrono::steady_clock::now();
    uint32_t lastTail = 0;
    for (;;) {
        bool stopping;
        {
            std::unique_lock lock(mu_);
            if (!stop_ && RingEmpty()) {
                // Put wakes an idle writer; a wake-up missed in the instant the writer goes
                // idle costs at most one wait. A pipe without a reader is looked at again.
                idle_.store(true, std::memory_order_seq_cst);
                if (RingEmpty())
                    wake_.wait_for(lock, pipe_ ? std::chrono::milliseconds(kConnectPollMs) : kIdleWait,
                                   [&] { return stop_ || !idle_.load(std::memory_order_relaxed); });
                idle_.store(false, std::memory_order_relaxed);
            }
            stopping = stop_;
        }
        size_t bytes = 0;
        const uint32_t records = TakeRecords(&bytes);
        if (pipe_ && !connected_.load()) {
            consumer_.dropped.fetch_add(records);  // put before the reader left
            if (!stopping) TryConnect();
        } else if (bytes) {
            if (Emit(staging_.data(), bytes)) consumer_.written.fetch_add(records);
            else consumer_.dropped.fetch_add(records);
        } else {
            consumer_.written.fetch_add(records);  // records that format to nothing
        }
        WarnDrops(stopping);
        consumer_.done.store(consumer_.tail.load(std::memory_order_relaxed), std::memory_order_release);
        { std::lock_guard lock(mu_); }
        done_.notify_all();
        if (stopping) {
            if (RingEmpty()) break;
            continue;
        }
        // Let records gather while the bus is busy, rather than one write each, but wake
        // again by the time the ring would be a quarter full at the pace it fills, so
        // that a writer late to be scheduled still finds room.
        const auto now = std::chrono::steady_clock::now();
        const uint32_t tail = consumer_.tail.load(std::memory_order_relaxed);
        auto pause = std::chrono::duration_cast<std::chrono::microseconds>(kBatchPeriod);
        if (tail != lastTail) {
            const auto quarter = (now - lastTake) * static_cast<int64_t>(capacity_ / 4) / (tail - lastTail);
            pause = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(quarter), kShortestPause, pause);
        }
        lastTake = now;
        lastTail = tail;
        if (producer_.head.load(std::memory_order_acquire) - tail < capacity_ / 4) {
            std::unique_lock lock(mu_);
            wake_.wait_for(lock, pause, [&] { return stop_; });
        }
    }
    if (connected_.load() && !options_.footer.empty()) Emit(options_.footer.data(), options_.footer.size());
}

}  // namespace hw
