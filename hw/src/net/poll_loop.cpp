/*
 * A single-thread poll loop for non-blocking IPv4 TCP that can listen and accept, open outgoing
 * connections, read into a Handler, and buffer output per Connection. Wake writes one byte to a
 * self-pipe to interrupt the poll from another thread. Each round builds the pollfd list from the
 * wake pipe, the listening socket and every connection. It then completes connects, flushes,
 * reads, handles hang-ups, calls the handler's Woken, and flushes what the handler queued. Close
 * and Drop only mark a connection, so Connection pointers stay valid until Sweep closes and frees
 * it at the round's end and tells the handler.
 */
#include "hw/net/poll_loop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ce_hal.h"

namespace hw::net {
namespace {

// Room the kernel keeps for a peer that does not read: small, so that the node's own
// bounded backlog (counted in frames) is what decides when a peer is dropped.
constexpr int kSendBufferBytes = 64 * 1024;
// Bytes read per recv. ReadFrom does one recv per readiness, so a larger burst arrives over
// several rounds.
constexpr size_t kReadChunk = 16 * 1024;
// Connections taken per round, so that a flood of them does not hold up the peers.
constexpr int kAcceptsPerRound = 32;
// How long the listening socket rests when no descriptor is left for a waiting connection.
constexpr auto kListenRest = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

// A descriptor held in reserve: RefuseWaiting closes it to free one slot when descriptors run out.
int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool ToAddress(const std::string& address, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

std::string PeerName(const sockaddr_in& a) {
    // text starts as "?" so a failed inet_ntop still yields a printable name.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Disables Nagle so small frames go out at once, and shrinks the send buffer to kSendBufferBytes;
// failures of either option are ignored.
void Tune(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
}

}  // namespace

bool IsIPv4(const std::string& address) {
    in_addr a;
    return inet_pton(AF_INET, address.c_str(), &a) == 1;
}

bool IsLoopback(const std::string& address) {
    in_addr a;
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

PollLoop::PollLoop(Handler* handler) : handler_(handler) {
    int fds[2];
    // Both ends are non-blocking, so Wake never blocks on a full pipe and Run's drain loop stops
    // once the pipe is empty.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

PollLoop::~PollLoop() {
    // The thread is stopped first, so it no longer touches connections_ while they are closed.
    Stop();
    CloseAll();
    if (listenFd_ >= 0) close(listenFd_);
    if (spareFd_ >= 0) close(spareFd_);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

bool PollLoop::Listen(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in sa;
    if (!ToAddress(address, port, &sa)) {
        *error = "\"" + address + "\" is not an IPv4 address";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        close(fd);
        const std::string where = address + ":" + std::to_string(port);
        if (e == EADDRINUSE) *error = "port " + std::to_string(port) + " on " + address + " is in use";
        else if (e == EADDRNOTAVAIL) *error = address + " is not an address of this machine";
        else *error = "cannot listen on " + where + ": " + std::strerror(e);
        return false;
    }
    if (listen(fd, 16) != 0) {
        *error = std::string("cannot listen: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    // Reading the bound address back gives the real port when port 0 let the kernel choose.
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listenFd_ = fd;
    spareFd_ = OpenSpare();
    return true;
}

void PollLoop::Start() {
    // A second Start while the thread runs does nothing; stop_ is reset so a loop stopped earlier
    // can run again.
    if (thread_.joinable()) return;
    stop_.store(false);
    thread_ = std::thread([this] { Run(); });
}

void PollLoop::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    // Clearing the flag keeps Wake from skipping its write, so the poll surely returns and sees
    // stop_.
    wakePending_.store(false);
    Wake();
    thread_.join();
}

void PollLoop::Wake() {
    // One byte per burst: the loop clears the flag before it looks at the queues.
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    const char b = 1;
    // A failed write is ignored: a full pipe already guarantees that the loop will wake.
    [[maybe_unused]] ssize_t n = write(wakeWrite_, &b, 1);
}

Connection* PollLoop::Connect(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in sa;
    if (!ToAddress(address, port, &sa)) {
        *error = "\"" + address + "\" is not an IPv4 address";
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return nullptr;
    }
    Tune(fd);
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = fd;
    c->peer = PeerName(sa);
    c->outgoing = true;
    // A non-blocking connect usually returns EINPROGRESS, and Run then learns the outcome from
    // POLLOUT and SO_ERROR. A connect that finishes at once is reported through ConnectDone before
    // this returns.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        c->established = true;
    } else if (errno != EINPROGRESS) {
        *error = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    connections_.push_back(std::move(c));
    Connection* raw = connections_.back().get();
    if (raw->established) handler_->ConnectDone(*raw, true, 0);
    return raw;
}

void PollLoop::Send(Connection& c, std::string_view bytes) {
    // Send only appends; the bytes go out in Run's flushes. outSince marks when the buffer became
    // non-empty, and stall checks measure from it.
    if (c.closed || bytes.empty()) return;
    if (c.out.empty()) c.outSince = Clock::now();
    c.out.append(bytes);
}

void PollLoop::Close(Connection& c, std::string why) {
    if (c.closed) return;
    c.closed = true;
    c.closeWhy = std::move(why);
}

// reset makes Sweep set a zero linger, so close sends RST and the kernel discards unsent data. The
// user-space buffer is freed at once by swapping with an empty string.
void PollLoop::Drop(Connection& c, std::string why) {
    if (c.closed) return;
    Close(c, std::move(why));
    c.reset = true;
    std::string().swap(c.out);
}

void PollLoop::ForEach(const std::function<void(Connection&)>& fn) {
    // Closed connections are skipped, although they stay in connections_ until Sweep.
    for (auto& c : connections_)
        if (!c->closed) fn(*c);
}

void PollLoop::AcceptAll() {
    // At most kAcceptsPerRound per call; the remaining waiters keep the socket readable and are
    // taken next round.
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
        sockaddr_in sa;
        socklen_t len = sizeof sa;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED) continue;  // a peer that left before we took it
            // Out of descriptors or memory: a waiting peer cannot be taken in the normal way.
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) RefuseWaiting(e);
            return;  // EAGAIN: nobody waits
        }
        Tune(fd);
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        c->fd = fd;
        c->peer = PeerName(sa);
        connections_.push_back(std::move(c));
        handler_->Accepted(*connections_.back());
    }
}

// Closing the spare frees one descriptor, so one waiting peer can be accepted and closed at once
// before the spare is reopened. If no spare can be held, the listening socket is left out of the
// poll for kListenRest, because otherwise it would stay readable and spin the loop.
void PollLoop::RefuseWaiting(int errorNumber) {
    handler_->AcceptFailed(errorNumber);
    if (spareFd_ >= 0) {
        close(spareFd_);
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) close(fd);  // the peer learns at once that it is not served
        spareFd_ = OpenSpare();
    }
    if (spareFd_ < 0) listenRestsUntil_ = Clock::now() + kListenRest;
}

void PollLoop::ReadFrom(Connection& c) {
    char buf[kReadChunk];
    // n == 0 is an orderly shutdown by the peer; EAGAIN, EWOULDBLOCK and EINTR only mean there is
    // nothing to read right now.
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
        handler_->Received(c, std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
        Close(c, "closed by the peer");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Close(c, std::strerror(errno));
    }
}

void PollLoop::Flush(Connection& c) {
    // Sends until everything is out or the kernel buffer is full; writeBlocked tells Run's second
    // flush pass to wait for POLLOUT instead. Example: with 100 KB queued and 64 KB taken before
    // EAGAIN, sent is 64 KB, erased once, 36 KB remain and writeBlocked is true.
    size_t sent = 0;
    bool blocked = false;
    while (sent < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            // outSince moves with each bit of progress, so a stall is measured from the last byte
            // taken, not from the first byte queued.
            c.outSince = Clock::now();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            blocked = true;
            break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A send of zero bytes, or any other error, ends the connection and frees its buffer.
            Close(c, n < 0 ? std::strerror(errno) : "closed");
            std::string().swap(c.out);
            return;
        }
    }
    // What the kernel took leaves in one move, however many sends it took: erasing after
    // each send moved the rest of a full backlog every time.
    c.out.erase(0, sent);
    c.writeBlocked = blocked;
}

void PollLoop::Sweep() {
    // Closing and the handler's Closed callback both happen here, after the round, so no pointer
    // taken earlier in the round can dangle.
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        if (!c.closed) {
            ++it;
            continue;
        }
        if (c.reset) {
            // A zero linger makes close abort the connection with RST.
            const linger abort{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(c.fd);
        c.fd = -1;
        // The Connection is moved out before erase, so it stays alive through Closed.
        std::unique_ptr<Connection> gone = std::move(*it);
        it = connections_.erase(it);
        handler_->Closed(*gone, gone->closeWhy);
    }
}

// Descriptors are closed and the connections freed without telling the handler.
void PollLoop::CloseAll() {
    for (auto& c : connections_)
        if (c->fd >= 0) close(c->fd);
    connections_.clear();
}

// The handler's time-out, shortened to the end of the listening socket's rest.
int PollLoop::Timeout() {
    const int handler = handler_->TimeoutMs();
    const auto now = Clock::now();
    if (listenRestsUntil_ <= now) return handler;
    // Example: a handler time-out of -1 (none) with the rest ending 120 ms from now gives 121; a
    // handler time-out of 50 gives 50.
    const int rest = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(listenRestsUntil_ - now).count() + 1);
    return handler < 0 || rest < handler ? rest : handler;
}

void PollLoop::Run() {
    prctl(PR_SET_NAME, "bus-net", 0, 0, 0);
    cehal::PlaceHardwareThread();
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    // roundDue makes the next poll return at once. It is set when a paused connection's output
    // shrank, so the handler can try its waiting commands again.
    bool roundDue = false;
    while (!stop_.load()) {
        fds.clear();
        polled.clear();
        // Slot 0 is always the wake pipe, and slot 1 is the listening socket when one exists;
        // connection slots start at first.
        fds.push_back({wakeRead_, POLLIN, 0});
        const bool listening = listenFd_ >= 0 && Clock::now() >= listenRestsUntil_;
        // While the listening socket rests, its slot stays with fd -1, so poll ignores it but the
        // indices keep their places.
        if (listenFd_ >= 0) fds.push_back({listening ? listenFd_ : -1, POLLIN, 0});
        const size_t first = fds.size();
        for (auto& c : connections_) {
            short events = 0;
            // A connect in progress waits only for writability, which signals that it has
            // finished.
            if (c->outgoing && !c->established) events = POLLOUT;
            else {
                if (!c->paused) events |= POLLIN;
                if (!c->out.empty()) events |= POLLOUT;
            }
            // A paused peer with nothing to send is not watched at all: its hang-up
            // would wake the loop again and again until it resumes.
            fds.push_back({events ? c->fd : -1, events, 0});
            polled.push_back(c.get());
        }
        const int ready = poll(fds.data(), fds.size(), roundDue ? 0 : Timeout());
        if (stop_.load()) break;
        // EINTR only starts a new round; any other poll error ends the loop.
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The pipe is drained fully before wakePending_ is cleared, so a Wake after the clear
            // writes a new byte and is not lost.
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
            wakePending_.store(false, std::memory_order_release);
        }
        if (listening && (fds[1].revents & POLLIN)) AcceptAll();
        for (size_t i = 0; i < polled.size(); ++i) {
            Connection& c = *polled[i];
            const short re = fds[first + i].revents;
            // polled holds raw pointers taken before the poll; they stay valid because only Sweep
            // erases connections, and it runs at the round's end.
            if (c.closed || re == 0) continue;
            if (c.outgoing && !c.established) {
                int err = 0;
                socklen_t len = sizeof err;
                // Writability alone does not mean success; SO_ERROR holds the connect's result.
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0 && (re & POLLOUT)) {
                    c.established = true;
                    handler_->ConnectDone(c, true, 0);
                } else {
                    handler_->ConnectDone(c, false, err ? err : ECONNREFUSED);
                    Close(c, std::strerror(err ? err : ECONNREFUSED));
                }
                continue;
            }
            if (re & POLLOUT) Flush(c);  // room before the handler adds to what waits
            if (c.closed) continue;
            // A paused connection is not read, but a hang-up or an error still closes it.
            if (c.paused) {
                if (re & (POLLHUP | POLLERR)) Close(c, "connection lost");
            } else if (re & (POLLIN | POLLHUP | POLLERR)) {
                ReadFrom(c);
            }
        }
        // The handler runs after every round: queued frames, time-outs, resumed peers.
        handler_->Woken();
        // A paused peer whose output went out may have room for its waiting commands
        // now: the handler gets another round at once rather than never.
        roundDue = false;
        for (auto& c : connections_) {
            // A second flush sends what Woken queued this round without waiting for another poll;
            // connections that hit EAGAIN wait for POLLOUT instead.
            if (c->out.empty() || c->writeBlocked || (c->outgoing && !c->established)) continue;
            const size_t before = c->out.size();
            Flush(*c);
            roundDue = roundDue || (c->paused && !c->closed && c->out.size() < before);
        }
        Sweep();
    }
}

}  // namespace hw::net
