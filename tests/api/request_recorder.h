// A stand-in driver for the API library's tests: "apirec.dll" serves "CAN1:" like the
// real driver's stream interface, records every request exactly as it arrived, and
// answers each one as the test scripted (or with a plain success). It lets the tests
// pin the bytes the library sends and feed it answers the real driver never gives.
//
// The test reaches the recorder's state through the export ApiRecorderState of the same
// loaded module the device manager uses.
#pragma once

#include <cstdint>

namespace apirec {

enum class Entry : uint32_t {
    Init = 1,     // the device manager activated the key
    Deinit,       // ... and deactivated it
    Open,         // CreateFile reached the driver
    Close,        // CloseHandle reached the driver
    IoControl,
    Read,
    Write,
};

constexpr uint32_t kMaxBytes = 320;

struct Call {
    Entry What;
    uint32_t Code;            // IoControl: the control code
    uint32_t InBytes;         // IoControl: input size; Read/Write: the count passed
    uint32_t OutBytes;        // IoControl: reply area size
    int32_t InIsNull;         // IoControl: the input pointer was null
    uint8_t In[kMaxBytes];    // IoControl: input; Read/Write: the buffer as it arrived
};

// How to answer one IoControl, Read or Write request.
struct Answer {
    int32_t Result = 1;         // IoControl: BOOL; Read/Write: ignored (see Count)
    uint32_t LastError = 0;     // set before returning
    uint32_t Returned = 4;      // IoControl: reported returned length
    uint32_t Count = 16;        // Read/Write: the byte count returned
    uint32_t ReplyBytes = 0;    // bytes of Reply written (never beyond the caller's size)
    uint8_t Reply[kMaxBytes] = {};
};

constexpr uint32_t kMaxCalls = 64;
constexpr uint32_t kMaxAnswers = 8;

struct State {
    uint32_t CallCount = 0;
    Call Calls[kMaxCalls];
    // Scripted answers, used in order; when none is left the default answers apply.
    uint32_t AnswerCount = 0;
    uint32_t AnswersUsed = 0;
    Answer Answers[kMaxAnswers];
    int32_t FailInit = 0;   // CAN_Init answers 0 (activation fails)
    int32_t FailOpen = 0;   // CAN_Open answers 0 this many times
    int32_t Active = 0;     // Init minus Deinit
    int32_t OpenNow = 0;    // Open minus Close
    // Everything above, plus each entry as a line, is also appended to the file named
    // by the environment variable APIREC_LOG (for tests that watch another process).
};

using StateFn = State* (*)();
constexpr char16_t kStateExport[] = u"ApiRecorderState";
constexpr char16_t kModule[] = u"apirec.dll";

// Default answers: IoControl TRUE with word 0 = 0 and 4 bytes; version requests with
// 68 bytes or more get word 0 = 0 and kVersionText; parameter reads answer 8 bytes
// (word 1 = kParamWord1), counter frequency 12 bytes (words 1-2 = kParamWord1/2).
// Reads answer 4 with word 0 = 0x0020 (empty queue); writes answer 16.
constexpr char16_t kVersionText[] = u"APIREC VersionInfo";
constexpr uint32_t kParamWord1 = 0x44332211u;
constexpr uint32_t kParamWord2 = 0x88776655u;

}  // namespace apirec
