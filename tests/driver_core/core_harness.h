// A CanCore over a recording register file with its two queues, as the module sets it up.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "can_core.h"
#include "recording_registers.h"

inline std::vector<std::string>& ConsoleLines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void RecordConsoleLine(const char* line) { ConsoleLines().push_back(line); }

template <class Port = RecordingRegisters>
struct CoreHarnessT {
    explicit CoreHarnessT(uint32_t rcvLength = 128, uint32_t xmtLength = 128)
        : rcv(rcvLength), xmt(xmtLength) {
        core.Regs = &regs;
        core.Rcv.Slots = rcv.data();
        core.Rcv.Length = rcvLength;
        core.Xmt.Slots = xmt.data();
        core.Xmt.Length = xmtLength;
        core.Console = RecordConsoleLine;
        ConsoleLines().clear();
        CoreInitializeLocks(core);
        core.Running.StoreRelease(1);  // as after a successful init, without its register traffic
    }
    ~CoreHarnessT() { CoreDeleteLocks(core); }

    // Stores one message as the IST does; false when the queue was full.
    bool Arrive(const CanMessageTimed& msg) {
        CanMessageTimed* slot = RcvQueueReserve(core);
        if (!slot) return false;
        std::memcpy(slot, &msg, sizeof msg);
        RcvQueueCommit(core);
        return true;
    }
    std::vector<CanMessageTimed> Drain() {
        std::vector<CanMessageTimed> out;
        CanMessageTimed m;
        while (RcvQueueReadTimed(core, &m) == CAN_ERR_OK) out.push_back(m);
        return out;
    }

    Port regs;
    std::vector<CanMessageTimed> rcv;
    std::vector<CanMessage> xmt;
    CanCore core;
};

using CoreHarness = CoreHarnessT<>;

// The transmit queue's indices, read and set under its lock as every access is.
struct XmtIndices {
    uint32_t read, write;
};
inline XmtIndices XmtIndicesOf(CanCore& core) {
    CoreLockHeld held(core.XmtLock);
    return {core.Xmt.Read, core.Xmt.Write};
}
inline void SetXmtIndices(CanCore& core, uint32_t read, uint32_t write) {
    CoreLockHeld held(core.XmtLock);
    core.Xmt.Read = read;
    core.Xmt.Write = write;
}

inline CanMessageTimed Frame(uint32_t id, uint64_t stamp = 0) {
    CanMessageTimed m{};
    m.ID = id;
    m.MSGTYPE = CAN_MSGTYPE_STANDARD;
    m.LEN = 8;
    for (int i = 0; i < 8; ++i) m.DATA[i] = static_cast<uint8_t>(id * 8 + i);
    m.TIMESTAMP = stamp;
    return m;
}

inline CanMessage Msg(uint32_t id, uint16_t type, uint16_t len) {
    CanMessage m{};
    m.ID = id;
    m.MSGTYPE = type;
    m.LEN = len;
    for (int i = 0; i < 8; ++i) m.DATA[i] = static_cast<uint8_t>(0xA0 + i);
    return m;
}
