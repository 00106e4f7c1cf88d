/*
 * Lock annotations the compiler checks: which lock guards which data, which functions
 * must be called with a lock held (or without it), and which take or let go of one.
 * Under clang they are its thread-safety attributes, checked by -Wthread-safety (the
 * preset clang builds with it and with warnings as errors); elsewhere (GCC, mingw-w64)
 * they are nothing. A lock is an object of a type marked CE_CAPABILITY; its Enter and
 * Leave are marked CE_ACQUIRE and CE_RELEASE, a guard object CE_SCOPED_CAPABILITY.
 *
 *   CE_GUARDED_BY(lock)      the member is read and written only with `lock` held
 *   CE_PT_GUARDED_BY(lock)   the data the pointer member points at, likewise
 *   CE_REQUIRES(lock)        the caller holds the lock
 *   CE_EXCLUDES(lock)        the caller does not hold it (the function takes it)
 *   CE_ACQUIRE(lock)         takes the lock
 *   CE_RELEASE(lock)         lets it go
 *   CE_REQUIRES2, CE_EXCLUDES2, CE_ACQUIRE2, CE_RELEASE2
 *                            the same for two locks, in the order named
 *   CE_ACQUIRE_SELF, CE_RELEASE_SELF
 *                            the lock object's own Enter and Leave
 *   CE_REQUIRES_SHARED, CE_ACQUIRE_SHARED, CE_RELEASE_SHARED
 *                            the same for a lock held shared (readers beside readers)
 *
 * Fixed argument counts, as the device's preprocessor has no variadic macros. Modern
 * code may still write CE_ACQUIRE() for the object's own lock (an empty argument); the
 * deliverables, in C++98, write CE_ACQUIRE_SELF.
 *
 * CE_NO_THREAD_SAFETY_ANALYSIS turns the check off for one function. It is the escape
 * for an access that is safe for a reason the compiler cannot see (no other thread can
 * exist yet, say): every use carries a comment saying which reason.
 */
#ifndef CE_THREAD_SAFETY_H
#define CE_THREAD_SAFETY_H

#if defined(__clang__)
#define CE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CE_THREAD_ANNOTATION(x)
#endif

#define CE_CAPABILITY(kind) CE_THREAD_ANNOTATION(capability(kind))
#define CE_SCOPED_CAPABILITY CE_THREAD_ANNOTATION(scoped_lockable)
#define CE_GUARDED_BY(lock) CE_THREAD_ANNOTATION(guarded_by(lock))
#define CE_PT_GUARDED_BY(lock) CE_THREAD_ANNOTATION(pt_guarded_by(lock))
#define CE_REQUIRES(lock) CE_THREAD_ANNOTATION(requires_capability(lock))
#define CE_REQUIRES2(lock1, lock2) CE_THREAD_ANNOTATION(requires_capability(lock1, lock2))
#define CE_EXCLUDES(lock) CE_THREAD_ANNOTATION(locks_excluded(lock))
#define CE_EXCLUDES2(lock1, lock2) CE_THREAD_ANNOTATION(locks_excluded(lock1, lock2))
#define CE_ACQUIRE(lock) CE_THREAD_ANNOTATION(acquire_capability(lock))
#define CE_ACQUIRE2(lock1, lock2) CE_THREAD_ANNOTATION(acquire_capability(lock1, lock2))
#define CE_ACQUIRE_SELF CE_THREAD_ANNOTATION(acquire_capability())
#define CE_RELEASE(lock) CE_THREAD_ANNOTATION(release_capability(lock))
#define CE_RELEASE2(lock1, lock2) CE_THREAD_ANNOTATION(release_capability(lock1, lock2))
#define CE_RELEASE_SELF CE_THREAD_ANNOTATION(release_capability())
#define CE_REQUIRES_SHARED(lock) CE_THREAD_ANNOTATION(requires_shared_capability(lock))
#define CE_ACQUIRE_SHARED(lock) CE_THREAD_ANNOTATION(acquire_shared_capability(lock))
#define CE_RELEASE_SHARED(lock) CE_THREAD_ANNOTATION(release_shared_capability(lock))
#define CE_NO_THREAD_SAFETY_ANALYSIS CE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif /* CE_THREAD_SAFETY_H */
