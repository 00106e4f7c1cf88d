// The core's locks: the platform's critical section, as a type the compiler's lock
// analysis knows (ce_thread_safety.h), so that what a lock guards is declared beside the
// data and checked at every access in the clang build. Nothing else differs from calling
// Enter/LeaveCriticalSection directly.
#pragma once

#include <string.h>

#include "ce_thread_safety.h"
#include "windows.h"

class CE_CAPABILITY("critical section") CoreLock {
public:
    CoreLock() { memset(&section_, 0, sizeof section_); }

    // The module creates the lock at open and deletes it at close.
    void Initialize() { InitializeCriticalSection(&section_); }
    void Delete() { DeleteCriticalSection(&section_); }

    void Enter() CE_ACQUIRE_SELF { EnterCriticalSection(&section_); }
    void Leave() CE_RELEASE_SELF { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;

    CoreLock(const CoreLock&);
    CoreLock& operator=(const CoreLock&);
};

// Holds a CoreLock for its scope: for tests and tools. The deliverables call Enter and
// Leave themselves, as their code has no unwinding otherwise (a guard's destructor would
// bring the exception runtime, and with it the thread library, into the Win32 DLL).
class CE_SCOPED_CAPABILITY CoreLockHeld {
public:
    explicit CoreLockHeld(CoreLock& lock) CE_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
    ~CoreLockHeld() CE_RELEASE_SELF { lock_.Leave(); }

private:
    CoreLock& lock_;

    CoreLockHeld(const CoreLockHeld&);
    CoreLockHeld& operator=(const CoreLockHeld&);
};
