# The deliverables for 32-bit Windows: Debian's mingw-w64 cross compilers against the
# real Win32 headers. By default the POSIX-threaded flavour, whose C++ library has
# std::mutex; a toolchain that includes this one may name another (CE_MINGW_THREADS).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
if(NOT CE_MINGW_THREADS)
  set(CE_MINGW_THREADS posix)
endif()
set(CE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CE_MINGW_PREFIX}-gcc-${CE_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${CE_MINGW_PREFIX}-g++-${CE_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${CE_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
