// Test hooks of the platform layer: make chosen operations fail on purpose, and
// capture what the device prints on its console. Used by tests and benchmarks only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ce_export.h"

namespace cetest {

enum class Fault {
    Alloc,                // CeMalloc answers NULL
    CreateEvent,          // CreateEvent answers NULL
    CreateThread,         // CreateThread answers NULL
    LoadIntChainHandler,  // answers NULL
    KernelLibIoControl,   // answers FALSE
    InterruptInitialize,  // answers FALSE
    CounterFrequency,     // QueryPerformanceFrequency answers FALSE
    RegOpenKey,           // RegOpenKeyEx answers ERROR_FILE_NOT_FOUND
    RealTimeScheduling,   // the host refuses its real-time scheduling class
    ProcessorAffinity,    // the host refuses to keep a thread on chosen processors
};

// The next `count` calls of the operation fail, after `skip` calls that succeed.
CEAPI void InjectFault(Fault fault, int count = 1, int skip = 0);
CEAPI void ClearFaults();

// While capturing, console output is kept here instead of going to its sink.
CEAPI void StartConsoleCapture();
CEAPI std::string TakeConsoleCapture();  // what was captured since the last take
CEAPI void StopConsoleCapture();

// Waits until every interrupt the controller delivered has been acknowledged with
// InterruptDone and no line edge is waiting for delivery (the IST has finished its
// passes). Answers false on time-out. For tests that step a virtual-clock bus.
CEAPI bool WaitForInterruptsIdle(unsigned timeoutMs = 5000);

// How many threads are blocked in WaitForSingleObject on this event right now (0 for
// a bad handle). Lets a test know a waiter really waits before it pulses.
CEAPI size_t WaitingThreads(void* event);

// How many handles are open right now (every kind): a soak counts them before and after.
CEAPI size_t OpenHandles();

// Boots the device now (idempotent); answers false with the reason when the bench
// file is bad. The first platform call boots too, and exits on a bad bench.
CEAPI bool Boot(std::string* error);

// Power-cycles the device: the hardware stops, the registry and the interrupt controller
// empty, and everything boots again from the bench ORVAISA_BENCH names now (or the
// default), so that one test process can run cases on different benches. Only a quiet
// device reboots: with a device still active or an interrupt handler still chained it
// answers false with the reason and changes nothing. Boots for the first time when the
// device has not booted. A bad bench answers false and leaves the device down, as a
// failed boot does, until a reboot from a good one.
CEAPI bool Reboot(std::string* error);

// How many devices are active right now (activated and not yet deactivated).
CEAPI size_t ActiveDevices();

// Where the device's threads and the hardware's run, as the first boot decides it.
struct ProcessorPlan {
    int deviceCpu = -1;             // -1: the device's threads float
    std::vector<int> hardwareCpus;  // empty: the hardware's threads float
    std::string note;               // a console line (without "platform: ") when a request is not followed
};
// The plan for a process that may use `allowed` (ascending) and whose booting thread runs
// on `current`, for `request`: "" for the default (one processor when there are two or
// more, `current` where allowed; floating when the program's instructions are `emulated`),
// "none" to float, or a processor number. `source` names the request in the note.
CEAPI ProcessorPlan PlanProcessors(const std::vector<int>& allowed, const std::string& request,
                                   const std::string& source, int current, bool emulated);
// The device's processor chosen at the first boot; -1 while its threads float.
CEAPI int DeviceProcessor();

}  // namespace cetest
