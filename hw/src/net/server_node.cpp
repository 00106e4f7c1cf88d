/*
 * A TCP server that shares one bus with many clients, riding a PollLoop on its own thread. The
 * protocol's own work goes through Greet, Take, Tend, AppendFrame, Listens, Variant and Held. On
 * each Woken it drops clients whose output stalled, lets each client act, and resumes paused ones.
 * Distribute then takes the heard frames, formats them once per variant, and offers each listening
 * client what fits under its output limit, counting the rest as lost. Console lines about
 * refusals, descriptor shortage and losses are throttled so that floods do not repeat them.
 */
#include "hw/net/server_node.h"

#include <errno.h>
#include <stdarg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ce_crt.h"

namespace hw::net {
namespace {

// Frames lost for slow clients are said at most this often.
constexpr auto kLossLineEvery = std::chrono::seconds(1);
// Longest console line the servers write, command text included.
constexpr size_t kLineBytes = 512;
// What of a command a console line shows.
constexpr size_t kCommandShown = 80;

}  // namespace

ServerNode::ServerNode(VirtualBus* bus, ServerConfig config, const char* protocol, size_t frameBytes)
    : BusPort(bus, config.acknowledges),
      config_(std::move(config)),
      loop_(this),
      protocol_(protocol),
      frameBytes_(frameBytes) {
    // Heard frames, and room freed in the transmit queue, wake the poll thread, whose Woken
    // distributes them.
    SetWaker([this] { loop_.Wake(); });
}

ServerNode::~ServerNode() { loop_.Stop(); }

// Keeps printable ASCII, writes every other byte as \xNN, and cuts the text after kCommandShown
// characters, adding "..."; for example, "ab\n" becomes "ab\x0A".
std::string ServerNode::Printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kCommandShown)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) out.push_back(c);
        else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        }
    }
    if (text.size() > kCommandShown) out += "...";
    return out;
}

bool ServerNode::Start(std::string* error) {
    if (!loop_.Listen(config_.address, config_.port, error)) return false;
    Say("bus \"%s\" served on %s:%u", config_.busName.c_str(), config_.address.c_str(), Port());
    if (!IsLoopback(config_.address))
        Say("%s is not loopback: other machines can reach this bus", config_.address.c_str());
    loop_.Start();
    return true;
}

void ServerNode::Say(const char* format, ...) const {
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CePrintf("%s node %s: %s\n", protocol_, config_.node.c_str(), text);
}

void ServerNode::SayClient(const Connection& c, const char* format, ...) const {
    char text[kLineBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CePrintf("%s node %s: client %s %s\n", protocol_, config_.node.c_str(), c.peer.c_str(), text);
}

void ServerNode::Heard(const Connection& c, std::string_view command) const {
    if (config_.verbose) SayClient(c, "sent \"%s\"", Printable(command).c_str());
}

void ServerNode::Malformed(Connection& c, std::string_view command, std::string_view why) {
    ClientBase& client = StateOf<ClientBase>(c);
    // Only the first malformed command of a client is printed; the rest are counted and reported
    // when it leaves.
    if (client.malformed++ == 0)
        SayClient(c, "sent \"%s\", which is not a command (%.*s); more such are only counted",
                  Printable(command).c_str(), static_cast<int>(why.size()), why.data());
}

void ServerNode::Refuse(Connection& c, std::string_view why) {
    SayClient(c, "%.*s: closed", static_cast<int>(why.size()), why.data());
    // farewellSaid keeps Closed from printing a second "left" line; a connection refused without
    // state has nothing to mark.
    if (c.state) StateOf<ClientBase>(c).farewellSaid = true;
    loop_.Close(c, std::string(why));
}

bool ServerNode::Room(const Connection& c) const { return !PollLoop::Overflows(c, Held(c)); }

void ServerNode::Accepted(Connection& c) {
    // The limit in bytes is the backlog in frames times frameBytes_.
    c.outLimit = config_.backlog * frameBytes_;
    // A refused connection gets no state, so Received and Closed ignore it. saidFull_ prints the
    // warning once, until a client is accepted again.
    if (clients_.load() >= config_.maxClients) {
        ++refusedClients_;
        if (!saidFull_)
            Say("refusing clients beyond %zu, the most this server takes (client %s and any more until one leaves)",
                config_.maxClients, c.peer.c_str());
        saidFull_ = true;
        loop_.Send(c, Refusal());
        loop_.Close(c, "too many clients");
        return;
    }
    // Accepting a client re-arms both one-time warnings.
    saidFull_ = false;
    saidNoDescriptor_ = false;
    c.state = NewClient();
    ++clients_;
    SayClient(c, "connected");
    Greet(c);
}

void ServerNode::AcceptFailed(int errorNumber) {
    ++refusedClients_;
    if (!saidNoDescriptor_)
        Say("cannot take new clients: %s; they are turned away until descriptors come free",
            std::strerror(errorNumber));
    saidNoDescriptor_ = true;
}

void ServerNode::Closed(Connection& c, const std::string& why) {
    // Connections refused in Accepted have no state and were never counted in clients_.
    if (!c.state) return;  // refused
    Leave(c);
    const ClientBase& client = StateOf<ClientBase>(c);
    if (!client.farewellSaid) {
        std::string detail;
        auto add = [&](const std::string& part) { detail += (detail.empty() ? " (" : "; ") + part; };
        // Example: a peer close with 3 frames lost and no malformed commands prints "left (3
        // frames it was too slow for were lost)".
        if (why != "closed by the peer") add(why);
        if (client.lost) add(std::to_string(client.lost) + " frames it was too slow for were lost");
        if (client.malformed) add(std::to_string(client.malformed) + " malformed commands");
        SayClient(c, "left%s%s", detail.c_str(), detail.empty() ? "" : ")");
    }
    --clients_;
}

void ServerNode::Received(Connection& c, std::string_view bytes) {
    if (c.state) Take(c, bytes);
}

const ServerNode::Formatted& ServerNode::FormatFor(unsigned variant) {
    // ends[i] is the text length after frame i, so any prefix of frames is a prefix of the text.
    // The cache holds until Distribute clears done; unknown variants fall back to variant 0.
    Formatted& f = formatted_[variant < kVariants ? variant : 0];
    if (f.done) return f;
    f.text.clear();
    f.ends.clear();
    for (const HeardFrame& h : heard_) {
        AppendFrame(variant, h, &f.text);
        f.ends.push_back(f.text.size());
    }
    f.done = true;
    return f;
}

// Hands the client the heard frames that fit in its room, oldest first; the rest are
// lost for it.
void ServerNode::Offer(Connection& c, const Formatted& f, bool ownFrames) {
    const size_t used = c.out.size() + Held(c);
    // Room counts what is already queued plus Held; an outLimit of 0 means no limit.
    const size_t room = c.outLimit == 0 ? SIZE_MAX : (used >= c.outLimit ? 0 : c.outLimit - used);
    size_t offered = heard_.size(), taken = 0;
    if (!ownFrames) {
        // upper_bound counts the whole frames that end within the room; for example, ends of 20,
        // 45 and 70 with a room of 50 give 2, and the first 45 bytes are delivered.
        taken = static_cast<size_t>(std::upper_bound(f.ends.begin(), f.ends.end(), room) - f.ends.begin());
        if (taken) Deliver(c, std::string_view(f.text).substr(0, f.ends[taken - 1]));
    } else {
        scratch_.clear();
        offered = 0;
        bool full = false;
        for (size_t i = 0; i < heard_.size(); ++i) {
            // Frames whose origin is this connection's id are not sent back to it, and they do not
            // count as offered.
            if (heard_[i].origin == c.id) continue;
            ++offered;
            const size_t begin = i ? f.ends[i - 1] : 0;
            // Once one frame does not fit, every later frame is lost too.
            full = full || scratch_.size() + (f.ends[i] - begin) > room;
            if (full) continue;  // a later, shorter frame would arrive out of order
            scratch_.append(f.text, begin, f.ends[i] - begin);
            ++taken;
        }
        if (!scratch_.empty()) Deliver(c, scratch_);
    }
    if (taken < offered) Lose(c, offered - taken);
}

void ServerNode::Lose(Connection& c, uint64_t frames) {
    ClientBase& client = StateOf<ClientBase>(c);
    client.lost += frames;
    framesLost_ += frames;
    lossUnsaid_ += frames;
    // lossWindow_ advances with each loss line, so each client counts once per line in
    // lossClients_, and the first such client is named in it.
    if (client.lossWindow != lossWindow_) {
        client.lossWindow = lossWindow_;
        if (lossClients_++ == 0) lossPeer_ = c.peer;
    }
    Missed(c);
}

void ServerNode::SayLosses(Clock::time_point now) {
    // Losses are totalled over all clients and printed at most once per kLossLineEvery.
    if (lossUnsaid_ == 0 || now - lossSaidAt_ < kLossLineEvery) return;
    if (lossClients_ == 1)
        Say("client %s is slower than the bus: %llu frames it could not take were lost for it", lossPeer_.c_str(),
            static_cast<unsigned long long>(lossUnsaid_));
    else
        Say("%zu clients (%s and others) are slower than the bus: %llu frames they could not take were lost for "
            "them",
            lossClients_, lossPeer_.c_str(), static_cast<unsigned long long>(lossUnsaid_));
    lossSaidAt_ = now;
    lossUnsaid_ = 0;
    lossClients_ = 0;
    ++lossWindow_;
}

void ServerNode::Distribute() {
    TakeHeard(&heard_);
    if (heard_.empty()) return;
    const uint64_t dropped = HeardDropped();
    // If the port dropped heard frames since the last batch, every listening client is told it
    // missed some.
    const bool portLost = dropped != lastHeardDropped_;
    lastHeardDropped_ = dropped;
    for (Formatted& f : formatted_) f.done = false;
    // The per-frame path in Offer is used only when some frame has a nonzero origin.
    const bool anyOwn = std::any_of(heard_.begin(), heard_.end(), [](const HeardFrame& h) { return h.origin != 0; });
    loop_.ForEach([&](Connection& c) {
        if (!c.state || !Listens(c)) return;
        if (portLost) Missed(c);
        Offer(c, FormatFor(Variant(c)), anyOwn);
    });
    SayLosses(Clock::now());
}

// A client whose output has not moved for the stall limit takes nothing at all. The
// drop is a reset, so what the kernel holds for it goes too.
bool ServerNode::DropIfStalled(Connection& c, Clock::time_point now) {
    // A client stalls when its buffer is non-empty and outSince, which moves with each byte taken,
    // lies stallMs or more in the past.
    if (c.out.empty() || now - c.outSince < std::chrono::milliseconds(config_.stallMs)) return false;
    ClientBase& client = StateOf<ClientBase>(c);
    Say("dropped client %s: it stopped reading (nothing taken for %.1f s, %zu bytes waiting, %llu frames lost)",
        c.peer.c_str(), std::chrono::duration<double>(now - c.outSince).count(), c.out.size() + Held(c),
        static_cast<unsigned long long>(client.lost));
    // Dropped clients get this line instead of the usual "left" line.
    client.farewellSaid = true;
    ++droppedClients_;
    loop_.Drop(c, "stopped reading");
    return true;
}

void ServerNode::Woken() {
    const Clock::time_point now = Clock::now();
    loop_.ForEach([&](Connection& c) {
        // Stalled clients are dropped before Tend and Distribute, so nothing more is queued for
        // them.
        if (!c.state || DropIfStalled(c, now)) return;
        Tend(c);
        if (c.paused && !c.closed) RunPending(c);
    });
    Distribute();
}

// The time-out is the earliest of each client's wakeAt, where a default time_point means none, and
// each stall deadline. It is capped at 60 s with 1 ms added so the poll does not return just
// early, and -1 means no deadline.
int ServerNode::TimeoutMs() {
    Clock::time_point next = Clock::time_point::max();
    loop_.ForEach([&](Connection& c) {
        if (!c.state) return;
        const ClientBase& client = StateOf<ClientBase>(c);
        if (client.wakeAt != Clock::time_point{}) next = std::min(next, client.wakeAt);
        if (!c.out.empty()) next = std::min(next, c.outSince + std::chrono::milliseconds(config_.stallMs));
    });
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
}

}  // namespace hw::net
