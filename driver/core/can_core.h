// The driver's core: controller register layer, receive and transmit queues and
// interrupt servicing. A library of its own (orvaisa_core), linked into orvaisa.dll
// and driven directly by the tests.
//
// All state lives in one CanCore record, which the driver module keeps in its
// driver-wide record. The operations carry the names the driver uses throughout
// (CtrlInit, RcvQueueRead, XmtSend, ServiceInterrupts, ...).
#pragma once

#include "can_message.h"
#include "ce_compat.h"
#include "ce_thread_safety.h"
#include "core_lock.h"
#include "register_port.h"
#include "windows.h"

// Settings that the controller initialisation reads (changed only through parameters).
struct CtrlSettings {
    CtrlSettings() : AccCode(0x00000000), AccMask(0xFFFFFFFF), ListenOnly(0), DualFilter(0) {}
    UINT32 AccCode;
    UINT32 AccMask;
    BYTE ListenOnly;
    BYTE DualFilter;
};

// The flag a reader of the receive queue (or the queue reset) holds while it moves Read:
// one exchange to take it, a yielding wait while another holds it. A lock to the compiler's
// analysis, so what only its holder may touch is declared guarded by it.
class CE_CAPABILITY("flag") TakingFlag {
public:
    // Acquire on taking and release on letting go: what one holder wrote (Read, WriteSeen)
    // is what the next holder sees, as with any lock.
    void Enter() CE_ACQUIRE_SELF {
        if (held_.ExchangeAcquire(1) != 0) WaitOut();
    }
    void Leave() CE_RELEASE_SELF { held_.StoreRelease(0); }

private:
    void WaitOut();  // until the holder lets go, then takes it (queues.cpp)
    CeAtomicWord held_;
};

// Receive ring: the IST is the only producer, one client thread at a time the consumer
// (concurrent readers are serialised by Taking, below).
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
    RcvQueue() : Slots(NULL), Length(0) {}

    CanMessageTimed* Slots;  // Length entries, owned by the driver module
    UINT32 Length;           // power of two, at least 2

    // The three groups below sit on cache lines of their own (the padding between them),
    // so the reader's index and the IST's never share one.
    char PadReader[CE_CACHE_LINE];
    // The private copies are atomic words only because the queue reset (a client thread)
    // writes them too; each side reads and writes its own with relaxed order.
    CeAtomicWord Read;  // written by the reader only (and queue reset)
    TakingFlag Taking;  // a reader (or the queue reset) is moving Read
    // Reader only: Write as last loaded, flag included.
    CeAtomicWord WriteSeen CE_GUARDED_BY(Taking);

    char PadIst[CE_CACHE_LINE];
    CeAtomicWord Write;          // written by the IST only (and queue reset), flag included
    CeAtomicWord ReadSeen;       // IST only: Read as last loaded
    CeAtomicWord MarkerPending;  // IST only: nonzero while an overrun is still to be stored

    char PadClaim[CE_CACHE_LINE];
    CeAtomicWord Claim;  // 0, or who holds which slot (see above)
    char PadEnd[CE_CACHE_LINE];
};

// Transmit ring: touched only under XmtLock (CanCore::Xmt is declared guarded by it, and
// the clang build checks every access). Capacity Length - 1. Full policy: the message is
// refused with CAN_ERR_XMTQUEUEFULL. Init and reset drop what it holds (QueueReset, with
// the lock held). Plain indices: a thread that touched them without the lock would be a
// data race the race detector reports.
struct XmtQueue {
    XmtQueue() : Slots(NULL), Length(0), Read(0), Write(0) {}
    CanMessage* Slots;  // Length entries, owned by the driver module
    UINT32 Length;      // power of two, at least 2
    UINT32 Read;        // the IST takes here
    UINT32 Write;       // writers queue here
};

// The console line for the driver's diagnostic output; the module supplies its gated
// console (banner first). Without it the core prints through CePrintf.
typedef void (*CoreConsoleFn)(const char* line);

// Read-back attempts of CtrlEnterReset before it gives up (no controller answers).
const int kEnterResetAttempts = 100;

// What CtrlReset says when the controller never shows the reset bit. Not inline: an
// inline array the code takes the address of is a unique symbol, and the host's loader
// never unloads a module that holds one.
const char kConsoleNoResetMode[] = "ORVAISA ERROR Controller does not enter reset mode.\r\n";

// What the core says, once, when the card stops answering (ports read all ones).
const char kConsoleCardAbsent[] =
    "ORVAISA ERROR Controller does not answer, interrupts no longer serviced until the next init.\r\n";

// Iterations of one servicing pass at most (one received frame each). The receive FIFO
// holds 21 frames at most, so a working controller never needs this many; one that still
// reports work then gets a further pass (see PassCutShort) rather than holding the IST.
const int kMaxServiceIterations = 64;

struct CanCore {
    CanCore() : Regs(NULL), Console(NULL), PassCutShort(false) {}

    RegisterPort* Regs;  // the controller; set before any Ctrl operation
    CoreConsoleFn Console;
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
    CeAtomicWord Running;  // 0 or 1; relaxed: it orders nothing, the locks do
    // The card reads as absent (every port all ones, interrupt bits the driver never
    // enables): set by whichever thread notices first, cleared by a successful CtrlInit.
    // Passes service nothing while it is set.
    CeAtomicWord CardAbsent;  // 0 or 1; relaxed, as Running
    // IST only: the last pass stopped at kMaxServiceIterations, so work may be left.
    bool PassCutShort;
};

void CoreInitializeLocks(CanCore& core);  // XmtLock and ServiceLock
void CoreDeleteLocks(CanCore& core);

// ---- Register layer ----
BYTE CtrlReadReg(CanCore& core, BYTE reg);
void CtrlWriteReg(CanCore& core, BYTE reg, BYTE value);
void CtrlCommand(CanCore& core, BYTE command);
bool CtrlRegisterTest(CanCore& core);
// Bounded: false when the reset bit never reads back set (no controller answers).
bool CtrlEnterReset(CanCore& core);
// CAN_ERR_OK or CAN_ERR_REGTEST: the register test failed, or the controller never showed
// the reset bit (the queues are then already empty). Waits for a pass and a send in
// progress (takes ServiceLock, then XmtLock), so neither meets the register test.
DWORD CtrlInit(CanCore& core, WORD bitTiming) CE_EXCLUDES2(core.ServiceLock, core.XmtLock);
// When the controller never shows the reset bit, CtrlReset empties the queues, writes
// kConsoleNoResetMode to the console and stops there. Takes the locks as CtrlInit does.
void CtrlReset(CanCore& core) CE_EXCLUDES2(core.ServiceLock, core.XmtLock);
// The status word; CAN_ERR_RESOURCE alone while the card is absent.
DWORD CtrlStatus(CanCore& core);
int CtrlIsBusOff(CanCore& core);
int CtrlTxBufferFree(CanCore& core);
int CtrlBusOn(CanCore& core);  // 0 when not bus-off (or the card is absent)
void CtrlWriteTxBuffer(CanCore& core, const CanMessage& msg) CE_REQUIRES(core.XmtLock);

// ---- Queues ----
// The lengths the queue arithmetic serves: a power of two, at least 2. The core does not
// test Length itself; the module checks the configured value before it allocates.
bool QueueLengthIsValid(UINT32 length);
// All four indices to 0 (and each side's private state): everything queued is dropped.
// Waits for a reader's copy in progress; the caller keeps the IST out with ServiceLock and
// the writers with XmtLock (CtrlInit and CtrlReset hold both).
void QueueReset(CanCore& core) CE_REQUIRES2(core.ServiceLock, core.XmtLock);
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
DWORD XmtSendMany(CanCore& core, const CanMessage* msgs, UINT32 count, UINT32* taken)
    CE_EXCLUDES(core.XmtLock);

// ---- Interrupt servicing (IST only) ----
// One pass each: drains the controller until IR shows no serviced event, and answers how
// many receive, error and data-overrun events it handled (0: nothing for the client).
// A pass runs kMaxServiceIterations at most (then PassCutShort is set), and stops, sets
// CardAbsent and says so once on the console when the card reads as absent.
UINT32 ServiceInterrupts(CanCore& core) CE_EXCLUDES2(core.ServiceLock, core.XmtLock);
UINT32 ServiceInterruptsTimed(CanCore& core) CE_EXCLUDES2(core.ServiceLock, core.XmtLock);

#include "rcv_queue_ops.h"
