// The receive and transmit rings and the two send operations.
//
// Index arithmetic is masked with Length - 1 (a power of two); free slots are
// (read - write + Length - 1) & (Length - 1), so one slot always stays empty. Every index
// change publishes the already wrapped value in one atomic store (the receive queue's
// Write with its filled flag). The receive queue's per-message paths are inline in
// rcv_queue_ops.h; what is here are its rare paths.
#include <string.h>

#include "can_core.h"
#include "core_internal.h"
#include "sja1000_regs.h"

namespace {

const UINT32 kClaimReader = 1;
const UINT32 kClaimIst = 2;
const UINT32 kClaimShift = 2;

inline UINT32 ClaimOf(UINT32 slot, UINT32 who) { return (slot << kClaimShift) | who; }

using rcvq::FreeSlots;

// The overrun status message over an entry: DATA[4..7] and TIMESTAMP stay as they were.
void WriteOverrunMarker(CanMessageTimed& slot) {
    slot.ID = CAN_ID_RCVQUEUEOVERRUN;
    slot.MSGTYPE = CAN_MSGTYPE_STATUS;
    slot.LEN = 4;
    slot.DATA[0] = 0x00;
    slot.DATA[1] = 0x00;
    slot.DATA[2] = 0x00;
    slot.DATA[3] = static_cast<BYTE>(CAN_ERR_RCVQUEUEOVERRUN);
}

}  // namespace

namespace rcvq {

// Queue full: the newest stored entry (W - 1) becomes the overrun marker. A reader may
// be copying that very entry (it is the newest); the claim keeps the two apart, and the
// IST never waits for it. Answers false when, under the claim, the queue turns out to
// have room after all (the reader drained it meanwhile): nothing is lost then.
bool ReplaceNewestWithMarker(RcvQueue& q, UINT32 write, UINT32 mask) {
    const UINT32 newest = (write - 1) & mask;
    // Acquire: the reader's copy out of the slot, before it released the claim, is over.
    if (!q.Claim.CompareExchangeAcquire(0, ClaimOf(newest, kClaimIst))) {
        // A reader is taking an entry as it stands; the marker follows it as soon as a
        // slot is free.
        q.MarkerPending.StoreRelaxed(1);
        return true;
    }
    const UINT32 read = q.Read.LoadAcquire();
    q.ReadSeen.StoreRelaxed(read);
    const bool full = FreeSlots(read, write, mask) == 0;
    if (full) {
        WriteOverrunMarker(q.Slots[newest]);
        q.MarkerPending.StoreRelaxed(0);
    }
    q.Claim.StoreRelease(0);
    return full;
}

// A pending marker goes in as a new entry in the free slot at W; then the slot after it,
// if that one is free too.
CanMessageTimed* ReserveBehindPendingMarker(RcvQueue& q, UINT32 write, UINT32 mask) {
    CanMessageTimed& slot = q.Slots[write];
    const CanMessageTimed& newest = q.Slots[(write - 1) & mask];
    memcpy(&slot.DATA[4], &newest.DATA[4], 4);
    slot.TIMESTAMP = newest.TIMESTAMP;  // keeps timestamps in order
    WriteOverrunMarker(slot);
    PublishEntry(q, write, mask);
    q.MarkerPending.StoreRelaxed(0);
    write = (write + 1) & mask;
    // PublishEntry looked at R again when the marker filled the queue.
    if (FreeSlots(q.ReadSeen.LoadRelaxed(), write, mask) == 0) return NULL;
    return &q.Slots[write];
}

void ClaimSlot(RcvQueue& q, UINT32 slot) {
    // Acquire: the marker the IST wrote under its claim is what the reader then copies.
    while (!q.Claim.CompareExchangeAcquire(0, ClaimOf(slot, kClaimReader))) {
        CoreYield();  // the IST holds the claim for a few stores only
    }
}

void ReleaseClaim(RcvQueue& q) { q.Claim.StoreRelease(0); }

}  // namespace rcvq

void TakingFlag::WaitOut() {
    do {
        CoreYield();
    } while (held_.ExchangeAcquire(1) != 0);
}

void CoreYield() {
    YieldProcessor();
    Sleep(0);
}

bool QueueLengthIsValid(UINT32 length) { return length >= 2 && (length & (length - 1)) == 0; }

// Who else can touch the queues while they are emptied (from CtrlInit and CtrlReset on a
// client thread, whose ServiceLock and XmtLock the analysis requires here):
// - the IST only inside a servicing pass, which holds ServiceLock from its first register
//   access to its last store into the receive queue, and takes transmit messages only
//   under XmtLock besides; so it is either before its pass or waiting for ours;
// - writers (XmtSend, XmtSendMany) only under XmtLock, so none is between a reserve and
//   its copy into the slot, and none sees the indices half reset;
// - the receive queue's reader, which holds no lock against the IST: it is kept apart by
//   the Taking flag, taken here as a reader takes it.
// The arrays themselves change only at open and close, when no IST and no request runs.
void QueueReset(CanCore& core) {
    RcvQueue& rcv = core.Rcv;
    rcv.Taking.Enter();
    rcv.Read.StoreRelaxed(0);
    rcv.Write.StoreRelaxed(0);
    rcv.WriteSeen.StoreRelaxed(0);
    rcv.ReadSeen.StoreRelaxed(0);
    rcv.MarkerPending.StoreRelaxed(0);
    rcv.Taking.Leave();
    core.Xmt.Read = 0;
    core.Xmt.Write = 0;
}

// Stores a marker that a reader's claim held back: as a new entry when a slot is free,
// else over the newest entry (unless a reader holds that claim again; then next pass).
void RcvQueueFlushPendingMarker(CanCore& core) {
    RcvQueue& q = core.Rcv;
    if (!q.MarkerPending.LoadRelaxed()) return;
    const UINT32 mask = q.Length - 1;
    UINT32 write = 0;
    if (rcvq::ReserveSlot(q, write, mask)) return;
    if (!rcvq::ReplaceNewestWithMarker(q, write, mask)) (void)rcvq::ReserveSlot(q, write, mask);
}

CanMessage* XmtQueueReserve(CanCore& core) {
    XmtQueue& q = core.Xmt;
    const UINT32 mask = q.Length - 1;
    const UINT32 write = q.Write;
    if (FreeSlots(q.Read, write, mask) == 0) return NULL;
    // The write index moves before the caller fills the slot; the IST takes messages only
    // under the same lock, so it never sees the slot half written.
    q.Write = (write + 1) & mask;
    return &q.Slots[write];
}

CanMessage* XmtQueueTake(CanCore& core) {
    XmtQueue& q = core.Xmt;
    const UINT32 read = q.Read;
    if (read == q.Write) return NULL;
    q.Read = (read + 1) & (q.Length - 1);
    return &q.Slots[read];
}

namespace {

// Steps 2 to 4 of a send, with XmtLock held: bus-off first, then the direct path when
// nothing is queued and the transmit buffer is free, else the queue. A controller that is
// not running (reset mode before an init, or no card) would never send it: refused.
DWORD SendLocked(CanCore& core, const CanMessage& msg) CE_REQUIRES(core.XmtLock) {
    if (!core.Running.LoadRelaxed()) return CAN_ERR_RESOURCE;
    const BYTE sr = CtrlReadReg(core, sja::SR);
    if (CardReadsAbsent(sr)) {
        CoreCardVanished(core);
        return CAN_ERR_RESOURCE;
    }
    if (sr & sja::SR_BS) return CAN_ERR_BUSOFF;
    const bool queueEmpty = core.Xmt.Read == core.Xmt.Write;
    if (queueEmpty && CtrlTxBufferFree(core)) {
        CtrlWriteTxBuffer(core, msg);
        return CAN_ERR_OK;
    }
    CanMessage* slot = XmtQueueReserve(core);
    if (!slot) return CAN_ERR_XMTQUEUEFULL;
    memcpy(slot, &msg, sizeof(CanMessage));
    return CAN_ERR_OK;
}

}  // namespace

DWORD XmtSend(CanCore& core, const CanMessage& msg) {
    core.XmtLock.Enter();
    const DWORD result = SendLocked(core, msg);
    core.XmtLock.Leave();
    return result;
}

DWORD XmtSendMany(CanCore& core, const CanMessage* msgs, UINT32 count, UINT32* taken) {
    UINT32 done = 0;
    DWORD result = CAN_ERR_OK;
    if (count != 0) {
        core.XmtLock.Enter();
        while (done < count && (result = SendLocked(core, msgs[done])) == CAN_ERR_OK) {
            ++done;
        }
        core.XmtLock.Leave();
    }
    if (taken) *taken = done;
    return result;
}
