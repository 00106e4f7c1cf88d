// Control codes that move messages through records in the caller's memory. The
// request carries the record's address; the driver reaches it only through the
// platform's caller-buffer mapping, and an address it cannot map takes nothing.

#include "can_ioctl.h"
#include "ce_crt.h"
#include "control_handlers.h"

namespace {

// The reply of the batch codes: the error word, then the count.
const DWORD kCountReplyBytes = CAN_REPLY_VALUE_OFFSET + sizeof(DWORD);

// The caller's record or array of `count` records of `size` bytes, or null when the
// address is null or the array's size does not fit the address space.
void* MapCallerArray(CanCallerAddress address, DWORD count, DWORD size) {
    UINT64 bytes = static_cast<UINT64>(count) * size;
    if (address == 0 || bytes > 0xFFFFFFFFu) return NULL;
    return MapCallerPtr(reinterpret_cast<LPVOID>(address), static_cast<DWORD>(bytes));
}

// As MapCallerArray, for records the driver fills: the caller must be able to write
// them too, checked before a message is taken, so that a refused request loses none.
void* MapCallerOutput(CanCallerAddress address, DWORD count, DWORD size) {
    void* records = MapCallerArray(address, count, size);
    if (records == NULL || count == 0) return records;
    return LockPages(records, count * size, NULL, LOCKFLAG_QUERY_ONLY | LOCKFLAG_WRITE) ? records : NULL;
}

template <typename Record>
Record* MapCallerRecord(const Request& request) {
    CanRecordRequest input = request.InRecord<CanRecordRequest>();
    return static_cast<Record*>(MapCallerArray(input.Record, 1, sizeof(Record)));
}

template <typename Record>
Record* MapCallerOutputRecord(const Request& request) {
    CanRecordRequest input = request.InRecord<CanRecordRequest>();
    return static_cast<Record*>(MapCallerOutput(input.Record, 1, sizeof(Record)));
}

}  // namespace

BOOL ControlRead(DriverRecord& driver, Request& request) {
    if (request.InLen != sizeof(CanRecordRequest)) return Refuse();
    CanMessage* record = MapCallerOutputRecord<CanMessage>(request);
    if (record == NULL) return Refuse();
    // Taken even when the reply cannot be written: the record already holds it.
    DWORD result = RcvQueueRead(driver.Core, record);
    return ReplyWord(request, result == CAN_ERR_OK ? result : NothingToReadWord(driver));
}

BOOL ControlReadTimed(DriverRecord& driver, Request& request) {
    if (request.InLen != sizeof(CanRecordRequest)) return Refuse();
    CanMessageTimed* record = MapCallerOutputRecord<CanMessageTimed>(request);
    if (record == NULL) return Refuse();
    DWORD result = RcvQueueReadTimed(driver.Core, record);
    return ReplyWord(request, result == CAN_ERR_OK ? result : NothingToReadWord(driver));
}

BOOL ControlWrite(DriverRecord& driver, Request& request) {
    if (request.InLen != sizeof(CanRecordRequest)) return Refuse();
    CanMessage* record = MapCallerRecord<CanMessage>(request);
    if (record == NULL) return Refuse();
    // Sent or queued even when the reply cannot be written.
    DWORD result = XmtSend(driver.Core, *record);
    return ReplyWord(request, result);
}

BOOL ControlReadMany(DriverRecord& driver, Request& request) {
    if (request.InLen != sizeof(CanArrayRequest)) return Refuse();
    CanArrayRequest input = request.InRecord<CanArrayRequest>();
    DWORD count = input.Count;
    CanMessageTimed* records = static_cast<CanMessageTimed*>(
        MapCallerOutput(input.Records, count, sizeof(CanMessageTimed)));
    if (records == NULL) return Refuse();
    // A reply too short for the count is refused before anything is taken: the caller
    // could not learn how many records were filled, and those messages would be lost.
    if (!request.OutHolds(kCountReplyBytes)) return Refuse();
    UINT32 taken = RcvQueueReadMany(driver.Core, records, count);
    request.SetOutWord(0, taken == 0 && driver.Core.CardAbsent.LoadAcquire() != 0 ? CAN_ERR_RESOURCE : CAN_ERR_OK);
    request.SetOutWord(CAN_REPLY_VALUE_OFFSET, taken);
    request.SetReturned(kCountReplyBytes);
    return Succeed();
}

// Reply: word 0 the error word; word 1, when the output holds it, how many messages
// were sent or queued before the stop.
BOOL ControlWriteMany(DriverRecord& driver, Request& request) {
    if (request.InLen != sizeof(CanArrayRequest)) return Refuse();
    CanArrayRequest input = request.InRecord<CanArrayRequest>();
    DWORD count = input.Count;
    const CanMessage* records = static_cast<const CanMessage*>(
        MapCallerArray(input.Records, count, sizeof(CanMessage)));
    if (records == NULL) return Refuse();
    UINT32 taken = 0;
    DWORD result = XmtSendMany(driver.Core, records, count, &taken);
    if (!request.OutHolds(kCountReplyBytes)) return ReplyWord(request, result);
    request.SetOutWord(0, result);
    request.SetOutWord(CAN_REPLY_VALUE_OFFSET, taken);
    request.SetReturned(kCountReplyBytes);
    return Succeed();
}
