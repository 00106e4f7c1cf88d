// The receive queue's per-message operations, defined where the IST's servicing pass and
// the readers include them, so that a message in or out costs no call into the library
// (the rarely taken paths of the full policy stay in queues.cpp). Included by can_core.h;
// see RcvQueue there for the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rcvq {

// In the published Write: the entry just before it filled the queue, as the IST saw the
// queue with a fresh Read at the commit. Only such an entry can become the overrun marker
// while it is the newest, so only then must a reader taking the newest entry claim it.
inline constexpr uint32_t kFilledFlag = 0x80000000u;

inline uint32_t FreeSlots(uint32_t read, uint32_t write, uint32_t mask) {
    return (read - write + mask) & mask;
}

// The rare paths (queues.cpp).
CanMessageTimed* ReserveBehindPendingMarker(RcvQueue& q, uint32_t write, uint32_t mask);
bool ReplaceNewestWithMarker(RcvQueue& q, uint32_t write, uint32_t mask);
void ClaimSlot(RcvQueue& q, uint32_t slot);  // waits out the IST's claim
void ReleaseClaim(RcvQueue& q);

// The slot at W if one is free (after any pending marker), else null. `free` is computed
// from the IST's copy of R first and from R itself only when that copy says full.
inline CanMessageTimed* ReserveSlot(RcvQueue& q, uint32_t& write, uint32_t mask) {
    write = q.Write.load(std::memory_order_relaxed) & mask;
    uint32_t read = q.ReadSeen.load(std::memory_order_relaxed);
    if (FreeSlots(read, write, mask) == 0) {
        read = q.Read.load(std::memory_order_acquire);
        q.ReadSeen.store(read, std::memory_order_relaxed);
        if (FreeSlots(read, write, mask) == 0) return nullptr;
    }
    if (q.MarkerPending.load(std::memory_order_relaxed)) return ReserveBehindPendingMarker(q, write, mask);
    return &q.Slots[write];
}

// Publishes the entry at `write`. Whether it fills the queue is asked of the IST's copy of
// R first; only when that copy says full is R itself read, and the flag set when R agrees.
inline void PublishEntry(RcvQueue& q, uint32_t write, uint32_t mask) {
    const uint32_t next = (write + 1) & mask;
    uint32_t flag = 0;
    if (FreeSlots(q.ReadSeen.load(std::memory_order_relaxed), next, mask) == 0) {
        const uint32_t read = q.Read.load(std::memory_order_acquire);
        q.ReadSeen.store(read, std::memory_order_relaxed);
        if (FreeSlots(read, next, mask) == 0) flag = kFilledFlag;
    }
    q.Write.store(next | flag, std::memory_order_release);
}

// Up to `count` entries out of the ring, `size` bytes of each to `out` every `stride`
// bytes; the caller holds Taking. W is loaded (acquire) only when the reader's copy of it
// would not cover the batch, and R is stored (release) once for the whole batch. The
// newest entry is claimed first when its commit flagged it as the one that filled the
// queue, since the IST may then be turning it into the overrun marker.
inline uint32_t TakeEntries(RcvQueue& q, void* out, size_t stride, size_t size, uint32_t count)
    CE_REQUIRES(q.Taking) {
    const uint32_t mask = q.Length - 1;
    const uint32_t read = q.Read.load(std::memory_order_relaxed);
    uint32_t published = q.WriteSeen.load(std::memory_order_relaxed);
    uint32_t stored = ((published & mask) - read) & mask;
    if (stored <= count) {
        published = q.Write.load(std::memory_order_acquire);
        q.WriteSeen.store(published, std::memory_order_relaxed);
        stored = ((published & mask) - read) & mask;
    }
    const uint32_t n = stored < count ? stored : count;
    if (n == 0) return 0;
    const bool claimNewest = n == stored && (published & kFilledFlag) != 0;
    const uint32_t plain = claimNewest ? n - 1 : n;
    auto* dst = static_cast<unsigned char*>(out);
    uint32_t slot = read;
    for (uint32_t i = 0; i < plain; ++i, dst += stride, slot = (slot + 1) & mask)
        std::memcpy(dst, &q.Slots[slot], size);
    if (!claimNewest) {
        q.Read.store(slot, std::memory_order_release);
        return n;
    }
    // The entries before the newest are released first: the IST's check under its claim
    // then sees them free.
    if (plain != 0) q.Read.store(slot, std::memory_order_release);
    ClaimSlot(q, slot);
    std::memcpy(dst, &q.Slots[slot], size);
    // R moves before the claim is released, so an IST that claims next sees the slot taken.
    q.Read.store((slot + 1) & mask, std::memory_order_release);
    ReleaseClaim(q);
    return n;
}

}  // namespace rcvq

inline CanMessageTimed* RcvQueueReserveIfFree(CanCore& core) {
    uint32_t write = 0;
    return rcvq::ReserveSlot(core.Rcv, write, core.Rcv.Length - 1);
}

inline CanMessageTimed* RcvQueueReserve(CanCore& core) {
    RcvQueue& q = core.Rcv;
    const uint32_t mask = q.Length - 1;
    uint32_t write = 0;
    CanMessageTimed* slot = rcvq::ReserveSlot(q, write, mask);
    if (!slot && !rcvq::ReplaceNewestWithMarker(q, write, mask)) slot = rcvq::ReserveSlot(q, write, mask);
    return slot;
}

inline void RcvQueueCommit(CanCore& core) {
    RcvQueue& q = core.Rcv;
    const uint32_t mask = q.Length - 1;
    rcvq::PublishEntry(q, q.Write.load(std::memory_order_relaxed) & mask, mask);
}

inline DWORD RcvQueueRead(CanCore& core, CanMessage* out) {
    core.Rcv.Taking.Enter();
    const uint32_t n = rcvq::TakeEntries(core.Rcv, out, sizeof(CanMessage), sizeof(CanMessage), 1);
    core.Rcv.Taking.Leave();
    return n ? CAN_ERR_OK : CAN_ERR_RCVQUEUEEMPTY;
}

inline DWORD RcvQueueReadTimed(CanCore& core, CanMessageTimed* out) {
    core.Rcv.Taking.Enter();
    const uint32_t n = rcvq::TakeEntries(core.Rcv, out, sizeof(CanMessageTimed), sizeof(CanMessageTimed), 1);
    core.Rcv.Taking.Leave();
    return n ? CAN_ERR_OK : CAN_ERR_RCVQUEUEEMPTY;
}

inline uint32_t RcvQueueReadMany(CanCore& core, CanMessageTimed* out, uint32_t count) {
    if (count == 0) return 0;
    core.Rcv.Taking.Enter();
    const uint32_t n = rcvq::TakeEntries(core.Rcv, out, sizeof(CanMessageTimed), sizeof(CanMessageTimed), count);
    core.Rcv.Taking.Leave();
    return n;
}
