#include "hw/net/socketcand_node.h"

#include <cctype>
#include <chrono>
#include <deque>

#include "ce_crt.h"
#include "hw/virtual_bus.h"

namespace hw::net {
namespace {

using Clock = std::chrono::steady_clock;
namespace sc = socketcand;

// Clients that read the raw mode's acknowledgement with one receive and compare it
// whole (python-can does) must get it alone: frames for a client that just entered raw
// mode wait this long. They are kept, not dropped.
constexpr auto kRawModeSettle = std::chrono::milliseconds(100);
// Longest message a frame takes on the wire ("< frame C0000123 4294.967295 ... > ").
constexpr size_t kFrameMessageBytes = 52;

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

struct SocketcandNode::Client {
    enum Mode { NoBus, Bcm, Raw } mode = NoBus;
    sc::Splitter splitter{256};
    std::deque<sc::Piece> pending;  // waiting for transmit room, in order
    // Frames for a client that just entered raw mode wait here until releaseAt.
    Clock::time_point releaseAt{};
    std::string held;
};

SocketcandNode::SocketcandNode(VirtualBus* bus, ServerConfig config)
    : BusPort(bus, config.acknowledges), config_(std::move(config)), loop_(this) {
    SetWaker([this] { loop_.Wake(); });
}

SocketcandNode::~SocketcandNode() { loop_.Stop(); }

bool SocketcandNode::Start(std::string* error) {
    if (!loop_.Listen(config_.address, config_.port, error)) return false;
    CePrintf("socketcand node %s: bus \"%s\" served on %s:%u\n", config_.node.c_str(), config_.busName.c_str(),
             config_.address.c_str(), Port());
    if (!IsLoopback(config_.address))
        CePrintf("socketcand node %s: %s is not loopback: other machines can reach this bus\n",
                 config_.node.c_str(), config_.address.c_str());
    loop_.Start();
    return true;
}

void SocketcandNode::Accepted(Connection& c) {
    c.state = std::make_shared<Client>();
    c.outLimit = config_.backlog * kFrameMessageBytes;
    ++clients_;
    loop_.Send(c, sc::kHi);
}

void SocketcandNode::Closed(Connection& c, const std::string& why) {
    auto* client = static_cast<Client*>(c.state.get());
    if (client && client->mode == Client::Raw && rawClients_ > 0 && --rawClients_ == 0) SetListening(false);
    --clients_;
}

void SocketcandNode::Error(Connection& c, std::string_view words) {
    ++protocolErrors_;
    loop_.Send(c, sc::FormatError(words));
}

bool SocketcandNode::Handle(Connection& c, Client& client, const sc::Piece& piece) {
    if (piece.kind == sc::Piece::Garbage) {
        Error(c, "text outside a command: " + piece.text);
        return true;
    }
    if (piece.kind == sc::Piece::Overlong) {
        Error(c, "command too long");
        return true;
    }
    const sc::Command cmd = sc::ParseCommand(piece.text);
    switch (cmd.verb) {
        case sc::Command::Open:
            if (client.mode != Client::NoBus) Error(c, "a bus is open already");
            else if (!SameName(cmd.bus, config_.busName)) Error(c, "could not open bus " + cmd.bus);
            else {
                client.mode = Client::Bcm;
                loop_.Send(c, sc::kOk);
            }
            return true;
        case sc::Command::RawMode:
        case sc::Command::BcmMode: {
            if (client.mode == Client::NoBus) {
                Error(c, "no bus open");
                return true;
            }
            const bool raw = cmd.verb == sc::Command::RawMode;
            if (raw && client.mode != Client::Raw) {
                if (rawClients_++ == 0) SetListening(true);
                client.releaseAt = Clock::now() + kRawModeSettle;
                loop_.Send(c, sc::kOk);
                client.mode = Client::Raw;
                return true;
            }
            if (!raw && client.mode == Client::Raw && --rawClients_ == 0) SetListening(false);
            client.mode = raw ? Client::Raw : Client::Bcm;
            loop_.Send(c, sc::kOk);
            return true;
        }
        case sc::Command::Send:
            if (client.mode == Client::NoBus) {
                Error(c, "no bus open");
                return true;
            }
            return Transmit(cmd.frame, c.id);
        case sc::Command::Echo:
            loop_.Send(c, sc::kEcho);
            return true;
        default:
            Error(c, cmd.error);
            return true;
    }
}

void SocketcandNode::RunPending(Connection& c, Client& client) {
    RunInOrder(loop_, c, client.pending, [&](const sc::Piece& item) { return Handle(c, client, item); });
}

void SocketcandNode::Received(Connection& c, std::string_view bytes) {
    auto& client = *static_cast<Client*>(c.state.get());
    std::vector<sc::Piece> pieces;
    client.splitter.Feed(bytes, &pieces);
    for (sc::Piece& p : pieces) client.pending.push_back(std::move(p));
    RunPending(c, client);
}

void SocketcandNode::Distribute() {
    TakeHeard(&heard_);
    if (heard_.empty()) return;
    std::string text;
    loop_.ForEach([&](Connection& c) {
        auto* client = static_cast<Client*>(c.state.get());
        if (!client || client->mode != Client::Raw) return;
        text.clear();
        size_t frames = 0;
        for (const HeardFrame& h : heard_) {
            if (h.origin == c.id) continue;
            text += sc::FormatFrame(h.frame, h.endNs);
            ++frames;
        }
        if (PollLoop::Overflows(c, client->held.size() + text.size())) {
            CePrintf("socketcand node %s: dropped client %s: it stopped reading (%zu frames waiting)\n",
                     config_.node.c_str(), c.peer.c_str(), (c.out.size() + client->held.size()) / kFrameMessageBytes + frames);
            ++droppedClients_;
            loop_.Drop(c, "stopped reading");
            return;
        }
        if (client->releaseAt != Clock::time_point{}) client->held += text;
        else loop_.Send(c, text);
    });
}

void SocketcandNode::Woken() {
    const auto now = Clock::now();
    loop_.ForEach([&](Connection& c) {
        auto* client = static_cast<Client*>(c.state.get());
        if (!client) return;
        if (client->releaseAt != Clock::time_point{} && now >= client->releaseAt) {
            client->releaseAt = {};
            loop_.Send(c, client->held);
            client->held = std::string();
        }
        if (c.paused) RunPending(c, *client);
    });
    Distribute();
}

int SocketcandNode::TimeoutMs() {
    const auto now = Clock::now();
    int timeout = -1;
    loop_.ForEach([&](Connection& c) {
        auto* client = static_cast<Client*>(c.state.get());
        if (!client || client->releaseAt == Clock::time_point{}) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client->releaseAt - now).count();
        const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        if (timeout < 0 || ms < timeout) timeout = ms;
    });
    return timeout;
}

}  // namespace hw::net
