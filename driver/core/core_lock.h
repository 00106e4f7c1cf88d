// The core's locks: the platform's critical section, as a type the compiler's lock
// analysis knows (ce_thread_safety.h), so that what a lock guards is declared beside the
// data and checked at every access in the clang build. Nothing else differs from calling
// Enter/LeaveCriticalSection directly.
#pragma once

#include "ce_thread_safety.h"
#include "windows.h"

class CE_CAPABILITY("critical section") CoreLock {
public:
    CoreLock() = default;
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

    // The module creates the lock at open and deletes it at close.
    void Initialize() { InitializeCriticalSection(&section_); }
    void Delete() { DeleteCriticalSection(&section_); }

    void Enter() CE_ACQUIRE() { EnterCriticalSection(&section_); }
    void Leave() CE_RELEASE() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_{};
};

// Holds a CoreLock for its scope: for tests and tools. The deliverables call Enter and
// Leave themselves, as their code has no unwinding otherwise (a guard's destructor would
// bring the exception runtime, and with it the thread library, into the Win32 DLL).
class CE_SCOPED_CAPABILITY CoreLockHeld {
public:
    explicit CoreLockHeld(CoreLock& lock) CE_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
    ~CoreLockHeld() CE_RELEASE() { lock_.Leave(); }
    CoreLockHeld(const CoreLockHeld&) = delete;
    CoreLockHeld& operator=(const CoreLockHeld&) = delete;

private:
    CoreLock& lock_;
};
