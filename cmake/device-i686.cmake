# The deliverables as the device runs them: Windows CE 4.10 x86 modules made with Debian's
# mingw-w64 cross compilers. The compilers stand in for the device's, the headers for its
# SDK; nothing of the mingw runtime is linked (see docs/device.md).
set(CE_DEVICE ON)
# The win32-threaded flavour: nothing of its C++ library is used, and it needs no
# winpthread underneath.
set(CE_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
# CMake's own compiler checks link a program; without the mingw start-up code and
# runtime that cannot work, so they build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
