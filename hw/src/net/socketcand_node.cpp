#include "hw/net/socketcand_node.h"

#include <cctype>
#include <chrono>
#include <deque>

#include "hw/virtual_bus.h"

namespace hw::net {
namespace {

namespace sc = socketcand;

// Clients that read the raw mode's acknowledgement with one receive and compare it
// whole (python-can does) must get it alone: frames for a client that just entered raw
// mode wait this long. They are kept, not dropped.
constexpr auto kRawModeSettle = std::chrono::milliseconds(100);
// Longest message a frame takes on the wire ("< frame C0000123 1797543190.123456 ... > ").
constexpr size_t kFrameMessageBytes = 56;

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

uint64_t WallOffsetNs(const VirtualBus* bus) {
    if (!bus || bus->Clock() != BusClock::RealTime) return 0;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t wallNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    // Whole microseconds: two frames' stamps then differ by exactly their bus times'.
    return (wallNs - bus->NowNs()) / 1000 * 1000;
}

}  // namespace

struct SocketcandNode::Client : ClientBase {
    enum Mode { NoBus, Bcm, Raw } mode = NoBus;
    bool spoke = false;  // a message came from it
    sc::Splitter splitter{256};
    std::deque<sc::Piece> pending;  // waiting for room, in order
    // Frames for a client that just entered raw mode wait here until releaseAt.
    Clock::time_point releaseAt{};
    std::string held;
};

SocketcandNode::SocketcandNode(VirtualBus* bus, ServerConfig config)
    : ServerNode(bus, std::move(config), "socketcand", kFrameMessageBytes), wallOffsetNs_(WallOffsetNs(bus)) {}

SocketcandNode::~SocketcandNode() { StopServing(); }

std::shared_ptr<ServerNode::ClientBase> SocketcandNode::NewClient() { return std::make_shared<Client>(); }

void SocketcandNode::Greet(Connection& c) { loop_.Send(c, sc::kHi); }

std::string_view SocketcandNode::Refusal() const { return "< error this server takes no more clients >"; }

void SocketcandNode::Leave(Connection& c) {
    if (StateOf<Client>(c).mode == Client::Raw && rawClients_ > 0 && --rawClients_ == 0) SetListening(false);
}

void SocketcandNode::Error(Connection& c, std::string_view words) { loop_.Send(c, sc::FormatError(words)); }

bool SocketcandNode::Handle(Connection& c, Client& client, const sc::Piece& piece) {
    if (!Room(c)) return false;
    switch (piece.kind) {
        case sc::Piece::Garbage:
            if (!client.spoke) {
                // Text before any message: a client of a protocol that speaks first, such
                // as SLCAN, which would otherwise wait for answers that never come.
                Error(c, "this is a socketcand server; it speaks in messages between angle brackets");
                Refuse(c, "sent \"" + Printable(piece.text) + "\" before any < > message: it speaks another protocol");
                return true;
            }
            Malformed(c, piece.text, "text outside a command");
            Error(c, "text outside a command: " + piece.text);
            return true;
        case sc::Piece::Overlong:
            client.spoke = true;
            Malformed(c, "< " + piece.text, "command too long");
            Error(c, "command too long");
            return true;
        case sc::Piece::Message:
            client.spoke = true;
            Heard(c, "< " + piece.text + " >");
            return HandleCommand(c, client, piece);
    }
    return true;
}

bool SocketcandNode::HandleCommand(Connection& c, Client& client, const sc::Piece& piece) {
    const sc::Command cmd = sc::ParseCommand(piece.text);
    switch (cmd.verb) {
        case sc::Command::Open:
            if (client.mode != Client::NoBus) {
                Error(c, "a bus is open already");
            } else if (!SameName(cmd.bus, config_.busName)) {
                SayClient(c, "asked for bus \"%s\"; the bus served here is \"%s\"", cmd.bus.c_str(),
                          config_.busName.c_str());
                Error(c, "could not open bus " + cmd.bus);
            } else {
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
                client.wakeAt = client.releaseAt;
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
            Malformed(c, "< " + piece.text + " >", cmd.error);
            Error(c, cmd.error);
            return true;
    }
}

void SocketcandNode::RunPending(Connection& c) {
    auto& client = StateOf<Client>(c);
    RunInOrder(loop_, c, client.pending, [&](const sc::Piece& item) { return Handle(c, client, item); });
}

void SocketcandNode::Take(Connection& c, std::string_view bytes) {
    Queue<sc::Piece>(StateOf<Client>(c), bytes);
    RunPending(c);
}

bool SocketcandNode::Listens(const Connection& c) const { return StateOf<Client>(c).mode == Client::Raw; }

void SocketcandNode::AppendFrame(unsigned, const HeardFrame& h, std::string* text) {
    *text += sc::FormatFrame(h.frame, h.endNs + wallOffsetNs_);
}

size_t SocketcandNode::Held(const Connection& c) const { return StateOf<Client>(c).held.size(); }

void SocketcandNode::Deliver(Connection& c, std::string_view text) {
    auto& client = StateOf<Client>(c);
    if (client.releaseAt != Clock::time_point{}) client.held += text;
    else loop_.Send(c, text);
}

// Frames held for a client that just entered raw mode go out once it settled.
void SocketcandNode::Tend(Connection& c) {
    auto& client = StateOf<Client>(c);
    if (client.releaseAt != Clock::time_point{} && Clock::now() >= client.releaseAt) {
        client.releaseAt = {};
        client.wakeAt = {};
        loop_.Send(c, client.held);
        std::string().swap(client.held);
    }
}

}  // namespace hw::net
