/* windows.h as the only include of a C program (and, through windows_h_alone.cpp, of a
   C++ one): the build compiling this file is the check. */
#include "windows.h"

HANDLE OpenCardFile(void) {
    return CreateFile(TEXT("CAN1:"), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

const WCHAR *DriverKey(void) { return u"Drivers\\ISA\\orvaisa"; }
