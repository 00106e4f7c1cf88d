/*
 * busgate_echo: the smallest complete use of busgate.dll, in C.
 *
 * Opens the driver (activating it when needed), names a receive event, initialises the
 * controller at 1 Mbit/s, sends one frame, waits on the event until the frame comes
 * back from the bus (an echo node answers it on the default bench), prints it, and
 * closes again. Exit status 0 when the echo arrived; Ctrl-C while it waits closes in
 * the same way and exits with 130.
 *
 *   build/bin/busgate_echo [identifier-in-hex]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "busgate.h"
#include "ce_console.h"

#define ECHO_EVENT_NAME u"BusgateEchoRx"
#define ECHO_WAIT_MS 100u     /* one wait on the event; a pulse between read and wait is missed */
#define ECHO_ATTEMPTS 50u     /* so wait in slices, up to 5 s in all */

static void PrintMessage(const char *label, const CanMessage *msg) {
    unsigned i, bytes = msg->LEN > 8 ? 8 : msg->LEN;
    printf("%s ID 0x%X%s LEN %u DATA", label, (unsigned)msg->ID,
           (msg->MSGTYPE & CAN_MSGTYPE_EXTENDED) ? " (extended)" : "", (unsigned)msg->LEN);
    for (i = 0; i < bytes; ++i) printf(" %02X", msg->DATA[i]);
    printf("\n");
}

/* The driver's text is 16-bit; the version text is plain ASCII. */
static void PrintVersion(const WCHAR *text) {
    char narrow[BUSGATE_VERSION_CHARS + 1];
    unsigned i;
    for (i = 0; i < BUSGATE_VERSION_CHARS && text[i]; ++i)
        narrow[i] = text[i] < 0x80 ? (char)text[i] : '?';
    narrow[i] = '\0';
    printf("driver: %s\n", narrow);
}

static int Fail(const char *what, DWORD code) {
    fprintf(stderr, "busgate_echo: %s failed with error word 0x%04X\n", what, (unsigned)code);
    return 1;
}

/* Reads until a frame arrives, skipping the driver's status messages; waits on the
   event while the receive queue is empty. */
static DWORD AwaitFrame(HANDLE event, CanMessage *msg) {
    unsigned attempt;
    for (attempt = 0; attempt < ECHO_ATTEMPTS && !CeStopSignal();) {
        DWORD result = CAN_Read(msg);
        if (result == CAN_ERR_OK && msg->MSGTYPE == CAN_MSGTYPE_STATUS) {
            printf("status message: ID 0x%X code 0x%02X\n", (unsigned)msg->ID, msg->DATA[3]);
            continue;
        }
        if (result != CAN_ERR_RCVQUEUEEMPTY) return result;
        WaitForSingleObject(event, ECHO_WAIT_MS);
        ++attempt;
    }
    return CAN_ERR_RCVQUEUEEMPTY;
}

static int Run(DWORD id, HANDLE event) {
    WCHAR version[BUSGATE_VERSION_CHARS];
    WCHAR eventName[] = ECHO_EVENT_NAME;
    CanMessage sent = {0}, received;
    DWORD result;
    unsigned i;

    if ((result = CAN_VersionInfo(version)) != CAN_ERR_OK) return Fail("CAN_VersionInfo", result);
    PrintVersion(version);
    /* The driver opens the event when reception starts, so name it before CAN_Init. */
    result = CAN_SetParam(CAN_PARAM_EVENTNAME, eventName, (DWORD)(sizeof(eventName) / 2 - 1));
    if (result != CAN_ERR_OK) return Fail("CAN_SetParam(CAN_PARAM_EVENTNAME)", result);
    if ((result = CAN_Init(BUSGATE_BTR_1M)) != CAN_ERR_OK) return Fail("CAN_Init", result);

    sent.ID = id;
    sent.MSGTYPE = id > 0x7FF ? CAN_MSGTYPE_EXTENDED : CAN_MSGTYPE_STANDARD;
    sent.LEN = 8;
    for (i = 0; i < 8; ++i) sent.DATA[i] = (BYTE)(0x11 * (i + 1));
    PrintMessage("sent:    ", &sent);
    /* CAN_Write may write its error word over the record: send a copy. */
    {
        CanMessage outgoing = sent;
        if ((result = CAN_Write(&outgoing)) != CAN_ERR_OK) return Fail("CAN_Write", result);
    }

    result = AwaitFrame(event, &received);
    if (result != CAN_ERR_OK) return Fail("waiting for the echo", result);
    PrintMessage("received:", &received);
    if (received.ID != sent.ID || received.LEN != sent.LEN ||
        memcmp(received.DATA, sent.DATA, 8) != 0) {
        fprintf(stderr, "busgate_echo: the frame that came back is not the one sent\n");
        return 1;
    }
    printf("echo ok\n");
    return 0;
}

int main(int argc, char **argv) {
    DWORD id = argc > 1 ? (DWORD)strtoul(argv[1], NULL, 16) : 0x123u;
    DWORD result;
    HANDLE event;
    int status;

    /* Before the first call starts the device's threads: Ctrl-C then ends the wait. */
    CeWatchStopSignals();
    if ((result = CAN_OpenDevice(BUSGATE_DEFAULT_KEY)) != CAN_ERR_OK)
        return Fail("CAN_OpenDevice", result);
    /* The application owns its receive event; the driver only pulses it. */
    event = CreateEvent(NULL, FALSE, FALSE, ECHO_EVENT_NAME);
    if (!event) {
        CAN_CloseDevice();
        return Fail("CreateEvent", CAN_ERR_RESOURCE);
    }
    status = Run(id, event);
    CAN_Close();
    CAN_CloseDevice();
    CloseHandle(event);
    return CeStopSignal() ? 128 + CeStopSignal() : status;
}
