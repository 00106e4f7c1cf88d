#include "hw/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ce_crt.h"

namespace hw {
namespace {

constexpr int kConnectPollMs = 50;
constexpr int kStalledCloseMs = 1000;
constexpr int64_t kWarnEveryMs = 1000;
constexpr auto kBatchPeriod = std::chrono::milliseconds(2);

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

LogOutput::LogOutput(Target target, std::string path, Options options, int fd, bool pipe)
    : target_(target),
      path_(std::move(path)),
      options_(std::move(options)),
      pipe_(pipe),
      capacity_(options_.bufferBytes ? options_.bufferBytes : 1),
      fd_(fd),
      connected_(!pipe) {
    active_.bytes.resize(capacity_);
    spare_.bytes.resize(capacity_);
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

bool LogOutput::Put(const void* data, size_t size) {
    std::unique_lock lock(mu_);
    if (!connected_.load(std::memory_order_relaxed) || active_.used + size > capacity_) {
        ++putRecords_;
        ++handledRecords_;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::memcpy(active_.bytes.data() + active_.used, data, size);
    active_.used += size;
    ++active_.records;
    ++putRecords_;
    const bool wake = idle_;
    idle_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
    return true;
}

bool LogOutput::Flush(unsigned timeoutMs) {
    std::unique_lock lock(mu_);
    const uint64_t target = putRecords_;
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return handledRecords_ >= target; });
}

uint64_t LogOutput::Written() const { return written_.load(); }

uint64_t LogOutput::Dropped() const { return dropped_.load(); }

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
    const uint64_t dropped = dropped_.load();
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
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    if (!pipe_ && !options_.header.empty()) Emit(options_.header.data(), options_.header.size());
    std::unique_lock lock(mu_);
    for (;;) {
        if (!stop_ && active_.used == 0) {
            idle_ = true;
            wake_.wait_for(lock, std::chrono::milliseconds(pipe_ ? kConnectPollMs : 1000),
                           [&] { return stop_ || active_.used > 0; });
            idle_ = false;
        }
        const bool stopping = stop_;
        std::swap(active_, spare_);
        lock.unlock();
        if (pipe_ && !connected_.load()) {
            if (spare_.records) dropped_.fetch_add(spare_.records);  // put before the reader left
            if (!stopping) TryConnect();
        } else if (spare_.used) {
            if (Emit(spare_.bytes.data(), spare_.used)) written_.fetch_add(spare_.records);
            else dropped_.fetch_add(spare_.records);
        }
        WarnDrops(stopping);
        lock.lock();
        handledRecords_ += spare_.records;
        spare_.used = 0;
        spare_.records = 0;
        done_.notify_all();
        if (stopping && active_.used == 0) break;
        // Let records gather while the bus is busy, rather than one wake-up each.
        if (!stopping) wake_.wait_for(lock, kBatchPeriod, [&] { return stop_; });
    }
    lock.unlock();
    if (connected_.load() && !options_.footer.empty()) Emit(options_.footer.data(), options_.footer.size());
}

}  // namespace hw
