// The seam between the platform layer and the emulated hardware.
//
// The platform owns the I/O space, the ISA interrupt lines and the boot from a bench
// file; the emulated hardware (hw/) plugs devices into the I/O space, drives interrupt
// lines as levels, and builds its cards, buses and nodes from the bench's hardware
// keys. Nothing in the driver, the API library or the exerciser includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace cehal {

// A device on the ISA bus: byte reads and writes at offsets from its first port.
class CEAPI PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t PortRead(uint16_t offset) = 0;
    virtual void PortWrite(uint16_t offset, uint8_t value) = 0;
};

// Claims ports [first, first + count). Fails (with a reason) when the range overlaps
// a claimed one or leaves the 16-bit I/O space. The device must outlive the claim.
CEAPI bool AttachPorts(uint16_t first, uint16_t count, PortDevice* device, std::string* error);
CEAPI void DetachPorts(uint16_t first);

// Drives ISA line 0..15 as a level. The interrupt controller latches rising edges
// (deasserted -> asserted) as an ISA PIC does; a line held asserted gives no new edge.
// Only latches and returns: the chained handlers (which may read the device's ports)
// run later on the platform's kernel interrupt thread, so a device may call this while
// holding its own lock. An edge on a line with no handler chained is dropped.
CEAPI void SetIrqLevel(unsigned line, bool asserted);

// The calling thread, one the hardware runs in place of something that never waits on the
// device (a real-time bus's thread stands for the wire), gets the host's real-time
// scheduling class above every device thread where the host permits it; where it does
// not, the console says so once (as for device threads at real-time priorities).
CEAPI void RunAsHardwareThread();
// The calling thread is the hardware's (a bus, node, network or log thread): it runs on
// the processors the device's threads leave free, or floats while the device does. Every
// hardware thread calls it first; RunAsHardwareThread includes it.
CEAPI void PlaceHardwareThread();
// The calling thread goes back to the device's processor, as the threads the platform
// starts run there: for a thread that stood for the hardware for a while.
CEAPI void PlaceDeviceThread();

// One value of a bench file, with the line it stands on for error messages.
struct CEAPI BenchValue {
    std::u16string name;  // empty for the key's default value "@"
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;  // as the registry stores it (REG_SZ: UTF-16LE with terminator)
    int line = 0;
};

struct CEAPI BenchKey {
    std::u16string path;  // below HKEY_LOCAL_MACHINE, backslash separated
    int line = 0;
    std::vector<BenchValue> values;
};

// A parsed bench file: every key in file order.
struct CEAPI BenchDocument {
    std::string file;
    std::vector<BenchKey> keys;
};

// Key below HKEY_LOCAL_MACHINE under which a bench describes its hardware.
inline constexpr char16_t kBenchHardwareKey[] = u"Bench";

// A bench message, "file:line: problem". Text quoted from the file (or its name) may hold
// control characters; they are written as escapes (\r, \x1b, \u0085) so that the message
// stays one readable line on a terminal and in a log.
CEAPI std::string BenchMessage(const std::string& file, int line, const std::string& problem);
// Control characters of `text` as escapes, the way BenchMessage writes them.
CEAPI std::string EscapeControls(const std::string& text);

// Parses REGEDIT4 text (the bench file format) into a document; false with
// "file:line: problem" in *error when the text is malformed.
CEAPI bool ParseBench(const std::string& text, const std::string& file, BenchDocument* doc,
                std::string* error);

// Implemented by the emulated hardware. Called once at boot, after the registry has
// been loaded from the document: builds and starts cards, buses and nodes. On failure
// nothing stays started and *error reads "file:line: problem".
CEAPI bool StartHardware(const BenchDocument& bench, std::string* error);
// Stops every bus and node thread and detaches the cards; called at process exit.
CEAPI void StopHardware();

// Boots the device from the bench file now, as the first device-facing call would, for a
// program that runs a bench with no application on it (the bench host). Idempotent;
// answers false with "file:line: problem" when the bench does not boot, where that first
// call would end the process.
CEAPI bool Boot(std::string* error);
// The bench file a boot reads: $ORVAISA_BENCH, else the default bench's path.
CEAPI std::string BenchFile();

}  // namespace cehal
