#include "hw/net/slcan_node.h"

#include <cstdio>
#include <deque>

#include "hw/virtual_bus.h"

namespace hw::net {
namespace {

// Longest frame line ("T1FFFFFFF8" + 16 data digits + time stamp + CR).
constexpr size_t kFrameLineBytes = 32;
// An SLCAN client speaks first; python-can's waits 2 s after it connected by default.
// One silent for longer waits for a greeting this protocol never gives.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// Said to such a client before it is closed, in the form a socketcand client reads.
constexpr std::string_view kNotSocketcand = "< error this is an SLCAN server: it sends no greeting >";

}  // namespace

struct SlcanNode::Client : ClientBase {
    slcan::LineSplitter splitter{64};
    std::deque<slcan::Line> pending;  // waiting for room, in order
    bool spoke = false;               // a byte came from it
    bool open = false;
    bool listenOnly = false;
    bool timestamps = false;
    uint32_t bitRate = 0;  // 0: not set, the bus's
    bool missed = false;   // frames were lost for this client since the last F
};

SlcanNode::SlcanNode(VirtualBus* bus, ServerConfig config)
    : ServerNode(bus, std::move(config), "slcan", kFrameLineBytes) {}

SlcanNode::~SlcanNode() { StopServing(); }

std::shared_ptr<ServerNode::ClientBase> SlcanNode::NewClient() {
    auto client = std::make_shared<Client>();
    client->wakeAt = Clock::now() + kSilenceLimit;
    return client;
}

std::string_view SlcanNode::Refusal() const { return slcan::kRefused; }

void SlcanNode::SetOpen(Client& client, bool open) {
    if (client.open == open) return;
    client.open = open;
    if (open ? openClients_++ == 0 : --openClients_ == 0) SetListening(open);
}

void SlcanNode::Leave(Connection& c) { SetOpen(StateOf<Client>(c), false); }

void SlcanNode::Tend(Connection& c) {
    auto& client = StateOf<Client>(c);
    if (client.spoke || client.wakeAt == Clock::time_point{} || Clock::now() < client.wakeAt) return;
    loop_.Send(c, kNotSocketcand);
    Refuse(c, "said nothing for 5 s, as a client that waits for a greeting (socketcand) would");
}

bool SlcanNode::OpenChannel(Connection& c, Client& client, bool listenOnly) {
    if (client.open) return false;
    // A channel set to another bit rate than the bus's would only see errors.
    const uint32_t busRate = Bus() ? Bus()->EffectiveBitRate() : 0;
    if (client.bitRate != 0 && client.bitRate != busRate) {
        loop_.Send(c, slcan::kRefused);
        char why[96];
        std::snprintf(why, sizeof why, "asked for %u bit/s; the bus runs at %u bit/s", client.bitRate, busRate);
        Refuse(c, why);
        return true;
    }
    client.listenOnly = listenOnly;
    SetOpen(client, true);
    return true;
}

bool SlcanNode::Handle(Connection& c, Client& client, const slcan::Line& line) {
    using slcan::Command;
    if (!Room(c)) return false;
    auto answer = [&](bool ok) { loop_.Send(c, ok ? slcan::kOk : slcan::kRefused); };
    if (line.overlong) {
        Malformed(c, line.text, "longer than a command can be");
        answer(false);
        return true;
    }
    Heard(c, line.text);
    const Command cmd = slcan::ParseCommand(line.text);
    switch (cmd.verb) {
        case Command::Open:
        case Command::ListenOnly:
            if (!OpenChannel(c, client, cmd.verb == Command::ListenOnly)) answer(false);
            else if (!c.closed) answer(true);
            return true;
        case Command::Close:
            answer(client.open);
            SetOpen(client, false);
            return true;
        case Command::BitRate:
        case Command::Timing:
            if (!client.open) client.bitRate = cmd.bitRate;
            answer(!client.open);
            return true;
        case Command::Timestamps:
            if (!client.open) client.timestamps = cmd.on;
            answer(!client.open);
            return true;
        case Command::Transmit:
            if (!client.open || client.listenOnly) {
                answer(false);
                return true;
            }
            if (!Transmit(cmd.frame, c.id)) return false;
            loop_.Send(c, cmd.frame.extended ? "Z\r" : "z\r");
            return true;
        case Command::Status: {
            if (!client.open) {
                answer(false);
                return true;
            }
            uint8_t flags = 0;
            if (client.missed) flags |= slcan::kStatusOverrun;
            if (TransmitFull()) flags |= slcan::kStatusTxFull;
            client.missed = false;
            loop_.Send(c, slcan::FormatStatus(flags));
            return true;
        }
        case Command::Version: loop_.Send(c, slcan::kVersion); return true;
        case Command::Serial: loop_.Send(c, slcan::kSerial); return true;
        case Command::Invalid:
            Malformed(c, line.text, "not a command of the set, or bad arguments");
            answer(false);
            return true;
    }
    return true;
}

void SlcanNode::RunPending(Connection& c) {
    auto& client = StateOf<Client>(c);
    RunInOrder(loop_, c, client.pending, [&](const slcan::Line& item) { return Handle(c, client, item); });
}

void SlcanNode::Take(Connection& c, std::string_view bytes) {
    auto& client = StateOf<Client>(c);
    if (!client.spoke) client.wakeAt = {};
    client.spoke = true;
    Queue<slcan::Line>(client, bytes);
    RunPending(c);
}

bool SlcanNode::Listens(const Connection& c) const { return StateOf<Client>(c).open; }

void SlcanNode::Missed(Connection& c) { StateOf<Client>(c).missed = true; }

unsigned SlcanNode::Variant(const Connection& c) const { return StateOf<Client>(c).timestamps ? 1 : 0; }

void SlcanNode::AppendFrame(unsigned variant, const HeardFrame& h, std::string* text) {
    *text += slcan::FormatFrame(h.frame, variant == 1, h.endNs);
}

}  // namespace hw::net
