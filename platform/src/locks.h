// The platform's mutexes as locks the compiler's analysis knows (ce_thread_safety.h): what
// a lock guards is declared beside the data, and the clang build checks every access.
// The host's standard library carries no annotations of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "ce_thread_safety.h"

namespace ceplat {

class CE_CAPABILITY("mutex") Mutex {
public:
    void lock() CE_ACQUIRE() { mutex_.lock(); }
    void unlock() CE_RELEASE() { mutex_.unlock(); }
    // For the condition variables that wait on it (through MutexLock::Host).
    std::mutex& Host() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let it go and take it again within the
// scope. A condition variable waits on Host(): the wait lets the mutex go and holds it
// again before it returns, so to the analysis it stays held throughout.
class CE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) CE_ACQUIRE(mutex) : lock_(mutex.Host()) {}
    ~MutexLock() CE_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() CE_RELEASE() { lock_.unlock(); }
    void Lock() CE_ACQUIRE() { lock_.lock(); }
    std::unique_lock<std::mutex>& Host() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// A mutex its holder may take again (the loader's, the device manager's: a module's entry
// or a driver's Init calls back into the platform on the same thread). The analysis knows
// no re-entry: a function that takes it does not say CE_EXCLUDES, since its caller may
// hold it already.
class CE_CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() CE_ACQUIRE() { mutex_.lock(); }
    void unlock() CE_RELEASE() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Readers beside readers, a writer alone (the handle table: every call looks a handle up,
// few add or remove one).
class CE_CAPABILITY("mutex") SharedMutex {
public:
    void lock() CE_ACQUIRE() { mutex_.lock(); }
    void unlock() CE_RELEASE() { mutex_.unlock(); }
    void lock_shared() CE_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() CE_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

class CE_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) CE_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() CE_RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a RecursiveMutex, or a SharedMutex exclusively, for its scope.
template <class M>
class CE_SCOPED_CAPABILITY ExclusiveLock {
public:
    explicit ExclusiveLock(M& mutex) CE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ExclusiveLock() CE_RELEASE() { mutex_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    M& mutex_;
};

using RecursiveMutexLock = ExclusiveLock<RecursiveMutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

}  // namespace ceplat
