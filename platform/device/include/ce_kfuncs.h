/*
 * What the device's SDK headers define inline over its core library, where the desktop
 * headers the device build compiles against declare imports the device does not have:
 * the event calls are one export of coredll, EventModify, with the action as argument
 * (the device's kernel-function header defines SetEvent, PulseEvent and ResetEvent so).
 * The device build includes this header ahead of every source; a platform build gets
 * the same from the SDK's own headers.
 */
#ifndef CE_KFUNCS_H
#define CE_KFUNCS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CE_EVENT_PULSE 1
#define CE_EVENT_RESET 2
#define CE_EVENT_SET 3

BOOL WINAPI EventModify(HANDLE event, DWORD action);

#ifdef __cplusplus
}
#endif

#define SetEvent(event) EventModify((event), CE_EVENT_SET)
#define PulseEvent(event) EventModify((event), CE_EVENT_PULSE)
#define ResetEvent(event) EventModify((event), CE_EVENT_RESET)

#endif /* CE_KFUNCS_H */
