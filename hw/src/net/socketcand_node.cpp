#include "hw/net/socketcand_node.h"

#include <cctype>
#include <chrono>
#include <deque>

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
    : ServerNode(bus, std::move(config), "socketcand", kFrameMessageBytes) {}

SocketcandNode::~SocketcandNode() { StopServing(); }

std::shared_ptr<void> SocketcandNode::NewClient() { return std::make_shared<Client>(); }

void SocketcandNode::Greet(Connection& c) { loop_.Send(c, sc::kHi); }

void SocketcandNode::Leave(Connection& c) {
    auto* client = static_cast<Client*>(c.state.get());
    if (client->mode == Client::Raw && rawClients_ > 0 && --rawClients_ == 0) SetListening(false);
}

void SocketcandNode::Error(Connection& c, std::string_view words) {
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

void SocketcandNode::RunPending(Connection& c) {
    auto& client = *static_cast<Client*>(c.state.get());
    RunInOrder(loop_, c, client.pending, [&](const sc::Piece& item) { return Handle(c, client, item); });
}

void SocketcandNode::Take(Connection& c, std::string_view bytes) {
    Queue<sc::Piece>(*static_cast<Client*>(c.state.get()), bytes);
    RunPending(c);
}

bool SocketcandNode::Listens(const Connection& c) const {
    return static_cast<const Client*>(c.state.get())->mode == Client::Raw;
}

void SocketcandNode::AppendFrame(const Connection&, const HeardFrame& h, std::string* text) {
    *text += sc::FormatFrame(h.frame, h.endNs);
}

size_t SocketcandNode::Held(const Connection& c) const { return static_cast<const Client*>(c.state.get())->held.size(); }

std::string SocketcandNode::DropDetail(const Connection& c, size_t frames) const {
    const size_t waiting = (c.out.size() + Held(c)) / kFrameMessageBytes + frames;
    return " (" + std::to_string(waiting) + " frames waiting)";
}

void SocketcandNode::Deliver(Connection& c, const std::string& text) {
    auto& client = *static_cast<Client*>(c.state.get());
    if (client.releaseAt != Clock::time_point{}) client.held += text;
    else loop_.Send(c, text);
}

// Frames held for a client that just entered raw mode go out once it settled.
void SocketcandNode::Tend(Connection& c) {
    auto& client = *static_cast<Client*>(c.state.get());
    if (client.releaseAt != Clock::time_point{} && Clock::now() >= client.releaseAt) {
        client.releaseAt = {};
        loop_.Send(c, client.held);
        client.held = std::string();
    }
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
