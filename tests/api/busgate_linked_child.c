/*
 * An application that links busgate.dll at build time and calls it directly, for the
 * test that watches what the library sends when its process goes:
 *   busgate_linked_child exit     ends with the connection open
 *   busgate_linked_child closed   closes properly before it ends
 * Written in C, as an application would be.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "busgate.h"

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "exit";
    if (CAN_OpenDevice(u"Drivers\\Test\\apirec") != CAN_ERR_OK) return 4;
    if (CAN_Init(BUSGATE_BTR_1M) != CAN_ERR_OK) return 5;
    if (strcmp(mode, "closed") == 0) {
        CAN_Close();
        CAN_CloseDevice();
    }
    return 0;
}
