// A plain TCP client on loopback for the network node suites: what a peer of the
// servers sends and sees, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hw/net/socketcand_codec.h"
#include "stream_reader.h"
#include "wait_until.h"

namespace nettest {

// Polls `done` until it holds; false after `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    return waittest::WaitUntil(done, std::chrono::milliseconds(timeoutMs));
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
    bool Connect(uint16_t port, int receiveBuffer = 0) { return Open(receiveBuffer) && ConnectOpened(port); }

    // Connect in two steps: the socket first (a descriptor), then the connection.
    bool Open(int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        reader_.Attach(fd_);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    bool ConnectOpened(uint16_t port) {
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
        return reader_.ReadUntil(text, got, timeoutMs);
    }
    // As ReadUntil, up to the first byte that is one of `bytes`.
    bool ReadUntilAnyOf(std::string_view bytes, std::string* got, int timeoutMs = 10000) {
        return reader_.ReadUntilAnyOf(bytes, got, timeoutMs);
    }
    // Everything that arrives within `ms`.
    std::string ReadFor(int ms) { return reader_.ReadFor(ms); }
    // Whether the server closed the connection within `ms` (what it sent is dropped).
    bool ClosedWithin(int ms) { return reader_.EndedWithin(ms); }

    void Close() {
        reader_.Release();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }
    // Whether the stream ended in a reset rather than an orderly end.
    bool WasReset() const { return reader_.WasReset(); }

private:
    int fd_ = -1;
    streamtest::StreamReader reader_;
};

// `count` clients that open with `opening` and then read a byte every half second, on a
// thread of their own: peers that have all but stopped reading. Empty if one could not
// connect.
class HalfOpenClients {
public:
    HalfOpenClients(uint16_t port, int count, std::string_view opening) {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<Client>());
            if (!clients_.back()->Connect(port, 4096)) {
                clients_.clear();
                return;
            }
            clients_.back()->Send(opening);
        }
        trickle_ = std::thread([this] {
            while (!stop_.load()) {
                for (auto& c : clients_) {
                    char b;
                    recv(c->Fd(), &b, 1, MSG_DONTWAIT);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    ~HalfOpenClients() {
        stop_.store(true);
        if (trickle_.joinable()) trickle_.join();
    }
    bool Connected() const { return !clients_.empty(); }

private:
    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<bool> stop_{false};
    std::thread trickle_;
};

}  // namespace nettest
