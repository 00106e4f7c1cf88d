/*
 * Control codes of the device file "CAN1:", their parameter types, and the
 * markers a stream read carries in the first word of its buffer.
 *
 * Codes follow the platform's control-code layout: device type in bits 16..31,
 * access in bits 14..15, function number in bits 2..13, method in bits 0..1.
 */
#ifndef CAN_IOCTL_H
#define CAN_IOCTL_H

#include "can_message.h"

#define CAN_IOCTL_DEVICE_TYPE 0x22u
#define CAN_IOCTL_METHOD_BUFFERED 0u
#define CAN_IOCTL_ANY_ACCESS 0u

#define CAN_CTL_CODE(function)                                                              \
    ((CAN_IOCTL_DEVICE_TYPE << 16) | (CAN_IOCTL_ANY_ACCESS << 14) | ((UINT32)(function) << 2) | \
     CAN_IOCTL_METHOD_BUFFERED)

#define IOCTL_CAN_VERSIONINFO CAN_CTL_CODE(99)
#define IOCTL_CAN_INIT CAN_CTL_CODE(202)
#define IOCTL_CAN_READ CAN_CTL_CODE(203)
#define IOCTL_CAN_WRITE CAN_CTL_CODE(204)
#define IOCTL_CAN_STATUS CAN_CTL_CODE(205)
#define IOCTL_CAN_CLOSE CAN_CTL_CODE(206)
#define IOCTL_CAN_READEX CAN_CTL_CODE(207)
#define IOCTL_CAN_SETPARAM CAN_CTL_CODE(208)
#define IOCTL_CAN_GETPARAM CAN_CTL_CODE(209)
#define IOCTL_CAN_READMANY CAN_CTL_CODE(210)
#define IOCTL_CAN_WRITEMANY CAN_CTL_CODE(211)
#define IOCTL_CAN_SETBUSON CAN_CTL_CODE(212)

CE_STATIC_ASSERT(IOCTL_CAN_VERSIONINFO == 0x22018Cu, version_code);
CE_STATIC_ASSERT(IOCTL_CAN_INIT == 0x220328u, init_code);
CE_STATIC_ASSERT(IOCTL_CAN_READ == 0x22032Cu, read_code);
CE_STATIC_ASSERT(IOCTL_CAN_WRITE == 0x220330u, write_code);
CE_STATIC_ASSERT(IOCTL_CAN_STATUS == 0x220334u, status_code);
CE_STATIC_ASSERT(IOCTL_CAN_CLOSE == 0x220338u, close_code);
CE_STATIC_ASSERT(IOCTL_CAN_READEX == 0x22033Cu, readex_code);
CE_STATIC_ASSERT(IOCTL_CAN_SETPARAM == 0x220340u, setparam_code);
CE_STATIC_ASSERT(IOCTL_CAN_GETPARAM == 0x220344u, getparam_code);
CE_STATIC_ASSERT(IOCTL_CAN_READMANY == 0x220348u, readmany_code);
CE_STATIC_ASSERT(IOCTL_CAN_WRITEMANY == 0x22034Cu, writemany_code);
CE_STATIC_ASSERT(IOCTL_CAN_SETBUSON == 0x220350u, setbuson_code);

/*
 * A caller's address as the message codes carry it in their input. The word has the
 * size of the program's pointers: 4 bytes on the device, 8 in a 64-bit build.
 */
typedef UINT_PTR CanCallerAddress;

#pragma pack(push, 1)

/* Input of IOCTL_CAN_READ, IOCTL_CAN_READEX and IOCTL_CAN_WRITE: one record's address. */
typedef struct CanRecordRequest {
    CanCallerAddress Record;
} CanRecordRequest;

/* Input of IOCTL_CAN_READMANY and IOCTL_CAN_WRITEMANY: an array of records and how many. */
typedef struct CanArrayRequest {
    CanCallerAddress Records;
    UINT32 Count;
} CanArrayRequest;

#pragma pack(pop)

CE_STATIC_ASSERT(sizeof(CanCallerAddress) == sizeof(void *), an_address_fills_its_word);
CE_STATIC_ASSERT(sizeof(CanRecordRequest) == sizeof(CanCallerAddress), record_request_the_address);
CE_STATIC_ASSERT(offsetof(CanArrayRequest, Count) == sizeof(CanCallerAddress), count_follows_the_address);
CE_STATIC_ASSERT(sizeof(CanArrayRequest) == sizeof(CanCallerAddress) + 4, array_request_address_count);
/* The request sizes per address width: 4 and 8 bytes on the device, 8 and 12 in a 64-bit
   build (the width is the pointer's, not a preprocessor limit, which C++98 may hide). */
CE_STATIC_ASSERT(sizeof(void *) != 4 || (sizeof(CanRecordRequest) == 4 && sizeof(CanArrayRequest) == 8),
                 device_request_sizes);
CE_STATIC_ASSERT(sizeof(void *) != 8 || (sizeof(CanRecordRequest) == 8 && sizeof(CanArrayRequest) == 12),
                 wide_request_sizes);

/* Parameter types of IOCTL_CAN_SETPARAM / IOCTL_CAN_GETPARAM. */
#define CAN_PARAM_ACCCODE 1u
#define CAN_PARAM_ACCMASK 2u
#define CAN_PARAM_LISTENONLY 3u
#define CAN_PARAM_DUALFILTER 4u
#define CAN_PARAM_COUNTERFREQ 5u
#define CAN_PARAM_EVENTNAME 6u
#define CAN_PARAM_TIMESTAMP 7u
#define CAN_PARAM_BUSON 8u

/* A control code's reply: the error-code word at byte 0, then the parameter value
   (IOCTL_CAN_GETPARAM), the count (IOCTL_CAN_READMANY, IOCTL_CAN_WRITEMANY) or the
   version text. */
#define CAN_REPLY_WORD_BYTES 4u
#define CAN_REPLY_VALUE_OFFSET 4u

/* The input of IOCTL_CAN_SETPARAM and IOCTL_CAN_GETPARAM: the parameter type at byte 0,
   then the value or the event name (IOCTL_CAN_SETPARAM). */
#define CAN_PARAM_TYPE_BYTES 4u
#define CAN_PARAM_VALUE_OFFSET 4u

/* The reply area a client offers IOCTL_CAN_VERSIONINFO, in bytes, and the most
   characters of text it copies out of it, terminator excluded. */
#define CAN_VERSION_AREA_BYTES 259u
#define CAN_VERSION_TEXT_MAX 255u
/* The characters the area holds behind the error word, its odd last byte rounded up to a
   character: a record of these and one zero more always ends the text inside itself. */
#define CAN_VERSION_AREA_CHARS ((CAN_VERSION_AREA_BYTES - CAN_REPLY_VALUE_OFFSET + 1) / 2u)

/* Longest client event name the driver accepts, in characters. */
#define CAN_EVENTNAME_MAX 260u

/* Markers in word 0 of a stream read buffer. */
#define CAN_READ_ONE 0x80000001u
#define CAN_READ_ONE_TIMED 0x80000002u
#define CAN_READ_MANY_TIMED 0x80000003u

/* The driver's version text, as IOCTL_CAN_VERSIONINFO returns it (16-bit text: TEXT comes
   from windows.h). */
#define CAN_VERSION_TEXT TEXT("ORVA_ISA CE VersionInfo : 1.1.0")
#define CAN_VERSION_REPLY_CHARS 32u /* wide characters in the reply, terminator and zero fill included */

#endif /* CAN_IOCTL_H */
