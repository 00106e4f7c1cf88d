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

/*
 * The console lines the platform and the emulated hardware print themselves (a virtual
 * clock nothing steps, servers' addresses, links joined or lost, clients dropped, monitor
 * lines; not the drivers' or the application's lines) are also handed to `hook`, one
 * line at a time without its line end, on the printing thread, after the line went to
 * the console: a front end that keeps the console in a log shows them. The hook must not
 * print to the console. NULL removes it.
 */
CEAPI void CeConsoleSetNoticeHook(void (*hook)(const char *line));

/*
 * Ctrl-C (SIGINT) and SIGTERM as a request to end in order rather than a kill. A program
 * that runs a bench calls CeWatchStopSignals first in main, before any other platform
 * call: the two signals are blocked in the calling thread and in every thread started
 * after it (the bench's and the driver's), and a watcher thread records the first one.
 * The program then leaves its loop as on its own way out, so that the exit sequence
 * completes the recorders' files, and exits with 128 + the signal (130 for SIGINT, 143
 * for SIGTERM). A second signal ends the process at once, after the fatal-exit hook.
 * FALSE when the signals cannot be blocked.
 */
CEAPI BOOL CeWatchStopSignals(void);
/* 0 until a stop signal came, then its number. */
CEAPI int CeStopSignal(void);
/* Waits until a stop signal has come or `milliseconds` (INFINITE: no limit) have passed;
   answers CeStopSignal(). */
CEAPI int CeWaitStopSignal(DWORD milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* CE_CONSOLE_H */
