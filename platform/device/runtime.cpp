// What the compiler's output calls at run time without a C++ library or start-up code,
// in a device module. The deliverables allocate with malloc and free (the device's CRT
// heap), create no object with new and make no pure-virtual call; the compiler still
// names these two from every class with a virtual destructor or a pure virtual function.
#include <windows.h>

#include "ce_crt.h"

// Named by a virtual destructor's deleting variant. Over the same heap as malloc, so
// that a delete of an object a module made itself would release it correctly.
void operator delete(void* block) throw() { free(block); }

// A pure-virtual call means a vtable was used before it was set or after the object was
// gone: no way on is sound, so the calling thread raises a non-continuable exception,
// which the platform's handler turns into the end of the thread or process.
#define CE_EXCEPTION_PURE_VIRTUAL_CALL 0xE0505643u

extern "C" void __cxa_pure_virtual() {
    RaiseException(CE_EXCEPTION_PURE_VIRTUAL_CALL, EXCEPTION_NONCONTINUABLE, 0, NULL);
}
