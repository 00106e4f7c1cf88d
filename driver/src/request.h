// One control-code request as CAN_IOControl received it, with bounded access to its
// buffers: nothing is read or written outside the lengths the caller gave.
#pragma once

#include <string.h>

#include "windows.h"

struct Request {
    const BYTE* In;
    DWORD InLen;
    BYTE* Out;
    DWORD OutLen;
    DWORD* Returned;

    // The 32-bit word at byte offset `at` of the input; the caller checked InLen.
    DWORD InWord(DWORD at) const {
        DWORD word;
        memcpy(&word, In + at, sizeof word);
        return word;
    }
    // The input as a whole record of type T; the caller checked InLen.
    template <typename T>
    T InRecord() const {
        T record;
        memcpy(&record, In, sizeof record);
        return record;
    }
    bool OutHolds(DWORD bytes) const { return OutLen >= bytes; }
    void SetOutWord(DWORD at, DWORD value) { memcpy(Out + at, &value, sizeof value); }
    void SetReturned(DWORD bytes) {
        if (Returned != NULL) *Returned = bytes;
    }
};

// The platform-level answers of a control code: TRUE with last error 0, or FALSE
// with 87 (sizes or parameter type refused) or 50 (code not served).
BOOL Succeed();
BOOL Refuse();
BOOL NotSupported();

// Reply of one error word. Refused when the output cannot hold it.
BOOL ReplyWord(Request& request, DWORD word);
