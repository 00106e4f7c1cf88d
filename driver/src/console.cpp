#include "console.h"

#include <cstdarg>

#include "driver_record.h"
#include "ce_crt.h"  // last: routes the C runtime to the platform

bool ConsoleGate() {
    DriverRecord& driver = Driver();
    if (!driver.Config.ConsoleEnabled) return false;
    if (!driver.BannerPrinted.exchange(true)) {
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
