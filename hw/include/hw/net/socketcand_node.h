// A socketcand server as a node of the bus: clients open this bench's bus by its name,
// switch to raw mode and then get every frame completed on the bus (with its bus time),
// and their `send` commands go onto the bus through arbitration like any node's frames.
// A frame a client sent goes to every other client, not back to its sender.
//
// A client that stops reading is dropped once its unsent output passes `backlog` frames
// (counted in DroppedClients, with a console line); the bus thread never waits for it.
// A client that sends faster than the bus carries is not read until there is room
// (its own TCP window then holds it back): nothing it sent is lost. (server_node.h)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ce_export.h"
#include "hw/net/server_node.h"
#include "hw/net/socketcand_codec.h"

namespace hw::net {

class CEAPI SocketcandNode final : public ServerNode {
public:
    SocketcandNode(VirtualBus* bus, ServerConfig config);
    ~SocketcandNode() override;

private:
    struct Client;
    std::shared_ptr<void> NewClient() override;
    void Greet(Connection& c) override;
    void Leave(Connection& c) override;
    void Take(Connection& c, std::string_view bytes) override;
    void RunPending(Connection& c) override;
    void Tend(Connection& c) override;
    bool Listens(const Connection& c) const override;
    void AppendFrame(const Connection& c, const HeardFrame& h, std::string* text) override;
    size_t Held(const Connection& c) const override;
    std::string DropDetail(const Connection& c, size_t frames) const override;
    void Deliver(Connection& c, const std::string& text) override;
    int TimeoutMs() override;

    // Answers false when the command must wait for transmit room.
    bool Handle(Connection& c, Client& client, const socketcand::Piece& piece);
    void Error(Connection& c, std::string_view words);

    size_t rawClients_ = 0;  // network thread only
};

}  // namespace hw::net
