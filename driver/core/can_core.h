// The driver's core: controller register layer, receive and transmit queues and
// interrupt servicing. A library of its own (orvaisa_core), linked into orvaisa.dll
// and driven directly by the tests.
//
// All state lives in one CanCore record, which the driver module keeps in its
// driver-wide record. The operations carry the names the driver uses throughout
// (CtrlInit, RcvQueueRead, XmtSend, ServiceInterrupts, ...).
#pragma once

#include <atomic>
#include <cstdint>

#include "can_message.h"
#include "ce_thread_safety.h"
#include "core_lock.h"
#include "register_port.h"
#include "windows.h"

// Settings that the controller initialisation reads (changed only through parameters).
struct CtrlSettings {
    uint32_t AccCode = 0x00000000;
    uint32_t AccMask = 0xFFFFFFFF;
    uint8_t ListenOnly = 0;
    uint8_t DualFilter = 0;
};

// The flag a reader of the receive queue (or the queue reset) holds while it moves Read:
// one exchange to take it, a yielding wait while another holds it. A lock to the compiler's
// analysis, so what only its holder may touch is declared guarded by it.
class CE_CAPABILITY("flag") TakingFlag {
public:
    void Enter() CE_ACQUIRE() {
        if (held_.exchange(true, std::memory_order_acquire)) WaitOut();
    }
    void Leave() CE_RELEASE() { held_.store(false, std::memory_order_release); }

private:
    void WaitOut();  // until the holder lets go, then takes it (queues.cpp)
    std::atomic<bool> held_{false};
};

// Receive ring: the IST is the only producer, one client thread at a time the consumer.
// Capacity Length - 1 (one slot always free). Full policy: the newest stored entry is
// overwritten by the receive-queue overrun marker and the arriving message is dropped.
//
// No lock between the IST and the reader: a slot is filled before Write moves past it
// (release), and a reader copies its slot before Read moves past it (release); a batch
// read loads Write at most once and stores Read once. Each side keeps a private copy of
// the other side's index and reloads it only when that copy says full (IST) or would not
// cover what it takes (reader), so the two sides touch each other's cache line only when
// they must.
//
// The overrun marker is the one write into a slot readers can already see, and it goes
// only over the newest entry of a full queue. When the IST publishes an entry that fills
// the queue (as a fresh load of Read shows it), it sets the filled flag in Write; an entry
// published without it can never become the marker while it is the newest, since Read
// only moves on. A reader that takes the newest stored entry under the flag, and the IST
// before it turns that entry into the marker, claim the slot in Claim; the IST never
// waits for the claim: when a reader holds it, the reader gets the entry it is copying,
// and the IST stores the marker as the next entry as soon as a slot is free
// (MarkerPending).
//
// Emptying the queue (QueueReset, from a client thread inside CtrlInit and CtrlReset) moves
// Read too. A reader holds Taking while it copies entries and moves Read, and the reset
// takes the same flag, so it never pulls Read from under a copy; the IST is kept out by
// ServiceLock meanwhile.
struct RcvQueue {
    CanMessageTimed* Slots = nullptr;  // Length entries, owned by the driver module
    uint32_t Length = 0;               // power of two, at least 2

    // The private copies are atomics only because the queue reset (a client thread) writes
    // them too; each side reads and writes its own with relaxed order.
    alignas(64) std::atomic<uint32_t> Read{0};  // written by the reader only (and queue reset)
    TakingFlag Taking;                          // a reader (or the queue reset) is moving Read
    // Reader only: Write as last loaded, flag included.
    std::atomic<uint32_t> WriteSeen CE_GUARDED_BY(Taking){0};

    alignas(64) std::atomic<uint32_t> Write{0};  // written by the IST only (and queue reset), flag included
    std::atomic<uint32_t> ReadSeen{0};           // IST only: Read as last loaded
    std::atomic<bool> MarkerPending{false};      // IST only: an overrun still to be stored

    alignas(64) std::atomic<uint32_t> Claim{0};  // 0, or who holds which slot (see above)
};

// Transmit ring: touched only under XmtLock (CanCore::Xmt is declared guarded by it, and
// the clang build checks every access). Capacity Length - 1. Full policy: the message is
// refused with CAN_ERR_XMTQUEUEFULL. Init and reset drop what it holds (QueueReset, with
// the lock held). Plain indices: a thread that touched them without the lock would be a
// data race the race detector reports.
struct XmtQueue {
    CanMessage* Slots = nullptr;  // Length entries, owned by the driver module
    uint32_t Length = 0;          // power of two, at least 2
    uint32_t Read = 0;            // the IST takes here
    uint32_t Write = 0;           // writers queue here
};

// The console line for the driver's diagnostic output; the module supplies its gated
// console (banner first). Without it the core prints through CePrintf.
using CoreConsoleFn = void (*)(const char* line);

// Read-back attempts of CtrlEnterReset before it gives up (no controller answers).
inline constexpr int kEnterResetAttempts = 100;

// What CtrlReset says when the controller never shows the reset bit. Not inline: an
// inline array the code takes the address of is a unique symbol, and the host's loader
// never unloads a module that holds one.
constexpr char kConsoleNoResetMode[] = "ORVAISA ERROR Controller does not enter reset mode.\r\n";

// What the core says, once, when the card stops answering (ports read all ones).
constexpr char kConsoleCardAbsent[] =
    "ORVAISA ERROR Controller does not answer, interrupts no longer serviced until the next init.\r\n";

// Iterations of one servicing pass at most (one received frame each). The receive FIFO
// holds 21 frames at most, so a working controller never needs this many; one that still
// reports work then gets a further pass (see PassCutShort) rather than holding the IST.
inline constexpr int kMaxServiceIterations = 64;

struct CanCore {
    RegisterPort* Regs = nullptr;  // the controller; set before any Ctrl operation
    CoreConsoleFn Console = nullptr;
    CtrlSettings Settings;
    // Held by the IST for a whole servicing pass and by CtrlInit and CtrlReset for theirs,
    // so a controller reset on a client thread never meets a pass halfway. Taken before
    // XmtLock (CoreInitializeLocks creates both; the module creates them at open and
    // deletes them at close).
    CoreLock ServiceLock;
    // The transmit queue and every load of the transmit buffer.
    CoreLock XmtLock;
    RcvQueue Rcv;
    // Its array and length are set by the module at open and close, when no other thread
    // can reach the core (see SwapXmtArray in the module).
    XmtQueue Xmt CE_GUARDED_BY(XmtLock);

    // Operating mode after a successful CtrlInit; cleared at the start of CtrlInit, by
    // CtrlReset and when the card is found absent. Sends are refused while it is clear,
    // so no message waits in a queue that nothing drains. Changed under both locks.
    std::atomic<bool> Running{false};
    // The card reads as absent (every port all ones, interrupt bits the driver never
    // enables): set by whichever thread notices first, cleared by a successful CtrlInit.
    // Passes service nothing while it is set.
    std::atomic<bool> CardAbsent{false};
    // IST only: the last pass stopped at kMaxServiceIterations, so work may be left.
    bool PassCutShort = false;
};

void CoreInitializeLocks(CanCore& core);  // XmtLock and ServiceLock
void CoreDeleteLocks(CanCore& core);

// ---- Register layer ----
uint8_t CtrlReadReg(CanCore& core, uint8_t reg);
void CtrlWriteReg(CanCore& core, uint8_t reg, uint8_t value);
void CtrlCommand(CanCore& core, uint8_t command);
bool CtrlRegisterTest(CanCore& core);
// Bounded: false when the reset bit never reads back set (no controller answers).
bool CtrlEnterReset(CanCore& core);
// CAN_ERR_OK or CAN_ERR_REGTEST: the register test failed, or the controller never showed
// the reset bit (the queues are then already empty). Waits for a pass and a send in
// progress (takes ServiceLock, then XmtLock), so neither meets the register test.
DWORD CtrlInit(CanCore& core, uint16_t bitTiming) CE_EXCLUDES(core.ServiceLock, core.XmtLock);
// When the controller never shows the reset bit, CtrlReset empties the queues, writes
// kConsoleNoResetMode to the console and stops there. Takes the locks as CtrlInit does.
void CtrlReset(CanCore& core) CE_EXCLUDES(core.ServiceLock, core.XmtLock);
// The status word; CAN_ERR_RESOURCE alone while the card is absent.
DWORD CtrlStatus(CanCore& core);
int CtrlIsBusOff(CanCore& core);
int CtrlTxBufferFree(CanCore& core);
int CtrlBusOn(CanCore& core);  // 0 when not bus-off (or the card is absent)
void CtrlWriteTxBuffer(CanCore& core, const CanMessage& msg) CE_REQUIRES(core.XmtLock);

// ---- Queues ----
// The lengths the queue arithmetic serves: a power of two, at least 2. The core does not
// test Length itself; the module checks the configured value before it allocates.
bool QueueLengthIsValid(uint32_t length);
// All four indices to 0 (and each side's private state): everything queued is dropped.
// Waits for a reader's copy in progress; the caller keeps the IST out with ServiceLock and
// the writers with XmtLock (CtrlInit and CtrlReset hold both).
void QueueReset(CanCore& core) CE_REQUIRES(core.ServiceLock, core.XmtLock);
// The receive queue's per-message operations are inline (rcv_queue_ops.h, below):
// RcvQueueReserveIfFree (the slot at Write, or null when the queue is full; never writes
// the overrun marker), RcvQueueReserve, RcvQueueCommit, RcvQueueRead, RcvQueueReadTimed,
// RcvQueueReadMany.
CanMessage* XmtQueueReserve(CanCore& core) CE_REQUIRES(core.XmtLock);
CanMessage* XmtQueueTake(CanCore& core) CE_REQUIRES(core.XmtLock);
// CAN_ERR_OK (sent or queued), CAN_ERR_XMTQUEUEFULL, CAN_ERR_BUSOFF, or CAN_ERR_RESOURCE
// while the controller is not running (before init, after reset, card absent).
DWORD XmtSend(CanCore& core, const CanMessage& msg) CE_EXCLUDES(core.XmtLock);
// Answers the error word; *taken (may be null) receives how many messages were sent or queued.
DWORD XmtSendMany(CanCore& core, const CanMessage* msgs, uint32_t count, uint32_t* taken)
    CE_EXCLUDES(core.XmtLock);

// ---- Interrupt servicing (IST only) ----
// One pass each: drains the controller until IR shows no serviced event, and answers how
// many receive, error and data-overrun events it handled (0: nothing for the client).
// A pass runs kMaxServiceIterations at most (then PassCutShort is set), and stops, sets
// CardAbsent and says so once on the console when the card reads as absent.
uint32_t ServiceInterrupts(CanCore& core) CE_EXCLUDES(core.ServiceLock, core.XmtLock);
uint32_t ServiceInterruptsTimed(CanCore& core) CE_EXCLUDES(core.ServiceLock, core.XmtLock);

#include "rcv_queue_ops.h"
