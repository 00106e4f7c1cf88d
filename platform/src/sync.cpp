// Events, waits, critical sections and threads.
//
// Termination of a running thread is cooperative: platform threads run with host
// cancellation disabled and enable it only while blocked in WaitForSingleObject or
// Sleep. TerminateThread requests cancellation, so the thread ends at (or in) its
// next platform wait, unwinding its frames; it never stops halfway through platform
// code or while holding a platform lock. A thread created suspended that never ran
// has no host thread at all: terminating it only records the exit code.
#include <linux/futex.h>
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
#include <map>
#include <mutex>

#include "internal.h"
#include "locks.h"
#include "ce_crt.h"  // last: CePrintf for the console

namespace ceplat {

BOOL CloseFile(HANDLE handle);  // devices.cpp

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPriority = 251;  // the platform's normal application priority
const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

class Thread;
thread_local Thread* t_currentThread = nullptr;
thread_local int t_foreignPriority = kDefaultPriority;  // threads the platform did not create

// Opens a window in which TerminateThread can take effect (see the file comment).
class CancelWindow {
public:
    CancelWindow() {
        if (t_currentThread) {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_);
            active_ = true;
        }
    }
    ~CancelWindow() {
        if (active_) pthread_setcancelstate(old_, nullptr);
    }
    bool Open() const { return active_; }
    CancelWindow(const CancelWindow&) = delete;
    CancelWindow& operator=(const CancelWindow&) = delete;

private:
    int old_ = PTHREAD_CANCEL_DISABLE;
    bool active_ = false;
};

// The word a thread sleeps on in an event wait: one per thread, for the thread's life
// (in the platform's thread object, or thread-local for a thread it did not create).
// An event that frees the thread sets kReleased; a termination sets kInterrupted.
constexpr uint32_t kReleased = 1;
constexpr uint32_t kInterrupted = 2;
std::atomic<uint32_t>& CurrentWaitWord();  // defined with the threads

// A thread blocked on an event. Lives on the waiter's stack, linked into the event.
struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::atomic<uint32_t>* word = nullptr;  // the waiting thread's word
};

// The futex system call's own time-out layout: `long` fields are what the call takes on
// both the 32-bit and the 64-bit build, whatever width the C library gives time_t.
struct FutexTimeout {
    long tv_sec;
    long tv_nsec;
};

// Sleeps while *word holds `expected`, at most `relative` (null: no limit). Returns at a
// wake-up, a time-out, a signal or when the word has already changed.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const FutexTimeout* relative) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, relative,
            nullptr, 0);
}

// The word may belong to a thread that has already seen its release and left the wait,
// or ended: the kernel then finds nobody sleeping on it, or a sleeper that looks at its
// own word and sleeps again (every sleeper here and in the C library loops so).
void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

enum class Sleep { Released, TimedOut, Interrupted };

// Sleeps on the thread's word until an event frees it, the time is up, or (when
// `cancellable`) a termination marks the word after asking for the cancellation.
// The caller acts on the request itself: a cancellation unwinding from a frame below it
// would leave that frame's stack poisoned for the address sanitizer, which then trips over
// it in the caller's clean-up.
Sleep SleepOnWord(std::atomic<uint32_t>& word, DWORD milliseconds, bool cancellable) {
    const bool timed = milliseconds != INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timed ? milliseconds : 0);
    for (;;) {
        const uint32_t value = word.load(std::memory_order_acquire);
        if (value & kReleased) return Sleep::Released;
        if (cancellable && (value & kInterrupted)) return Sleep::Interrupted;
        FutexTimeout relative{};
        if (timed) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Sleep::TimedOut;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            relative.tv_sec = static_cast<long>(ns / 1'000'000'000);
            relative.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        FutexWait(&word, value, timed ? &relative : nullptr);
    }
}

}  // namespace

// An event on the waiters' own futex words: the state and the list of waiters are kept
// under a mutex that only the signalling side and a waiter arriving or timing out take.
// A set or pulse with nobody waiting makes no system call; one that frees a waiter wakes
// exactly that thread, which returns without taking the event's lock again.
class Event final : public Waitable {
public:
    Event(bool manualReset, bool initialState)
        : Waitable(Kind::Event), manual_(manualReset), signaled_(initialState) {}

    DWORD Wait(DWORD milliseconds) override {
        std::atomic<uint32_t>& word = CurrentWaitWord();
        Waiter self;
        {
            MutexLock lock(mutex_);
            if (signaled_) {
                if (!manual_) signaled_ = false;
                return WAIT_OBJECT_0;
            }
            if (milliseconds == 0) return WAIT_TIMEOUT;
            // A release of an earlier wait is spent; a termination stays asked for.
            word.fetch_and(kInterrupted, std::memory_order_relaxed);
            self.word = &word;
            Link(&self);
        }
        // A termination unwinds through the sleep: the waiter leaves the list then,
        // unless a release took it out first.
        struct Unlinker {
            Event* event;
            Waiter* waiter;
            bool armed = true;
            ~Unlinker() {
                if (armed) event->LeaveUnlessReleased(waiter);
            }
        } unlinker{this, &self};
        Sleep outcome;
        {
            CancelWindow window;
            outcome = SleepOnWord(word, milliseconds, window.Open());
            if (outcome == Sleep::Interrupted) {
                // Inside a cancel window a termination ends the sleep: the thread acts on
                // the request here, with no lock held, as it would in a host wait.
                pthread_testcancel();
                outcome = SleepOnWord(word, milliseconds, false);  // no request was pending after all
            }
        }
        unlinker.armed = false;
        if (outcome == Sleep::Released) return WAIT_OBJECT_0;
        // Timed out, unless a release came between the last look and the lock.
        return LeaveUnlessReleased(&self) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    void Set() {
        std::atomic<uint32_t>* wake = nullptr;
        {
            MutexLock lock(mutex_);
            if (manual_) {
                signaled_ = true;
                ReleaseAllLocked();
                return;
            }
            if (!head_) {
                signaled_ = true;  // nobody to wake
                return;
            }
            wake = ReleaseLocked(head_);  // the event stays non-signalled: the waiter consumed it
        }
        FutexWake(wake);
    }

    void Reset() {
        MutexLock lock(mutex_);
        signaled_ = false;
    }

    void Pulse() {
        std::atomic<uint32_t>* wake = nullptr;
        {
            MutexLock lock(mutex_);
            signaled_ = false;
            if (!head_) return;  // a pulse with no waiter is lost
            if (manual_) {
                ReleaseAllLocked();
                return;
            }
            wake = ReleaseLocked(head_);
        }
        FutexWake(wake);
    }

    size_t WaiterCount() {
        MutexLock lock(mutex_);
        size_t count = 0;
        for (Waiter* w = head_; w; w = w->next) ++count;
        return count;
    }

private:
    // True when a release took the waiter out already; else it leaves the list.
    bool LeaveUnlessReleased(Waiter* w) CE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (w->word->load(std::memory_order_relaxed) & kReleased) return true;
        Unlink(w);
        return false;
    }

    void Link(Waiter* w) CE_REQUIRES(mutex_) {
        w->prev = tail_;
        if (tail_) tail_->next = w; else head_ = w;
        tail_ = w;
    }
    void Unlink(Waiter* w) CE_REQUIRES(mutex_) {
        if (w->prev) w->prev->next = w->next; else head_ = w->next;
        if (w->next) w->next->prev = w->prev; else tail_ = w->prev;
        w->prev = w->next = nullptr;
    }
    // Once its word shows the release, the waiter may return and its Waiter go: only the
    // word's address is kept, for the wake.
    std::atomic<uint32_t>* ReleaseLocked(Waiter* w) CE_REQUIRES(mutex_) {
        std::atomic<uint32_t>* word = w->word;
        Unlink(w);
        word->fetch_or(kReleased, std::memory_order_release);
        return word;
    }
    // The woken threads do not take the lock again, so waking them under it costs nothing.
    void ReleaseAllLocked() CE_REQUIRES(mutex_) {
        while (head_) FutexWake(ReleaseLocked(head_));
    }

    // Also guards the prev and next links of the waiters in the list.
    Mutex mutex_;
    const bool manual_;
    bool signaled_ CE_GUARDED_BY(mutex_);
    Waiter* head_ CE_GUARDED_BY(mutex_) = nullptr;  // oldest waiter first
    Waiter* tail_ CE_GUARDED_BY(mutex_) = nullptr;
};

namespace {

struct NamedEvents {
    Mutex mutex;
    std::map<std::u16string, std::weak_ptr<Event>> byName CE_GUARDED_BY(mutex);
};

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

std::atomic<uint32_t>& CurrentWaitWord() {
    static thread_local std::atomic<uint32_t> foreign{0};
    return t_currentThread ? t_currentThread->WaitWord() : foreign;
}

std::shared_ptr<Waitable> LookupWaitable(HANDLE handle) {
    if (handle == kCurrentThreadPseudo) return nullptr;
    auto object = LookupHandle(handle);
    if (!object || (object->kind != Kind::Event && object->kind != Kind::Thread)) return nullptr;
    return std::static_pointer_cast<Waitable>(object);
}

std::shared_ptr<Thread> LookupThread(HANDLE handle) { return Lookup<Thread>(handle, Kind::Thread); }

}  // namespace

std::shared_ptr<Event> LookupEvent(HANDLE handle) { return Lookup<Event>(handle, Kind::Event); }
void SignalEvent(Event& event) { event.Set(); }

size_t EventWaiterCount(HANDLE handle) {
    auto event = LookupEvent(handle);
    return event ? event->WaiterCount() : 0;
}

}  // namespace ceplat

using namespace ceplat;

namespace cetest {
size_t WaitingThreads(HANDLE event) { return ceplat::EventWaiterCount(event); }
}  // namespace cetest

namespace cehal {
void RunAsHardwareThread() {
    const int refused = SetHostScheduling(static_cast<pid_t>(syscall(SYS_gettid)), kHostHardwarePriority);
    if (refused != 0) SayRealTimeRefused(refused);
}
}  // namespace cehal

extern "C" {

BOOL CloseHandle(HANDLE handle) {
    auto object = LookupHandle(handle);
    if (!object) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (object->kind) {
        case Kind::Event:
        case Kind::Thread:
            if (RemoveHandle(handle, object->kind)) return TRUE;
            break;
        case Kind::File:
            return CloseFile(handle);
        default:
            break;
    }
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
}

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (FaultHit(cetest::Fault::CreateEvent)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!name || !*name) {
        SetError(ERROR_SUCCESS);
        return AddHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
    }
    auto& named = Immortal<NamedEvents>();
    MutexLock lock(named.mutex);
    auto& slot = named.byName[std::u16string(name)];
    if (auto existing = slot.lock()) {
        SetError(ERROR_ALREADY_EXISTS);
        return AddHandle(existing);
    }
    auto event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
    slot = event;
    SetError(ERROR_SUCCESS);
    return AddHandle(event);
}

BOOL SetEvent(HANDLE handle) {
    auto event = LookupEvent(handle);
    if (!event) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = LookupEvent(handle);
    if (!event) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Reset();
    return TRUE;
}

BOOL PulseEvent(HANDLE handle) {
    auto event = LookupEvent(handle);
    if (!event) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Pulse();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = LookupWaitable(handle);
    if (!object) {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // A timed wait that nothing ends early but a termination: the host's condition wait
    // is a cancellation point that the sanitizers follow through a termination, which
    // their replacements of the plain sleeps do not.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    CancelWindow window;
    if (milliseconds == INFINITE) {
        for (;;) never.wait(lock);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (never.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
}

// ---- Critical sections (recursive, as the platform's are) ----

static std::recursive_mutex* SectionMutex(LPCRITICAL_SECTION section) {
    void* current = __atomic_load_n(&section->Internal, __ATOMIC_ACQUIRE);
    if (current) return static_cast<std::recursive_mutex*>(current);
    // Entered without Initialize: make one rather than crash.
    auto* fresh = new std::recursive_mutex;
    void* expected = nullptr;
    if (__atomic_compare_exchange_n(&section->Internal, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return fresh;
    delete fresh;
    return static_cast<std::recursive_mutex*>(expected);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    section->Internal = new std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    void* current = __atomic_exchange_n(&section->Internal, nullptr, __ATOMIC_ACQ_REL);
    delete static_cast<std::recursive_mutex*>(current);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (section) SectionMutex(section)->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    void* current = __atomic_load_n(&section->Internal, __ATOMIC_ACQUIRE);
    if (current) static_cast<std::recursive_mutex*>(current)->unlock();
}

// ---- Threads ----

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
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

DWORD ResumeThread(HANDLE handle) {
    auto thread = LookupThread(handle);
    if (!thread) {
        SetError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD previous = thread->Resume(thread);
    if (previous == 0xFFFFFFFFu) SetError(ERROR_NOT_ENOUGH_MEMORY);
    return previous;
}

BOOL TerminateThread(HANDLE handle, DWORD exitCode) {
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

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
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

BOOL CeSetThreadPriority(HANDLE handle, int priority) {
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

int CeGetThreadPriority(HANDLE handle) {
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

HANDLE GetCurrentThread(void) { return kCurrentThreadPseudo; }

DWORD GetCurrentThreadId(void) {
    if (t_currentThread) return t_currentThread->id();
    return static_cast<DWORD>(syscall(SYS_gettid));
}

}  // extern "C"
