// The controller register layer: the only code that knows the controller's registers.
// Every access goes through CtrlReadReg / CtrlWriteReg, one port access each, in the
// order the controller's programming sequences need; nothing is cached or retried.

#include "can_core.h"
#include "core_internal.h"
#include "sja1000_regs.h"

#include "ce_crt.h"

namespace {

// The register test set, always walked in ascending order: in reset mode, the registers
// that hold what is written. 9..12, 14 and 15 are left out: TEST, reserved, ALC, ECC and
// the error counters do not.
const BYTE kTestSet[] = {sja::BTR0,     sja::BTR1,     sja::OCR,      sja::EWLR,
                                sja::ACR0,     sja::ACR0 + 1, sja::ACR0 + 2, sja::ACR0 + 3,
                                sja::AMR0,     sja::AMR0 + 1, sja::AMR0 + 2, sja::AMR0 + 3};
CE_STATIC_ASSERT(sja::ACR0 + sja::kAcceptanceBytes == sja::AMR0, the_walk_is_ascending);
const int kTestSetSize = sizeof(kTestSet);

// The value pass 1 writes into register r: distinct per register, so crossed address
// lines show up.
inline BYTE PatternFor(BYTE reg) { return static_cast<BYTE>(reg + 5); }

// A short settling pause for the controller after a clock-divider or mode write; only
// the order of the accesses matters, so a few processor cycles do.
void CtrlPause() {
    for (int i = 0; i < 16; ++i) {
        YieldProcessor();
    }
}

// Clock-divider bit 0 set and cleared again, with the controller given time to settle
// after each write, before anything else is programmed.
void StrobeClockDivider(CanCore& core) {
    CtrlWriteReg(core, sja::CDR, sja::CDR_CD0);
    CtrlPause();
    CtrlWriteReg(core, sja::CDR, 0x00);
    CtrlPause();
}

void SelectPeliCanBypass(CanCore& core) {
    const BYTE cdr = CtrlReadReg(core, sja::CDR);
    CtrlWriteReg(core, sja::CDR, cdr | sja::CDR_PELICAN | sja::CDR_CBP);
}

void WriteBigEndian32(CanCore& core, BYTE firstReg, UINT32 value) {
    for (BYTE i = 0; i < sja::kAcceptanceBytes; ++i) {
        CtrlWriteReg(core, firstReg + i, static_cast<BYTE>(value >> (24 - 8 * i)));
    }
}

// Runs passes 1 to 4; answers the index in kTestSet at which a pass failed, or
// kTestSetSize when all four passed. saved[] receives the values read in pass 1.
int RunRegisterPasses(CanCore& core, BYTE saved[kTestSetSize]) {
    for (int i = 0; i < kTestSetSize; ++i) {
        const BYTE reg = kTestSet[i];
        saved[i] = CtrlReadReg(core, reg);
        CtrlWriteReg(core, reg, PatternFor(reg));
        if (CtrlReadReg(core, reg) != PatternFor(reg)) return i;
    }
    for (int i = 0; i < kTestSetSize; ++i) {
        if (CtrlReadReg(core, kTestSet[i]) != PatternFor(kTestSet[i])) return i;
    }
    static const BYTE kFillPatterns[] = {0x00, 0xFF};
    for (int p = 0; p < 2; ++p) {
        const BYTE pattern = kFillPatterns[p];
        for (int i = 0; i < kTestSetSize; ++i) {
            CtrlWriteReg(core, kTestSet[i], pattern);
            if (CtrlReadReg(core, kTestSet[i]) != pattern) return i;
        }
    }
    return kTestSetSize;
}

// Both locks, in their order: no pass and no send runs while the controller is reset or
// programmed (the register test writes the addresses of the transmit buffer).
void LockController(CanCore& core) CE_ACQUIRE2(core.ServiceLock, core.XmtLock) {
    core.ServiceLock.Enter();
    core.XmtLock.Enter();
}

void UnlockController(CanCore& core) CE_RELEASE2(core.ServiceLock, core.XmtLock) {
    core.XmtLock.Leave();
    core.ServiceLock.Leave();
}

DWORD InitLocked(CanCore& core, WORD bitTiming) CE_REQUIRES2(core.ServiceLock, core.XmtLock) {
    core.Running.StoreRelaxed(0);
    StrobeClockDivider(core);
    if (!CtrlRegisterTest(core)) return CAN_ERR_REGTEST;
    QueueReset(core);
    if (!CtrlEnterReset(core)) return CAN_ERR_REGTEST;

    SelectPeliCanBypass(core);
    CtrlWriteReg(core, sja::CMR, sja::CMR_RESET_VALUE);
    WriteBigEndian32(core, sja::ACR0, core.Settings.AccCode);
    WriteBigEndian32(core, sja::AMR0, core.Settings.AccMask);
    CtrlWriteReg(core, sja::BTR0, static_cast<BYTE>(bitTiming >> 8));
    CtrlWriteReg(core, sja::BTR1, static_cast<BYTE>(bitTiming & 0xFF));
    CtrlWriteReg(core, sja::OCR, sja::OCR_CARD_VALUE);
    (void)CtrlReadReg(core, sja::IR);  // clears whatever was pending
    CtrlWriteReg(core, sja::EWLR, sja::EWLR_DEFAULT);

    // The reset bit is clear in this value: the controller enters operating mode here.
    BYTE mode = core.Settings.DualFilter ? 0 : sja::MOD_AFM;
    if (core.Settings.ListenOnly) mode |= sja::MOD_LOM;
    CtrlWriteReg(core, sja::MOD, mode);
    CtrlPause();

    CtrlWriteReg(core, sja::IER, sja::IR_SERVICED);
    // The register test passed: the card answers again.
    core.CardAbsent.StoreRelaxed(0);
    core.Running.StoreRelaxed(1);
    return CAN_ERR_OK;
}

void ResetLocked(CanCore& core) CE_REQUIRES2(core.ServiceLock, core.XmtLock) {
    core.Running.StoreRelaxed(0);
    CtrlPause();
    StrobeClockDivider(core);
    QueueReset(core);
    if (!CtrlEnterReset(core)) {
        CoreConsole(core, kConsoleNoResetMode);
        return;
    }
    SelectPeliCanBypass(core);
    CtrlWriteReg(core, sja::CMR, sja::CMR_RESET_VALUE);
    CtrlWriteReg(core, sja::BTR0, 0x00);
    CtrlWriteReg(core, sja::BTR1, 0x00);
    (void)CtrlReadReg(core, sja::IR);
    CtrlWriteReg(core, sja::OCR, sja::OCR_CARD_VALUE);
    // Stays in reset mode with the single filter: silent on the bus, no interrupts.
    CtrlWriteReg(core, sja::MOD, sja::MOD_RM | sja::MOD_AFM);
    CtrlWriteReg(core, sja::IER, sja::IER_NONE);
}

}  // namespace

void CoreInitializeLocks(CanCore& core) {
    core.ServiceLock.Initialize();
    core.XmtLock.Initialize();
}

void CoreDeleteLocks(CanCore& core) {
    core.XmtLock.Delete();
    core.ServiceLock.Delete();
}

void CoreCardVanished(CanCore& core) {
    core.Running.StoreRelaxed(0);
    // Only the exchange's atomicity matters: whichever thread turns the flag on says so.
    if (core.CardAbsent.ExchangeAcquire(1) == 0) CoreConsole(core, kConsoleCardAbsent);
}

void CoreConsole(CanCore& core, const char* line) {
    if (core.Console) {
        core.Console(line);
    } else {
        printf("%s", line);
    }
}

BYTE CtrlReadReg(CanCore& core, BYTE reg) { return core.Regs->Read(reg); }

void CtrlWriteReg(CanCore& core, BYTE reg, BYTE value) { core.Regs->Write(reg, value); }

// A read-modify-write although CMR is write-only: the read is part of the driver's
// documented register sequence for every command (the recorder tests pin it access by
// access), and it is harmless. A datasheet controller reads 0 there, so what is written
// is the command bit alone; a controller that reads its reserved bits 7..5 back keeps
// them. Reading CMR has no side effect on either.
void CtrlCommand(CanCore& core, BYTE command) {
    const BYTE cmr = CtrlReadReg(core, sja::CMR);
    CtrlWriteReg(core, sja::CMR, static_cast<BYTE>((cmr & sja::CMR_KEEP_MASK) | command));
}

bool CtrlRegisterTest(CanCore& core) {
    // Reset mode and PeliCAN mode first: only then are registers 16..23 the acceptance
    // registers, and only in reset mode do BTR0, BTR1 and OCR take writes.
    const BYTE mod = CtrlReadReg(core, sja::MOD);
    CtrlWriteReg(core, sja::MOD, mod | sja::MOD_RM);
    const BYTE cdr = CtrlReadReg(core, sja::CDR);
    CtrlWriteReg(core, sja::CDR, cdr | sja::CDR_PELICAN);

    BYTE saved[kTestSetSize] = {};
    const int stoppedAt = RunRegisterPasses(core, saved);
    // Restore as far as the test got: a missing controller gets back at most the one
    // register it was probed at.
    const int last = stoppedAt < kTestSetSize ? stoppedAt : kTestSetSize - 1;
    for (int i = 0; i <= last; ++i) {
        CtrlWriteReg(core, kTestSet[i], saved[i]);
    }
    return stoppedAt == kTestSetSize;
}

bool CtrlEnterReset(CanCore& core) {
    // The controller applies the reset bit at its next internal clock; a controller that
    // never shows it is not there (or not at this I/O base), and a client thread must not
    // hang on it.
    for (int attempt = 0; attempt < kEnterResetAttempts; ++attempt) {
        const BYTE mod = CtrlReadReg(core, sja::MOD);
        CtrlWriteReg(core, sja::MOD, mod | sja::MOD_RM);
        if (CtrlReadReg(core, sja::MOD) & sja::MOD_RM) return true;
    }
    return false;
}

DWORD CtrlInit(CanCore& core, WORD bitTiming) {
    LockController(core);
    const DWORD result = InitLocked(core, bitTiming);
    UnlockController(core);
    return result;
}

void CtrlReset(CanCore& core) {
    LockController(core);
    ResetLocked(core);
    UnlockController(core);
}

DWORD CtrlStatus(CanCore& core) {
    if (core.CardAbsent.LoadRelaxed()) return CAN_ERR_RESOURCE;
    const BYTE sr = CtrlReadReg(core, sja::SR);
    if (CardReadsAbsent(sr)) {
        CoreCardVanished(core);
        return CAN_ERR_RESOURCE;
    }
    DWORD word = CAN_ERR_OK;
    if (sr & sja::SR_BS) word |= CAN_ERR_BUSOFF;
    if (sr & sja::SR_ES) word |= CAN_ERR_BUSWARNING;
    if (sr & sja::SR_DOS) word |= CAN_ERR_DATAOVERRUN;
    return word;
}

int CtrlIsBusOff(CanCore& core) { return (CtrlReadReg(core, sja::SR) & sja::SR_BS) ? 1 : 0; }

int CtrlTxBufferFree(CanCore& core) { return CtrlReadReg(core, sja::SR) & sja::SR_TBS; }

bool CtrlReadyToLoad(CanCore& core) {
    return (CtrlReadReg(core, sja::SR) & (sja::SR_TBS | sja::SR_BS)) == sja::SR_TBS;
}

int CtrlBusOn(CanCore& core) {
    const BYTE sr = CtrlReadReg(core, sja::SR);
    if (CardReadsAbsent(sr)) {
        CoreCardVanished(core);
        return 0;
    }
    if (!(sr & sja::SR_BS)) return 0;
    // Leaving reset mode starts the controller's own bus-off recovery.
    const BYTE mod = CtrlReadReg(core, sja::MOD);
    CtrlWriteReg(core, sja::MOD, static_cast<BYTE>(mod & ~sja::MOD_RM));
    return 1;
}

void CtrlLoadTxBuffer(CanCore& core, const CanMessage& msg, BYTE dataBytes) {
    const UINT32 id = msg.ID;
    const bool extended = (msg.MSGTYPE & CAN_MSGTYPE_EXTENDED) != 0;
    BYTE info = static_cast<BYTE>(msg.LEN & sja::FI_DLC_MASK);
    BYTE dataReg = sja::SFF_DATA;
    if (extended) {
        CtrlWriteReg(core, sja::ID1, static_cast<BYTE>(id >> sja::EFF_ID_SHIFT1));
        CtrlWriteReg(core, sja::ID2, static_cast<BYTE>(id >> sja::EFF_ID_SHIFT2));
        CtrlWriteReg(core, sja::ID3, static_cast<BYTE>(id >> sja::EFF_ID_SHIFT3));
        CtrlWriteReg(core, sja::ID4, static_cast<BYTE>((id & 0xFF) << sja::EFF_ID_SHIFT4));
        info |= sja::FI_FF;
        dataReg = sja::EFF_DATA;
    } else {
        CtrlWriteReg(core, sja::ID1, static_cast<BYTE>(id >> sja::SFF_ID_SHIFT1));
        CtrlWriteReg(core, sja::ID2, static_cast<BYTE>((id & 0xFF) << sja::SFF_ID_SHIFT2));
    }
    if (msg.MSGTYPE & CAN_MSGTYPE_RTR) {
        CtrlWriteReg(core, sja::FI, info | sja::FI_RTR);
        return;
    }
    CtrlWriteReg(core, sja::FI, info);
    for (BYTE i = 0; i < dataBytes; ++i) {
        CtrlWriteReg(core, dataReg + i, msg.DATA[i]);
    }
}

void CtrlWriteTxBuffer(CanCore& core, const CanMessage& msg) {
    // All eight data registers whatever LEN says; the controller sends only the bytes
    // the length code carries.
    CtrlLoadTxBuffer(core, msg, sja::kMaxDataBytes);
    CtrlCommand(core, sja::CMR_TR);
}
