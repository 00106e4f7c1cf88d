// A socketcand server as a node of the bus: clients open this bench's bus by its name,
// switch to raw mode and then get every frame completed on the bus (with its bus time),
// and their `send` commands go onto the bus through arbitration like any node's frames.
// A frame a client sent goes to every other client, not back to its sender.
//
// A client that stops reading is dropped once its unsent output passes `backlog` frames
// (counted in DroppedClients, with a console line); the bus thread never waits for it.
// A client that sends faster than the bus carries is not read until there is room
// (its own TCP window then holds it back): nothing it sent is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ce_export.h"
#include "hw/net/bus_port.h"
#include "hw/net/poll_loop.h"
#include "hw/net/socketcand_codec.h"

namespace hw::net {

struct ServerConfig {
    std::string node;                  // the node's name, for console lines
    std::string busName;               // what clients open
    std::string address = "127.0.0.1";
    uint16_t port = 0;                 // 0: any free port
    size_t backlog = 8192;             // frames a client may fall behind
    bool acknowledges = true;
};

class CEAPI SocketcandNode final : public BusPort, private PollLoop::Handler {
public:
    SocketcandNode(VirtualBus* bus, ServerConfig config);
    ~SocketcandNode() override;

    // Binds and starts the network thread; false with a sentence in *error.
    bool Start(std::string* error);
    uint16_t Port() const { return loop_.ListeningPort(); }

    size_t Clients() const { return clients_.load(); }
    uint64_t DroppedClients() const { return droppedClients_.load(); }
    uint64_t ProtocolErrors() const { return protocolErrors_.load(); }

private:
    struct Client;
    void Accepted(Connection& c) override;
    void Received(Connection& c, std::string_view bytes) override;
    void Closed(Connection& c, const std::string& why) override;
    void Woken() override;
    int TimeoutMs() override;

    // Answers false when the command must wait for transmit room.
    bool Handle(Connection& c, Client& client, const socketcand::Piece& piece);
    void Error(Connection& c, std::string_view words);
    void RunPending(Connection& c, Client& client);
    void Distribute();

    const ServerConfig config_;
    PollLoop loop_;
    std::atomic<size_t> clients_{0};
    std::atomic<uint64_t> droppedClients_{0}, protocolErrors_{0};
    std::vector<HeardFrame> heard_;  // network thread only
    size_t rawClients_ = 0;          // network thread only
};

}  // namespace hw::net
