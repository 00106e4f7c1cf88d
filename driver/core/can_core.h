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
#include "register_port.h"
#include "windows.h"

// Settings that the controller initialisation reads (changed only through parameters).
struct CtrlSettings {
    uint32_t AccCode = 0x00000000;
    uint32_t AccMask = 0xFFFFFFFF;
    uint8_t ListenOnly = 0;
    uint8_t DualFilter = 0;
};

// Receive ring: the IST is the only producer, one client thread at a time the consumer.
// Capacity Length - 1 (one slot always free). Full policy: the newest stored entry is
// overwritten by the receive-queue overrun marker and the arriving message is dropped.
struct RcvQueue {
    CanMessageTimed* Slots = nullptr;  // Length entries, owned by the driver module
    uint32_t Length = 0;               // power of two, at least 2
    std::atomic<uint32_t> Read{0};     // written by the reader only (and queue reset)
    std::atomic<uint32_t> Write{0};    // written by the IST only (and queue reset)
};

// Transmit ring: touched only under XmtLock. Capacity Length - 1. Full policy: the
// message is refused with CAN_ERR_XMTQUEUEFULL.
struct XmtQueue {
    CanMessage* Slots = nullptr;  // Length entries, owned by the driver module
    uint32_t Length = 0;          // power of two, at least 2
    std::atomic<uint32_t> Read{0};   // guarded by XmtLock (IST)
    std::atomic<uint32_t> Write{0};  // guarded by XmtLock (writers)
};

struct CanCore {
    RegisterPort* Regs = nullptr;  // the controller; set before any Ctrl operation
    CtrlSettings Settings;
    RcvQueue Rcv;
    XmtQueue Xmt;
    CRITICAL_SECTION XmtLock{};  // created at open and deleted at close by the module
};

// ---- Register layer ----
uint8_t CtrlReadReg(CanCore& core, uint8_t reg);
void CtrlWriteReg(CanCore& core, uint8_t reg, uint8_t value);
void CtrlCommand(CanCore& core, uint8_t command);
bool CtrlRegisterTest(CanCore& core);
// Bounded: false when the reset bit never reads back set (no controller answers).
bool CtrlEnterReset(CanCore& core);
DWORD CtrlInit(CanCore& core, uint16_t bitTiming);  // CAN_ERR_OK or CAN_ERR_REGTEST
void CtrlReset(CanCore& core);
DWORD CtrlStatus(CanCore& core);
int CtrlIsBusOff(CanCore& core);
int CtrlTxBufferFree(CanCore& core);
int CtrlBusOn(CanCore& core);
void CtrlWriteTxBuffer(CanCore& core, const CanMessage& msg);

// ---- Queues ----
void QueueReset(CanCore& core);  // all four indices to 0
CanMessageTimed* RcvQueueReserve(CanCore& core);
void RcvQueueCommit(CanCore& core);
DWORD RcvQueueRead(CanCore& core, CanMessage* out);
DWORD RcvQueueReadTimed(CanCore& core, CanMessageTimed* out);
uint32_t RcvQueueReadMany(CanCore& core, CanMessageTimed* out, uint32_t count);
CanMessage* XmtQueueReserve(CanCore& core);  // caller holds XmtLock
CanMessage* XmtQueueTake(CanCore& core);     // caller holds XmtLock
DWORD XmtSend(CanCore& core, const CanMessage& msg);
// Answers the error word; *taken (may be null) receives how many messages were sent or queued.
DWORD XmtSendMany(CanCore& core, const CanMessage* msgs, uint32_t count, uint32_t* taken);

// ---- Interrupt servicing (IST only) ----
uint32_t ServiceInterrupts(CanCore& core);
uint32_t ServiceInterruptsTimed(CanCore& core);
