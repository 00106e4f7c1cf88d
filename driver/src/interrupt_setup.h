// The card's interrupt path for one open: chained generic ISR, IST event, SysIntr
// binding and the interrupt service thread (created suspended).
#pragma once

#include "driver_record.h"

// All or nothing: on failure the console line is printed and nothing it created
// stays behind (no chained ISR, event, SysIntr binding or thread).
bool InterruptSetUp(DriverRecord& driver);

// Unloads the chained ISR, stops the IST (1000 ms, then termination) and closes the
// IST event. SysIntr stays bound, as the next open binds it again. Answers false when the
// IST did not end even after termination: its thread handle and event are then kept, and
// so must be everything else it uses.
bool InterruptTearDown(DriverRecord& driver);

// True when no IST exists or the one kept by a failed tear-down has ended since.
bool IstHasEnded(DriverRecord& driver);
