// The x86 I/O space: 65536 byte ports, each naming the claim (device and first port)
// that owns it.
//
// The read and write paths take no lock: a port's entry is an atomic pointer to an
// immutable claim record, so an access costs one load and one virtual call. Claims
// are never freed (a released one stays in the graveyard), so an access racing a
// DetachPorts still reads a valid record; the device itself must outlive its claim.
#include <vector>

#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

struct Claim {
    uint16_t first;
    uint32_t count;
    cehal::PortDevice* device;
};

constexpr uint32_t kPorts = 0x10000;

struct IoSpace {
    std::atomic<const Claim*> ports[kPorts] = {};
    Mutex claimMutex;  // serialises claims and releases (a read takes no lock)
    std::vector<std::unique_ptr<Claim>> claims CE_GUARDED_BY(claimMutex);
};

IoSpace& Space() { return Immortal<IoSpace>(); }

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace
}  // namespace ceplat

namespace cehal {

bool AttachPorts(uint16_t first, uint16_t count, PortDevice* device, std::string* error) {
    using namespace ceplat;
    auto fail = [error](std::string reason) {
        if (error) *error = std::move(reason);
        return false;
    };
    if (!device) return fail("no device to attach");
    if (count == 0) return fail("empty port range at " + Hex(first));
    if (uint32_t{first} + count > kPorts)
        return fail("ports " + Hex(first) + ".." + Hex(uint32_t{first} + count - 1) +
                    " leave the I/O space");
    auto& space = Space();
    MutexLock lock(space.claimMutex);
    for (uint32_t port = first; port < uint32_t{first} + count; ++port) {
        if (const Claim* other = space.ports[port].load(std::memory_order_relaxed))
            return fail("ports " + Hex(first) + ".." + Hex(uint32_t{first} + count - 1) +
                        " overlap the device at " + Hex(other->first) + ".." +
                        Hex(other->first + other->count - 1));
    }
    auto claim = std::make_unique<Claim>(Claim{first, count, device});
    for (uint32_t port = first; port < uint32_t{first} + count; ++port)
        space.ports[port].store(claim.get(), std::memory_order_release);
    space.claims.push_back(std::move(claim));
    return true;
}

void DetachPorts(uint16_t first) {
    using namespace ceplat;
    auto& space = Space();
    MutexLock lock(space.claimMutex);
    const Claim* claim = space.ports[first].load(std::memory_order_relaxed);
    if (!claim || claim->first != first) return;
    for (uint32_t port = first; port < uint32_t{first} + claim->count; ++port)
        space.ports[port].store(nullptr, std::memory_order_release);
}

}  // namespace cehal

namespace ceplat {

// The interrupt controller's port checks read through here without booting.
uint8_t PortReadByte(uint32_t port) {
    if (port >= kPorts) return 0xFF;
    const Claim* claim = Space().ports[port].load(std::memory_order_acquire);
    if (!claim) return 0xFF;  // a floating ISA bus reads all ones
    return claim->device->PortRead(static_cast<uint16_t>(port - claim->first));
}

}  // namespace ceplat

using namespace ceplat;

extern "C" {

UCHAR WINAPI READ_PORT_UCHAR(PUCHAR port) {
    Boot();
    return PortReadByte(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port)));
}

void WINAPI WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) {
    Boot();
    uintptr_t number = reinterpret_cast<uintptr_t>(port);
    if (number >= kPorts) return;
    const Claim* claim = Space().ports[number].load(std::memory_order_acquire);
    if (claim) claim->device->PortWrite(static_cast<uint16_t>(number - claim->first), value);
}

}  // extern "C"
