/*
 * The one mark for what a module exports: the platform library its calls, a driver its
 * stream entries, busgate its API. The device manager and applications find them by
 * name, and nothing else of a module is visible. A Win32 build names the exports in each
 * module's .def file instead.
 */
#ifndef CE_EXPORT_H
#define CE_EXPORT_H

#if defined(_WIN32)
#define CE_MODULE_EXPORT
#else
#define CE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#endif /* CE_EXPORT_H */
