/*
 * Frames two applications exchange over one bus through busgate, written in C as an
 * application would be: each side writes `count` numbered frames of its own pattern and
 * reads the other's, which must arrive whole, in order and once; a frame of its own
 * coming back, or anything else, counts as unexpected.
 */
#ifndef NET_EXCHANGE_H
#define NET_EXCHANGE_H

#include <string.h>

#include "busgate.h"

/* Side 0: standard identifiers; side 1: extended. Both carry the count in the data. */
static inline CanMessage ExchangeFrame(int side, int i) {
    CanMessage m;
    memset(&m, 0, sizeof m);
    m.ID = side == 0 ? 0x100u + (unsigned)(i % 0x600) : 0x10000u + (unsigned)i;
    m.MSGTYPE = side == 0 ? CAN_MSGTYPE_STANDARD : CAN_MSGTYPE_EXTENDED;
    m.LEN = 2;
    m.DATA[0] = (unsigned char)(i >> 8);
    m.DATA[1] = (unsigned char)i;
    return m;
}

static inline int ExchangeSame(const CanMessage* a, const CanMessage* b) {
    return a->ID == b->ID && a->MSGTYPE == b->MSGTYPE && a->LEN == b->LEN && memcmp(a->DATA, b->DATA, 2) == 0;
}

typedef struct ExchangeResult {
    int sent, received, unexpected;
} ExchangeResult;

/* Sends at most this many frames ahead of what came from the other side. Both sides
   holding to it, at most twice as many frames of the other side wait to be read: fewer
   than the controller's 64-byte FIFO holds, however late the reading thread runs. */
#define EXCHANGE_WINDOW 4

/* Writes and reads until both are done or `timeoutMs` passed, then reads `graceMs`
   longer for anything that should not come. */
static inline ExchangeResult Exchange(int side, int count, DWORD timeoutMs, DWORD graceMs) {
    ExchangeResult r = {0, 0, 0};
    const DWORD start = GetTickCount();
    DWORD doneAt = 0;
    for (;;) {
        const DWORD now = GetTickCount();
        if (doneAt == 0 && (now - start > timeoutMs || (r.sent == count && r.received == count))) doneAt = now;
        if (doneAt != 0 && now - doneAt > graceMs) break;
        int idle = 1;
        if (doneAt == 0 && r.sent < count && r.sent < r.received + EXCHANGE_WINDOW) {
            CanMessage m = ExchangeFrame(side, r.sent);
            if (CAN_Write(&m) == CAN_ERR_OK) {
                ++r.sent;
                idle = 0;
            }
        }
        CanMessage in;
        if (CAN_Read(&in) == CAN_ERR_OK) {
            idle = 0;
            if (in.MSGTYPE & CAN_MSGTYPE_STATUS) continue;
            CanMessage want = ExchangeFrame(1 - side, r.received);
            if (r.received < count && ExchangeSame(&in, &want)) ++r.received;
            else ++r.unexpected;
        }
        if (idle) Sleep(1);
    }
    return r;
}

#endif
