// A small network thread for the bus's server and link nodes: one poll() loop per node
// over a listening socket, its clients, and outgoing connections. The bus thread never
// touches a socket: it hands frames over through the node's own bounded queues and
// calls Wake(), which costs one byte into a pipe at most.
//
// Everything but Wake() and the set-up calls runs on the loop's thread: the handler's
// callbacks, and the Send/Close/Resume calls it makes from them. Sockets never block;
// what a peer does not take waits in its connection's output, whose bound the handler
// checks (Overflows) and enforces. A connection whose socket was full is written again
// only when poll says it has room, so peers that do not read cost no system calls.
//
// Out of descriptors (EMFILE, ENFILE), a waiting connection would stay queued on the
// listening socket and poll would report it again at once, for ever: the loop keeps a
// spare descriptor, frees it to take that connection and close it, and tells the
// handler (AcceptFailed); without a spare, it stops watching the listening socket for
// a moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ce_export.h"

namespace hw::net {

struct Connection {
    uint64_t id = 0;     // unique in its loop, never reused; 0 means none
    std::string peer;    // "address:port", for console lines
    bool outgoing = false;
    bool established = false;  // outgoing: the connect completed
    bool paused = false;  // its input is not read (the handler has no room for it)
    size_t outLimit = 0;  // bytes; 0 for no limit
    std::string out;      // bytes not yet sent
    // When its output last moved, or began to wait in an empty queue: a peer whose
    // output stood still since then took nothing.
    std::chrono::steady_clock::time_point outSince{};
    std::shared_ptr<void> state;  // the handler's per-connection state

    // Loop-internal.
    int fd = -1;
    bool closed = false;
    bool reset = false;  // closed with a reset rather than an orderly end
    bool writeBlocked = false;  // the socket was full; written again once poll says it has room
    std::string closeWhy;
};

class CEAPI PollLoop {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void Accepted(Connection& c) {}
        // An outgoing connection completed (ok) or failed (errorNumber); a failed one is
        // closed after this call.
        virtual void ConnectDone(Connection& c, bool ok, int errorNumber) {}
        virtual void Received(Connection& c, std::string_view bytes) = 0;
        virtual void Closed(Connection& c, const std::string& why) {}
        // accept failed for want of a descriptor (errno); the connection that waited was
        // closed unserved, or the listening socket rests a moment.
        virtual void AcceptFailed(int errorNumber) {}
        // Wake() was called, or a timeout the handler asked for passed.
        virtual void Woken() {}
        // Milliseconds the loop may sleep at most (-1: until something happens).
        virtual int TimeoutMs() { return -1; }
    };

    explicit PollLoop(Handler* handler);
    ~PollLoop();
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    // Before Start: binds and listens on an IPv4 address and port (0: any free port).
    // False with a sentence in *error (port in use, no such address).
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t ListeningPort() const { return port_; }

    void Start();
    void Stop();  // joins the thread and closes every socket
    void Wake();  // any thread

    // Loop thread only.
    // Starts connecting to an IPv4 address; the outcome comes to ConnectDone.
    Connection* Connect(const std::string& address, uint16_t port, std::string* error);
    // Queues bytes for the peer; they go out when the handler's callback returns.
    void Send(Connection& c, std::string_view bytes);
    // Whether queuing `more` bytes would pass the connection's bound.
    static bool Overflows(const Connection& c, size_t more) {
        return c.outLimit != 0 && c.out.size() + more > c.outLimit;
    }
    // Closes after this round; Closed() follows with `why`. What is queued for the peer
    // goes out first, as far as its socket takes it then.
    void Close(Connection& c, std::string why);
    // As Close, for a peer that stopped reading: the connection is reset, so what the
    // kernel still holds for it is thrown away and the peer learns at once. An orderly
    // close would leave the kernel probing the peer's closed window, backing off to
    // minutes, before the end of the stream reached it. Unsent output is dropped.
    void Drop(Connection& c, std::string why);
    void Pause(Connection& c) { c.paused = true; }
    void Resume(Connection& c) { c.paused = false; }
    void ForEach(const std::function<void(Connection&)>& fn);
    size_t Count() const { return connections_.size(); }

private:
    void Run();
    void AcceptAll();
    void RefuseWaiting(int errorNumber);
    int Timeout();
    void ReadFrom(Connection& c);
    void Flush(Connection& c);
    void Sweep();
    void CloseAll();

    Handler* const handler_;
    int listenFd_ = -1;
    int spareFd_ = -1;  // kept free for a connection that finds no descriptor
    std::chrono::steady_clock::time_point listenRestsUntil_{};  // loop thread only
    uint16_t port_ = 0;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint64_t nextId_ = 1;
    std::list<std::unique_ptr<Connection>> connections_;  // loop thread only
};

// Runs a peer's commands in the order they came while `handle` takes them (answers
// true); a command that has to wait for room stays first and the peer is not read
// until the next try; a command that closed the peer ends the run. Loop thread only.
template <class Command, class Handle>
void RunInOrder(PollLoop& loop, Connection& c, std::deque<Command>& pending, Handle handle) {
    while (!pending.empty() && !c.closed) {
        if (!handle(pending.front())) {
            loop.Pause(c);
            return;
        }
        pending.pop_front();
    }
    loop.Resume(c);
}

// Whether text is an IPv4 address, and whether it is in 127.0.0.0/8.
CEAPI bool IsIPv4(const std::string& address);
CEAPI bool IsLoopback(const std::string& address);

}  // namespace hw::net
