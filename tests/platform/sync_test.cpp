// Events, waits, threads, critical sections and the per-thread last error.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ce_testing.h"
#include "windows.h"

namespace {

// Bounded poll for something another thread does (about 10 s at most).
template <class Condition>
bool Eventually(Condition condition) {
    // Polls up to 10000 times with a 1 ms sleep between checks, so the wait is bounded at roughly
    // 10 s or more. The condition is checked once more after the loop, so a change that lands
    // during the last sleep still counts.
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        Sleep(1);
    }
    return condition();
}

// Holds the state for a group of threads that each block on one event. The test creates and closes
// `event`; Waiters only closes the thread handles it created.
struct Waiters {
    HANDLE event = nullptr;
    // Counts only waits that ended with WAIT_OBJECT_0. A waiter that times out after 20 s exits
    // without adding to it, so a missing signal shows up as a low count.
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;

    static DWORD WINAPI Main(LPVOID p) {
        auto* self = static_cast<Waiters*>(p);
        // The 20 s bound keeps a test that never signals from hanging forever. The thread's exit
        // code is the wait result itself.
        DWORD result = WaitForSingleObject(self->event, 20000);
        if (result == WAIT_OBJECT_0) self->released.fetch_add(1);
        return result;
    }

    // Starts n waiters and returns once all of them are blocked on the event.
    void Start(int n) {
        // Every thread receives `this`, so the Waiters object must outlive them all. JoinAll,
        // called before the test ends, ensures that.
        for (int i = 0; i < n; ++i)
            threads.push_back(CreateThread(nullptr, 0, &Waiters::Main, this, 0, nullptr));
        // ASSERT inside a void helper returns only from Start, not from the test. Waiting until
        // exactly n threads are queued (3 for n=3) means every waiter is blocked before the test
        // signals. Without it, a signal could land before a thread waits and look like a lost
        // wakeup.
        ASSERT_TRUE(Eventually([&] { return cetest::WaitingThreads(event) == static_cast<size_t>(n); }));
    }

    // Waits up to 20 s per thread, then closes each handle and empties the list, so the same
    // object can be started again.
    void JoinAll() {
        for (HANDLE t : threads) {
            EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        threads.clear();
    }
};

TEST(Events, AutoResetPulseFreesExactlyOneOfSeveralWaiters) {
    Waiters w;
    w.event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    w.Start(3);
    // With three waiters queued, one pulse on an auto-reset event releases exactly one.
    ASSERT_TRUE(PulseEvent(w.event));
    // The queue drops from 3 to 2 as soon as PulseEvent returns, so the release happens inside the
    // call, not later.
    EXPECT_EQ(cetest::WaitingThreads(w.event), 2u);
    // The released thread still has to run before it bumps `released`, so the test polls for it.
    ASSERT_TRUE(Eventually([&] { return w.released.load() == 1; }));
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT) << "a pulse is not stored";
    // Each set on an auto-reset event with a waiter is consumed by that waiter. Two sets therefore
    // free the two remaining threads, and the total reaches 3.
    SetEvent(w.event);
    SetEvent(w.event);
    w.JoinAll();
    EXPECT_EQ(w.released.load(), 3);
    CloseHandle(w.event);
}

TEST(Events, ManualResetPulseFreesAllCurrentWaitersAndLeavesItReset) {
    Waiters w;
    w.event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    w.Start(3);
    ASSERT_TRUE(PulseEvent(w.event));
    // A manual-reset pulse empties the whole wait queue within the call: 3 waiters go to 0 before
    // it returns.
    EXPECT_EQ(cetest::WaitingThreads(w.event), 0u);
    w.JoinAll();
    EXPECT_EQ(w.released.load(), 3);
    // After freeing everyone, the pulse leaves the event reset, unlike SetEvent on a manual-reset
    // event.
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
    CloseHandle(w.event);
}

TEST(Events, PulseWithNobodyWaitingIsLost) {
    // The pulse is tried on both event kinds. Either way, with an empty wait queue it is not kept.
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE e = CreateEvent(nullptr, manual, FALSE, nullptr);
        PulseEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "manual=" << manual;
        CloseHandle(e);
    }
}

TEST(Events, PulseDoesNotFreeAThreadThatStartsWaitingAfterIt) {
    Waiters first;
    first.event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    first.Start(1);
    PulseEvent(first.event);
    // Joining the first waiter makes sure its pulse is fully consumed before the late waiter
    // starts.
    first.JoinAll();
    Waiters late;
    // The late group shares the first group's handle and does not close it; the single CloseHandle
    // at the end releases it.
    late.event = first.event;
    late.Start(1);
    // Start has already seen this waiter blocked, so 0 here shows the earlier pulse was not stored
    // for it.
    EXPECT_EQ(late.released.load(), 0);
    EXPECT_EQ(cetest::WaitingThreads(late.event), 1u);
    SetEvent(late.event);
    late.JoinAll();
    EXPECT_EQ(late.released.load(), 1);
    CloseHandle(first.event);
}

TEST(Events, AutoResetSetIsKeptForOneWaiterOnly) {
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // With nobody waiting, the set is stored. The first zero-timeout wait consumes it, and the
    // second finds the event reset.
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Events, AutoResetSetWithSeveralWaitersFreesOneAndStaysReset) {
    Waiters w;
    w.event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    w.Start(2);
    SetEvent(w.event);
    // Two waiters and one set: one is removed from the queue inside SetEvent, and the event is not
    // left signalled for the other.
    EXPECT_EQ(cetest::WaitingThreads(w.event), 1u);
    ASSERT_TRUE(Eventually([&] { return w.released.load() == 1; }));
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
    // This set frees the second waiter, so JoinAll does not wait out its 20 s timeout.
    SetEvent(w.event);
    w.JoinAll();
    CloseHandle(w.event);
}

TEST(Events, ManualResetSetFreesAllAndStaysSignalledUntilReset) {
    Waiters w;
    w.event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    w.Start(3);
    SetEvent(w.event);
    w.JoinAll();
    EXPECT_EQ(w.released.load(), 3);
    // A manual-reset event stays signalled through any number of successful waits. Both
    // zero-timeout waits succeed until ResetEvent clears it.
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
    ResetEvent(w.event);
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
    CloseHandle(w.event);
}

TEST(Events, InitialStateIsHonoured) {
    // Created signalled and auto-reset: the first wait takes the initial signal and the second
    // times out.
    HANDLE e = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Waits, TimeOutAnswers258AfterAtLeastTheTimeGiven) {
    // For each of 0, 1 and 50 ms, the wait must return WAIT_TIMEOUT no sooner than the timeout,
    // measured on the steady clock. The waiter must also be gone from the event's queue
    // afterwards.
    for (DWORD timeout : {0u, 1u, 50u}) {
        HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(e, timeout), WAIT_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
        EXPECT_EQ(cetest::WaitingThreads(e), 0u) << "a timed-out waiter is gone";
        CloseHandle(e);
    }
}

TEST(Events, NamedEventIsSharedByName) {
    // The last error is cleared first because a successful first create of a name is expected to
    // leave 0.
    SetLastError(0);
    HANDLE a = CreateEvent(nullptr, FALSE, FALSE, u"PtShared");
    EXPECT_EQ(GetLastError(), 0u);
    // A second create with the same name opens the existing event, returns a distinct handle and
    // reports ERROR_ALREADY_EXISTS.
    HANDLE b = CreateEvent(nullptr, FALSE, FALSE, u"PtShared");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE other = CreateEvent(nullptr, FALSE, FALSE, u"PtOther");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "each open is its own handle";
    SetEvent(a);
    // A different name gives a different event, so setting `a` does not signal `other`.
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
    // The event is auto-reset, so `b` consumes the signal set through `a`.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    // Still shared after the creator's handle is closed.
    CloseHandle(a);
    // `b` still references the event, so this open finds it even though the creator's handle is
    // closed.
    HANDLE c = CreateEvent(nullptr, FALSE, FALSE, u"PtShared");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(c);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(b);
    CloseHandle(c);
    // Gone with its last handle: the name makes a new event.
    HANDLE d = CreateEvent(nullptr, FALSE, FALSE, u"PtShared");
    // No SetLastError comes before this create, so a 0 here must be written by the create itself.
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(d);
    CloseHandle(other);
}

// ---- Threads ----

struct Flag {
    // Set by the thread body to prove it actually ran. `gate` is used only by the bodies that
    // wait.
    std::atomic<int> ran{0};
    HANDLE gate = nullptr;
};

// The return value 7 marks a normal return, distinct from the codes the tests pass to
// TerminateThread.
DWORD WINAPI SetFlag(LPVOID p) {
    static_cast<Flag*>(p)->ran = 1;
    return 7;
}

DWORD WINAPI WaitForGate(LPVOID p) {
    auto* flag = static_cast<Flag*>(p);
    flag->ran = 1;
    WaitForSingleObject(flag->gate, INFINITE);
    return 11;
}

TEST(Threads, SuspendedThreadThatNeverRanIsTerminatedCleanly) {
    Flag flag;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, SetFlag, &flag, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    // The id is written out even when the thread is created suspended.
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    // A thread that has not ended reports STILL_ACTIVE as its exit code, and its handle is not
    // signalled.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateThread(t, 55));
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 55u);
    // Terminated before it was ever resumed, so SetFlag never ran and `ran` is still 0.
    EXPECT_EQ(flag.ran.load(), 0);
    EXPECT_TRUE(CloseHandle(t));
}

TEST(Threads, SuspendedThreadRunsOnResume) {
    Flag flag;
    flag.gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitForGate, &flag, CREATE_SUSPENDED, nullptr);
    EXPECT_EQ(flag.ran.load(), 0);
    // The thread is created with suspend count 1. ResumeThread returns the previous count: 1 on
    // the first call, which starts the thread, and 0 on the second, which leaves it running.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(ResumeThread(t), 0u);
    ASSERT_TRUE(Eventually([&] { return flag.ran.load() == 1; }));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // The thread is blocked on the unset manual-reset gate, so it has not finished yet.
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(flag.gate);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 11u);
    CloseHandle(t);
    CloseHandle(flag.gate);
}

struct ResumeRace {
    // `target` is the suspended thread and `go` is a manual-reset start line. `runs` counts
    // entries into the body, and `resumedFromOne` counts resumers that saw the suspend count drop
    // from 1.
    HANDLE target = nullptr;
    HANDLE go = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> resumedFromOne{0};
};

DWORD WINAPI CountRun(LPVOID p) {
    static_cast<ResumeRace*>(p)->runs.fetch_add(1);
    return 0;
}

DWORD WINAPI ResumeIt(LPVOID p) {
    auto* race = static_cast<ResumeRace*>(p);
    WaitForSingleObject(race->go, 10000);
    // Only the resumer whose call took the count from 1 to 0 gets 1 back; the other three see 0.
    if (ResumeThread(race->target) == 1) race->resumedFromOne.fetch_add(1);
    return 0;
}

TEST(Threads, ConcurrentResumesStartTheThreadOnce) {
    ResumeRace race;
    race.target = CreateThread(nullptr, 0, CountRun, &race, CREATE_SUSPENDED, nullptr);
    race.go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> resumers;
    for (int i = 0; i < 4; ++i) resumers.push_back(CreateThread(nullptr, 0, ResumeIt, &race, 0, nullptr));
    // All four resumers are parked on `go` before it is set, so their ResumeThread calls collide
    // as closely as possible.
    ASSERT_TRUE(Eventually([&] { return cetest::WaitingThreads(race.go) == 4; }));
    SetEvent(race.go);
    for (HANDLE t : resumers) {
        WaitForSingleObject(t, 10000);
        CloseHandle(t);
    }
    ASSERT_EQ(WaitForSingleObject(race.target, 10000), WAIT_OBJECT_0);
    // Four concurrent resumes still start the body exactly once, and exactly one resumer saw the
    // count at 1.
    EXPECT_EQ(race.runs.load(), 1);
    EXPECT_EQ(race.resumedFromOne.load(), 1);
    CloseHandle(race.target);
    CloseHandle(race.go);
}

TEST(Threads, RunningThreadBlockedInAWaitIsTerminated) {
    Flag flag;
    // An auto-reset gate that is never set keeps the thread inside its INFINITE wait until it is
    // terminated.
    flag.gate = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitForGate, &flag, 0, nullptr);
    ASSERT_TRUE(Eventually([&] { return cetest::WaitingThreads(flag.gate) == 1; }));
    ASSERT_TRUE(TerminateThread(t, 0xFFFFFFFFu));
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // An all-ones exit code comes back unchanged from GetExitCodeThread.
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // The terminated waiter left the event: a set now stays for the next waiter.
    EXPECT_EQ(cetest::WaitingThreads(flag.gate), 0u);
    SetEvent(flag.gate);
    // The test thread's zero-timeout wait gets this set. It could not if the dead waiter were
    // still queued and had consumed it.
    EXPECT_EQ(WaitForSingleObject(flag.gate, 0), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(flag.gate);
}

DWORD WINAPI WaitTimedForGate(LPVOID p) {
    auto* flag = static_cast<Flag*>(p);
    flag->ran = 1;
    // A 600000 ms (10 minute) timeout is long enough that, within the test, only termination ends
    // this wait.
    WaitForSingleObject(flag->gate, 600000);
    return 12;
}

TEST(Threads, RunningThreadInATimedWaitIsTerminated) {
    Flag flag;
    flag.gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitTimedForGate, &flag, 0, nullptr);
    ASSERT_TRUE(Eventually([&] { return cetest::WaitingThreads(flag.gate) == 1; }));
    TerminateThread(t, 4);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 4u);
    CloseHandle(t);
    CloseHandle(flag.gate);
}

// The destructor adds one to the counter, which shows that the thread's stack frames unwound when
// it ended.
struct Guard {
    std::atomic<int>* destroyed;
    ~Guard() { destroyed->fetch_add(1); }
};

DWORD WINAPI EndItself(LPVOID p) {
    Guard guard{static_cast<std::atomic<int>*>(p)};
    // Called from a thread made by CreateThread, this ends the thread with code 21 and unwinds its
    // frames, so `guard` is destroyed.
    TerminateThread(GetCurrentThread(), 21);
    return 1;  // never reached
}

TEST(Threads, ThreadTerminatesItselfAndItsFramesUnwind) {
    std::atomic<int> destroyed{0};
    HANDLE t = CreateThread(nullptr, 0, EndItself, &destroyed, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 21u);
    // The test polls rather than reading at once, allowing the destructor's count to arrive after
    // the handle is signalled.
    ASSERT_TRUE(Eventually([&] { return destroyed.load() == 1; }));
    CloseHandle(t);
}

TEST(Threads, ForeignThreadCannotTerminateItself) {
    SetLastError(0);
    // The test's own thread was not created through CreateThread, so terminating it through
    // GetCurrentThread fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(TerminateThread(GetCurrentThread(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

DWORD WINAPI SleepForever(LPVOID p) {
    static_cast<Flag*>(p)->ran = 1;
    // An infinite Sleep counts as a place where termination takes effect, just like a wait.
    Sleep(INFINITE);
    return 1;
}

TEST(Threads, RunningThreadInSleepIsTerminated) {
    Flag flag;
    HANDLE t = CreateThread(nullptr, 0, SleepForever, &flag, 0, nullptr);
    ASSERT_TRUE(Eventually([&] { return flag.ran.load() == 1; }));
    TerminateThread(t, 3);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 3u);
    CloseHandle(t);
}

TEST(Threads, FinishedThreadKeepsItsExitCodeAndTerminateChangesNothing) {
    Flag flag;
    HANDLE t = CreateThread(nullptr, 0, SetFlag, &flag, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    // Terminating a thread that has already finished reports success but keeps its original exit
    // code, 7.
    EXPECT_TRUE(TerminateThread(t, 99));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
}

// The ways a thread's end and its handles can cross, as a driver stopping its interrupt
// thread meets them: the thread closes its own last handle and ends, or terminates
// itself through its own handle, or is terminated (after a wait for it timed out) and
// its handle closed while it still runs outside any wait, so that it ends later in its
// next wait, having used the handle table in between. None of them joins a thread, none
// may abort the process, and the handle table serves everyone afterwards.
struct Crossing {
    HANDLE self = nullptr;  // the thread's own handle, for the thread
    HANDLE gate = nullptr;
    // The test raises this to release the thread: 1 for the first two bodies, 2 for BusyThenWaits.
    std::atomic<int> stage{0};
    // Counts the Guard destructor, showing the thread's frames unwound however it ended.
    std::atomic<int> unwound{0};
};

DWORD WINAPI ClosesItsOwnHandle(LPVOID p) {
    auto* c = static_cast<Crossing*>(p);
    Guard guard{&c->unwound};
    while (c->stage.load() == 0) Sleep(0);
    CloseHandle(c->self);  // the last one: the thread's object now lives on its own reference
    return 5;
}

DWORD WINAPI TerminatesThroughItsOwnHandle(LPVOID p) {
    auto* c = static_cast<Crossing*>(p);
    Guard guard{&c->unwound};
    while (c->stage.load() == 0) Sleep(0);
    // Terminates through the stored handle rather than GetCurrentThread. The waiting test then
    // reads exit code 6 through the same handle.
    TerminateThread(c->self, 6);
    return 1;  // never reached
}

DWORD WINAPI BusyThenWaits(LPVOID p) {
    auto* c = static_cast<Crossing*>(p);
    Guard guard{&c->unwound};
    // The thread spins with no Sleep or wait, so it is running outside any wait while the test
    // terminates it and closes its handle.
    while (c->stage.load() < 2) {
    }
    // Terminated and handle closed meanwhile: the table still works for this thread...
    HANDLE scratch = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(scratch);
    // ...and its next wait is where the termination takes it.
    WaitForSingleObject(c->gate, INFINITE);
    return 1;
}

TEST(Threads, EndsAndHandlesCrossingNeverAbort) {
    // The three crossings repeat 20 times so that timing-dependent orders get a chance to occur.
    for (int round = 0; round < 20; ++round) {
        Crossing closing;
        closing.self = CreateThread(nullptr, 0, ClosesItsOwnHandle, &closing, 0, nullptr);
        ASSERT_NE(closing.self, nullptr);
        closing.stage = 1;
        // The test never waits on or closes this handle, because the thread closes it itself. Only
        // the unwound count shows the thread ended.
        ASSERT_TRUE(Eventually([&] { return closing.unwound.load() == 1; }));

        Crossing ending;
        ending.self = CreateThread(nullptr, 0, TerminatesThroughItsOwnHandle, &ending, 0, nullptr);
        ending.stage = 1;
        ASSERT_EQ(WaitForSingleObject(ending.self, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(ending.self, &code);
        EXPECT_EQ(code, 6u);
        EXPECT_TRUE(CloseHandle(ending.self));

        Crossing stopped;
        stopped.gate = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        stopped.self = CreateThread(nullptr, 0, BusyThenWaits, &stopped, 0, nullptr);
        // A 1 ms wait that times out mirrors a stop that gives up waiting, and shows the thread is
        // still running.
        EXPECT_EQ(WaitForSingleObject(stopped.self, 1), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(TerminateThread(stopped.self, 0xFFFFFFFFu));
        EXPECT_TRUE(CloseHandle(stopped.self));
        // Stage 2 is set only after the terminate and the close, so the thread's handle-table use
        // and its final wait both come after them.
        stopped.stage = 2;
        ASSERT_TRUE(Eventually([&] { return stopped.unwound.load() == 1; }));
        // The thread ended in its wait and left the gate's queue rather than staying registered on
        // it.
        EXPECT_EQ(cetest::WaitingThreads(stopped.gate), 0u);
        CloseHandle(stopped.gate);
    }
    // After all rounds, a fresh signalled event still works, showing the handle table serves new
    // callers.
    HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Threads, PriorityIsRecordedOnThe256LevelScale) {
    // Created suspended and terminated at the end, so SetFlag never runs with its null argument.
    HANDLE t = CreateThread(nullptr, 0, SetFlag, nullptr, CREATE_SUSPENDED, nullptr);
    // 251 is what a new thread records by default.
    EXPECT_EQ(CeGetThreadPriority(t), 251) << "the normal application priority";
    for (int priority : {0, 80, 144, 255}) {
        EXPECT_TRUE(CeSetThreadPriority(t, priority));
        EXPECT_EQ(CeGetThreadPriority(t), priority);
    }
    // Values outside 0..255 fail with ERROR_INVALID_PARAMETER and leave the priority at 255, the
    // last value the loop above set.
    for (int bad : {-1, 256, 1000}) {
        SetLastError(0);
        EXPECT_FALSE(CeSetThreadPriority(t, bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(CeGetThreadPriority(t), 255);
    }
    TerminateThread(t, 0);
    CloseHandle(t);
}

struct PriorityProbe {
    // Both fields are filled in by the thread itself. -1 and 0 mark values not yet written.
    int seen = -1;
    DWORD id = 0;
};

DWORD WINAPI ReadOwnPriority(LPVOID p) {
    auto* probe = static_cast<PriorityProbe*>(p);
    probe->seen = CeGetThreadPriority(GetCurrentThread());
    probe->id = GetCurrentThreadId();
    // A raised priority the host may refuse still succeeds.
    CeSetThreadPriority(GetCurrentThread(), 10);
    // The exit code carries the priority read back after the self-set, so the test sees 10 even if
    // the host declined to raise it.
    return CeGetThreadPriority(GetCurrentThread());
}

TEST(Threads, PrioritySetWhileSuspendedHoldsWhenItRuns) {
    PriorityProbe probe;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReadOwnPriority, &probe, CREATE_SUSPENDED, &id);
    // The priority is set before the thread's first run; the thread then reads it as 144.
    CeSetThreadPriority(t, 144);
    ResumeThread(t);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.seen, 144);
    // The id reported by CreateThread matches GetCurrentThreadId inside the thread.
    EXPECT_EQ(probe.id, id);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 10u);
    CloseHandle(t);
}

// The scheduling class and host priority a thread runs with, as it sees them itself;
// `raiseTo`, when not -1, is the platform priority it first gives itself.
struct SchedulingProbe {
    // -1 means the thread leaves its priority alone. `policy` and `hostPriority` stay -1 until the
    // thread reads them.
    int raiseTo = -1;
    int policy = -1;
    int hostPriority = -1;
};

DWORD WINAPI ReadOwnScheduling(LPVOID p) {
    auto* probe = static_cast<SchedulingProbe*>(p);
    if (probe->raiseTo >= 0) CeSetThreadPriority(GetCurrentThread(), probe->raiseTo);
    // Passing 0 to sched_getscheduler and sched_getparam queries the calling thread.
    probe->policy = sched_getscheduler(0);
    sched_param param{};
    sched_getparam(0, &param);
    probe->hostPriority = param.sched_priority;
    return 0;
}

// A platform thread at `priority` (set while suspended, or by itself when `bySelf`).
SchedulingProbe SchedulingAt(int priority, bool bySelf = false) {
    // The priority is set either from outside before the first run, or by the thread itself
    // through raiseTo. EXPECT rather than ASSERT is used because a helper returning a value cannot
    // use ASSERT.
    SchedulingProbe probe;
    if (bySelf) probe.raiseTo = priority;
    HANDLE t = CreateThread(nullptr, 0, ReadOwnScheduling, &probe, CREATE_SUSPENDED, nullptr);
    if (!bySelf) CeSetThreadPriority(t, priority);
    ResumeThread(t);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    return probe;
}

// The test runs on a separate std::thread, so a successful switch to SCHED_FIFO at priority 1
// changes only that thread and not the test thread.
bool HostGrantsRealTime() {
    bool granted = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        granted = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    }).join();
    return granted;
}

// The device's real-time band (0..247) preempts every application thread: where the host
// lets this process use its real-time class, threads there run in it, more urgent ones at
// higher host priorities; the application levels stay in the ordinary class.
TEST(Threads, RealTimePrioritiesTakeTheHostsRealTimeClassInTheirOrder) {
    if (!HostGrantsRealTime()) GTEST_SKIP() << "the host refuses this process its real-time class";
    // Starts above any host priority, so the first comparison passes. Each later, less urgent
    // platform priority (0, 80, 144, 247) must then get a strictly lower host priority.
    int previous = 1000;
    for (int priority : {0, 80, 144, 247}) {
        for (bool bySelf : {false, true}) {
            const SchedulingProbe probe = SchedulingAt(priority, bySelf);
            EXPECT_EQ(probe.policy, SCHED_FIFO) << "priority " << priority << (bySelf ? " set by itself" : "");
            if (!bySelf) {
                // Only the probes whose priority was set while suspended are ordered. The self-set
                // ones are checked just for their class.
                EXPECT_LT(probe.hostPriority, previous) << "priority " << priority;
                previous = probe.hostPriority;
            }
        }
    }
    // 248, 251 and 255 are application levels, so they stay in the ordinary class.
    for (int priority : {248, 251, 255})
        EXPECT_EQ(SchedulingAt(priority).policy, SCHED_OTHER) << "priority " << priority;
}

TEST(Threads, RefusedRealTimeClassIsSaidOnceAndThePriorityStands) {
    // With this fault in place, priority 144, which lies in the real-time band, runs in
    // SCHED_OTHER. The set still succeeds, and the recorded priority stays 144.
    cetest::InjectFault(cetest::Fault::RealTimeScheduling, 10);
    cetest::StartConsoleCapture();
    for (int i = 0; i < 3; ++i) {
        SchedulingProbe probe;
        HANDLE t = CreateThread(nullptr, 0, ReadOwnScheduling, &probe, CREATE_SUSPENDED, nullptr);
        ASSERT_TRUE(CeSetThreadPriority(t, 144));
        ResumeThread(t);
        ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(probe.policy, SCHED_OTHER);
        EXPECT_EQ(CeGetThreadPriority(t), 144);
        CloseHandle(t);
    }
    const std::string said = cetest::TakeConsoleCapture();
    // Console capture and faults are cleared before any ASSERT below. An ASSERT returns from the
    // test, so clearing first keeps the fault from leaking into later tests.
    cetest::StopConsoleCapture();
    cetest::ClearFaults();
    const std::string line = "the host refuses real-time scheduling";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    // find equal to rfind means the message appears exactly once across the three threads.
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
}

TEST(Threads, CreateWithoutStartRoutineFails) {
    SetLastError(0);
    // A thread with no start routine is refused: no handle, and ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- Critical sections and last error ----

struct Counter {
    CRITICAL_SECTION section;
    long value = 0;
};

DWORD WINAPI Increment(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&c->section);
        EnterCriticalSection(&c->section);  // recursive, as on the device
        // The read and write are separate steps, so a missing exclusion would lose increments
        // between them.
        long v = c->value;
        c->value = v + 1;
        LeaveCriticalSection(&c->section);
        LeaveCriticalSection(&c->section);
    }
    return 0;
}

TEST(CriticalSections, GiveMutualExclusionAndNest) {
    Counter counter;
    InitializeCriticalSection(&counter.section);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) threads.push_back(CreateThread(nullptr, 0, Increment, &counter, 0, nullptr));
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    // 4 threads × 20000 increments = 80000. Any lost update shows up as a smaller total.
    EXPECT_EQ(counter.value, 80000);
    DeleteCriticalSection(&counter.section);
    // DeleteCriticalSection clears Internal, leaving the section visibly uninitialised.
    EXPECT_EQ(counter.section.Internal, nullptr);
}

// The calls have no way to report: a null section is ignored, the caller's last error
// stays as it was.
TEST(CriticalSections, NullSectionIsIgnoredAndTheLastErrorKept) {
    // A nonzero marker, so any call that cleared or replaced the last error would show here.
    SetLastError(0x4242);
    InitializeCriticalSection(nullptr);
    EnterCriticalSection(nullptr);
    LeaveCriticalSection(nullptr);
    DeleteCriticalSection(nullptr);
    EXPECT_EQ(GetLastError(), 0x4242u);
}

DWORD WINAPI SetOwnError(LPVOID) {
    SetLastError(1234);
    return GetLastError();
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    // The test thread holds 5 while the new thread sets 1234. The exit code carries the thread's
    // own value back.
    HANDLE t = CreateThread(nullptr, 0, SetOwnError, nullptr, 0, nullptr);
    WaitForSingleObject(t, 10000);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 1234u);
    // The other thread's SetLastError did not touch this thread's value.
    EXPECT_EQ(GetLastError(), 5u);
    CloseHandle(t);
}

// ---- Bad handles ----

class BadHandles : public ::testing::TestWithParam<int> {
protected:
    // The test parameter selects the kind of bad handle. Case 3 returns a value that was valid
    // until it was closed.
    HANDLE Bad() {
        switch (GetParam()) {
            case 0: return nullptr;
            case 1: return INVALID_HANDLE_VALUE;
            case 2: return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678));
            default: {  // a closed handle
                HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
                CloseHandle(e);
                return e;
            }
        }
    }
    void ExpectError(DWORD expected = ERROR_INVALID_HANDLE) {
        EXPECT_EQ(GetLastError(), expected);
        // Resets the error after each check, so the next call's error is its own.
        SetLastError(0);
    }
};

TEST_P(BadHandles, AnswerFailureAndInvalidHandle) {
    HANDLE h = Bad();
    // Cleared after Bad because its create and close may leave an error behind.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h)); ExpectError();
    EXPECT_FALSE(ResetEvent(h)); ExpectError();
    EXPECT_FALSE(PulseEvent(h)); ExpectError();
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED); ExpectError();
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED); ExpectError();
    EXPECT_FALSE(CloseHandle(h)); ExpectError();
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu); ExpectError();
    EXPECT_FALSE(TerminateThread(h, 0)); ExpectError();
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(h, &code)); ExpectError();
    EXPECT_FALSE(CeSetThreadPriority(h, 100)); ExpectError();
    // On a bad handle the priority query answers 0x7FFFFFFF instead of a 0..255 priority.
    EXPECT_EQ(CeGetThreadPriority(h), 0x7FFFFFFF); ExpectError();
}

// One instance for each kind: null, INVALID_HANDLE_VALUE, an arbitrary value and a closed handle.
INSTANTIATE_TEST_SUITE_P(Kinds, BadHandles, ::testing::Values(0, 1, 2, 3));

TEST(BadHandlesOfTheWrongKind, AreRefused) {
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, SetFlag, nullptr, CREATE_SUSPENDED, nullptr);
    SetLastError(0);
    // These are valid handles of the wrong kind: an event passed where a thread is expected, and
    // the reverse.
    EXPECT_EQ(ResumeThread(e), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(t));
    EXPECT_FALSE(PulseEvent(t));
    DWORD code;
    EXPECT_FALSE(GetExitCodeThread(e, &code));
    // A valid thread handle with a null out-pointer fails with ERROR_INVALID_PARAMETER rather than
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(GetExitCodeThread(t, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Ends the suspended thread before closing, so SetFlag never runs with its null argument.
    TerminateThread(t, 0);
    CloseHandle(t);
    CloseHandle(e);
}

}  // namespace
