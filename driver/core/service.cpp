// Interrupt servicing: one pass drains everything the controller reports. IR is read
// once per iteration and dispatched to one handler per cause in a fixed order: receive,
// transmit, error, data overrun; the pass ends when IR shows no serviced event, after
// kMaxServiceIterations, or when IR shows bits no controller of ours sets (no card).

#include "can_core.h"
#include "core_internal.h"
#include "sja1000_regs.h"

namespace {

inline void Stamp(CanMessageTimed& slot) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    slot.TIMESTAMP = static_cast<UINT64>(now.QuadPart);
}

// The bytes a transmitted frame carries for its length code: at most eight, none for a
// remote frame (a code above 8 still carries eight).
inline BYTE QueuedDataBytes(const CanMessage& msg) {
    if (msg.MSGTYPE & CAN_MSGTYPE_RTR) return 0;
    const BYTE dlc = static_cast<BYTE>(msg.LEN & sja::FI_DLC_MASK);
    return dlc < sja::kMaxDataBytes ? dlc : sja::kMaxDataBytes;
}

// Identifier, type, length and data of the frame in the receive buffer; `info` is its
// frame information, already read.
void ReadFrame(CanCore& core, BYTE info, CanMessageTimed& slot) {
    UINT32 id;
    WORD type;
    BYTE dataReg;
    if (info & sja::FI_FF) {
        id = static_cast<UINT32>(CtrlReadReg(core, sja::ID1)) << sja::EFF_ID_SHIFT1;
        id |= static_cast<UINT32>(CtrlReadReg(core, sja::ID2)) << sja::EFF_ID_SHIFT2;
        id |= static_cast<UINT32>(CtrlReadReg(core, sja::ID3)) << sja::EFF_ID_SHIFT3;
        id |= static_cast<UINT32>(CtrlReadReg(core, sja::ID4)) >> sja::EFF_ID_SHIFT4;
        type = CAN_MSGTYPE_EXTENDED;
        dataReg = sja::EFF_DATA;
    } else {
        id = static_cast<UINT32>(CtrlReadReg(core, sja::ID1)) << sja::SFF_ID_SHIFT1;
        id |= static_cast<UINT32>(CtrlReadReg(core, sja::ID2)) >> sja::SFF_ID_SHIFT2;
        type = CAN_MSGTYPE_STANDARD;
        dataReg = sja::SFF_DATA;
    }
    const WORD len = info & sja::FI_DLC_MASK;
    if (info & sja::FI_RTR) {
        type |= CAN_MSGTYPE_RTR;
    } else if (len >= 1 && len <= sja::kMaxDataBytes) {
        for (BYTE i = 0; i < len; ++i) {
            slot.DATA[i] = CtrlReadReg(core, dataReg + i);
        }
    }
    slot.ID = id;
    slot.MSGTYPE = type;
    slot.LEN = len;
}

template <bool Timed>
void HandleReceive(CanCore& core) {
    const BYTE info = CtrlReadReg(core, sja::FI);
    if (CanMessageTimed* slot = RcvQueueReserve(core)) {
        if (Timed) Stamp(*slot);
        ReadFrame(core, info, *slot);
        RcvQueueCommit(core);
    }
    // Released whether or not it was stored, so the controller moves on to the next frame.
    CtrlCommand(core, sja::CMR_RRB);
}

// The transmit buffer is tested under the lock before a queued message goes in: the
// transmit interrupt was read outside the lock, and a writer may have filled the buffer
// directly since then. Loaded into a busy buffer, the message would be lost; left
// queued, it goes out at the transmit interrupt of the frame now in the buffer. A bus-off
// controller sits in reset mode, where these addresses are the acceptance registers.
void TransmitQueued(CanCore& core) {
    core.XmtLock.Enter();
    const bool queued = core.Xmt.Read != core.Xmt.Write;
    if (queued && CtrlReadyToLoad(core)) {
        if (const CanMessage* msg = XmtQueueTake(core)) {
            CtrlLoadTxBuffer(core, *msg, QueuedDataBytes(*msg));
            CtrlCommand(core, sja::CMR_TR);
        }
    }
    core.XmtLock.Leave();
}

template <bool Timed>
void StoreStatus(CanCore& core, DWORD code) {
    CanMessageTimed* slot = RcvQueueReserve(core);
    if (!slot) return;
    if (Timed) Stamp(*slot);
    slot->ID = CAN_ID_STATUS;
    slot->MSGTYPE = CAN_MSGTYPE_STATUS;
    slot->LEN = 4;
    slot->DATA[0] = 0;
    slot->DATA[1] = 0;
    slot->DATA[2] = 0;
    slot->DATA[3] = static_cast<BYTE>(code);
    RcvQueueCommit(core);
}

// At bus-off the controller drops its transmission request without a transmit
// interrupt, so queued messages would wait for one that never comes. Every error
// interrupt outside bus-off (the one that ends the recovery among them) lets the queue
// move again.
template <bool Timed>
void HandleError(CanCore& core) {
    DWORD code;
    if (CtrlIsBusOff(core)) {
        code = CAN_ERR_BUSOFF;
    } else {
        code = (CtrlReadReg(core, sja::SR) & sja::SR_ES) ? CAN_ERR_BUSWARNING : CAN_ERR_BUSERROR;
    }
    StoreStatus<Timed>(core, code);
    if (code != CAN_ERR_BUSOFF) TransmitQueued(core);
}

template <bool Timed>
void HandleDataOverrun(CanCore& core) {
    StoreStatus<Timed>(core, CAN_ERR_DATAOVERRUN);
    CtrlCommand(core, sja::CMR_CDO);
}

// The pass has run its iterations: the next pass goes on, unless the card reads as gone.
void StopAtIterationBound(CanCore& core) CE_REQUIRES(core.ServiceLock) {
    if (CardReadsAbsent(CtrlReadReg(core, sja::SR))) {
        CoreCardVanished(core);
    } else {
        core.PassCutShort = true;
    }
}

template <bool Timed>
UINT32 ServiceIterations(CanCore& core) CE_REQUIRES(core.ServiceLock) {
    UINT32 count = 0;
    BYTE ir = CtrlReadReg(core, sja::IR);
    for (int iteration = 1;; ++iteration) {
        if (ir & sja::IR_NEVER_ENABLED) {
            CoreCardVanished(core);
            break;
        }
        if (ir & sja::IR_RI) {
            ++count;  // also when the frame cannot be stored: the reader learns of the marker
            HandleReceive<Timed>(core);
        }
        if (ir & sja::IR_TI) TransmitQueued(core);
        if (ir & sja::IR_ANY_ERROR) {
            HandleError<Timed>(core);
            ++count;
        }
        if (ir & sja::IR_DOI) {
            HandleDataOverrun<Timed>(core);
            ++count;
        }
        if (iteration == kMaxServiceIterations) {
            StopAtIterationBound(core);
            break;
        }
        // RI stays set while further frames wait, so this drains them one per iteration.
        ir = CtrlReadReg(core, sja::IR);
        if (!(ir & (sja::IR_SERVICED | sja::IR_NEVER_ENABLED))) break;
    }
    return count;
}

// A controller reset (CtrlInit, CtrlReset on a client thread) waits for the pass to end.
template <bool Timed>
UINT32 ServicePass(CanCore& core) {
    core.ServiceLock.Enter();
    core.PassCutShort = false;
    UINT32 count = 0;
    if (!core.CardAbsent.LoadRelaxed()) count = ServiceIterations<Timed>(core);
    RcvQueueFlushPendingMarker(core);
    core.ServiceLock.Leave();
    return count;
}

}  // namespace

UINT32 ServiceInterrupts(CanCore& core) { return ServicePass<false>(core); }

UINT32 ServiceInterruptsTimed(CanCore& core) { return ServicePass<true>(core); }
