/*
 * Bridges the virtual bus to a remote bus served by a socketcand server over TCP, all on one
 * PollLoop thread. While waiting, Woken retries the connection every kRetryEvery; once connected,
 * Handle walks the handshake from Hello through Opening and Raw to Joined. After the join, frames
 * read from the far side are queued on this bus with origin kFromFarBus, and frames heard on this
 * bus are forwarded back. Pieces that meet a full transmit queue are held in pending_ and the
 * connection is paused until room returns. Lost resets all of the connection's state and schedules
 * the next attempt.
 */
#include "hw/net/link_node.h"

#include <arpa/inet.h>

#include <cstring>

#include "ce_crt.h"
#include "hw/virtual_bus.h"

namespace hw::net {
namespace {

using Clock = std::chrono::steady_clock;
namespace sc = socketcand;

// The wait between a lost or failed connection and the next attempt; TimeoutMs turns it into the
// poll timeout.
constexpr auto kRetryEvery = std::chrono::milliseconds(250);
constexpr uint64_t kFromFarBus = 1;  // origin of the frames the link puts on this bus
// Bytes allowed per frame in the connection's outgoing buffer; the configured backlog in frames
// times this gives outLimit.
constexpr size_t kSendMessageBytes = 48;

}  // namespace

LinkNode::LinkNode(VirtualBus* bus, LinkConfig config)
    : BusPort(bus, config.acknowledges), config_(std::move(config)), loop_(this) {
    // Heard frames, and room freed in the transmit queue, wake the poll thread, whose Woken then
    // forwards or replays them.
    SetWaker([this] { loop_.Wake(); });
    // Its own frames came from the far bus, which has them: they are never forwarded, so
    // they need not wake the network thread at each frame's end.
    SkipOwnFrames();
}

LinkNode::~LinkNode() { loop_.Stop(); }

bool LinkNode::Start(std::string* error) {
    in_addr a;
    if (inet_pton(AF_INET, config_.host.c_str(), &a) != 1) {
        *error = "\"" + config_.host + "\" is not an IPv4 address";
        return false;
    }
    if (!IsLoopback(config_.host))
        CePrintf("link node %s: %s is not loopback: the bus is joined across machines\n", config_.node.c_str(),
                 config_.host.c_str());
    loop_.Start();
    return true;
}

void LinkNode::TryConnect() {
    std::string why;
    state_ = State::Connecting;
    conn_ = loop_.Connect(config_.host, config_.port, &why);
    if (!conn_) Lost(why);
}

void LinkNode::ConnectDone(Connection& c, bool ok, int errorNumber) {
    if (&c != conn_) return;
    if (!ok) return;  // Closed follows with the reason
    // Forward checks PollLoop::Overflows against this limit, so a far side that does not read
    // loses frames instead of growing the buffer without bound.
    c.outLimit = config_.backlog * kSendMessageBytes;
    state_ = State::Hello;
}

void LinkNode::Lost(const std::string& why) {
    const std::string where = config_.host + ":" + std::to_string(config_.port);
    // A loss while joined is always reported; said_ limits the cannot-join line to failures that
    // come before any earlier Lost.
    if (state_ == State::Joined)
        CePrintf("link node %s: lost bus \"%s\" at %s (%s); retrying in the background\n", config_.node.c_str(),
                 config_.remoteBus.c_str(), where.c_str(), why.c_str());
    else if (!said_)
        CePrintf("link node %s: cannot join bus \"%s\" at %s (%s); retrying in the background\n",
                 config_.node.c_str(), config_.remoteBus.c_str(), where.c_str(), why.c_str());
    said_ = true;
    if (conn_) loop_.Close(*conn_, why);
    conn_ = nullptr;
    state_ = State::Waiting;
    joined_.store(false);
    SetListening(false);
    // A fresh splitter and an empty pending list drop any partial message and held-back pieces, so
    // the next connection starts its handshake clean.
    splitter_ = sc::Splitter(256);
    pending_.clear();
    pendingAt_ = 0;
    retryAt_ = Clock::now() + kRetryEvery;
}

void LinkNode::Closed(Connection& c, const std::string& why) {
    if (&c == conn_) Lost(why);
}

// Returns false only when the transmit queue is full, which tells RunPending to keep the piece;
// true means the piece was consumed, even when it led to Lost.
bool LinkNode::Handle(const sc::Piece& piece) {
    if (piece.kind != sc::Piece::Message) {
        if (state_ != State::Joined) Lost("not a socketcand server");
        return true;
    }
    const std::string_view text = piece.text;
    switch (state_) {
        case State::Hello:
            if (text != "hi") {
                Lost("not a socketcand server");
                return true;
            }
            loop_.Send(*conn_, "< open " + config_.remoteBus + " >");
            state_ = State::Opening;
            return true;
        // Each ok advances the handshake: the ok to open leads to rawmode, and the ok to rawmode
        // completes the join.
        case State::Opening:
        case State::Raw:
            if (text != "ok") {
                Lost("the server answered <" + std::string(text.substr(0, 60)) + ">");
                return true;
            }
            if (state_ == State::Opening) {
                loop_.Send(*conn_, "< rawmode >");
                state_ = State::Raw;
                return true;
            }
            state_ = State::Joined;
            // Listening starts only now, so frames heard before the join are not collected for
            // forwarding.
            SetListening(true);
            joined_.store(true);
            ++joins_;
            congested_ = false;
            CePrintf("link node %s: joined bus \"%s\" at %s:%u\n", config_.node.c_str(), config_.remoteBus.c_str(),
                     config_.host.c_str(), config_.port);
            return true;
        case State::Joined: {
            CanFrame frame;
            uint64_t farNs;
            if (!sc::ParseFrame(text, &frame, &farNs)) return true;  // answers to nothing we asked
            // The bus is woken once for all the frames one read brought (RunPending).
            if (!Transmit(frame, kFromFarBus, false)) return false;
            queuedUnwoken_ = true;
            return true;
        }
        default:
            return true;
    }
}

void LinkNode::RunPending() {
    // conn_ is checked at each step because Handle may call Lost, which clears conn_ and pending_.
    while (conn_ && pendingAt_ < pending_.size()) {
        // pendingAt_ stays on a refused piece, so the next RunPending retries it first and order
        // is kept. Pausing stops reads until FrameDone frees room and its waker leads Woken back
        // here.
        if (!Handle(pending_[pendingAt_])) {
            loop_.Pause(*conn_);
            // Frames queued before the refusal still get their bus wake.
            WakeForQueued();
            return;
        }
        ++pendingAt_;
    }
    pending_.clear();
    pendingAt_ = 0;
    WakeForQueued();
    if (conn_) loop_.Resume(*conn_);
}

// One bus wake covers a whole read's worth of frames; queuedUnwoken_ records whether any were
// queued since the last wake.
void LinkNode::WakeForQueued() {
    if (!queuedUnwoken_) return;
    queuedUnwoken_ = false;
    WakeBus();
}

void LinkNode::Received(Connection& c, std::string_view bytes) {
    if (&c != conn_) return;
    std::vector<sc::Piece> pieces;
    splitter_.Feed(bytes, &pieces);
    // New pieces go behind any still held back, so the far bus's frames keep their order.
    for (sc::Piece& p : pieces) pending_.push_back(std::move(p));
    RunPending();
}

// Frames that came from the far bus are skipped so they are not echoed back. Frames heard while
// not joined, or that would overflow the outgoing buffer, are only counted in notForwarded_.
void LinkNode::Forward() {
    TakeHeard(&heard_);
    if (heard_.empty()) return;
    // All frames of one take are joined into one string and handed to a single Send.
    std::string text;
    uint64_t frames = 0;
    for (const HeardFrame& h : heard_) {
        if (h.origin == kFromFarBus) continue;
        text += sc::FormatSend(h.frame);
        ++frames;
    }
    if (frames == 0) return;
    if (state_ != State::Joined || !conn_) {
        notForwarded_ += frames;
        return;
    }
    if (PollLoop::Overflows(*conn_, text.size())) {
        notForwarded_ += frames;
        // congested_ limits the message to one per spell of congestion; a batch that fits clears
        // it.
        if (!congested_)
            CePrintf("link node %s: the far side does not keep up; frames of this bus are dropped\n",
                     config_.node.c_str());
        congested_ = true;
        return;
    }
    congested_ = false;
    loop_.Send(*conn_, text);
}

void LinkNode::Woken() {
    // The order matters: a new connection comes first, then held-back pieces resume once queue
    // room has returned, then heard frames go out.
    if (state_ == State::Waiting && Clock::now() >= retryAt_) TryConnect();
    if (conn_ && conn_->paused) RunPending();
    Forward();
}

int LinkNode::TimeoutMs() {
    // Only the retry wait needs a deadline. The +1 rounds up so the poll does not wake just before
    // the retry is due; for example, 249.6 ms left truncates to 249 and returns 250.
    if (state_ != State::Waiting) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace hw::net
