// The booted bench as the tests reach it: its bus and the nodes on it.
#pragma once

#include "can_message.h"

namespace drvtest {

// Carries everything pending on the card's bus (virtual clock); false when traffic
// was still pending at the bound.
bool RunBusUntilIdle();

// The faulty node destroys every frame while active.
void SetFaultyNodeActive(bool active);

// The scripted node sends `msg` at the next arbitration.
void SendFromScriptedNode(const CanMessage& msg);

}  // namespace drvtest
