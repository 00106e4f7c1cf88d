/*
 * A program that uses busgate.dll and ends in a chosen way, for the test that watches
 * what the library sends when its process goes:
 *   busgate_exit_child exit         ends with the connection open
 *   busgate_exit_child freelibrary  unloads the library with the connection open
 *   busgate_exit_child closed       closes properly before it ends
 * Written in C, as an application would be.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "busgate.h"

typedef DWORD (*OpenDeviceFn)(LPCWSTR);
typedef DWORD (*VoidFn)(void);
typedef DWORD (*InitFn)(WORD);

/* Appends a line to the stand-in driver's log, to place the program's own steps. */
static void MarkLog(const char *line) {
    const char *path = getenv("APIREC_LOG");
    FILE *log = path ? fopen(path, "a") : NULL;
    if (!log) return;
    fputs(line, log);
    fclose(log);
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "exit";
    HMODULE busgate = LoadLibrary(u"busgate.dll");
    if (!busgate) {
        fprintf(stderr, "busgate.dll did not load\n");
        return 2;
    }
    OpenDeviceFn openDevice = (OpenDeviceFn)GetProcAddress(busgate, u"CAN_OpenDevice");
    InitFn init = (InitFn)GetProcAddress(busgate, u"CAN_Init");
    VoidFn close = (VoidFn)GetProcAddress(busgate, u"CAN_Close");
    VoidFn closeDevice = (VoidFn)GetProcAddress(busgate, u"CAN_CloseDevice");
    if (!openDevice || !init || !close || !closeDevice) return 3;
    if (openDevice(u"Drivers\\Test\\apirec") != CAN_ERR_OK) return 4;
    if (init(BUSGATE_BTR_1M) != CAN_ERR_OK) return 5;

    if (strcmp(mode, "closed") == 0) {
        close();
        closeDevice();
    } else if (strcmp(mode, "freelibrary") == 0) {
        FreeLibrary(busgate);
        MarkLog("child: freed\n");
    }
    return 0;
}
