/*
 * The device's C runtime as the deliverables use it, in a Win32 build: the standard
 * one, where WCHAR is the 16-bit wchar_t and the wcs* routines take it. Nothing is
 * routed through the platform here, and, as with the Linux platform's, where it is
 * included does not matter.
 */
#ifndef CE_CRT_H
#define CE_CRT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#endif /* CE_CRT_H */
