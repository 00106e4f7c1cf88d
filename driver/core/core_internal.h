// Helpers shared by the core's sources; not part of the library's interface.
#pragma once

#include "can_core.h"

// One diagnostic line through the module's console hook, else straight to CePrintf.
void CoreConsole(CanCore& core, const char* line);

// Identifier registers, frame information and `dataBytes` data registers (none for a
// remote frame) of the transmit buffer; no transmission request.
void CtrlLoadTxBuffer(CanCore& core, const CanMessage& msg, BYTE dataBytes) CE_REQUIRES(core.XmtLock);

// True when the transmit buffer may be loaded: free, and the controller not bus-off (the
// chip is then in reset mode, where registers 16.. are the acceptance registers).
bool CtrlReadyToLoad(CanCore& core);

// The card reads as absent: Running and servicing stop, and the console says so once.
void CoreCardVanished(CanCore& core);

// A port that floats (no card decodes it) reads all ones; no controller's status does.
inline bool CardReadsAbsent(BYTE statusRegister) { return statusRegister == 0xFF; }

// A pause-then-retry step for a thread that waits briefly for the IST.
void CoreYield();

// Stores an overrun marker that a reader's claim held back, when a slot is free (IST only).
void RcvQueueFlushPendingMarker(CanCore& core) CE_REQUIRES(core.ServiceLock);
