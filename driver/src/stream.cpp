// CAN_Read and CAN_Write: messages through plain read and write requests. Errors go
// in-band: a result of 4 means word 0 of the caller's buffer now holds an error word.
#include <string.h>

#include "can_ioctl.h"
#include "ce_crt.h"
#include "driver_record.h"

namespace {

const DWORD kErrorAnswerBytes = sizeof(DWORD);

DWORD AnswerError(void* buffer, DWORD error) {
    memcpy(buffer, &error, sizeof error);
    return kErrorAnswerBytes;
}

}  // namespace

// A request whose buffer cannot hold what its form needs takes nothing, writes
// nothing and answers 0.
CAN_EXPORT DWORD CAN_Read(DWORD_PTR open, LPVOID buffer, DWORD count) {
    if (buffer == NULL || count < sizeof(DWORD)) return 0;
    DriverRecord& driver = Driver();
    CanCore& core = driver.Core;
    DWORD marker;
    memcpy(&marker, buffer, sizeof marker);
    switch (marker) {
    case CAN_READ_ONE:
        if (count < sizeof(CanMessage)) return 0;
        if (RcvQueueRead(core, static_cast<CanMessage*>(buffer)) != CAN_ERR_OK)
            return AnswerError(buffer, NothingToReadWord(driver));
        return sizeof(CanMessage);
    case CAN_READ_ONE_TIMED:
        if (count < sizeof(CanMessageTimed)) return 0;
        if (RcvQueueReadTimed(core, static_cast<CanMessageTimed*>(buffer)) != CAN_ERR_OK)
            return AnswerError(buffer, NothingToReadWord(driver));
        return sizeof(CanMessageTimed);
    case CAN_READ_MANY_TIMED: {
        UINT32 taken = RcvQueueReadMany(core, static_cast<CanMessageTimed*>(buffer),
                                          count / sizeof(CanMessageTimed));
        if (taken == 0) return AnswerError(buffer, NothingToReadWord(driver));
        return taken * sizeof(CanMessageTimed);
    }
    default: return 0;
    }
}

CAN_EXPORT DWORD CAN_Write(DWORD_PTR open, LPCVOID buffer, DWORD count) {
    if (buffer == NULL || count < sizeof(CanMessage)) return 0;
    DWORD result = XmtSend(Driver().Core, *static_cast<const CanMessage*>(buffer));
    if (result == CAN_ERR_OK) return sizeof(CanMessage);
    // The caller's message buffer carries the answer back, as the stream form has no other.
    return AnswerError(const_cast<void*>(buffer), result);
}
