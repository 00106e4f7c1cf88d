// A bridge to a kernel CAN interface (a real adapter, or vcan): frames completed on the
// bus go out through a raw CAN socket, frames read from it go onto the bus through
// arbitration. The socket does not return our own writes, so nothing loops.
//
// Start fails, with the reason in words, where the kernel has no CAN support or the
// interface does not exist. Writes the interface refuses (its queue full) are dropped
// and counted; the bus never waits for the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ce_export.h"
#include "hw/net/bus_port.h"

namespace hw::net {

class CEAPI SocketCanNode final : public BusPort {
public:
    SocketCanNode(VirtualBus* bus, std::string node, std::string interface, bool acknowledges = true);
    ~SocketCanNode() override;

    bool Start(std::string* error);

private:
    void Run();
    void Wake();

    const std::string node_, interface_;
    int fd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::atomic<bool> wakePending_{false}, stop_{false};
    std::thread thread_;
};

}  // namespace hw::net
