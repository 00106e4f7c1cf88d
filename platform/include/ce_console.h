/*
 * Where the device's console goes. By default it is standard output; a front end
 * that owns the whole terminal moves it to a log file so that it never draws over
 * the dialog.
 */
#ifndef CE_CONSOLE_H
#define CE_CONSOLE_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* path NULL or empty: back to standard output. FALSE when the file cannot be opened. */
CEAPI BOOL CeConsoleSetLogFile(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* CE_CONSOLE_H */
