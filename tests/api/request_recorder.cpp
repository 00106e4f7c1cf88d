// apirec.dll: the recording stand-in driver (see request_recorder.h).
#include "request_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "can_ioctl.h"
#include "windows.h"

#define APIREC_EXPORT extern "C" CE_MODULE_EXPORT

namespace {

// The one state shared by every entry point below; the test reads and resets it through
// ApiRecorderState, and the counts carry over across activations and opens.
apirec::State g_state;
int g_context;  // its address is the device and open context

// Opens, appends one line and closes the file on each call, so another process watching the file
// sees each line as it is written; it does nothing when APIREC_LOG is unset or empty, or when the
// file cannot be opened.
void Log(const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    const char* path = getenv("APIREC_LOG");
    if (!path || !*path) return;
    char line[128];
    int n = snprintf(line, sizeof(line), format, a, b, c);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, line, n) != n) { /* a test log; nothing to do */ }
    close(fd);
}

// Hands back a zeroed slot for the caller to fill. Once kMaxCalls (64) requests are recorded,
// later ones go into a static scratch slot: they are still answered, but CallCount stays at 64.
apirec::Call* Record(apirec::Entry what) {
    static apirec::Call scratch;
    if (g_state.CallCount >= apirec::kMaxCalls) return &scratch;
    apirec::Call* call = &g_state.Calls[g_state.CallCount++];
    memset(call, 0, sizeof(*call));
    call->What = what;
    return call;
}

// Scripted answers are used once each, in order; null means they are used up and the caller falls
// back to the default answer.
const apirec::Answer* NextAnswer() {
    if (g_state.AnswersUsed >= g_state.AnswerCount) return nullptr;
    return &g_state.Answers[g_state.AnswersUsed++];
}

// Writes only when the whole word fits: with outBytes 6 and offset 4, 4 + 4 = 8 > 6, so nothing is
// written.
void PutWord(BYTE* out, DWORD outBytes, DWORD offset, DWORD value) {
    if (out && offset + 4 <= outBytes) memcpy(out + offset, &value, 4);
}

// The plain answers of a well-behaved driver, so that tests script only what matters.
BOOL DefaultIoControl(DWORD code, const BYTE* in, DWORD inBytes, BYTE* out, DWORD outBytes,
                      DWORD* returned) {
    DWORD reply = 4;
    PutWord(out, outBytes, 0, 0);
    // 68 bytes is word 0 plus a 64-byte text area. A smaller reply area gets only the plain 4-byte
    // answer.
    if (code == IOCTL_CAN_VERSIONINFO && outBytes >= 68) {
        memset(out + 4, 0, 64);
        memcpy(out + 4, apirec::kVersionText, sizeof(apirec::kVersionText));
        reply = 68;
    } else if (code == IOCTL_CAN_GETPARAM) {
        DWORD type = 0;
        // The parameter type is the first input word; it stays 0 when the input is null or shorter
        // than 4 bytes.
        if (in && inBytes >= 4) memcpy(&type, in, 4);
        PutWord(out, outBytes, 4, apirec::kParamWord1);
        reply = 8;
        if (type == CAN_PARAM_COUNTERFREQ) {
            PutWord(out, outBytes, 8, apirec::kParamWord2);
            reply = 12;
        }
    }
    if (returned) *returned = reply;
    SetLastError(0);
    return TRUE;
}

}  // namespace

APIREC_EXPORT apirec::State* ApiRecorderState() { return &g_state; }

APIREC_EXPORT DWORD_PTR CAN_Init(LPCWSTR activeKey) {
    Record(apirec::Entry::Init);
    Log("apirec: init\n");
    // A failed init returns before Active is counted, so Active still matches Init minus Deinit.
    if (g_state.FailInit) return 0;
    ++g_state.Active;
    return reinterpret_cast<DWORD_PTR>(&g_context);
}

APIREC_EXPORT BOOL CAN_Deinit(DWORD_PTR context) {
    Record(apirec::Entry::Deinit);
    Log("apirec: deinit\n");
    --g_state.Active;
    return TRUE;
}

APIREC_EXPORT DWORD_PTR CAN_Open(DWORD_PTR context, DWORD access, DWORD share) {
    Record(apirec::Entry::Open);
    Log("apirec: open\n");
    // FailOpen counts down: with FailOpen 2, the first two opens return 0 and the third succeeds.
    // Failed opens are still recorded.
    if (g_state.FailOpen > 0) {
        --g_state.FailOpen;
        return 0;
    }
    ++g_state.OpenNow;
    return context;
}

APIREC_EXPORT BOOL CAN_Close(DWORD_PTR context) {
    Record(apirec::Entry::Close);
    Log("apirec: close\n");
    --g_state.OpenNow;
    return TRUE;
}

APIREC_EXPORT BOOL CAN_IOControl(DWORD_PTR context, DWORD code, BYTE* in, DWORD inBytes, BYTE* out,
                                 DWORD outBytes, DWORD* returned) {
    apirec::Call* call = Record(apirec::Entry::IoControl);
    call->Code = code;
    call->InBytes = inBytes;
    call->OutBytes = outBytes;
    call->InIsNull = in == nullptr;
    // InBytes keeps the full size while In holds at most kMaxBytes: a 400-byte input records
    // InBytes 400 and its first 320 bytes.
    if (in) memcpy(call->In, in, inBytes < apirec::kMaxBytes ? inBytes : apirec::kMaxBytes);
    Log("apirec: ioctl 0x%X in=%u out=%u\n", code, inBytes, outBytes);

    const apirec::Answer* answer = NextAnswer();
    if (!answer) return DefaultIoControl(code, in, inBytes, out, outBytes, returned);
    if (out) memcpy(out, answer->Reply, answer->ReplyBytes < outBytes ? answer->ReplyBytes : outBytes);
    // The returned length is reported only for a successful answer; a refused answer leaves
    // *returned as the caller set it.
    if (returned && answer->Result) *returned = answer->Returned;
    SetLastError(answer->LastError);
    return answer->Result;
}

APIREC_EXPORT DWORD CAN_Read(DWORD_PTR context, BYTE* buffer, DWORD count) {
    apirec::Call* call = Record(apirec::Entry::Read);
    call->InBytes = count;
    if (buffer) memcpy(call->In, buffer, count < apirec::kMaxBytes ? count : apirec::kMaxBytes);
    Log("apirec: read %u\n", count);
    const apirec::Answer* answer = NextAnswer();
    if (!answer) {
        // With no scripted answer, a read reports CAN_ERR_RCVQUEUEEMPTY in word 0 and returns 4.
        PutWord(buffer, count, 0, CAN_ERR_RCVQUEUEEMPTY);
        return 4;
    }
    if (buffer) memcpy(buffer, answer->Reply, answer->ReplyBytes < count ? answer->ReplyBytes : count);
    SetLastError(answer->LastError);
    return answer->Count;
}

APIREC_EXPORT DWORD CAN_Write(DWORD_PTR context, const BYTE* buffer, DWORD count) {
    apirec::Call* call = Record(apirec::Entry::Write);
    call->InBytes = count;
    if (buffer) memcpy(call->In, buffer, count < apirec::kMaxBytes ? count : apirec::kMaxBytes);
    Log("apirec: write %u\n", count);
    const apirec::Answer* answer = NextAnswer();
    // With no scripted answer, a write reports 16 bytes and leaves the caller's buffer untouched.
    if (!answer) return 16;
    // The driver's error form writes over the caller's record, as the real one does.
    if (buffer) {
        BYTE* writable = const_cast<BYTE*>(buffer);
        memcpy(writable, answer->Reply, answer->ReplyBytes < count ? answer->ReplyBytes : count);
    }
    SetLastError(answer->LastError);
    return answer->Count;
}

// Seeking is not served: every call returns all ones.
APIREC_EXPORT DWORD CAN_Seek(DWORD_PTR context, LONG amount, DWORD type) { return 0xFFFFFFFFu; }
APIREC_EXPORT void CAN_PowerUp(DWORD_PTR context) {}
APIREC_EXPORT void CAN_PowerDown(DWORD_PTR context) {}
APIREC_EXPORT BOOL WINAPI DllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) { return TRUE; }
