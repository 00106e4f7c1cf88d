/*
 * Formats diagnostic lines to the console only while the configuration enables it. Whichever
 * thread, IST or client, first swaps BannerPrinted from 0 to 1 prints the banner before its line.
 */
#include "console.h"

#include <stdarg.h>

#include "ce_crt.h"
#include "driver_record.h"

bool ConsoleGate() {
    DriverRecord& driver = Driver();
    if (!driver.Config.ConsoleEnabled) return false;
    if (driver.BannerPrinted.ExchangeAcquire(1) == 0) {
        printf("****************************************\n");
        printf(" Error Console for ORVA_ISA \n");
        printf("****************************************\n");
        printf("\n");
    }
    return true;
}

void ConsoleLine(const char* format, ...) {
    if (!ConsoleGate()) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}
