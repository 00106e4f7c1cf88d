/*
 * Where the device's console goes. By default it is standard output; a front end
 * that owns the whole terminal moves it to a log file so that it never draws over
 * the dialog, and hands the terminal back before a fatal exit.
 */
#ifndef CE_CONSOLE_H
#define CE_CONSOLE_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* path NULL or empty: back to standard output. FALSE when the file cannot be opened. */
CEAPI BOOL CeConsoleSetLogFile(const char *path);

/*
 * A front end that changes the terminal's modes gives them back in `hook` when the
 * platform has to end the process on its own (a bench that does not boot): the hook
 * runs once, on the failing thread, before the reason is printed on standard error.
 * NULL removes it.
 */
CEAPI void CeConsoleSetFatalExitHook(void (*hook)(void));

#ifdef __cplusplus
}
#endif

#endif /* CE_CONSOLE_H */
