/*
 * CAN message records, message types, status identifiers and error codes.
 *
 * Shared byte for byte by the driver, the API library and the exerciser. All
 * multi-byte fields are little-endian; the records have no padding, and their
 * sizes (16 and 24 bytes) are part of the wire contract of the device file.
 */
#ifndef CAN_MESSAGE_H
#define CAN_MESSAGE_H

#include <stddef.h>

#include "ce_compat.h"
#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One frame or driver status message, as a client sends and receives it. */
typedef struct CanMessage {
    UINT32 ID;     /* 11-bit (standard) or 29-bit (extended) identifier */
    WORD MSGTYPE;  /* CAN_MSGTYPE_ bits; high byte always 0 */
    WORD LEN;      /* data length code: 0..8 to send, 0..15 as received */
    BYTE DATA[8];  /* DATA[0] first on the bus; only LEN (max 8) bytes mean anything */
} CanMessage;

/* The same record followed by the high-resolution counter value at reception. */
typedef struct CanMessageTimed {
    UINT32 ID;
    WORD MSGTYPE;
    WORD LEN;
    BYTE DATA[8];
    UINT64 TIMESTAMP; /* counter ticks; defined only while timestamping is on */
} CanMessageTimed;

#pragma pack(pop)

/* Message-type bits. */
#define CAN_MSGTYPE_STANDARD 0x00u
#define CAN_MSGTYPE_RTR 0x01u
#define CAN_MSGTYPE_EXTENDED 0x02u
#define CAN_MSGTYPE_STATUS 0x80u

/* Identifiers of the driver's status messages. */
#define CAN_ID_STATUS 0xF23u
#define CAN_ID_RCVQUEUEOVERRUN 0x900u

/* Error-code word bits: 0 is success; only the status query combines bits. */
#define CAN_ERR_OK 0x0000u
#define CAN_ERR_DATAOVERRUN 0x0002u
#define CAN_ERR_BUSERROR 0x0004u
#define CAN_ERR_BUSWARNING 0x0008u
#define CAN_ERR_BUSOFF 0x0010u
#define CAN_ERR_RCVQUEUEEMPTY 0x0020u
#define CAN_ERR_RCVQUEUEOVERRUN 0x0040u
#define CAN_ERR_XMTQUEUEFULL 0x0080u
#define CAN_ERR_REGTEST 0x0100u
#define CAN_ERR_NOVXD 0x0200u
#define CAN_ERR_RESOURCE 0x2000u
#define CAN_ERR_PARAMTYPE 0x4000u
#define CAN_ERR_PARAMVALUE 0x8000u

CE_STATIC_ASSERT(sizeof(CanMessage) == 16, CanMessage_is_16_bytes);
CE_STATIC_ASSERT(sizeof(CanMessageTimed) == 24, CanMessageTimed_is_24_bytes);
CE_STATIC_ASSERT(offsetof(CanMessage, ID) == 0, CanMessage_ID_at_0);
CE_STATIC_ASSERT(offsetof(CanMessage, MSGTYPE) == 4, CanMessage_MSGTYPE_at_4);
CE_STATIC_ASSERT(offsetof(CanMessage, LEN) == 6, CanMessage_LEN_at_6);
CE_STATIC_ASSERT(offsetof(CanMessage, DATA) == 8, CanMessage_DATA_at_8);
CE_STATIC_ASSERT(offsetof(CanMessageTimed, DATA) == 8, CanMessageTimed_DATA_at_8);
CE_STATIC_ASSERT(offsetof(CanMessageTimed, TIMESTAMP) == 16, CanMessageTimed_TIMESTAMP_at_16);

#ifdef __cplusplus
}
#endif

#endif /* CAN_MESSAGE_H */
