#include "hw/net/server_node.h"

#include "ce_crt.h"

namespace hw::net {

ServerNode::ServerNode(VirtualBus* bus, ServerConfig config, const char* protocol, size_t frameBytes)
    : BusPort(bus, config.acknowledges),
      config_(std::move(config)),
      loop_(this),
      protocol_(protocol),
      frameBytes_(frameBytes) {
    SetWaker([this] { loop_.Wake(); });
}

ServerNode::~ServerNode() { loop_.Stop(); }

bool ServerNode::Start(std::string* error) {
    if (!loop_.Listen(config_.address, config_.port, error)) return false;
    CePrintf("%s node %s: bus \"%s\" served on %s:%u\n", protocol_, config_.node.c_str(), config_.busName.c_str(),
             config_.address.c_str(), Port());
    if (!IsLoopback(config_.address))
        CePrintf("%s node %s: %s is not loopback: other machines can reach this bus\n", protocol_,
                 config_.node.c_str(), config_.address.c_str());
    loop_.Start();
    return true;
}

void ServerNode::Accepted(Connection& c) {
    c.state = NewClient();
    c.outLimit = config_.backlog * frameBytes_;
    ++clients_;
    Greet(c);
}

void ServerNode::Closed(Connection& c, const std::string&) {
    if (c.state) Leave(c);
    --clients_;
}

void ServerNode::Received(Connection& c, std::string_view bytes) { Take(c, bytes); }

void ServerNode::Distribute() {
    TakeHeard(&heard_);
    if (heard_.empty()) return;
    const uint64_t dropped = HeardDropped();
    if (dropped != lastHeardDropped_) {
        lastHeardDropped_ = dropped;
        HeardLost();
    }
    loop_.ForEach([&](Connection& c) {
        if (!c.state || !Listens(c)) return;
        text_.clear();
        size_t frames = 0;
        for (const HeardFrame& h : heard_) {
            if (h.origin == c.id) continue;
            AppendFrame(c, h, &text_);
            ++frames;
        }
        if (PollLoop::Overflows(c, Held(c) + text_.size())) {
            CePrintf("%s node %s: dropped client %s: it stopped reading%s\n", protocol_, config_.node.c_str(),
                     c.peer.c_str(), DropDetail(c, frames).c_str());
            ++droppedClients_;
            loop_.Drop(c, "stopped reading");
            return;
        }
        Deliver(c, text_);
    });
}

void ServerNode::Woken() {
    loop_.ForEach([&](Connection& c) {
        if (!c.state) return;
        Tend(c);
        if (c.paused) RunPending(c);
    });
    Distribute();
}

}  // namespace hw::net
