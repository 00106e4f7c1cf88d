// Test support: reading what a peer writes to a socket, a pipe or a device file, bounded
// in time, into a buffer that the caller consumes as it finds what it waits for.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace streamtest {

class StreamReader {
public:
    // The reader does not own `fd`: its owner closes it.
    explicit StreamReader(int fd = -1) : fd_(fd) {}
    void Attach(int fd) {
        fd_ = fd;
        ended_ = reset_ = false;
        buffer_.clear();
    }
    // The stream is closed by its owner: nothing more is read, what came stays.
    void Release() { fd_ = -1; }

    // Waits up to `ms` for bytes and adds them to the buffer; false on time-out, at the
    // end of the stream, or without a stream.
    bool Fill(int ms) {
        if (fd_ < 0 || ended_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // nothing after all
        if (n <= 0) {
            ended_ = true;
            reset_ = n < 0 && errno == ECONNRESET;
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Reads until `text` has arrived after what earlier calls consumed; answers what came
    // up to and including it (consumed), or all that came on time-out or end.
    bool ReadUntil(std::string_view text, std::string* got = nullptr, int timeoutMs = 10000) {
        return Take(
            [&] {
                const size_t at = buffer_.find(text);
                return at == std::string::npos ? at : at + text.size();
            },
            got, timeoutMs);
    }

    // As ReadUntil, up to and including the first byte that is one of `bytes`.
    bool ReadUntilAnyOf(std::string_view bytes, std::string* got = nullptr, int timeoutMs = 10000) {
        return Take(
            [&] {
                const size_t at = buffer_.find_first_of(bytes);
                return at == std::string::npos ? at : at + 1;
            },
            got, timeoutMs);
    }

    // Reads until `count` bytes have arrived; answers them (consumed), or all that came
    // on time-out or end.
    bool ReadBytes(size_t count, std::string* got = nullptr, int timeoutMs = 10000) {
        return Take([&] { return buffer_.size() >= count ? count : std::string::npos; }, got, timeoutMs);
    }

    // Everything that arrives within `ms` (with what was there), consumed.
    std::string ReadFor(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Fill(Left(end))) {
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }

    // Reads until the stream ends, each wait for more bounded by `idleMs`; true when it ended.
    bool ReadToEnd(int idleMs) {
        while (Fill(idleMs)) {
        }
        return ended_;
    }

    // Whether the stream ended within `ms`; what came before is dropped.
    bool EndedWithin(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!ended_) {
            const int left = Left(end);
            if (left <= 0 || fd_ < 0) return false;
            Fill(left);
            buffer_.clear();
        }
        return true;
    }

    bool Ended() const { return ended_; }
    // Whether the stream ended in a reset rather than an orderly end.
    bool WasReset() const { return reset_; }
    // What came and was not consumed.
    std::string& Buffer() { return buffer_; }
    const std::string& Buffer() const { return buffer_; }

private:
    using Clock = std::chrono::steady_clock;

    static int Left(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    // `until` answers how many bytes of the buffer complete the read, or npos.
    template <class Until>
    bool Take(Until until, std::string* got, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t n = until();
            if (n != std::string::npos) {
                if (got) *got = buffer_.substr(0, n);
                buffer_.erase(0, n);
                return true;
            }
            const int left = Left(end);
            if (left <= 0 || !Fill(left)) {
                if (got) *got = buffer_;
                return false;
            }
        }
    }

    int fd_ = -1;
    bool ended_ = false;
    bool reset_ = false;
    std::string buffer_;
};

}  // namespace streamtest
