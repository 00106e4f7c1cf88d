/* Does not compile: L"..." is 32-bit text on Linux, not WCHAR. Compiled as C and as C++
   by ctest, which expects the compiler to refuse the argument. */
#include "windows.h"

HANDLE OpenCardFile(void) { return CreateFile(L"CAN1:", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL); }
