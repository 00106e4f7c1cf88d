// An SLCAN (Lawicel) server over TCP as a node of the bus: the ASCII command set serial
// CAN adapters speak, for tools that reach such an adapter through a TCP socket
// (python-can's slcan interface with "socket://HOST:PORT"). Each client is a channel
// of its own: closed at first, opened with O (or L, listen only) at a bit rate that
// must be the bus's; frames both ways while open.
//
// A channel asked to open at another rate than the bus's is refused and its connection
// closed: clients that ignore the refusal would otherwise wait for frames for ever. A
// client that says nothing at all for a while after it connected is taken for one of a
// protocol that waits for a greeting (socketcand) and closed likewise.
//
// Flow and bounds as every server node (server_node.h): a client slower than the bus
// loses the frames it cannot take (F then says so), one that takes nothing is dropped;
// one that sends faster than the bus is not read until there is room.
#pragma once

#include <memory>
#include <string>

#include "ce_export.h"
#include "hw/net/server_node.h"
#include "hw/net/slcan_codec.h"

namespace hw::net {

class CEAPI SlcanNode final : public ServerNode {
public:
    SlcanNode(VirtualBus* bus, ServerConfig config);
    ~SlcanNode() override;

private:
    struct Client;
    std::shared_ptr<ClientBase> NewClient() override;
    void Leave(Connection& c) override;
    void Take(Connection& c, std::string_view bytes) override;
    void RunPending(Connection& c) override;
    void Tend(Connection& c) override;
    bool Listens(const Connection& c) const override;
    void Missed(Connection& c) override;
    unsigned Variant(const Connection& c) const override;
    void AppendFrame(unsigned variant, const HeardFrame& h, std::string* text) override;
    std::string_view Refusal() const override;

    bool Handle(Connection& c, Client& client, const slcan::Line& line);
    bool OpenChannel(Connection& c, Client& client, bool listenOnly);
    void SetOpen(Client& client, bool open);

    size_t openClients_ = 0;  // network thread only
};

}  // namespace hw::net
