/*
 * The device's C runtime as the deliverables use it: heap, narrow console output,
 * and wide-string routines for 16-bit text.
 *
 * The host's wcs* routines work on 32-bit wchar_t and cannot be used for WCHAR
 * text; the routines here take WCHAR. Heap and console go through the platform so
 * that tests can make allocation fail and capture what the device prints.
 *
 * Where this header is included does not matter. C++ gets the wcs* routines as
 * overloads on WCHAR beside the host's on wchar_t. malloc, free, printf and vprintf
 * have the host's own signatures, so no overload can stand in for them: the calls of
 * the including source reach the platform through function-like macros, which touch
 * only a name followed by "(" (not `using ::printf` nor a format attribute). The
 * standard headers that declare those names are included here first, so including
 * them again later reads nothing; a declaration read later all the same (<malloc.h>)
 * declares the platform's call with a type that agrees, and a later header's
 * std::malloc or std::free finds the platform's call in std as well. A C source gets
 * the wcs* routines the same way, as macros after <wchar.h>.
 */
#ifndef CE_CRT_H
#define CE_CRT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#else
#include <uchar.h> /* WCHAR is char16_t; C has it only from here */
#endif

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#define CE_CRT_NOEXCEPT noexcept /* as the C library declares malloc and free */
#else
#define CE_CRT_NOEXCEPT
#endif

CEAPI void *CeMalloc(size_t size) CE_CRT_NOEXCEPT;
CEAPI void CeFree(void *block) CE_CRT_NOEXCEPT;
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

#ifdef __cplusplus
}

/* WCHAR text takes these; the host's wchar_t text still takes the host's. */
inline size_t wcslen(const WCHAR *text) { return CeWcslen(text); }
inline WCHAR *wcsncpy(WCHAR *dest, const WCHAR *src, size_t count) { return CeWcsncpy(dest, src, count); }
inline WCHAR *wcscpy(WCHAR *dest, const WCHAR *src) { return CeWcscpy(dest, src); }
inline WCHAR *wcscat(WCHAR *dest, const WCHAR *src) { return CeWcscat(dest, src); }
inline int wcscmp(const WCHAR *a, const WCHAR *b) { return CeWcscmp(a, b); }
inline int _wcsicmp(const WCHAR *a, const WCHAR *b) { return CeWcsicmp(a, b); }
inline int wcsncmp(const WCHAR *a, const WCHAR *b, size_t count) { return CeWcsncmp(a, b, count); }
inline WCHAR *wcsrchr(const WCHAR *text, WCHAR c) { return CeWcsrchr(text, c); }
inline WCHAR *wcschr(const WCHAR *text, WCHAR c) { return CeWcschr(text, c); }
#elif !defined(CE_PLATFORM_BUILD)
#define wcslen(text) CeWcslen(text)
#define wcsncpy(dest, src, count) CeWcsncpy(dest, src, count)
#define wcscpy(dest, src) CeWcscpy(dest, src)
#define wcscat(dest, src) CeWcscat(dest, src)
#define wcscmp(a, b) CeWcscmp(a, b)
#define _wcsicmp(a, b) CeWcsicmp(a, b)
#define wcsncmp(a, b, count) CeWcsncmp(a, b, count)
#define wcsrchr(text, c) CeWcsrchr(text, c)
#define wcschr(text, c) CeWcschr(text, c)
#endif

#ifndef CE_PLATFORM_BUILD
#define malloc(size) CeMalloc(size)
#define free(block) CeFree(block)
#define printf(...) CePrintf(__VA_ARGS__)
#define vprintf(format, args) CeVPrintf(format, args)
#ifdef __cplusplus
namespace std {
using ::CeFree;
using ::CeMalloc;
using ::CePrintf;
using ::CeVPrintf;
}  // namespace std
#endif
#endif

#undef CE_CRT_NOEXCEPT

#endif /* CE_CRT_H */
