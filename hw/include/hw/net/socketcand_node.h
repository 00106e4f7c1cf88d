// A socketcand server as a node of the bus: clients open this bench's bus by its name,
// switch to raw mode and then get every frame completed on the bus (with its bus time),
// and their `send` commands go onto the bus through arbitration like any node's frames.
// A frame a client sent goes to every other client, not back to its sender.
//
// Frames are stamped as socketcand stamps them, in seconds since the epoch, on a
// real-time bus (the bus's start on the system clock plus bus time); a virtual bus's
// frames keep their bus time.
//
// Bounds as every server node (server_node.h): a client slower than the bus loses the
// frames it cannot take, one that takes nothing is dropped; the bus thread never waits
// for it. A client that sends faster than the bus carries is not read until there is
// room (its own TCP window then holds it back): nothing it sent is lost.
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
    std::shared_ptr<ClientBase> NewClient() override;
    void Greet(Connection& c) override;
    void Leave(Connection& c) override;
    void Take(Connection& c, std::string_view bytes) override;
    void RunPending(Connection& c) override;
    void Tend(Connection& c) override;
    bool Listens(const Connection& c) const override;
    void AppendFrame(unsigned variant, const HeardFrame& h, std::string* text) override;
    size_t Held(const Connection& c) const override;
    void Deliver(Connection& c, std::string_view text) override;
    std::string_view Refusal() const override;

    // Answers false when the command must wait for room.
    bool Handle(Connection& c, Client& client, const socketcand::Piece& piece);
    bool HandleCommand(Connection& c, Client& client, const socketcand::Piece& piece);
    void Error(Connection& c, std::string_view words);

    // Added to bus time for the stamps: on a real-time bus the system clock's time at
    // the bus's start, in whole microseconds; 0 on a virtual bus.
    const uint64_t wallOffsetNs_;
    size_t rawClients_ = 0;  // network thread only
};

}  // namespace hw::net
