/*
 * busgate.dll: the C API of the ORVA ISA CAN driver.
 *
 * The library keeps one connection per process to the driver's device file "CAN1:".
 * CAN_OpenDevice makes it (activating the driver from its registry key first when the
 * file cannot be opened), CAN_CloseDevice ends it. Every other call turns into exactly
 * one request on that file and answers the driver's 32-bit error-code word (the
 * CAN_ERR_ bits of can_message.h; CAN_ERR_OK is 0), or CAN_ERR_NOVXD when the request
 * was not delivered (no connection, or the platform or driver refused the request; the
 * platform's last-error value then stays as the refused request set it).
 *
 * Usual order: CAN_OpenDevice, CAN_Init, reads / writes / status / parameters,
 * CAN_Close, CAN_CloseDevice. When the process ends (or unloads the library) with the
 * connection open, the library sends CAN_Close and then CAN_CloseDevice itself.
 *
 * Buffers: every pointer argument belongs to the caller and is used only during the
 * call; the library keeps no pointer and allocates nothing. Records are passed to and
 * from the driver byte for byte.
 *
 * Threads: the library takes no lock. Its connection and its one request block and
 * one reply block are process-wide, shared by all threads. So:
 *   - CAN_Init, CAN_Close, CAN_Status, CAN_SetParam, CAN_GetParam and CAN_SetBUSON
 *     share the reply block and must not overlap one another;
 *   - CAN_OpenDevice and CAN_CloseDevice must not overlap any call;
 *   - CAN_Read, CAN_ReadEx, CAN_Write and CAN_VersionInfo touch only the caller's
 *     buffer and their own stack, and may run on several threads at once as far as the
 *     library is concerned. The driver takes the oldest message without a lock against
 *     its interrupt thread, and serialises concurrent readers (a flag each read takes
 *     while it copies, so a second reader waits for the first) and writers itself.
 * An application that calls from several threads serialises the calls above itself.
 *
 * Include from C or C++; the exports have C linkage.
 */
#ifndef BUSGATE_H
#define BUSGATE_H

#if !defined(__cplusplus)
#include <uchar.h> /* WCHAR is char16_t; C has it only from here */
#endif

#include "ce_export.h"
#include "windows.h"

#include "can_ioctl.h"
#include "can_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(BUSGATE_BUILD)
#define BUSGATE_API CE_MODULE_EXPORT
#else
#define BUSGATE_API
#endif

/* The driver's registry key, as the device's platform configures it. */
#define BUSGATE_DEFAULT_KEY TEXT("Drivers\\ISA\\orvaisa")

/* Characters the buffer of CAN_VersionInfo must hold. */
#define BUSGATE_VERSION_CHARS CAN_VERSION_TEXT_MAX

/* Longest text CAN_SetParam sends, in characters (without the terminator). */
#define BUSGATE_TEXT_PARAM_MAX 64u

/* Bit-timing words (BTR0 high byte, BTR1 low byte) for the card's 16 MHz crystal. */
#define BUSGATE_BTR_1M 0x0014u
#define BUSGATE_BTR_500K 0x001Cu
#define BUSGATE_BTR_250K 0x011Cu
#define BUSGATE_BTR_125K 0x031Cu
#define BUSGATE_BTR_100K 0x432Fu
#define BUSGATE_BTR_50K 0x472Fu
#define BUSGATE_BTR_20K 0x532Fu
#define BUSGATE_BTR_10K 0x672Fu

/*
 * Ordinal 1. Opens the connection. `key` is the driver's registry key path (for this
 * card BUSGATE_DEFAULT_KEY). When the key has a backslash, the module named by its
 * last element plus ".dll" must load (a presence check; the module stays loaded);
 * a last element longer than 75 characters cannot name a module and is refused with
 * CAN_ERR_PARAMVALUE, as is a null key. When "CAN1:" cannot be opened, the driver is
 * activated from `key` and opened once more; the library then holds that activation
 * until CAN_CloseDevice (also when the second open fails; a later CAN_OpenDevice
 * that activates again first undoes it).
 * CAN_ERR_RESOURCE: a connection is open already (it stays as it was).
 * CAN_ERR_NOVXD: the module did not load, the activation failed, or the open failed.
 */
BUSGATE_API DWORD CAN_OpenDevice(LPCWSTR key);

/* Ordinal 2. Closes the device file and undoes the library's own activation, if any.
   Leaves the controller as it is (that is CAN_Close's work). Always CAN_ERR_OK. */
BUSGATE_API DWORD CAN_CloseDevice(void);

/* Ordinal 3. Initialises the controller with a bit-timing word (high byte BTR0, low
   byte BTR1, e.g. BUSGATE_BTR_1M) and the filter and mode parameters set before; starts
   reception. CAN_ERR_RESOURCE when the controller does not answer. */
BUSGATE_API DWORD CAN_Init(WORD btr);

/* Ordinal 4. Resets the controller and the filter and mode parameters and wakes a
   thread waiting on the receive event. The connection stays open. */
BUSGATE_API DWORD CAN_Close(void);

/* Ordinal 5. The controller's status bits: any of CAN_ERR_BUSOFF, CAN_ERR_BUSWARNING,
   CAN_ERR_DATAOVERRUN, or 0; CAN_ERR_RESOURCE alone while the card does not answer. */
BUSGATE_API DWORD CAN_Status(void);

/* Ordinal 6. Sends or queues one message. The record must be writable: when the driver
   refuses the message (CAN_ERR_BUSOFF, CAN_ERR_XMTQUEUEFULL, or CAN_ERR_RESOURCE before
   CAN_Init, after CAN_Close and while the card does not answer) it writes that code over
   the record's ID. */
BUSGATE_API DWORD CAN_Write(CanMessage *msg);

/* Ordinal 7. Takes the oldest received message (frame or status message) into `msg`.
   Does not wait: an empty queue gives CAN_ERR_RCVQUEUEEMPTY (CAN_ERR_RESOURCE while the
   card does not answer), and the record's ID then holds that code. The record's first
   word is overwritten in any case. */
BUSGATE_API DWORD CAN_Read(CanMessage *msg);

/* Ordinal 8. As CAN_Read, with the reception timestamp (defined only while the
   parameter CAN_PARAM_TIMESTAMP is on). */
BUSGATE_API DWORD CAN_ReadEx(CanMessageTimed *msg);

/* Ordinal 9. Writes the driver's version text into `text`, which must hold
   BUSGATE_VERSION_CHARS (255) characters: the text, then zero characters up to 255.
   Leaves `text` untouched on any error. */
BUSGATE_API DWORD CAN_VersionInfo(LPWSTR text);

/*
 * Ordinal 10. Sets a driver parameter (CAN_PARAM_ of can_ioctl.h).
 *   length 0: `value` points to a 32-bit number (a null `value` sends 0, the form for
 *             CAN_PARAM_BUSON, which takes no value);
 *   length 1..64: `value` is a zero-terminated text of at most `length` characters
 *             (CAN_PARAM_EVENTNAME); a longer text is cut to `length` characters;
 *   length above 64: CAN_ERR_PARAMVALUE, nothing is sent.
 * A null `value` with a text length gives CAN_ERR_PARAMVALUE.
 * The driver refuses an unknown type and values it does not take (an empty event
 * name, say); the call then answers CAN_ERR_NOVXD and GetLastError() tells why.
 */
BUSGATE_API DWORD CAN_SetParam(DWORD type, LPVOID value, DWORD length);

/*
 * Ordinal 11. Reads a driver parameter into `value`, a buffer of `size` bytes.
 *   size 4 or less (zero and negative included): always stores 4 bytes, so the buffer
 *             must hold at least 4; on an error answer the stored value means nothing;
 *   size 5..128: copies what the driver answered, at most `size` bytes; above 128
 *             counts as 128. The 64-bit CAN_PARAM_COUNTERFREQ needs size 8 (the
 *             driver refuses a smaller reply area: CAN_ERR_NOVXD).
 * Nothing is stored when the request fails (CAN_ERR_NOVXD) or `value` is null
 * (CAN_ERR_PARAMVALUE). An unknown type answers CAN_ERR_PARAMTYPE.
 */
BUSGATE_API DWORD CAN_GetParam(DWORD type, LPVOID value, int size);

/* Ordinal 12. Brings a bus-off controller back onto the bus; CAN_ERR_OK whether or
   not it was bus-off. */
BUSGATE_API DWORD CAN_SetBUSON(void);

/* The module entry: on detach from a process, CAN_Close then CAN_CloseDevice. */
BUSGATE_API BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

#ifdef __cplusplus
}
#endif

#endif /* BUSGATE_H */
