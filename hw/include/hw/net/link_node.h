// One bus across processes: a socketcand client that joins this bench's bus to a bus
// served by another process's socketcand node. Frames completed here go there as
// `send` commands and are arbitrated again on the far bus; frames completed there come
// here and are arbitrated again on this bus. A frame never comes back: the server does
// not return a client's own frames, and the link does not forward what it sent itself.
//
// The link connects in the background and retries until the server is there (said
// once on the console); losing it later is reported and retried, never fatal. While it
// is not joined, frames of this bus are not forwarded (counted in NotForwarded).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ce_export.h"
#include "hw/net/bus_port.h"
#include "hw/net/poll_loop.h"
#include "hw/net/socketcand_codec.h"

namespace hw::net {

struct LinkConfig {
    std::string node;                // the node's name, for console lines
    std::string host = "127.0.0.1";  // IPv4 address of the serving process
    uint16_t port = 0;
    std::string remoteBus;           // the bus to open there
    size_t backlog = 8192;           // frames that may wait for the server to read
    bool acknowledges = true;
};

class CEAPI LinkNode final : public BusPort, private PollLoop::Handler {
public:
    LinkNode(VirtualBus* bus, LinkConfig config);
    ~LinkNode() override;

    bool Start(std::string* error);
    bool Joined() const { return joined_.load(); }
    uint64_t Joins() const { return joins_.load(); }
    uint64_t NotForwarded() const { return notForwarded_.load(); }

private:
    enum class State { Waiting, Connecting, Hello, Opening, Raw, Joined };
    void ConnectDone(Connection& c, bool ok, int errorNumber) override;
    void Received(Connection& c, std::string_view bytes) override;
    void Closed(Connection& c, const std::string& why) override;
    void Woken() override;
    int TimeoutMs() override;

    void TryConnect();
    void Lost(const std::string& why);
    bool Handle(const socketcand::Piece& piece);
    void RunPending();
    void WakeForQueued();
    void Forward();

    const LinkConfig config_;
    PollLoop loop_;
    // Network thread only.
    State state_ = State::Waiting;
    Connection* conn_ = nullptr;
    socketcand::Splitter splitter_{256};
    std::vector<socketcand::Piece> pending_;
    size_t pendingAt_ = 0;
    std::chrono::steady_clock::time_point retryAt_{};
    bool said_ = false;  // the waiting message was printed
    bool congested_ = false;
    bool queuedUnwoken_ = false;  // frames were queued for the bus since it was last woken
    std::vector<HeardFrame> heard_;

    std::atomic<bool> joined_{false};
    std::atomic<uint64_t> joins_{0}, notForwarded_{0};
};

}  // namespace hw::net
