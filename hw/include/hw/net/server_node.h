// What the bus's TCP servers (socketcand, SLCAN) share: a listening poll loop, the count
// of clients, the frames heard on the bus handed to every client that listens (never back
// to the client that sent one), and the bound on what a client may fall behind: one that
// stopped reading is dropped with a reset, counted, and named on the console. A protocol
// gives its per-client state, how it takes a client's bytes, and how it writes a frame.
//
// The hooks run on the network thread. A node calls StopServing() first thing in its
// destructor, so that no hook runs while its own members go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce_export.h"
#include "hw/net/bus_port.h"
#include "hw/net/poll_loop.h"

namespace hw::net {

struct ServerConfig {
    std::string node;                  // the node's name, for console lines
    std::string busName;               // what clients open
    std::string address = "127.0.0.1";
    uint16_t port = 0;                 // 0: any free port
    size_t backlog = 8192;             // frames a client may fall behind
    bool acknowledges = true;
};

class CEAPI ServerNode : public BusPort, private PollLoop::Handler {
public:
    ~ServerNode() override;

    // Binds and starts the network thread; false with a sentence in *error.
    bool Start(std::string* error);
    uint16_t Port() const { return loop_.ListeningPort(); }

    size_t Clients() const { return clients_.load(); }
    uint64_t DroppedClients() const { return droppedClients_.load(); }

protected:
    // `protocol` begins the node's console lines; `frameBytes` is the longest a frame
    // takes on the wire, which turns the backlog into a bound on a client's output.
    ServerNode(VirtualBus* bus, ServerConfig config, const char* protocol, size_t frameBytes);
    void StopServing() { loop_.Stop(); }

    // A new client's state, kept in its connection.
    virtual std::shared_ptr<void> NewClient() = 0;
    // A client came (after it was counted), or went (before it is no longer counted).
    virtual void Greet(Connection& c) {}
    virtual void Leave(Connection& c) {}
    // A client's bytes: queue its commands and run what can run.
    virtual void Take(Connection& c, std::string_view bytes) = 0;
    // Runs the commands of a client that waited for transmit room.
    virtual void RunPending(Connection& c) = 0;
    // Each round, before the client's waiting commands run.
    virtual void Tend(Connection& c) {}
    // Whether the client takes the bus's frames now.
    virtual bool Listens(const Connection& c) const = 0;
    // Frames were lost before the network thread took them.
    virtual void HeardLost() {}
    // Adds a frame as the client sees it.
    virtual void AppendFrame(const Connection& c, const HeardFrame& h, std::string* text) = 0;
    // Output the client holds back itself, which counts against its bound.
    virtual size_t Held(const Connection& c) const { return 0; }
    // What follows "it stopped reading" on the console when a client is dropped.
    virtual std::string DropDetail(const Connection& c, size_t frames) const { return ""; }
    // Hands a client its frames.
    virtual void Deliver(Connection& c, const std::string& text) { loop_.Send(c, text); }
    // Milliseconds the loop may sleep at most (-1: until something happens).
    int TimeoutMs() override { return -1; }

    // For Take: cuts a client's bytes into commands with its splitter and queues them
    // behind those still waiting.
    template <class Command, class Client>
    static void Queue(Client& client, std::string_view bytes) {
        std::vector<Command> commands;
        client.splitter.Feed(bytes, &commands);
        for (Command& command : commands) client.pending.push_back(std::move(command));
    }

    const ServerConfig config_;
    PollLoop loop_;

private:
    void Accepted(Connection& c) override;
    void Received(Connection& c, std::string_view bytes) override;
    void Closed(Connection& c, const std::string& why) override;
    void Woken() override;
    void Distribute();

    const char* const protocol_;
    const size_t frameBytes_;
    std::atomic<size_t> clients_{0};
    std::atomic<uint64_t> droppedClients_{0};
    std::vector<HeardFrame> heard_;  // network thread only
    uint64_t lastHeardDropped_ = 0;  // network thread only
    std::string text_;               // network thread only
};

}  // namespace hw::net
