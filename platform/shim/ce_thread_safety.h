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
 *   CE_REQUIRES(locks...)    the caller holds the locks
 *   CE_EXCLUDES(locks...)    the caller does not hold them (the function takes them)
 *   CE_ACQUIRE(locks...)     takes the locks (none named: the object's own)
 *   CE_RELEASE(locks...)     lets them go
 *   CE_REQUIRES_SHARED, CE_ACQUIRE_SHARED, CE_RELEASE_SHARED
 *                            the same for a lock held shared (readers beside readers)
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
#define CE_REQUIRES(...) CE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CE_EXCLUDES(...) CE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CE_ACQUIRE(...) CE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CE_RELEASE(...) CE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CE_REQUIRES_SHARED(...) CE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define CE_ACQUIRE_SHARED(...) CE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CE_RELEASE_SHARED(...) CE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CE_NO_THREAD_SAFETY_ANALYSIS CE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif /* CE_THREAD_SAFETY_H */
