#include "hw/net/socketcan_node.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ce_crt.h"
#include "ce_hal.h"
#include "hw/socketcan_error.h"

namespace hw::net {
namespace {

constexpr uint64_t kFromInterface = 1;

}  // namespace

SocketCanNode::SocketCanNode(VirtualBus* bus, std::string node, std::string interface, bool acknowledges)
    : BusPort(bus, acknowledges), node_(std::move(node)), interface_(std::move(interface)) {
    SetWaker([this] { Wake(); });
}

SocketCanNode::~SocketCanNode() {
    if (thread_.joinable()) {
        stop_.store(true);
        wakePending_.store(false);
        Wake();
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

bool SocketCanNode::Start(std::string* error) {
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        const int e = errno;
        *error = "cannot open a CAN socket for \"" + interface_ + "\": " + std::strerror(e);
        if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)
            *error += " (this kernel has no CAN support; the socketcan node needs the can and can_raw modules)";
        return false;
    }
    fd_ = fd;
    if (interface_.size() >= IFNAMSIZ) {
        *error = "interface name \"" + interface_ + "\" is too long";
        return false;
    }
    const unsigned index = if_nametoindex(interface_.c_str());
    if (index == 0) {
        *error = "no network interface \"" + interface_ + "\" (ip link add " + interface_ +
                 " type vcan makes a virtual one)";
        return false;
    }
    sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot bind a CAN socket to \"" + interface_ + "\": " + std::strerror(errno);
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    SetListening(true);
    thread_ = std::thread([this] { Run(); });
    CePrintf("socketcan node %s: bridged to %s\n", node_.c_str(), interface_.c_str());
    return true;
}

void SocketCanNode::Wake() {
    if (wakePending_.exchange(true)) return;
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_, &b, 1);
}

void SocketCanNode::Run() {
    cehal::PlaceHardwareThread();
    prctl(PR_SET_NAME, "bus-socketcan", 0, 0, 0);
    std::vector<HeardFrame> heard;
    bool warned = false;
    while (!stop_.load()) {
        // While the bus has no room, frames stay in the socket's own queue.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {TransmitFull() ? -1 : fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
            wakePending_.store(false);
        }
        while (!TransmitFull()) {
            can_frame in;
            if (read(fd_, &in, sizeof in) != static_cast<ssize_t>(sizeof in)) break;
            if (auto f = socketcan::ToCanFrame(in)) Transmit(*f, kFromInterface);
        }
        TakeHeard(&heard);
        for (const HeardFrame& h : heard) {
            if (h.origin == kFromInterface) continue;
            const can_frame out = socketcan::FromCanFrame(h.frame);
            if (write(fd_, &out, sizeof out) == static_cast<ssize_t>(sizeof out)) continue;
            if (!warned)
                CePrintf("socketcan node %s: %s does not take frames (%s); dropping\n", node_.c_str(),
                         interface_.c_str(), std::strerror(errno));
            warned = true;
        }
    }
}

}  // namespace hw::net
