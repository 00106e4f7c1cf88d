// A plain TCP client on loopback for the network node suites: what a peer of the
// servers sends and sees, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hw/net/socketcand_codec.h"

namespace nettest {

// Polls `done` until it holds; false after `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Received {
    hw::CanFrame frame;
    uint64_t busNs;
};

// The frame messages in what a socketcand server wrote.
inline std::vector<Received> FramesIn(const std::string& text) {
    namespace sc = hw::net::socketcand;
    sc::Splitter splitter;
    std::vector<sc::Piece> pieces;
    splitter.Feed(text, &pieces);
    std::vector<Received> out;
    for (const auto& p : pieces) {
        Received r;
        if (p.kind == sc::Piece::Message && sc::ParseFrame(p.text, &r.frame, &r.busNs)) out.push_back(r);
    }
    return out;
}

class Client {
public:
    Client() = default;
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `receiveBuffer` > 0 shrinks the kernel's receive buffer (a peer that reads little).
    bool Connect(uint16_t port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads until `text` has arrived after what earlier calls consumed; answers what
    // came up to and including it (consumed), or all that came on time-out / close.
    bool ReadUntil(std::string_view text, std::string* got = nullptr, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t at = buffer_.find(text);
            if (at != std::string::npos) {
                if (got) *got = buffer_.substr(0, at + text.size());
                buffer_.erase(0, at + text.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) {
                if (got) *got = buffer_;
                return false;
            }
        }
    }

    // As ReadUntil, up to the first byte that is one of `bytes`.
    bool ReadUntilAnyOf(std::string_view bytes, std::string* got, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t at = buffer_.find_first_of(bytes);
            if (at != std::string::npos) {
                *got = buffer_.substr(0, at + 1);
                buffer_.erase(0, at + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) {
                *got = buffer_;
                return false;
            }
        }
    }

    // Everything that arrives within `ms`.
    std::string ReadFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) break;
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }

    // Whether the server closed the connection within `ms` (what it sent is dropped).
    bool ClosedWithin(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            Fill(static_cast<int>(left.count()));
            buffer_.clear();
        }
        return true;
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }
    // Whether the stream ended in a reset rather than an orderly end.
    bool WasReset() const { return reset_; }

private:
    // Waits up to `ms` for bytes; false on time-out or end of stream.
    bool Fill(int ms) {
        if (eof_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            reset_ = n < 0 && errno == ECONNRESET;
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
    bool reset_ = false;
    std::string buffer_;
};

}  // namespace nettest
