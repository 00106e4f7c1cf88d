/*
 * The device's C runtime as the deliverables use it: heap, narrow console output,
 * and wide-string routines for 16-bit text.
 *
 * The host's wcs* routines work on 32-bit wchar_t and cannot be used for WCHAR
 * text; the routines here take WCHAR. Heap and console go through the platform so
 * that tests can make allocation fail and capture what the device prints.
 *
 * Include this after the standard headers: it routes malloc, free and printf of
 * the including source file to the platform.
 */
#ifndef CE_CRT_H
#define CE_CRT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <stdio.h>

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

CEAPI void *CeMalloc(size_t size);
CEAPI void CeFree(void *block);
/* Narrow printf-style output to the device's console. */
CEAPI int CePrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
CEAPI int CeVPrintf(const char *format, va_list args);

CEAPI size_t CeWcslen(const WCHAR *text);
CEAPI WCHAR *CeWcsncpy(WCHAR *dest, const WCHAR *src, size_t count);
CEAPI WCHAR *CeWcscpy(WCHAR *dest, const WCHAR *src);
CEAPI WCHAR *CeWcscat(WCHAR *dest, const WCHAR *src);
CEAPI int CeWcscmp(const WCHAR *a, const WCHAR *b);
CEAPI int CeWcsicmp(const WCHAR *a, const WCHAR *b);
CEAPI int CeWcsncmp(const WCHAR *a, const WCHAR *b, size_t count);
CEAPI WCHAR *CeWcsrchr(const WCHAR *text, WCHAR c);
CEAPI WCHAR *CeWcschr(const WCHAR *text, WCHAR c);
/* printf-style formatting into 16-bit text; %s takes narrow text, %ls/%S WCHAR text.
   Writes at most count characters including the terminator; answers the length or -1. */
CEAPI int CeSwprintf(WCHAR *dest, size_t count, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#ifndef CE_PLATFORM_BUILD
#define malloc(size) CeMalloc(size)
#define free(block) CeFree(block)
#define printf CePrintf
#define vprintf CeVPrintf
#define wcslen CeWcslen
#define wcsncpy CeWcsncpy
#define wcscpy CeWcscpy
#define wcscat CeWcscat
#define wcscmp CeWcscmp
#define _wcsicmp CeWcsicmp
#define wcsncmp CeWcsncmp
#define wcsrchr CeWcsrchr
#define wcschr CeWcschr
#endif

#endif /* CE_CRT_H */
