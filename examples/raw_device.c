/*
 * raw_device: the device file "CAN1:" used directly, without busgate.dll, as a CE
 * application may do (docs/device-file.md describes every request used here).
 *
 * Activates the driver when "CAN1:" does not open yet, reads the version text, sets an
 * acceptance filter that passes only standard data frames with identifier 0x123,
 * initialises the controller at 1 Mbit/s, writes 0x123 and 0x321 with stream writes
 * (the echo node of the default bench sends both back), reads with stream reads until
 * the bus is quiet, and closes. Exit status 0 when 0x123 came back and 0x321 was filtered;
 * Ctrl-C while it reads closes in the same way and exits with 130.
 *
 *   build/bin/raw_device
 */
#include <stdio.h>
#include <string.h>

#include "can_ioctl.h"
#include "ce_console.h"
#include "windows.h"

#define RAW_DRIVER_KEY TEXT("Drivers\\ISA\\orvaisa")
#define RAW_BTR_1M 0x0014u
#define RAW_POLL_MS 10u
#define RAW_QUIET_POLLS 50u  /* the bus counts as quiet after 500 ms without a frame */

/* Standard frame 0x123, data frame (RTR 0), any data: the single filter compares ACR0 with
   ID.10-3 and the top bits of ACR1 with ID.2-0 and RTR. ACCCODE's most significant byte
   goes into ACR0, so the identifier sits at bit 21 and RTR at bit 20. Mask bits set to 1
   are not compared: the low 20 bits (the unused ACR1 bits and the two data bytes). */
#define RAW_WANTED_ID 0x123u
#define RAW_OTHER_ID 0x321u
#define RAW_ACCCODE (RAW_WANTED_ID << 21)
#define RAW_ACCMASK 0x000FFFFFu

static int Fail(const char *what) {
    fprintf(stderr, "raw_device: %s failed, last error %lu\n", what, (unsigned long)GetLastError());
    return 1;
}

/* Opens "CAN1:", activating the driver first when the device manager has none yet. */
static HANDLE OpenDevice(HANDLE *activation) {
    HANDLE device = CreateFile(TEXT("CAN1:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    *activation = NULL;
    if (device != INVALID_HANDLE_VALUE) return device;
    *activation = ActivateDeviceEx(RAW_DRIVER_KEY, NULL, 0, NULL);
    if (*activation == NULL) return INVALID_HANDLE_VALUE;
    return CreateFile(TEXT("CAN1:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
}

/* A control code whose reply is one error word; that word, or 0xFFFFFFFF when the request
   itself failed (GetLastError says why). */
static DWORD Request(HANDLE device, DWORD code, void *in, DWORD inSize) {
    DWORD reply = 0, returned = 0;
    if (!DeviceIoControl(device, code, in, inSize, &reply, sizeof reply, &returned, NULL)) return 0xFFFFFFFFu;
    return reply;
}

static int PrintVersion(HANDLE device) {
    unsigned char reply[4 + 2 * CAN_VERSION_REPLY_CHARS];
    DWORD returned = 0, error;
    char text[CAN_VERSION_REPLY_CHARS + 1];
    unsigned i;
    if (!DeviceIoControl(device, IOCTL_CAN_VERSIONINFO, NULL, 0, reply, sizeof reply, &returned, NULL))
        return Fail("IOCTL_CAN_VERSIONINFO");
    memcpy(&error, reply, 4);
    if (error != CAN_ERR_OK || returned != sizeof reply) return Fail("the version reply");
    /* Little-endian 16-bit characters from byte 4; the text is ASCII. */
    for (i = 0; i < CAN_VERSION_REPLY_CHARS; ++i) {
        unsigned c = reply[4 + 2 * i] | (unsigned)reply[5 + 2 * i] << 8;
        text[i] = (char)(c < 0x80 ? c : '?');
        if (c == 0) break;
    }
    text[i < CAN_VERSION_REPLY_CHARS ? i : CAN_VERSION_REPLY_CHARS] = '\0';
    printf("driver: %s\n", text);
    return 0;
}

/* IOCTL_CAN_SETPARAM with a 32-bit value: type in word 0, value in word 1. */
static DWORD SetParam(HANDLE device, DWORD type, DWORD value) {
    DWORD request[2];
    request[0] = type;
    request[1] = value;
    return Request(device, IOCTL_CAN_SETPARAM, request, sizeof request);
}

/* IOCTL_CAN_INIT: 16 bytes, the bit-timing word in bytes 0-1 (BTR0 high), zeros after. */
static DWORD Init(HANDLE device, WORD btr) {
    unsigned char request[16];
    memset(request, 0, sizeof request);
    memcpy(request, &btr, sizeof btr);
    return Request(device, IOCTL_CAN_INIT, request, sizeof request);
}

/* One stream write: 16 bytes mean sent or queued, 4 an error word over the record's ID. */
static int Send(HANDLE device, DWORD id) {
    CanMessage msg;
    DWORD written = 0;
    memset(&msg, 0, sizeof msg);
    msg.ID = id;
    msg.MSGTYPE = CAN_MSGTYPE_STANDARD;
    msg.LEN = 2;
    msg.DATA[0] = 0xCA;
    msg.DATA[1] = 0xFE;
    if (!WriteFile(device, &msg, sizeof msg, &written, NULL) || written != sizeof msg) {
        fprintf(stderr, "raw_device: writing 0x%X: %lu bytes, error word 0x%04lX\n", (unsigned)id,
                (unsigned long)written, (unsigned long)msg.ID);
        return 1;
    }
    printf("sent:     ID 0x%X\n", (unsigned)id);
    return 0;
}

/* Stream reads with the CAN_READ_ONE marker until the bus has been quiet for a while;
   counts what arrived per identifier. */
static void Receive(HANDLE device, unsigned *wanted, unsigned *other) {
    unsigned quiet = 0;
    while (quiet < RAW_QUIET_POLLS && !CeStopSignal()) {
        CanMessage msg;
        DWORD marker = CAN_READ_ONE, got = 0;
        memcpy(&msg, &marker, sizeof marker);
        if (!ReadFile(device, &msg, sizeof msg, &got, NULL) || got != sizeof msg) {
            /* 4 bytes: word 0 holds the error word, CAN_ERR_RCVQUEUEEMPTY when nothing waits. */
            Sleep(RAW_POLL_MS);
            ++quiet;
            continue;
        }
        quiet = 0;
        if (msg.MSGTYPE & CAN_MSGTYPE_STATUS) {
            printf("status:   ID 0x%X code 0x%02X\n", (unsigned)msg.ID, msg.DATA[3]);
            continue;
        }
        printf("received: ID 0x%X LEN %u\n", (unsigned)msg.ID, (unsigned)msg.LEN);
        if (msg.ID == RAW_WANTED_ID) ++*wanted;
        if (msg.ID == RAW_OTHER_ID) ++*other;
    }
}

int main(void) {
    HANDLE activation, device;
    unsigned wanted = 0, other = 0;
    int failed = 0;

    /* Before the first call starts the device's threads: Ctrl-C then ends the reading. */
    CeWatchStopSignals();
    device = OpenDevice(&activation);
    if (device == INVALID_HANDLE_VALUE) return Fail("opening CAN1:");
    failed = PrintVersion(device);
    if (!failed && (SetParam(device, CAN_PARAM_ACCCODE, RAW_ACCCODE) != CAN_ERR_OK ||
                    SetParam(device, CAN_PARAM_ACCMASK, RAW_ACCMASK) != CAN_ERR_OK))
        failed = Fail("IOCTL_CAN_SETPARAM");
    if (!failed && Init(device, RAW_BTR_1M) != CAN_ERR_OK) failed = Fail("IOCTL_CAN_INIT");
    if (!failed) failed = Send(device, RAW_WANTED_ID) || Send(device, RAW_OTHER_ID);
    if (!failed) {
        Receive(device, &wanted, &other);
        printf("filter: 0x%X passed %u time(s), 0x%X passed %u time(s)\n", RAW_WANTED_ID, wanted, RAW_OTHER_ID,
               other);
        if (wanted != 1 || other != 0) failed = 1;
    }
    /* Resets the controller and the filter; then the file, then the activation. */
    Request(device, IOCTL_CAN_CLOSE, NULL, 0);
    CloseHandle(device);
    if (activation) DeactivateDevice(activation);
    if (CeStopSignal()) return 128 + CeStopSignal();
    if (!failed) printf("raw device ok\n");
    return failed;
}
