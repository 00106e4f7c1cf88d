// Threads: creation (suspended or running), resumption, termination (see waits.h),
// exit codes and priorities on the device's 256-level scale.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "ce_crt.h"
#include "internal.h"
#include "locks.h"
#include "waits.h"

namespace ceplat {

namespace {

constexpr int kDefaultPriority = 251;  // the platform's normal application priority

class Thread;
thread_local Thread* t_currentThread = nullptr;
thread_local int t_foreignPriority = kDefaultPriority;  // threads the platform did not create

// The host niceness for a priority on the 256-level scale: the real-time band
// (0..247) maps to raised niceness, the application levels around 251 to 0, idle to 19.
int HostNice(int priority) {
    if (priority <= kDefaultPriority) return -10 + priority * 10 / kDefaultPriority;
    return (priority - kDefaultPriority) * 5 - 1;
}

// The device's real-time band: threads there (an IST at its Priority256) preempt every
// application thread, which on the host takes its real-time class (first in, first out),
// at levels 2..98 in the band's order. The hardware's own threads run above them all.
constexpr int kRealTimeBandEnd = 247;
constexpr int kHostHardwarePriority = 99;
int HostRealTimePriority(int priority) { return 2 + (kRealTimeBandEnd - priority) * 96 / kRealTimeBandEnd; }

// Says once per process that the host keeps threads out of its real-time class: frames
// can then be lost whenever the host runs something else at the moment they are due.
void SayRealTimeRefused(int error) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    CePrintf("platform: the host refuses real-time scheduling (%s): threads at real-time priorities "
             "run at raised niceness only, and a loaded host may delay them\n",
             std::strerror(error));
}

// Real-time class at `hostPriority` (1..99), or the ordinary class (0); answers the
// host's refusal (0: granted).
int SetHostScheduling(pid_t tid, int hostPriority) {
    if (hostPriority > 0 && FaultHit(cetest::Fault::RealTimeScheduling)) return EPERM;
    sched_param param{};
    param.sched_priority = hostPriority;
    const int policy = hostPriority > 0 ? SCHED_FIFO : SCHED_OTHER;
    return sched_setscheduler(tid, policy, &param) == 0 ? 0 : errno;
}

// The host may refuse a real-time class or a raised niceness (no privilege); the
// recorded value stands either way, and the niceness still applies.
void ApplyHostPriority(pid_t tid, int priority) {
    if (tid <= 0) return;
    const bool realTime = priority <= kRealTimeBandEnd;
    const int refused = SetHostScheduling(tid, realTime ? HostRealTimePriority(priority) : 0);
    if (realTime && refused != 0) {
        SetHostScheduling(tid, 0);
        SayRealTimeRefused(refused);
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), HostNice(priority));
}

std::atomic<DWORD> g_nextThreadId{0x01000000};  // above any host thread id

class Thread final : public Waitable {
public:
    Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
        : Waitable(Kind::Thread), start_(start), parameter_(parameter),
          suspendCount_(suspended ? 1 : 0), id_(g_nextThreadId.fetch_add(1)) {}

    DWORD id() const { return id_; }

    DWORD Wait(DWORD milliseconds) override {
        MutexLock lock(mutex_);
        if (finished_) return WAIT_OBJECT_0;
        if (milliseconds == 0) return WAIT_TIMEOUT;
        CancelWindow window;
        if (milliseconds == INFINITE) {
            while (!finished_) cv_.wait(lock.Host());
            return WAIT_OBJECT_0;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (!finished_) {
            if (cv_.wait_until(lock.Host(), deadline) == std::cv_status::timeout) break;
        }
        return finished_ ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    // Starts the host thread; false (nothing started) when the host refuses.
    static bool Start(const std::shared_ptr<Thread>& thread) {
        MutexLock lock(thread->mutex_);
        return thread->StartLocked(thread);
    }

    DWORD Resume(const std::shared_ptr<Thread>& self) {
        MutexLock lock(mutex_);
        DWORD previous = static_cast<DWORD>(suspendCount_);
        if (suspendCount_ == 0) return 0;
        // Started under the lock, so concurrent resumes start one host thread.
        if (suspendCount_ == 1 && !finished_ && !started_ && !StartLocked(self)) return 0xFFFFFFFFu;
        --suspendCount_;
        return previous;
    }

private:
    // `self` is the owner of this thread object, handed to the new thread.
    bool StartLocked(const std::shared_ptr<Thread>& self) CE_REQUIRES(mutex_) {
        auto* arg = new std::shared_ptr<Thread>(self);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int rc = pthread_create(&host_, &attr, &Thread::Main, arg);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete arg;
            return false;
        }
        started_ = true;
        return true;
    }

public:
    bool Terminate(DWORD exitCode) {
        MutexLock lock(mutex_);
        if (finished_) return true;
        if (!started_) {
            // Never ran: no host thread exists, nothing to unwind.
            FinishLocked(exitCode);
            return true;
        }
        if (!terminateRequested_) {
            terminateRequested_ = true;
            terminateCode_ = exitCode;
            if (pthread_self() == host_) {
                lock.Unlock();
                pthread_exit(nullptr);  // unwinds through Main, which records the code
            }
            pthread_cancel(host_);
            // A thread asleep in an event wait sleeps on its futex word, where the host's
            // cancellation does not reach: the mark wakes it to act on the request.
            waitWord_.fetch_or(kInterrupted, std::memory_order_release);
            FutexWake(&waitWord_);
        }
        return true;
    }

    std::atomic<uint32_t>& WaitWord() { return waitWord_; }

    DWORD ExitCode() {
        MutexLock lock(mutex_);
        return finished_ ? exitCode_ : STILL_ACTIVE;
    }

    void SetPriority(int priority) {
        MutexLock lock(mutex_);
        priority_ = priority;
        if (started_ && !finished_) ApplyHostPriority(tid_, priority);
    }

    int Priority() {
        MutexLock lock(mutex_);
        return priority_;
    }

private:
    static void* Main(void* arg) {
        std::shared_ptr<Thread> self = std::move(*static_cast<std::shared_ptr<Thread>*>(arg));
        delete static_cast<std::shared_ptr<Thread>*>(arg);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
        t_currentThread = self.get();
        PlaceDeviceThread();
        {
            MutexLock lock(self->mutex_);
            self->tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            ApplyHostPriority(self->tid_, self->priority_);
        }
        try {
            DWORD code = self->start_(self->parameter_);
            self->Finish(code);
        } catch (...) {
            // The unwinding of TerminateThread (it must go on), or an escaping exception.
            // The termination's code is read under the lock, by Finish.
            self->Finish(0);
            throw;
        }
        return nullptr;
    }

    void Finish(DWORD code) {
        MutexLock lock(mutex_);
        FinishLocked(terminateRequested_ ? terminateCode_ : code);
    }

    void FinishLocked(DWORD code) CE_REQUIRES(mutex_) {
        if (finished_) return;
        finished_ = true;
        exitCode_ = code;
        cv_.notify_all();
    }

    Mutex mutex_;
    std::condition_variable cv_;
    const LPTHREAD_START_ROUTINE start_;
    const LPVOID parameter_;
    int suspendCount_ CE_GUARDED_BY(mutex_);
    const DWORD id_;
    bool started_ CE_GUARDED_BY(mutex_) = false;
    bool finished_ CE_GUARDED_BY(mutex_) = false;
    bool terminateRequested_ CE_GUARDED_BY(mutex_) = false;
    DWORD terminateCode_ CE_GUARDED_BY(mutex_) = 0;
    DWORD exitCode_ CE_GUARDED_BY(mutex_) = STILL_ACTIVE;
    int priority_ CE_GUARDED_BY(mutex_) = kDefaultPriority;
    pid_t tid_ CE_GUARDED_BY(mutex_) = 0;
    pthread_t host_ CE_GUARDED_BY(mutex_){};
    std::atomic<uint32_t> waitWord_{0};  // see CurrentWaitWord
};

std::shared_ptr<Thread> LookupThread(HANDLE handle) { return Lookup<Thread>(handle, Kind::Thread); }

}  // namespace

std::atomic<uint32_t>& CurrentWaitWord() {
    static thread_local std::atomic<uint32_t> foreign{0};
    return t_currentThread ? t_currentThread->WaitWord() : foreign;
}

bool OnPlatformThread() { return t_currentThread != nullptr; }

}  // namespace ceplat

using namespace ceplat;

namespace cehal {
void RunAsHardwareThread() {
    PlaceHardwareThread();
    const int refused = SetHostScheduling(static_cast<pid_t>(syscall(SYS_gettid)), kHostHardwarePriority);
    if (refused != 0) SayRealTimeRefused(refused);
}
}  // namespace cehal

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
    if (!start) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (FaultHit(cetest::Fault::CreateThread)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bool suspended = (flags & CREATE_SUSPENDED) != 0;
    auto thread = std::make_shared<Thread>(start, parameter, suspended);
    if (!suspended && !Thread::Start(thread)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) *threadId = thread->id();
    return AddHandle(thread);
}

DWORD WINAPI ResumeThread(HANDLE handle) {
    auto thread = LookupThread(handle);
    if (!thread) {
        SetError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD previous = thread->Resume(thread);
    if (previous == 0xFFFFFFFFu) SetError(ERROR_NOT_ENOUGH_MEMORY);
    return previous;
}

BOOL WINAPI TerminateThread(HANDLE handle, DWORD exitCode) {
    if (handle == kCurrentThreadPseudo) {
        if (!t_currentThread) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // A platform thread ending itself unwinds right here.
        return t_currentThread->Terminate(exitCode) ? TRUE : FALSE;
    }
    auto thread = LookupThread(handle);
    if (!thread) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return thread->Terminate(exitCode) ? TRUE : FALSE;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = LookupThread(handle);
    if (!thread) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!exitCode) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = thread->ExitCode();
    return TRUE;
}

BOOL WINAPI CeSetThreadPriority(HANDLE handle, int priority) {
    if (priority < CE_THREAD_PRIO_256_HIGHEST || priority > CE_THREAD_PRIO_256_IDLE) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (handle == kCurrentThreadPseudo) {
        if (t_currentThread) {
            t_currentThread->SetPriority(priority);
        } else {
            t_foreignPriority = priority;
            ApplyHostPriority(static_cast<pid_t>(syscall(SYS_gettid)), priority);
        }
        return TRUE;
    }
    auto thread = LookupThread(handle);
    if (!thread) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    thread->SetPriority(priority);
    return TRUE;
}

int WINAPI CeGetThreadPriority(HANDLE handle) {
    constexpr int kErrorReturn = 0x7FFFFFFF;
    if (handle == kCurrentThreadPseudo)
        return t_currentThread ? t_currentThread->Priority() : t_foreignPriority;
    auto thread = LookupThread(handle);
    if (!thread) {
        SetError(ERROR_INVALID_HANDLE);
        return kErrorReturn;
    }
    return thread->Priority();
}

HANDLE WINAPI GetCurrentThread(void) { return kCurrentThreadPseudo; }

DWORD WINAPI GetCurrentThreadId(void) {
    if (t_currentThread) return t_currentThread->id();
    return static_cast<DWORD>(syscall(SYS_gettid));
}

}  // extern "C"
