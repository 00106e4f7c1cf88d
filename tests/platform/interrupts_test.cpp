// The interrupt controller: edges latched as an ISA PIC does, the generic installable
// ISR and its configuration, SysIntr masking until InterruptDone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ce_hal.h"
#include "bench_boot.h"
#include "ce_testing.h"
#include "windows.h"

namespace {

// The handler is chained on kLine, events are bound to kSysIntr, and FakeCard answers the four
// ports from kBase.
constexpr unsigned kLine = 5;
constexpr DWORD kSysIntr = 20;
constexpr uint16_t kBase = 0x300;

// Four byte registers; it drives its line while holding its own lock, as a device
// model does, although the chained handler reads its ports.
class FakeCard : public cehal::PortDevice {
public:
    // The offset is relative to the attach base, 0 to 3 for the four registers attached in SetUp.
    uint8_t PortRead(uint16_t offset) override {
        std::lock_guard lock(mutex_);
        return regs_[offset];
    }
    void PortWrite(uint16_t offset, uint8_t value) override {
        std::lock_guard lock(mutex_);
        regs_[offset] = value;
    }
    void Drive(bool asserted) {
        std::lock_guard lock(mutex_);
        cehal::SetIrqLevel(kLine, asserted);
    }
    // Low then high gives exactly one rising edge, whatever level the line had before.
    void Pulse() {
        Drive(false);
        Drive(true);
    }

private:
    std::mutex mutex_;
    uint8_t regs_[4] = {};
};

// The fields are, in order: SysIntr, CheckPort, PortIsIO (TRUE), UseMaskReg (FALSE), port, size,
// mask, MaskAddr. The default port, kBase + 3, is card register 3.
GIISR_INFO Info(DWORD sysIntr, BOOL checkPort = FALSE, DWORD port = kBase + 3, DWORD size = 1,
                DWORD mask = 0xFF) {
    return GIISR_INFO{sysIntr, checkPort, TRUE, FALSE, port, size, mask, 0};
}

class Interrupts : public ::testing::Test {
protected:
    // The order matters: the ports exist before the handler may read them, and the handler is
    // configured before the event is bound to kSysIntr.
    void SetUp() override {
        benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
        std::string error;
        ASSERT_TRUE(cetest::Boot(&error)) << error;
        ASSERT_TRUE(cehal::AttachPorts(kBase, 4, &card_, &error)) << error;
        isr_ = LoadIntChainHandler(u"giisr.dll", u"ISRHandler", kLine);
        ASSERT_NE(isr_, nullptr);
        Configure(isr_, Info(kSysIntr));
        event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(InterruptInitialize(kSysIntr, event_, nullptr, 0));
    }
    void TearDown() override {
        // Tests that free the handler themselves set isr_ to null, so it is not freed twice.
        if (isr_) FreeIntChainHandler(isr_);
        cehal::DetachPorts(kBase);
        CloseHandle(event_);
    }
    static void Configure(HANDLE isr, GIISR_INFO info) {
        ASSERT_TRUE(KernelLibIoControl(isr, IOCTL_GIISR_INFO, &info, sizeof info, nullptr, 0, nullptr));
    }
    // Delivered means signalled; nothing delivered is known once the controller is idle.
    static bool Delivered(HANDLE event) { return WaitForSingleObject(event, 10000) == WAIT_OBJECT_0; }
    // Waiting for the controller to go idle first means a zero-timeout poll cannot miss a delivery
    // still in progress.
    static bool NothingDelivered(HANDLE event) {
        return cetest::WaitForInterruptsIdle() && WaitForSingleObject(event, 0) == WAIT_TIMEOUT;
    }

    FakeCard card_;
    HANDLE isr_ = nullptr;
    HANDLE event_ = nullptr;
};

// The first edge is delivered and masks kSysIntr. The two pulses that follow are latched as one
// pending edge, which keeps the controller busy until InterruptDone releases it.
TEST_F(Interrupts, EdgeWhileMaskedIsHeldAndDeliveredOnceAfterInterruptDone) {
    card_.Drive(true);
    ASSERT_TRUE(Delivered(event_));
    // Two more edges while the SysIntr waits for InterruptDone.
    card_.Pulse();
    card_.Pulse();
    EXPECT_FALSE(cetest::WaitForInterruptsIdle(50)) << "a delivered interrupt waits for InterruptDone";
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    InterruptDone(kSysIntr);
    ASSERT_TRUE(Delivered(event_)) << "the held edge";
    InterruptDone(kSysIntr);
    EXPECT_TRUE(NothingDelivered(event_)) << "held edges collapse into one";
}

// A chain that reads no port is run where the edge is latched: the event is signalled
// before the device's call returns, and a held edge before InterruptDone returns, so an
// interrupt costs no extra thread switch.
TEST_F(Interrupts, PortFreeChainIsDeliveredWithoutAThreadHop) {
    // The default Info sets CheckPort to FALSE, so no port is read. That makes zero-timeout polls
    // enough here: the event is set before Drive and InterruptDone return.
    card_.Drive(true);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
    card_.Pulse();  // masked until InterruptDone: held
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    InterruptDone(kSysIntr);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
    InterruptDone(kSysIntr);
    EXPECT_TRUE(NothingDelivered(event_));
}

// Asserting a line already high is no edge. Only Pulse's fall and rise gives a new interrupt.
TEST_F(Interrupts, LineHeldAssertedGivesNoSecondInterrupt) {
    card_.Drive(true);
    ASSERT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
    card_.Drive(true);
    card_.Drive(true);
    EXPECT_TRUE(NothingDelivered(event_));
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_)) << "a new rising edge";
    InterruptDone(kSysIntr);
}

TEST_F(Interrupts, EdgeOnALineWithoutHandlerIsDropped) {
    cehal::SetIrqLevel(6, true);
    cehal::SetIrqLevel(6, false);
    EXPECT_TRUE(NothingDelivered(event_));
    cehal::SetIrqLevel(99, true);  // no such line
    EXPECT_TRUE(cetest::WaitForInterruptsIdle());
}

// The mask is 0x01: a port value of 0x02 gives 0x02 & 0x01 = 0, so the interrupt is not claimed,
// while 0x03 & 0x01 = 1 claims it.
TEST_F(Interrupts, CheckPortMasksThePortToDecide) {
    Configure(isr_, Info(kSysIntr, TRUE, kBase + 3, 1, 0x01));
    card_.PortWrite(3, 0x02);
    card_.Pulse();
    EXPECT_TRUE(NothingDelivered(event_)) << "port & mask is 0: not this device";
    card_.PortWrite(3, 0x03);
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
}

// Registers 2 and 3 read as 0x00FF, and 0x00FF & 0x0100 = 0. After register 3 becomes 1 they read
// as 0x01FF, which claims. The 4-byte read from kBase is {0,0,0xFF,0x01}, that is 0x01FF0000, and
// & 0x01000000 is nonzero.
TEST_F(Interrupts, WidePortsReadLittleEndian) {
    Configure(isr_, Info(kSysIntr, TRUE, kBase + 2, 2, 0x0100));
    card_.PortWrite(2, 0xFF);
    card_.Pulse();
    EXPECT_TRUE(NothingDelivered(event_));
    card_.PortWrite(3, 0x01);
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
    Configure(isr_, Info(kSysIntr, TRUE, kBase, 4, 0x01000000));
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
}

// With UseMaskReg the mask is read from register 1 at interrupt time. It starts at 0, so 0x04 & 0
// declines; once register 1 holds 0x04 the same port value claims.
TEST_F(Interrupts, MaskRegisterSuppliesTheMask) {
    GIISR_INFO info = Info(kSysIntr, TRUE, kBase + 3, 1, 0);
    info.UseMaskReg = TRUE;
    info.MaskAddr = kBase + 1;
    Configure(isr_, info);
    card_.PortWrite(3, 0x04);
    card_.Pulse();
    EXPECT_TRUE(NothingDelivered(event_));
    card_.PortWrite(1, 0x04);
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
}

TEST_F(Interrupts, ChainedHandlersRunInOrderUntilOneClaims) {
    // The first handler (chained first) claims only when its port says so.
    Configure(isr_, Info(21, TRUE, kBase + 3, 1, 0x80));
    // The upper-case module name loads the same handler library, while the lowercase handler name
    // in LoadIntChainHandlerRules is refused: module names ignore case, handler names do not.
    HANDLE second = LoadIntChainHandler(u"GIISR.DLL", u"ISRHandler", kLine);
    ASSERT_NE(second, nullptr);
    Configure(second, Info(kSysIntr));
    HANDLE event21 = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(21, event21, nullptr, 0));
    // Register 3 is 0, so the first handler declines and the second, which checks no port, claims
    // kSysIntr. Once bit 0x80 is set, the first claims 21 and the second never runs.
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
    EXPECT_TRUE(NothingDelivered(event21));
    card_.PortWrite(3, 0x80);
    card_.Pulse();
    EXPECT_TRUE(Delivered(event21));
    InterruptDone(21);
    EXPECT_TRUE(NothingDelivered(event_));
    FreeIntChainHandler(second);
    InterruptDisable(21);
    CloseHandle(event21);
}

// The fresh handler is unconfigured, so the edge is dropped. Once configured, it names SysIntr 33,
// which has no event, so the next edge is dropped too. Either way the controller must go idle.
TEST_F(Interrupts, UnconfiguredHandlerOrUnboundSysIntrDeliversNothing) {
    HANDLE fresh = LoadIntChainHandler(u"giisr.dll", u"ISRHandler", 7);
    cehal::SetIrqLevel(7, true);
    EXPECT_TRUE(cetest::WaitForInterruptsIdle());
    Configure(fresh, Info(33));  // no event bound to 33
    cehal::SetIrqLevel(7, false);
    cehal::SetIrqLevel(7, true);
    EXPECT_TRUE(cetest::WaitForInterruptsIdle());
    FreeIntChainHandler(fresh);
    // The line is left low so no asserted level outlasts the test.
    cehal::SetIrqLevel(7, false);
}

TEST_F(Interrupts, FreedHandlerNoLongerRuns) {
    ASSERT_TRUE(FreeIntChainHandler(isr_));
    SetLastError(0);
    EXPECT_FALSE(FreeIntChainHandler(isr_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    isr_ = nullptr;
    card_.Pulse();
    EXPECT_TRUE(NothingDelivered(event_));
}

TEST_F(Interrupts, DisableUnbindsAndRebindingMovesToTheNewEvent) {
    InterruptDisable(kSysIntr);
    card_.Pulse();
    EXPECT_TRUE(NothingDelivered(event_));
    HANDLE other = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(kSysIntr, event_, nullptr, 0));
    // A second InterruptInitialize moves kSysIntr to the new event: the old one is no longer set.
    ASSERT_TRUE(InterruptInitialize(kSysIntr, other, nullptr, 0));
    card_.Pulse();
    EXPECT_TRUE(Delivered(other));
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    // Binding again also re-enables a SysIntr left masked.
    ASSERT_TRUE(InterruptInitialize(kSysIntr, event_, nullptr, 0));
    EXPECT_TRUE(cetest::WaitForInterruptsIdle());
    card_.Pulse();
    EXPECT_TRUE(Delivered(event_));
    InterruptDone(kSysIntr);
    CloseHandle(other);
}

TEST_F(Interrupts, EventClosedByItsOwnerStillWorksWhileBound) {
    // Both calls name the same event, so setting one handle is seen through the other. The binding
    // keeps the event working after its own handle is closed.
    HANDLE copy = CreateEvent(nullptr, FALSE, FALSE, u"PtIstEvent");
    HANDLE waiterSide = CreateEvent(nullptr, FALSE, FALSE, u"PtIstEvent");
    ASSERT_TRUE(InterruptInitialize(kSysIntr, copy, nullptr, 0));
    CloseHandle(copy);
    card_.Pulse();
    EXPECT_TRUE(Delivered(waiterSide));
    InterruptDone(kSysIntr);
    CloseHandle(waiterSide);
}

// Reading its interrupt register clears it and drops the line, from inside the port
// read that the chained handler makes on the kernel interrupt thread.
class ReadToClearCard : public cehal::PortDevice {
public:
    // The line is lowered from inside the handler's port read, under the card's lock. The
    // controller must accept a line change arriving while it is reading.
    uint8_t PortRead(uint16_t) override {
        std::lock_guard lock(mutex_);
        uint8_t value = pending_;
        pending_ = 0;
        cehal::SetIrqLevel(kLine, false);
        return value;
    }
    void PortWrite(uint16_t, uint8_t) override {}
    void Raise(uint8_t bits) {
        std::lock_guard lock(mutex_);
        pending_ |= bits;
        cehal::SetIrqLevel(kLine, true);
    }

private:
    std::mutex mutex_;
    uint8_t pending_ = 0;
};

TEST_F(Interrupts, DeviceMayDriveItsLineFromInsideAPortReadOfTheHandler) {
    ReadToClearCard card;
    std::string error;
    ASSERT_TRUE(cehal::AttachPorts(0x400, 1, &card, &error)) << error;
    Configure(isr_, Info(kSysIntr, TRUE, 0x400, 1, 0xFF));
    // Each read lowers the line, so every Raise is a fresh rising edge and each of the three
    // rounds is delivered once.
    for (int i = 0; i < 3; ++i) {
        card.Raise(0x01);
        ASSERT_TRUE(Delivered(event_)) << i;
        InterruptDone(kSysIntr);
    }
    EXPECT_TRUE(NothingDelivered(event_));
    cehal::DetachPorts(0x400);
}

// validHandle false passes event_, a handle that is not a chained handler. size is the input
// length given. error 0 means the call must succeed.
struct IoctlCase {
    const char* what;
    bool validHandle;
    DWORD code;
    bool nullInput;
    DWORD size;
    GIISR_INFO info;
    DWORD error;  // 0: accepted
};

// gtest uses this to show a failing case by its description instead of its bytes.
void PrintTo(const IoctlCase& c, std::ostream* os) { *os << c.what; }

class KernelLibIoControlRules : public Interrupts, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(KernelLibIoControlRules, Table) {
    const IoctlCase& c = GetParam();
    GIISR_INFO info = c.info;
    SetLastError(0);
    BOOL ok = KernelLibIoControl(c.validHandle ? isr_ : event_, c.code, c.nullInput ? nullptr : &info, c.size,
                                 nullptr, 0, nullptr);
    EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE);
    EXPECT_EQ(GetLastError(), c.error);
}

// The input must be exactly 32 bytes, so 31 and 33 fail. Port sizes 1, 2 and 4 are accepted and 3
// is refused. SysIntr 64 is out of range, and a port that is not I/O is not supported.
INSTANTIATE_TEST_SUITE_P(Table, KernelLibIoControlRules, ::testing::Values(
    IoctlCase{"valid", true, IOCTL_GIISR_INFO, false, 32, Info(kSysIntr), 0},
    IoctlCase{"valid port check", true, IOCTL_GIISR_INFO, false, 32, Info(kSysIntr, TRUE, 0x303, 4), 0},
    IoctlCase{"nop sysintr", true, IOCTL_GIISR_INFO, false, 32, Info(SYSINTR_NOP), 0},
    IoctlCase{"not a handler", false, IOCTL_GIISR_INFO, false, 32, Info(kSysIntr), ERROR_INVALID_HANDLE},
    IoctlCase{"other code", true, 255, false, 32, Info(kSysIntr), ERROR_NOT_SUPPORTED},
    IoctlCase{"null input", true, IOCTL_GIISR_INFO, true, 32, Info(kSysIntr), ERROR_INVALID_PARAMETER},
    IoctlCase{"short input", true, IOCTL_GIISR_INFO, false, 31, Info(kSysIntr), ERROR_INVALID_PARAMETER},
    IoctlCase{"long input", true, IOCTL_GIISR_INFO, false, 33, Info(kSysIntr), ERROR_INVALID_PARAMETER},
    IoctlCase{"sysintr too big", true, IOCTL_GIISR_INFO, false, 32, Info(64), ERROR_INVALID_PARAMETER},
    IoctlCase{"port size 3", true, IOCTL_GIISR_INFO, false, 32, Info(kSysIntr, TRUE, 0x303, 3), ERROR_INVALID_PARAMETER},
    IoctlCase{"memory port", true, IOCTL_GIISR_INFO, false, 32, GIISR_INFO{kSysIntr, TRUE, FALSE, FALSE, 0x1000, 1, 1, 0}, ERROR_NOT_SUPPORTED}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(InterruptCalls, LoadIntChainHandlerRules) {
    benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
    struct Case {
        const char16_t* dll;
        const char16_t* handler;
        BYTE irq;
        DWORD error;
    } cases[] = {
        {u"other.dll", u"ISRHandler", 5, ERROR_MOD_NOT_FOUND},
        {u"giisr.dll", u"OtherHandler", 5, ERROR_PROC_NOT_FOUND},
        {u"giisr.dll", u"isrhandler", 5, ERROR_PROC_NOT_FOUND},
        {u"giisr.dll", u"ISRHandler", 16, ERROR_INVALID_PARAMETER},
        {nullptr, u"ISRHandler", 5, ERROR_INVALID_PARAMETER},
        {u"giisr.dll", nullptr, 5, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadIntChainHandler(c.dll, c.handler, c.irq), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(InterruptCalls, InterruptInitializeRules) {
    benchtest::NameBench(PT_BENCH_DIR, "empty.reg");
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // SysIntr 0, 64 and SYSINTR_UNDEFINED are refused, while 1 and 63 below are accepted.
    for (DWORD sysIntr : {0u, 64u, SYSINTR_UNDEFINED}) {
        SetLastError(0);
        EXPECT_FALSE(InterruptInitialize(sysIntr, event, nullptr, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    HANDLE thread = GetCurrentThread();
    // A thread handle is a real handle of the wrong kind, refused like null and
    // INVALID_HANDLE_VALUE.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, thread}) {
        SetLastError(0);
        EXPECT_FALSE(InterruptInitialize(1, bad, nullptr, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(InterruptInitialize(1, event, nullptr, 0));
    EXPECT_TRUE(InterruptInitialize(63, event, nullptr, 0));
    // Both are ignored, and the controller must still go idle afterwards.
    InterruptDone(0);  // ignored, as are numbers out of range
    InterruptDone(1000);
    InterruptDisable(1000);
    EXPECT_TRUE(cetest::WaitForInterruptsIdle());
    CloseHandle(event);
}

}  // namespace
