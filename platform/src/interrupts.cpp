// The interrupt controller: ISA lines 0..15 behind a PIC that latches rising edges,
// the generic installable ISR chained on lines, and SysIntr delivery to events.
//
// Devices drive lines with cehal::SetIrqLevel, which latches the edge. A chain that must
// read a port (CheckPort) runs on the platform's kernel interrupt thread, so a device may
// call SetIrqLevel while holding its own lock even though a handler will read its ports.
// A chain that decides without touching a port (the usual set-up: CheckPort 0) is run
// where the edge is latched, under the controller lock, and its event is signalled there
// too: that takes only the event's own lock, never a device's, and saves a thread switch
// per interrupt. InterruptDone delivers a held edge the same way.
//
// An edge on line L runs L's chain; the SysIntr it answers is signalled and L is then
// masked until InterruptDone(SysIntr). An edge that comes while L is masked stays
// latched (however many come, one) and runs the chain once after InterruptDone. An
// edge on a line with no handler chained, or whose chain answers SYSINTR_NOP or a
// SysIntr with no event bound, is dropped, as a masked-off line would drop it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "locks.h"

namespace ceplat {

uint8_t PortReadByte(uint32_t port);  // ports.cpp

namespace {

constexpr DWORD kMaxSysIntr = 63;
constexpr DWORD kSysIntrChain = 0xFFFFFFFFu;  // a handler's "not mine"

struct ChainedIsr final : Object {
    ChainedIsr() : Object(Kind::IntHandler) {}
    unsigned line = 0;
    // Under the controller lock (not declared: the handler does not know its controller).
    bool configured = false;
    GIISR_INFO info{};

    // The generic installable ISR: decides from its configuration (and the port).
    DWORD Run(const GIISR_INFO& config) const {
        if (!config.CheckPort) return config.SysIntr;
        DWORD value = 0;
        for (DWORD i = 0; i < config.PortSize; ++i)
            value |= static_cast<DWORD>(PortReadByte(config.PortAddr + i)) << (8 * i);
        DWORD mask = config.Mask;
        if (config.UseMaskReg) {
            mask = 0;
            for (DWORD i = 0; i < config.PortSize; ++i)
                mask |= static_cast<DWORD>(PortReadByte(config.MaskAddr + i)) << (8 * i);
        }
        return (value & mask) ? config.SysIntr : kSysIntrChain;
    }
};

struct Line {
    bool level = false;
    bool latched = false;  // an edge waits for the chain
    DWORD maskedBy = 0;    // the SysIntr whose InterruptDone unmasks the line, 0 = unmasked
    std::vector<std::shared_ptr<ChainedIsr>> chain;
};

struct SysIntr {
    std::shared_ptr<Event> event;
    bool masked = false;  // delivered, InterruptDone not yet called
};

struct Controller {
    Mutex mutex;
    std::condition_variable wake;  // the kernel thread
    std::condition_variable idle;  // WaitForInterruptsIdle
    unsigned idleWaiters CE_GUARDED_BY(mutex) = 0;  // threads asleep in WaitForInterruptsIdle
    // Whether the controller is idle (or stopped), published under the lock at every
    // change that may leave it so: WaitForInterruptsIdle looks at it without the lock,
    // which the driver's interrupt thread would otherwise have to wait for.
    std::atomic<bool> idleNow{true};
    Line lines[CE_IRQ_LINES] CE_GUARDED_BY(mutex);
    SysIntr sysIntrs[kMaxSysIntr + 1] CE_GUARDED_BY(mutex);
    bool threadStarted CE_GUARDED_BY(mutex) = false;
    bool busy CE_GUARDED_BY(mutex) = false;  // the kernel thread is running a chain
    bool stopped CE_GUARDED_BY(mutex) = false;
};

Controller& Pic() { return Immortal<Controller>(); }

// Something that may have made the controller idle: tells the threads waiting for that,
// if any (every InterruptDone comes here, and mostly nobody waits).
void PublishIdleLocked(Controller& pic) CE_REQUIRES(pic.mutex);

void NotifyIdleLocked(Controller& pic) CE_REQUIRES(pic.mutex) {
    PublishIdleLocked(pic);
    if (pic.idleWaiters != 0) pic.idle.notify_all();
}

// As NotifyIdleLocked, for the callers that notify once the lock is let go: answers
// whether anyone sleeps waiting.
bool IdleSleepersLocked(Controller& pic) CE_REQUIRES(pic.mutex) {
    PublishIdleLocked(pic);
    return pic.idleWaiters != 0;
}

bool ValidSysIntr(DWORD sysIntr) { return sysIntr >= 1 && sysIntr <= kMaxSysIntr; }

int NextDeliverable(Controller& pic) CE_REQUIRES(pic.mutex) {
    for (unsigned i = 0; i < CE_IRQ_LINES; ++i)
        if (pic.lines[i].latched && pic.lines[i].maskedBy == 0) return static_cast<int>(i);
    return -1;
}

// The chain's answer when it can be found without reading a port: handlers that are not
// configured pass, the first configured one without CheckPort answers its SysIntr. False
// when a handler that would run has to read a port (the kernel thread runs the chain).
bool AnswerWithoutPorts(const Line& line, DWORD* answer) {
    for (auto& isr : line.chain) {
        if (!isr->configured) continue;
        if (isr->info.CheckPort) return false;
        *answer = isr->info.SysIntr;
        return true;
    }
    *answer = SYSINTR_NOP;
    return true;
}

// What the chain's answer does to the line; the controller lock is held. Answers the
// event to signal once the lock is released.
std::shared_ptr<Event> ApplyAnswerLocked(Controller& pic, Line& line, DWORD answer) CE_REQUIRES(pic.mutex) {
    if (!ValidSysIntr(answer) || !pic.sysIntrs[answer].event) return nullptr;
    SysIntr& s = pic.sysIntrs[answer];
    line.maskedBy = answer;
    if (s.masked) {
        line.latched = true;  // held until InterruptDone
        return nullptr;
    }
    s.masked = true;
    return s.event;
}

// Events to signal once the controller lock is released: at most one per line.
struct Signals {
    std::shared_ptr<Event> events[CE_IRQ_LINES];
    unsigned count = 0;
    bool idleWaiters = false;  // someone waits for the controller to go idle
    void Add(std::shared_ptr<Event> event) { events[count++] = std::move(event); }
    void SignalAll() {
        for (unsigned i = 0; i < count; ++i) SignalEvent(*events[i]);
    }
};

// Runs the port-free chains of every deliverable line at once; the controller lock is
// held and the kernel thread is not running a chain (so edges keep their order). Answers
// whether a line is left that needs the kernel thread.
bool DeliverWithoutPortsLocked(Controller& pic, Signals& toSignal) CE_REQUIRES(pic.mutex) {
    if (pic.busy) return NextDeliverable(pic) >= 0;
    bool left = false;
    for (Line& line : pic.lines) {
        if (!line.latched || line.maskedBy != 0) continue;
        DWORD answer;
        if (!AnswerWithoutPorts(line, &answer)) {
            left = true;
            continue;
        }
        line.latched = false;
        if (auto event = ApplyAnswerLocked(pic, line, answer)) toSignal.Add(std::move(event));
    }
    return left;
}

bool IsIdle(Controller& pic) CE_REQUIRES(pic.mutex) {
    if (pic.busy) return false;
    for (auto& line : pic.lines)
        if (line.latched) return false;
    for (auto& s : pic.sysIntrs)
        if (s.masked) return false;
    return true;
}

void PublishIdleLocked(Controller& pic) {
    pic.idleNow.store(IsIdle(pic) || pic.stopped, std::memory_order_release);
}

void KernelThread() {
    PlaceDeviceThread();
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    for (;;) {
        int index = -1;
        while (!pic.stopped && (index = NextDeliverable(pic)) < 0) pic.wake.wait(lock.Host());
        if (pic.stopped) {
            NotifyIdleLocked(pic);
            return;
        }
        Line& line = pic.lines[index];
        line.latched = false;
        // Copies, so the chain runs without the lock (handlers read device ports).
        std::vector<std::pair<std::shared_ptr<ChainedIsr>, GIISR_INFO>> chain;
        for (auto& isr : line.chain)
            if (isr->configured) chain.emplace_back(isr, isr->info);
        pic.busy = true;
        lock.Unlock();
        DWORD answer = SYSINTR_NOP;
        for (auto& [isr, config] : chain) {
            DWORD result = isr->Run(config);
            if (result != kSysIntrChain) {
                answer = result;
                break;
            }
        }
        lock.Lock();
        pic.busy = false;
        std::shared_ptr<Event> toSignal = ApplyAnswerLocked(pic, line, answer);
        if (toSignal) {
            lock.Unlock();
            SignalEvent(*toSignal);
            lock.Lock();
        }
        NotifyIdleLocked(pic);
    }
}

// Starts the kernel thread on first use; the controller lock is held.
void StartKernelThread(Controller& pic) CE_REQUIRES(pic.mutex) {
    if (pic.threadStarted) return;
    pic.threadStarted = true;
    std::thread(KernelThread).detach();
}

}  // namespace

bool InterruptHandlerChained(std::string* which) {
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    for (unsigned i = 0; i < CE_IRQ_LINES; ++i) {
        if (pic.lines[i].chain.empty()) continue;
        *which = "an interrupt handler is still chained on line " + std::to_string(i);
        return true;
    }
    return false;
}

void ResetInterruptController() {
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    for (auto& line : pic.lines) line = Line{};
    for (auto& sysIntr : pic.sysIntrs) sysIntr = SysIntr{};
    PublishIdleLocked(pic);
    pic.idle.notify_all();
}

void StopInterruptDelivery() {
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    pic.stopped = true;
    PublishIdleLocked(pic);
    pic.wake.notify_all();
}

}  // namespace ceplat

namespace cehal {

void SetIrqLevel(unsigned line, bool asserted) {
    using namespace ceplat;
    if (line >= CE_IRQ_LINES) return;
    auto& pic = Pic();
    Signals toSignal;
    {
        MutexLock lock(pic.mutex);
        Line& l = pic.lines[line];
        bool edge = asserted && !l.level;
        l.level = asserted;
        if (!edge || l.chain.empty()) return;  // nothing chained: the line is masked off
        l.latched = true;
        StartKernelThread(pic);
        if (DeliverWithoutPortsLocked(pic, toSignal)) pic.wake.notify_one();
        toSignal.idleWaiters = IdleSleepersLocked(pic);
    }
    toSignal.SignalAll();
    // After the lock is let go, so a woken waiter does not at once block on it.
    if (toSignal.idleWaiters) pic.idle.notify_all();
}

}  // namespace cehal

namespace cetest {

namespace {

// How long WaitForInterruptsIdle looks before it sleeps. The driver's interrupt thread
// mostly finishes its pass within microseconds; a waiter asleep would make that pass's
// InterruptDone pay for a wake-up, which the device's own kernel never does, and charge
// the test's bookkeeping to the driver.
constexpr auto kIdleLook = std::chrono::microseconds(100);

// Whether the controller went idle (or stopped) within kIdleLook.
bool IdleWithinLook(ceplat::Controller& pic) {
    const auto until = std::chrono::steady_clock::now() + kIdleLook;
    for (unsigned spins = 0;; ++spins) {
        if (pic.idleNow.load(std::memory_order_acquire)) return true;
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
        YieldProcessor();
    }
}

}  // namespace

bool WaitForInterruptsIdle(unsigned timeoutMs) {
    using namespace ceplat;
    auto& pic = Pic();
    if (IdleWithinLook(pic)) return true;
    MutexLock lock(pic.mutex);
    ++pic.idleWaiters;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool idle;
    while (!(idle = IsIdle(pic) || pic.stopped)) {
        if (pic.idle.wait_until(lock.Host(), deadline) == std::cv_status::timeout) {
            idle = IsIdle(pic) || pic.stopped;
            break;
        }
    }
    --pic.idleWaiters;
    return idle;
}

}  // namespace cetest

using namespace ceplat;

extern "C" {

HANDLE WINAPI LoadIntChainHandler(LPCWSTR dllName, LPCWSTR handlerName, BYTE irq) {
    Boot();
    if (!dllName || !handlerName || irq >= CE_IRQ_LINES) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (FaultHit(cetest::Fault::LoadIntChainHandler)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!EqualsNoCase(dllName, u"giisr.dll")) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (std::u16string_view(handlerName) != u"ISRHandler") {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto isr = std::make_shared<ChainedIsr>();
    isr->line = irq;
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    pic.lines[irq].chain.push_back(isr);
    StartKernelThread(pic);
    return AddHandle(isr);
}

BOOL WINAPI FreeIntChainHandler(HANDLE handler) {
    Boot();
    auto isr = RemoveHandle(handler, Kind::IntHandler);
    if (!isr) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    auto& chain = pic.lines[static_cast<ChainedIsr&>(*isr).line].chain;
    std::erase(chain, std::static_pointer_cast<ChainedIsr>(isr));
    if (chain.empty()) pic.lines[static_cast<ChainedIsr&>(*isr).line].latched = false;
    NotifyIdleLocked(pic);
    return TRUE;
}

BOOL WINAPI KernelLibIoControl(HANDLE handler, DWORD code, LPVOID in, DWORD inSize, LPVOID, DWORD,
                        LPDWORD returned) {
    Boot();
    if (returned) *returned = 0;
    if (FaultHit(cetest::Fault::KernelLibIoControl)) {
        SetError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    auto isr = Lookup<ChainedIsr>(handler, Kind::IntHandler);
    if (!isr) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (code != IOCTL_GIISR_INFO) {
        SetError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!in || inSize != sizeof(GIISR_INFO)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    GIISR_INFO info;
    std::memcpy(&info, in, sizeof info);
    bool sysIntrOk = ValidSysIntr(info.SysIntr) || info.SysIntr == SYSINTR_NOP;
    bool portOk = !info.CheckPort ||
                  (info.PortIsIO && (info.PortSize == 1 || info.PortSize == 2 || info.PortSize == 4));
    if (!sysIntrOk || !portOk) {
        // Memory-mapped ports do not exist on this device.
        SetError(info.CheckPort && !info.PortIsIO ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    isr->info = info;
    isr->configured = true;
    return TRUE;
}

BOOL WINAPI InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID, DWORD) {
    Boot();
    if (FaultHit(cetest::Fault::InterruptInitialize)) {
        SetError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (!ValidSysIntr(sysIntr)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto target = LookupEvent(event);
    if (!target) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    // Binding again replaces the earlier binding and enables the SysIntr afresh.
    pic.sysIntrs[sysIntr].event = std::move(target);
    pic.sysIntrs[sysIntr].masked = false;
    for (auto& line : pic.lines)
        if (line.maskedBy == sysIntr) line.maskedBy = 0;
    pic.wake.notify_one();
    NotifyIdleLocked(pic);
    return TRUE;
}

void WINAPI InterruptDone(DWORD sysIntr) {
    Boot();
    if (!ValidSysIntr(sysIntr)) return;
    auto& pic = Pic();
    Signals toSignal;
    {
        MutexLock lock(pic.mutex);
        pic.sysIntrs[sysIntr].masked = false;
        for (auto& line : pic.lines)
            if (line.maskedBy == sysIntr) line.maskedBy = 0;
        if (DeliverWithoutPortsLocked(pic, toSignal)) pic.wake.notify_one();
        toSignal.idleWaiters = IdleSleepersLocked(pic);
    }
    toSignal.SignalAll();
    // After the lock is let go, so a woken waiter does not at once block on it.
    if (toSignal.idleWaiters) pic.idle.notify_all();
}

void WINAPI InterruptDisable(DWORD sysIntr) {
    Boot();
    if (!ValidSysIntr(sysIntr)) return;
    auto& pic = Pic();
    MutexLock lock(pic.mutex);
    pic.sysIntrs[sysIntr] = SysIntr{};
    for (auto& line : pic.lines) {
        if (line.maskedBy == sysIntr) {
            line.maskedBy = 0;
            line.latched = false;  // held edges of a disabled SysIntr are dropped
        }
    }
    NotifyIdleLocked(pic);
}

}  // extern "C"
