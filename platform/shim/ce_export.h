/*
 * The one mark for what a module exports: the platform library its calls, a driver its
 * stream entries, busgate its API. The device manager and applications find them by
 * name, and nothing else of a module is visible. A Win32 build names the exports in each
 * module's .def file instead.
 *
 * CEAPI is that mark on the platform library's own interface: its calls (windows.h,
 * ce_shim.h, ce_crt.h, ce_console.h), the seam to the emulated hardware (ce_hal.h), the
 * test hooks (ce_testing.h) and the hardware's classes that tests and benchmarks reach
 * through hw/include. It exports where the platform library is built (hidden visibility
 * is the default there) and is a plain declaration everywhere else.
 */
#ifndef CE_EXPORT_H
#define CE_EXPORT_H

#if defined(_WIN32)
#define CE_MODULE_EXPORT
#else
#define CE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#if defined(CE_PLATFORM_BUILD)
#define CEAPI CE_MODULE_EXPORT
#else
#define CEAPI
#endif

#endif /* CE_EXPORT_H */
