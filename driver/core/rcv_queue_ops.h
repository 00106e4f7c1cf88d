// The receive queue's per-message operations, defined where the IST's servicing pass and
// the readers include them, so that a message in or out costs no call into the library
// (the rarely taken paths of the full policy stay in queues.cpp). Included by can_core.h;
// see RcvQueue there for the protocol.
#pragma once

#include <stddef.h>
#include <string.h>

namespace rcvq {

// In the published Write: the entry just before it filled the queue, as the IST saw the
// queue with a fresh Read at the commit. Only such an entry can become the overrun marker
// while it is the newest, so only then must a reader taking the newest entry claim it.
const UINT32 kFilledFlag = 0x80000000u;

inline UINT32 FreeSlots(UINT32 read, UINT32 write, UINT32 mask) {
    return (read - write + mask) & mask;
}

// The rare paths (queues.cpp).
CanMessageTimed* ReserveBehindPendingMarker(RcvQueue& q, UINT32 write, UINT32 mask);
bool ReplaceNewestWithMarker(RcvQueue& q, UINT32 write, UINT32 mask);
void ClaimSlot(RcvQueue& q, UINT32 slot);  // waits out the IST's claim
void ReleaseClaim(RcvQueue& q);

// The slot at W if one is free (after any pending marker), else null. `free` is computed
// from the IST's copy of R first and from R itself only when that copy says full.
inline CanMessageTimed* ReserveSlot(RcvQueue& q, UINT32& write, UINT32 mask) {
    write = q.Write.LoadRelaxed() & mask;
    UINT32 read = q.ReadSeen.LoadRelaxed();
    if (FreeSlots(read, write, mask) == 0) {
        read = q.Read.LoadAcquire();
        q.ReadSeen.StoreRelaxed(read);
        if (FreeSlots(read, write, mask) == 0) return NULL;
    }
    if (q.MarkerPending.LoadRelaxed()) return ReserveBehindPendingMarker(q, write, mask);
    return &q.Slots[write];
}

// Publishes the entry at `write`. Whether it fills the queue is asked of the IST's copy of
// R first; only when that copy says full is R itself read, and the flag set when R agrees.
inline void PublishEntry(RcvQueue& q, UINT32 write, UINT32 mask) {
    const UINT32 next = (write + 1) & mask;
    UINT32 flag = 0;
    if (FreeSlots(q.ReadSeen.LoadRelaxed(), next, mask) == 0) {
        const UINT32 read = q.Read.LoadAcquire();
        q.ReadSeen.StoreRelaxed(read);
        if (FreeSlots(read, next, mask) == 0) flag = kFilledFlag;
    }
    q.Write.StoreRelease(next | flag);
}

// Up to `count` entries out of the ring, `size` bytes of each to `out` every `stride`
// bytes; the caller holds Taking. W is loaded (acquire) only when the reader's copy of it
// would not cover the batch, and R is stored (release) once for the whole batch. The
// newest entry is claimed first when its commit flagged it as the one that filled the
// queue, since the IST may then be turning it into the overrun marker.
inline UINT32 TakeEntries(RcvQueue& q, void* out, size_t stride, size_t size, UINT32 count)
    CE_REQUIRES(q.Taking) {
    const UINT32 mask = q.Length - 1;
    const UINT32 read = q.Read.LoadRelaxed();
    UINT32 published = q.WriteSeen.LoadRelaxed();
    UINT32 stored = ((published & mask) - read) & mask;
    if (stored <= count) {
        published = q.Write.LoadAcquire();
        q.WriteSeen.StoreRelaxed(published);
        stored = ((published & mask) - read) & mask;
    }
    const UINT32 n = stored < count ? stored : count;
    if (n == 0) return 0;
    const bool claimNewest = n == stored && (published & kFilledFlag) != 0;
    const UINT32 plain = claimNewest ? n - 1 : n;
    unsigned char* dst = static_cast<unsigned char*>(out);
    UINT32 slot = read;
    for (UINT32 i = 0; i < plain; ++i, dst += stride, slot = (slot + 1) & mask)
        memcpy(dst, &q.Slots[slot], size);
    if (!claimNewest) {
        q.Read.StoreRelease(slot);
        return n;
    }
    // The entries before the newest are released first: the IST's check under its claim
    // then sees them free.
    if (plain != 0) q.Read.StoreRelease(slot);
    ClaimSlot(q, slot);
    memcpy(dst, &q.Slots[slot], size);
    // R moves before the claim is released, so an IST that claims next sees the slot taken.
    q.Read.StoreRelease((slot + 1) & mask);
    ReleaseClaim(q);
    return n;
}

}  // namespace rcvq

inline CanMessageTimed* RcvQueueReserveIfFree(CanCore& core) {
    UINT32 write = 0;
    return rcvq::ReserveSlot(core.Rcv, write, core.Rcv.Length - 1);
}

inline CanMessageTimed* RcvQueueReserve(CanCore& core) {
    RcvQueue& q = core.Rcv;
    const UINT32 mask = q.Length - 1;
    UINT32 write = 0;
    CanMessageTimed* slot = rcvq::ReserveSlot(q, write, mask);
    if (!slot && !rcvq::ReplaceNewestWithMarker(q, write, mask)) slot = rcvq::ReserveSlot(q, write, mask);
    return slot;
}

inline void RcvQueueCommit(CanCore& core) {
    RcvQueue& q = core.Rcv;
    const UINT32 mask = q.Length - 1;
    rcvq::PublishEntry(q, q.Write.LoadRelaxed() & mask, mask);
}

inline DWORD RcvQueueRead(CanCore& core, CanMessage* out) {
    core.Rcv.Taking.Enter();
    const UINT32 n = rcvq::TakeEntries(core.Rcv, out, sizeof(CanMessage), sizeof(CanMessage), 1);
    core.Rcv.Taking.Leave();
    return n ? CAN_ERR_OK : CAN_ERR_RCVQUEUEEMPTY;
}

inline DWORD RcvQueueReadTimed(CanCore& core, CanMessageTimed* out) {
    core.Rcv.Taking.Enter();
    const UINT32 n = rcvq::TakeEntries(core.Rcv, out, sizeof(CanMessageTimed), sizeof(CanMessageTimed), 1);
    core.Rcv.Taking.Leave();
    return n ? CAN_ERR_OK : CAN_ERR_RCVQUEUEEMPTY;
}

inline UINT32 RcvQueueReadMany(CanCore& core, CanMessageTimed* out, UINT32 count) {
    if (count == 0) return 0;
    core.Rcv.Taking.Enter();
    const UINT32 n = rcvq::TakeEntries(core.Rcv, out, sizeof(CanMessageTimed), sizeof(CanMessageTimed), count);
    core.Rcv.Taking.Leave();
    return n;
}
