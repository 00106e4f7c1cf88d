// The platform's mutexes as locks the compiler's analysis knows (ce_thread_safety.h): what
// a Mutex guards is declared beside the data, and the clang build checks every access.
// The host's standard library carries no annotations of its own.
#pragma once

#include <condition_variable>
#include <mutex>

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

}  // namespace ceplat
