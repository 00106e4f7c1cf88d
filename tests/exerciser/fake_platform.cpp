#include "fake_platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "can_ioctl.h"
#include "ce_console.h"
#include "ce_crt.h"

// ce_crt.h routes malloc/free/printf of including sources to the platform; this file is
// that platform, so it needs the real ones.
#undef malloc
#undef free
#undef printf

namespace fakeplat {
namespace {
State g_state;
// The last error is kept per thread, as the platform keeps it, so a failing call on one thread
// does not change what another thread reads.
thread_local DWORD g_lastError = 0;
}  // namespace

State& Get() { return g_state; }

State& Reset() {
    g_state = State{};
    // The default answer is a 4-byte reply holding word 0 = 0, with a returned count of 4.
    g_state.responder = [](const Request&) { return Word(0); };
    return g_state;
}

// The reply holds word0 as its 4 bytes in host order; for example, Word(0x2000) gives a 4-byte
// reply and returned = 4 unless the caller passes another count.
Answer Word(DWORD word0, DWORD returned) {
    Answer a;
    a.reply.resize(4);
    std::memcpy(a.reply.data(), &word0, 4);
    a.returned = returned;
    return a;
}

void* RecordOf(const Request& request) {
    CanRecordRequest input{};
    // At most sizeof input bytes are copied, and `input` starts zeroed, so a request with a short
    // or empty input yields a null record address.
    std::memcpy(&input, request.in.data(), std::min(request.in.size(), sizeof input));
    return reinterpret_cast<void*>(input.Record);
}

}  // namespace fakeplat

using fakeplat::g_state;

extern "C" {

DWORD GetLastError(void) { return fakeplat::g_lastError; }
void SetLastError(DWORD error) { fakeplat::g_lastError = error; }

// The program the fake stands in for, where the device keeps it.
DWORD GetModuleFileName(HMODULE module, LPWSTR fileName, DWORD size) {
    static const std::u16string kProgram = u"\\Windows\\Test.exe";
    // Only the program's own module (null) is known, and the buffer must also hold the terminator:
    // the name is 17 characters, so size must be at least 18.
    if (module != nullptr || fileName == nullptr || size <= kProgram.size()) return 0;
    kProgram.copy(fileName, kProgram.size());
    fileName[kProgram.size()] = 0;
    return static_cast<DWORD>(kProgram.size());
}

HMODULE LoadLibrary(LPCWSTR fileName) {
    g_state.libraries.emplace_back(fileName);
    if (g_state.loadLibraryError) {
        SetLastError(g_state.loadLibraryError);
        return nullptr;
    }
    // A successful load clears the last error, so a later GetLastError does not see a stale value.
    SetLastError(0);
    return reinterpret_cast<HMODULE>(0x7000);
}

HANDLE ActivateDeviceEx(LPCWSTR driverKey, const REGINI*, DWORD, LPVOID) {
    g_state.activated.emplace_back(driverKey);
    if (g_state.activateError) {
        SetLastError(g_state.activateError);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(0x6000);
}

HANDLE CreateFile(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    g_state.opened.emplace_back(fileName);
    if (g_state.createFileError) {
        SetLastError(g_state.createFileError);
        return INVALID_HANDLE_VALUE;
    }
    return g_state.device;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED) {
    // Only the fake's device handle is accepted, and INVALID_HANDLE_VALUE is refused even if a
    // test stored it as the device. The refusal sets ERROR_INVALID_HANDLE (6), records nothing and
    // never reaches the responder.
    if (device != g_state.device || device == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    fakeplat::Request r{device, code, {}, inSize, outSize, returned != nullptr};
    // Input bytes are copied only when both the pointer and the size are nonzero; otherwise `in`
    // stays empty while inSize still holds the caller's number.
    if (in && inSize) r.in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inSize);
    g_state.requests.push_back(r);
    fakeplat::Answer a = g_state.responder(r);
    // A reply longer than the caller's area is cut to outSize. A failing answer (ok FALSE) writes
    // neither the reply nor the returned count.
    if (a.ok && out && !a.reply.empty())
        std::memcpy(out, a.reply.data(), std::min<size_t>(a.reply.size(), outSize));
    if (a.ok && returned) *returned = a.returned;
    // The answer's last error is set on every call, so a success leaves 0 unless the responder
    // chose otherwise.
    SetLastError(a.lastError);
    return a.ok;
}

void* CeMalloc(size_t size) noexcept {
    // allocFailures counts down: with 2, the next two allocations return null and the third
    // succeeds.
    if (g_state.allocFailures > 0) {
        --g_state.allocFailures;
        return nullptr;
    }
    return std::malloc(size);
}

void CeFree(void* block) noexcept { std::free(block); }

int CeVPrintf(const char* format, va_list args) {
    char buffer[1024];
    // vsnprintf stops at 1023 characters plus the terminator, while n is the full length the
    // format would produce, so the returned count can exceed what reaches `console`.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    g_state.console += buffer;
    return n;
}

int CePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = CeVPrintf(format, args);
    va_end(args);
    return n;
}

size_t CeWcslen(const WCHAR* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

WCHAR* CeWcsncpy(WCHAR* dest, const WCHAR* src, size_t count) {
    size_t i = 0;
    for (; i < count && src[i]; ++i) dest[i] = src[i];
    // Like strncpy, the rest of `dest` up to count is zero-filled, and there is no terminator when
    // src has count or more characters.
    for (; i < count; ++i) dest[i] = 0;
    return dest;
}

BOOL CeConsoleSetLogFile(const char*) { return TRUE; }

// Text conversion, ASCII only (what the suites over the fake show): anything else is
// malformed here, replaced or refused as the real calls do with malformed text.
int MultiByteToWideChar(UINT, DWORD flags, LPCSTR in, int inCount, LPWSTR out, int outCount) {
    // With inCount -1 the terminator is counted and converted too: "abc" gives n = 4.
    const size_t n = inCount == -1 ? std::strlen(in) + 1 : static_cast<size_t>(inCount);
    for (size_t i = 0; i < n; ++i) {
        const bool ascii = static_cast<unsigned char>(in[i]) < 0x80;
        if (!ascii && (flags & MB_ERR_INVALID_CHARS)) return 0;
        // Each byte becomes one WCHAR, and a byte of 0x80 or more becomes U+FFFD unless the flags
        // ask for refusal. An outCount of 0 only measures and writes nothing.
        if (outCount != 0 && i < static_cast<size_t>(outCount)) out[i] = ascii ? static_cast<WCHAR>(in[i]) : 0xFFFD;
    }
    // An output area that is too small answers 0, though the first outCount characters were
    // already written: "abc" with inCount -1 and outCount 3 writes three characters and returns 0.
    return outCount == 0 || n <= static_cast<size_t>(outCount) ? static_cast<int>(n) : 0;
}

int WideCharToMultiByte(UINT, DWORD flags, LPCWSTR in, int inCount, LPSTR out, int outCount, LPCSTR, LPBOOL) {
    size_t n = 0;
    if (inCount == -1) {
        while (in[n]) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(inCount);
    }
    for (size_t i = 0; i < n; ++i) {
        const bool ascii = in[i] < 0x80;
        if (!ascii && (flags & WC_ERR_INVALID_CHARS)) return 0;
        // As in the other direction, one character maps to one byte, and a non-ASCII character
        // becomes '?' unless WC_ERR_INVALID_CHARS refuses the whole text.
        if (outCount != 0 && i < static_cast<size_t>(outCount)) out[i] = ascii ? static_cast<char>(in[i]) : '?';
    }
    return outCount == 0 || n <= static_cast<size_t>(outCount) ? static_cast<int>(n) : 0;
}

}  // extern "C"
