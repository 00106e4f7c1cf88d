// Processor hints for the drivers' short spin-waits.
#include "internal.h"

extern "C" {

void WINAPI YieldProcessor(void) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // extern "C"
