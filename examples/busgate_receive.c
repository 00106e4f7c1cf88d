/*
 * busgate_receive: a receiving application of busgate.dll, in C.
 *
 * Opens the driver, switches timestamps on, names a receive event and initialises the
 * controller at 1 Mbit/s; then, for a number of seconds from the first frame, drains the
 * receive queue whenever the event is pulsed. The event is pulsed, not set: a pulse that comes while
 * the program is still reading is lost, so every wait has a time-out and the queue is
 * read empty after each wake-up, whatever woke it.
 *
 * One identifier carries a frame counter in its first four data bytes (a generator of
 * the bench, little-endian): a counter that skips values is a gap, one seen before is
 * a repeat (the bench's echo peer sends every frame back). Status messages (MSGTYPE
 * 0x80) are counted by kind. Timestamps are counter ticks taken when the driver's
 * interrupt thread services the frame, so the intervals show the service's jitter on
 * top of the bus's timing.
 *
 *   build/bin/busgate_receive [seconds [counter-identifier-in-hex]]
 *
 * Ctrl-C (or SIGTERM) ends the reception early: the summary so far is printed and the
 * program closes the driver as it does at the end, then exits with 130 (or 143).
 *
 * Exit status 0 when frames arrived and every call succeeded.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "busgate.h"
#include "ce_console.h"

#define RECEIVE_EVENT_NAME u"BusgateReceiveRx"
#define RECEIVE_WAIT_MS 100u    /* longest sleep between two looks at the queue */
#define RECEIVE_FIRST_MS 20000u /* longest wait for the first frame */

typedef struct {
    unsigned long frames, counterFrames, repeats, gaps;
    unsigned long busErrors, controllerOverruns, queueOverruns;
    int haveCounter;
    DWORD lastCounter;
    int haveStamp;
    unsigned long long lastStamp, minTicks, maxTicks, sumTicks;
    unsigned long intervals;
} Tally;

static int Fail(const char *what, DWORD code) {
    fprintf(stderr, "busgate_receive: %s failed with error word 0x%04X\n", what, (unsigned)code);
    return 1;
}

static void CountStatus(Tally *t, const CanMessageTimed *msg) {
    if (msg->ID == CAN_ID_RCVQUEUEOVERRUN) {
        ++t->queueOverruns; /* messages were dropped: a gap in the counter follows */
    } else if (msg->DATA[3] == CAN_ERR_DATAOVERRUN) {
        ++t->controllerOverruns;
    } else {
        ++t->busErrors; /* CAN_ERR_BUSERROR, CAN_ERR_BUSWARNING or CAN_ERR_BUSOFF */
    }
}

static void CountCounterFrame(Tally *t, const CanMessageTimed *msg) {
    DWORD counter = (DWORD)msg->DATA[0] | (DWORD)msg->DATA[1] << 8 | (DWORD)msg->DATA[2] << 16 |
                    (DWORD)msg->DATA[3] << 24;
    if (t->haveCounter && (long)(counter - t->lastCounter) <= 0) {
        ++t->repeats;
        return;
    }
    if (t->haveCounter) t->gaps += counter - t->lastCounter - 1;
    if (t->haveStamp) {
        unsigned long long ticks = msg->TIMESTAMP - t->lastStamp;
        if (!t->intervals || ticks < t->minTicks) t->minTicks = ticks;
        if (ticks > t->maxTicks) t->maxTicks = ticks;
        t->sumTicks += ticks;
        ++t->intervals;
    }
    t->haveCounter = t->haveStamp = 1;
    t->lastCounter = counter;
    t->lastStamp = msg->TIMESTAMP;
    ++t->counterFrames;
}

/* Reads until the queue is empty; CAN_ERR_RCVQUEUEEMPTY is the normal end. */
static DWORD Drain(Tally *t, DWORD counterId) {
    for (;;) {
        CanMessageTimed msg;
        DWORD result = CAN_ReadEx(&msg);
        if (result != CAN_ERR_OK) return result;
        if (msg.MSGTYPE == CAN_MSGTYPE_STATUS) {
            CountStatus(t, &msg);
            continue;
        }
        ++t->frames;
        if (msg.ID == counterId && !(msg.MSGTYPE & CAN_MSGTYPE_RTR) && msg.LEN >= 4) CountCounterFrame(t, &msg);
    }
}

static void PrintSummary(const Tally *t, DWORD counterId, unsigned long long frequency) {
    printf("frames: %lu\n", t->frames);
    printf("counter frames (ID 0x%X): %lu, gaps %lu, repeats %lu\n", (unsigned)counterId, t->counterFrames,
           t->gaps, t->repeats);
    printf("status messages: bus errors %lu, controller overruns %lu, receive queue overruns %lu\n",
           t->busErrors, t->controllerOverruns, t->queueOverruns);
    if (t->intervals && frequency) {
        double us = 1e6 / (double)frequency;
        printf("interval between counter frames: min %.0f us, mean %.0f us, max %.0f us\n",
               (double)t->minTicks * us, (double)t->sumTicks / (double)t->intervals * us,
               (double)t->maxTicks * us);
    }
}

static int Run(HANDLE event, unsigned seconds, DWORD counterId) {
    WCHAR eventName[] = RECEIVE_EVENT_NAME;
    DWORD on = 1, result;
    unsigned long long frequency = 0;
    Tally tally;
    DWORD start;

    memset(&tally, 0, sizeof tally);
    if ((result = CAN_SetParam(CAN_PARAM_TIMESTAMP, &on, 0)) != CAN_ERR_OK)
        return Fail("CAN_SetParam(CAN_PARAM_TIMESTAMP)", result);
    if ((result = CAN_GetParam(CAN_PARAM_COUNTERFREQ, &frequency, (int)sizeof frequency)) != CAN_ERR_OK)
        return Fail("CAN_GetParam(CAN_PARAM_COUNTERFREQ)", result);
    /* The driver opens the event when reception starts, so name it before CAN_Init. */
    result = CAN_SetParam(CAN_PARAM_EVENTNAME, eventName, (DWORD)(sizeof(eventName) / 2 - 1));
    if (result != CAN_ERR_OK) return Fail("CAN_SetParam(CAN_PARAM_EVENTNAME)", result);
    if ((result = CAN_Init(BUSGATE_BTR_1M)) != CAN_ERR_OK) return Fail("CAN_Init", result);

    printf("receiving for %u s\n", seconds);
    /* The time counts from the first message, so a slow start (an emulated host under
       load) does not eat into it; a bus that stays silent ends the wait. */
    start = GetTickCount();
    while (!tally.frames && GetTickCount() - start < RECEIVE_FIRST_MS && !CeStopSignal()) {
        result = Drain(&tally, counterId);
        if (result != CAN_ERR_RCVQUEUEEMPTY) return Fail("CAN_ReadEx", result);
        if (!tally.frames) WaitForSingleObject(event, RECEIVE_WAIT_MS);
    }
    start = GetTickCount();
    while (tally.frames && GetTickCount() - start < seconds * 1000u && !CeStopSignal()) {
        result = Drain(&tally, counterId);
        if (result != CAN_ERR_RCVQUEUEEMPTY) return Fail("CAN_ReadEx", result);
        WaitForSingleObject(event, RECEIVE_WAIT_MS);
    }
    if ((result = Drain(&tally, counterId)) != CAN_ERR_RCVQUEUEEMPTY) return Fail("CAN_ReadEx", result);
    PrintSummary(&tally, counterId, frequency);
    if (!tally.frames && !CeStopSignal()) {
        /* Whether frames reached the card at all: an overrun there means they did and
           nobody took them from it; 0 means the bus brought none. */
        fprintf(stderr, "busgate_receive: no frame arrived (controller status 0x%lx)\n",
                (unsigned long)CAN_Status());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    unsigned seconds = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 10) : 2u;
    DWORD counterId = argc > 2 ? (DWORD)strtoul(argv[2], NULL, 16) : 0x123u;
    DWORD result;
    HANDLE event;
    int status;

    /* Before the first call starts the device's threads: Ctrl-C then ends the loops above. */
    CeWatchStopSignals();
    if ((result = CAN_OpenDevice(BUSGATE_DEFAULT_KEY)) != CAN_ERR_OK) return Fail("CAN_OpenDevice", result);
    /* The application owns its receive event; the driver only pulses it. */
    event = CreateEvent(NULL, FALSE, FALSE, RECEIVE_EVENT_NAME);
    if (!event) {
        CAN_CloseDevice();
        return Fail("CreateEvent", CAN_ERR_RESOURCE);
    }
    status = Run(event, seconds, counterId);
    CAN_Close();
    CAN_CloseDevice();
    CloseHandle(event);
    return CeStopSignal() ? 128 + CeStopSignal() : status;
}
