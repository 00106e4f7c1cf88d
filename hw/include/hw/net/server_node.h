// What the bus's TCP servers (socketcand, SLCAN) share: a listening poll loop, the count
// of clients and its bound, the frames heard on the bus handed to every client that
// listens (never back to the client that sent one), and the bound on what waits for a
// client, console lines for what happens to clients included.
//
// Bounds: every byte waiting for a client, answers and frames alike, counts against
// `backlog` frames' worth of output. Over it, the client's commands wait and it is not
// read (TCP then holds it back), and the bus's frames it cannot take are lost for it
// alone (counted; a console line at most once a second): a client that reads slower
// than the bus keeps its connection. One whose output has not moved for `stallMs`
// took nothing at all: it is dropped with a reset and a console line. A frame is
// formatted once for all the clients that see it alike, so clients that stall cost
// the others nothing but a count.
//
// The hooks run on the network thread. A node calls StopServing() first thing in its
// destructor, so that no hook runs while its own members go.
#pragma once

#include <atomic>
#include <chrono>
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
    size_t backlog = 8192;             // frames' worth of output a client may have waiting
    bool acknowledges = true;
    size_t maxClients = 256;           // more are told so and closed
    bool verbose = false;              // every command a client sends on the console
    int stallMs = 5000;                // a client whose output stood still this long is dropped
};

class CEAPI ServerNode : public BusPort, private PollLoop::Handler {
public:
    ~ServerNode() override;

    // Binds and starts the network thread; false with a sentence in *error.
    bool Start(std::string* error);
    uint16_t Port() const { return loop_.ListeningPort(); }

    size_t Clients() const { return clients_.load(); }
    uint64_t DroppedClients() const { return droppedClients_.load(); }
    // Clients closed unserved: over the bound, or no descriptor left to take them.
    uint64_t RefusedClients() const { return refusedClients_.load(); }
    // Frames of the bus that clients were too slow to take, summed over clients.
    uint64_t FramesLost() const { return framesLost_.load(); }

protected:
    using Clock = std::chrono::steady_clock;

    // What the server keeps of each client; a protocol's client state derives from it.
    struct ClientBase {
        virtual ~ClientBase() = default;
        Clock::time_point wakeAt{};  // when the protocol's Tend must run next; {} for never
        uint64_t lost = 0;           // frames it could not take
        uint64_t malformed = 0;      // commands it sent that were not commands
        bool farewellSaid = false;   // its end was said on the console already
        uint64_t lossWindow = 0;     // the node's loss window it last lost frames in
    };

    // `protocol` begins the node's console lines; `frameBytes` is the longest a frame
    // takes on the wire, which turns the backlog into a bound on a client's output.
    ServerNode(VirtualBus* bus, ServerConfig config, const char* protocol, size_t frameBytes);
    void StopServing() { loop_.Stop(); }

    // A new client's state, kept in its connection.
    virtual std::shared_ptr<ClientBase> NewClient() = 0;
    // A client came (after it was counted), or went (before it is no longer counted).
    virtual void Greet(Connection& c) {}
    virtual void Leave(Connection& c) {}
    // A client's bytes: queue its commands and run what can run.
    virtual void Take(Connection& c, std::string_view bytes) = 0;
    // Runs the commands of a client that waited for room.
    virtual void RunPending(Connection& c) = 0;
    // Each round, and by the client's wakeAt, before its waiting commands run.
    virtual void Tend(Connection& c) {}
    // Whether the client takes the bus's frames now.
    virtual bool Listens(const Connection& c) const = 0;
    // Frames were lost for this client: it was too slow, or the network thread was.
    virtual void Missed(Connection& c) {}
    // Clients that see frames alike share a variant (0 to kVariants - 1); each frame is
    // formatted once per variant.
    static constexpr unsigned kVariants = 2;
    virtual unsigned Variant(const Connection& c) const { return 0; }
    // Adds a frame as the clients of `variant` see it.
    virtual void AppendFrame(unsigned variant, const HeardFrame& h, std::string* text) = 0;
    // Output the client holds back itself, which counts against its bound.
    virtual size_t Held(const Connection& c) const { return 0; }
    // Hands a client its frames.
    virtual void Deliver(Connection& c, std::string_view text) { loop_.Send(c, text); }
    // What a client is told before it is closed for want of room on the server.
    virtual std::string_view Refusal() const = 0;

    // For the protocols' command handlers, on the network thread.
    // Whether an answer may go to the client now; when not, its commands wait.
    bool Room(const Connection& c) const;
    // Console lines beginning with the node's name, and for one client.
    void Say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void SayClient(const Connection& c, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // A client's text as a console line shows it: control bytes escaped, cut short.
    static std::string Printable(std::string_view text);
    // A command as it came, for `verbose`.
    void Heard(const Connection& c, std::string_view command) const;
    // A command that is none: said for a client's first, counted for the rest.
    void Malformed(Connection& c, std::string_view command, std::string_view why);
    // Closes a client after what waits for it went out; `why` for the console.
    void Refuse(Connection& c, std::string_view why);

    template <class Client>
    static Client& StateOf(const Connection& c) {
        return static_cast<Client&>(*static_cast<ClientBase*>(c.state.get()));
    }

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
    struct Formatted {
        std::string text;
        std::vector<size_t> ends;  // where each heard frame's text ends
        bool done = false;
    };

    void Accepted(Connection& c) override;
    void Received(Connection& c, std::string_view bytes) override;
    void Closed(Connection& c, const std::string& why) override;
    void AcceptFailed(int errorNumber) override;
    void Woken() override;
    int TimeoutMs() override;
    void Distribute();
    const Formatted& FormatFor(unsigned variant);
    void Offer(Connection& c, const Formatted& f, bool ownFrames);
    void Lose(Connection& c, uint64_t frames);
    void SayLosses(Clock::time_point now);
    bool DropIfStalled(Connection& c, Clock::time_point now);

    const char* const protocol_;
    const size_t frameBytes_;
    std::atomic<size_t> clients_{0};
    std::atomic<uint64_t> droppedClients_{0}, refusedClients_{0}, framesLost_{0};
    // Network thread only.
    std::vector<HeardFrame> heard_;
    uint64_t lastHeardDropped_ = 0;
    Formatted formatted_[kVariants];
    std::string scratch_;
    bool saidFull_ = false;         // "no more clients" was said since the last one came
    bool saidNoDescriptor_ = false;  // likewise for want of descriptors
    uint64_t lossUnsaid_ = 0;       // frames lost since the last line about it
    size_t lossClients_ = 0;        // clients that lost them
    uint64_t lossWindow_ = 1;       // counts the loss lines said
    std::string lossPeer_;          // one of them
    Clock::time_point lossSaidAt_{};
};

}  // namespace hw::net
