/*
 * An application of the bus on the far side of a link: opens the card, waits for "go"
 * on its standard input, then exchanges numbered frames with the other process
 * (side 1 of net_exchange.h) and prints what it saw.
 *   net_bus_peer COUNT
 */
#include <stdio.h>
#include <stdlib.h>

#include "net_exchange.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 1000;
    if (CAN_OpenDevice(BUSGATE_DEFAULT_KEY) != CAN_ERR_OK) return 4;
    if (CAN_Init(BUSGATE_BTR_125K) != CAN_ERR_OK) return 5;
    printf("peer: ready\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) return 6;
    ExchangeResult r = Exchange(1, count, 120000, 500);
    printf("peer: sent %d received %d unexpected %d\n", r.sent, r.received, r.unexpected);
    fflush(stdout);
    CAN_Close();
    CAN_CloseDevice();
    return r.sent == count && r.received == count && r.unexpected == 0 ? 0 : 1;
}
