// Helpers shared by the core's sources; not part of the library's interface.
#pragma once

#include <cstdint>

#include "can_core.h"

// One diagnostic line through the module's console hook, else straight to CePrintf.
void CoreConsole(CanCore& core, const char* line);

// Identifier registers, frame information and `dataBytes` data registers (none for a
// remote frame) of the transmit buffer; no transmission request.
void CtrlLoadTxBuffer(CanCore& core, const CanMessage& msg, uint8_t dataBytes);

// A pause-then-retry step for a thread that waits briefly for the IST.
void CoreYield();

// Stores an overrun marker that a reader's claim held back, when a slot is free (IST only).
void RcvQueueFlushPendingMarker(CanCore& core);
