/*
 * What the deliverables need that their dialect (C++98 on the device's compiler, no C++
 * library) lacks: compile-time checks, and the atomic 32-bit word the queues and flags
 * are built from.
 *
 * The word has one storage form and three ways to be reached:
 *   - on the device, plain aligned 32-bit loads and stores with a compiler barrier where
 *     the order matters, and the platform's Interlocked calls for exchange and
 *     compare-exchange. x86 keeps a store in order with earlier stores and a load in
 *     order with earlier loads, so only the compiler can break an acquire or release
 *     order there; the barrier stops it (volatile alone orders nothing on that compiler);
 *   - under GCC and Clang (the Linux builds, mingw-w64), the __atomic builtins with the
 *     same acquire and release points, so the race detector sees every synchronisation;
 *   - either way a relaxed access is a plain 32-bit access that promises no order.
 * Each use says why its order suffices.
 */
#ifndef CE_COMPAT_H
#define CE_COMPAT_H

#include "windows.h"

/* A condition the compiler checks: an array of size -1 when it is false. `name` says
   what is checked, and names the type, so two checks never clash. Namespace scope. */
#define CE_STATIC_ASSERT(cond, name) typedef char ce_static_assert_##name[(cond) ? 1 : -1]

#ifdef __cplusplus

/* Padding that keeps what follows off the cache line of what precedes it (no alignas
   before C++11): a member array of this many bytes between two groups of fields. */
#define CE_CACHE_LINE 64

#if defined(__GNUC__) || defined(__clang__)
#define CE_COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")
#else
extern "C" void _ReadWriteBarrier(void);
#pragma intrinsic(_ReadWriteBarrier)
#define CE_COMPILER_BARRIER() _ReadWriteBarrier()
#endif

/* A 32-bit word shared between threads. Zero when constructed. */
class CeAtomicWord {
public:
    CeAtomicWord() : value_(0) {}

#if defined(__GNUC__) || defined(__clang__)
    UINT32 LoadRelaxed() const { return (UINT32)__atomic_load_n(&value_, __ATOMIC_RELAXED); }
    UINT32 LoadAcquire() const { return (UINT32)__atomic_load_n(&value_, __ATOMIC_ACQUIRE); }
    void StoreRelaxed(UINT32 value) { __atomic_store_n(&value_, (LONG)value, __ATOMIC_RELAXED); }
    void StoreRelease(UINT32 value) { __atomic_store_n(&value_, (LONG)value, __ATOMIC_RELEASE); }
    /* Answers the previous value; acquire order (full on the device). */
    UINT32 ExchangeAcquire(UINT32 value) {
        return (UINT32)__atomic_exchange_n(&value_, (LONG)value, __ATOMIC_ACQUIRE);
    }
    /* Stores `desired` when the word holds `expected`: true then, with acquire order
       (full on the device); false and no order otherwise. */
    bool CompareExchangeAcquire(UINT32 expected, UINT32 desired) {
        LONG seen = (LONG)expected;
        return __atomic_compare_exchange_n(&value_, &seen, (LONG)desired, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED);
    }

private:
    LONG value_;
#else
    UINT32 LoadRelaxed() const { return (UINT32)value_; }
    UINT32 LoadAcquire() const {
        const LONG value = value_;
        CE_COMPILER_BARRIER(); /* later accesses stay after the load */
        return (UINT32)value;
    }
    void StoreRelaxed(UINT32 value) { value_ = (LONG)value; }
    void StoreRelease(UINT32 value) {
        CE_COMPILER_BARRIER(); /* earlier accesses stay before the store */
        value_ = (LONG)value;
    }
    UINT32 ExchangeAcquire(UINT32 value) { return (UINT32)InterlockedExchange((LONG*)&value_, (LONG)value); }
    bool CompareExchangeAcquire(UINT32 expected, UINT32 desired) {
        return InterlockedCompareExchange((LONG*)&value_, (LONG)desired, (LONG)expected) == (LONG)expected;
    }

private:
    volatile LONG value_;
#endif

    CeAtomicWord(const CeAtomicWord&);
    CeAtomicWord& operator=(const CeAtomicWord&);
};

/* A pointer shared between threads (a handle). Null when constructed. */
class CeAtomicPointer {
public:
    CeAtomicPointer() : value_(0) {}

#if defined(__GNUC__) || defined(__clang__)
    void* LoadAcquire() const { return __atomic_load_n(&value_, __ATOMIC_ACQUIRE); }
    void StoreRelease(void* value) { __atomic_store_n(&value_, value, __ATOMIC_RELEASE); }
    /* Answers the previous pointer; acquire and release order (full on the device). */
    void* Exchange(void* value) { return __atomic_exchange_n(&value_, value, __ATOMIC_ACQ_REL); }

private:
    void* value_;
#else
    void* LoadAcquire() const {
        void* const value = value_;
        CE_COMPILER_BARRIER();
        return value;
    }
    void StoreRelease(void* value) {
        CE_COMPILER_BARRIER();
        value_ = value;
    }
    /* The device's pointers are 32-bit words. */
    void* Exchange(void* value) { return (void*)InterlockedExchange((LONG*)&value_, (LONG)value); }

private:
    void* volatile value_;
#endif

    CeAtomicPointer(const CeAtomicPointer&);
    CeAtomicPointer& operator=(const CeAtomicPointer&);
};

#endif /* __cplusplus */

#endif /* CE_COMPAT_H */
