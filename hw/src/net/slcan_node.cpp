#include "hw/net/slcan_node.h"

#include <deque>

#include "hw/virtual_bus.h"

namespace hw::net {
namespace {

// Longest frame line ("T1FFFFFFF8" + 16 data digits + time stamp + CR).
constexpr size_t kFrameLineBytes = 32;

}  // namespace

struct SlcanNode::Client {
    slcan::LineSplitter splitter{64};
    std::deque<slcan::Line> pending;  // waiting for transmit room, in order
    bool open = false;
    bool listenOnly = false;
    bool timestamps = false;
    uint32_t bitRate = 0;  // 0: not set, the bus's
    bool missed = false;   // frames were lost for this client since the last F
};

SlcanNode::SlcanNode(VirtualBus* bus, ServerConfig config)
    : ServerNode(bus, std::move(config), "slcan", kFrameLineBytes) {}

SlcanNode::~SlcanNode() { StopServing(); }

std::shared_ptr<void> SlcanNode::NewClient() { return std::make_shared<Client>(); }

void SlcanNode::SetOpen(Client& client, bool open) {
    if (client.open == open) return;
    client.open = open;
    if (open ? openClients_++ == 0 : --openClients_ == 0) SetListening(open);
}

void SlcanNode::Leave(Connection& c) { SetOpen(*static_cast<Client*>(c.state.get()), false); }

bool SlcanNode::Handle(Connection& c, Client& client, const slcan::Line& line) {
    using slcan::Command;
    auto answer = [&](bool ok) { loop_.Send(c, ok ? slcan::kOk : slcan::kRefused); };
    if (line.overlong) {
        answer(false);
        return true;
    }
    const Command cmd = slcan::ParseCommand(line.text);
    switch (cmd.verb) {
        case Command::Open:
        case Command::ListenOnly: {
            // A channel set to another bit rate than the bus's would only see errors.
            const uint32_t busRate = Bus() ? Bus()->EffectiveBitRate() : 0;
            if (client.open || (client.bitRate != 0 && client.bitRate != busRate)) {
                answer(false);
                return true;
            }
            client.listenOnly = cmd.verb == Command::ListenOnly;
            SetOpen(client, true);
            answer(true);
            return true;
        }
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
        case Command::Invalid: answer(false); return true;
    }
    return true;
}

void SlcanNode::RunPending(Connection& c) {
    auto& client = *static_cast<Client*>(c.state.get());
    RunInOrder(loop_, c, client.pending, [&](const slcan::Line& item) { return Handle(c, client, item); });
}

void SlcanNode::Take(Connection& c, std::string_view bytes) {
    Queue<slcan::Line>(*static_cast<Client*>(c.state.get()), bytes);
    RunPending(c);
}

bool SlcanNode::Listens(const Connection& c) const { return static_cast<const Client*>(c.state.get())->open; }

void SlcanNode::HeardLost() {
    loop_.ForEach([](Connection& c) {
        if (auto* client = static_cast<Client*>(c.state.get())) client->missed = true;
    });
}

void SlcanNode::AppendFrame(const Connection& c, const HeardFrame& h, std::string* text) {
    *text += slcan::FormatFrame(h.frame, static_cast<const Client*>(c.state.get())->timestamps, h.endNs);
}

}  // namespace hw::net
