// The booted bench as the tests reach it: its bus and the nodes on it.
#pragma once

#include <cstdint>

#include "can_message.h"

namespace drvtest {

// Carries everything pending on the card's bus (virtual clock); false when traffic
// was still pending at the bound.
bool RunBusUntilIdle();

// Moves the card's virtual-clock bus on by `ns` without waiting for the IST.
void AdvanceBus(uint64_t ns);

// Pulls the card out of its slot (ports read 0xFF, the line floats) or puts it back.
void SetCardPresent(bool present);

// The faulty node destroys every frame while active.
void SetFaultyNodeActive(bool active);

// The scripted node sends `msg` at the next arbitration.
void SendFromScriptedNode(const CanMessage& msg);

}  // namespace drvtest
