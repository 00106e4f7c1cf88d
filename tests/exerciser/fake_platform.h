// A fake of the platform calls the exerciser makes, for tests that pin the exact bytes of
// each request and script the driver's answers: start-up calls that fail on demand, a
// device handle, DeviceIoControl recorded and answered by a test's responder, a console
// kept as text, and an allocator that can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "windows.h"

namespace fakeplat {

struct Request {
    HANDLE handle;
    DWORD code;
    std::vector<uint8_t> in;  // the request's bytes (inSize of them)
    DWORD inSize;
    DWORD outSize;
    bool returnedPointer;  // the caller gave a place for the returned count
};

struct Answer {
    BOOL ok = TRUE;
    DWORD lastError = 0;
    std::vector<uint8_t> reply;  // copied into the caller's reply area (at most outSize)
    DWORD returned = 4;
};

// Sees the request (and may write through addresses it carries); answers the reply.
using Responder = std::function<Answer(const Request&)>;

struct State {
    HANDLE device = reinterpret_cast<HANDLE>(0x5000);
    DWORD loadLibraryError = 0;  // nonzero: LoadLibrary fails with it
    DWORD activateError = 0;
    DWORD createFileError = 0;
    int allocFailures = 0;  // the next n allocations fail
    Responder responder;
    std::vector<Request> requests;
    std::vector<std::u16string> libraries, activated, opened;
    std::string console;
};

// Resets to: every start-up call succeeds, every request answers word 0 = 0 in 4 bytes.
State& Reset();
State& Get();

Answer Word(DWORD word0, DWORD returned = 4);

// The record a message request's input points at (its first word, of pointer size).
void* RecordOf(const Request& request);

}  // namespace fakeplat
