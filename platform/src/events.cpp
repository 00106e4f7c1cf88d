// Events: auto- and manual-reset, named ones, set, reset and pulse.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>

#include "internal.h"
#include "locks.h"
#include "waits.h"

namespace ceplat {

namespace {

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

// The word may belong to a thread that has already seen its release and left the wait,
// or ended: the kernel then finds nobody sleeping on it, or a sleeper that looks at its
// own word and sleeps again (every sleeper here and in the C library loops so).
void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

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

}  // namespace

std::shared_ptr<Event> LookupEvent(HANDLE handle) { return Lookup<Event>(handle, Kind::Event); }
void SignalEvent(Event& event) { event.Set(); }

size_t EventWaiterCount(HANDLE handle) {
    auto event = LookupEvent(handle);
    return event ? event->WaiterCount() : 0;
}

}  // namespace ceplat

using namespace ceplat;

namespace {

// Set, reset or pulse the event a handle names; a handle that names none fails with 6.
BOOL WithEvent(HANDLE handle, void (Event::*operation)()) {
    auto event = LookupEvent(handle);
    if (!event) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ((*event).*operation)();
    return TRUE;
}

}  // namespace

namespace cetest {
size_t WaitingThreads(HANDLE event) { return ceplat::EventWaiterCount(event); }
}  // namespace cetest

extern "C" {

HANDLE WINAPI CreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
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

BOOL WINAPI SetEvent(HANDLE handle) { return WithEvent(handle, &Event::Set); }
BOOL WINAPI ResetEvent(HANDLE handle) { return WithEvent(handle, &Event::Reset); }
BOOL WINAPI PulseEvent(HANDLE handle) { return WithEvent(handle, &Event::Pulse); }

}  // extern "C"
