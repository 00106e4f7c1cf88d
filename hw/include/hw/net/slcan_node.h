// An SLCAN (Lawicel) server over TCP as a node of the bus: the ASCII command set serial
// CAN adapters speak, for tools that reach such an adapter through a TCP socket
// (python-can's slcan interface with "socket://HOST:PORT"). Each client is a channel
// of its own: closed at first, opened with O (or L, listen only) at a bit rate that
// must be the bus's; frames both ways while open.
//
// Flow and bounds as the socketcand node: a client that stops reading is dropped after
// `backlog` frames (counted, console line); one that sends faster than the bus is not
// read until there is room.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ce_export.h"
#include "hw/net/bus_port.h"
#include "hw/net/poll_loop.h"
#include "hw/net/slcan_codec.h"
#include "hw/net/socketcand_node.h"

namespace hw::net {

class CEAPI SlcanNode final : public BusPort, private PollLoop::Handler {
public:
    SlcanNode(VirtualBus* bus, ServerConfig config);
    ~SlcanNode() override;

    bool Start(std::string* error);
    uint16_t Port() const { return loop_.ListeningPort(); }

    size_t Clients() const { return clients_.load(); }
    uint64_t DroppedClients() const { return droppedClients_.load(); }

private:
    struct Client;
    void Accepted(Connection& c) override;
    void Received(Connection& c, std::string_view bytes) override;
    void Closed(Connection& c, const std::string& why) override;
    void Woken() override;

    bool Handle(Connection& c, Client& client, const slcan::Line& line);
    void RunPending(Connection& c, Client& client);
    void SetOpen(Client& client, bool open);
    void Distribute();

    const ServerConfig config_;
    PollLoop loop_;
    std::atomic<size_t> clients_{0};
    std::atomic<uint64_t> droppedClients_{0};
    std::vector<HeardFrame> heard_;  // network thread only
    size_t openClients_ = 0;         // network thread only
    uint64_t lastHeardDropped_ = 0;  // network thread only
};

}  // namespace hw::net
