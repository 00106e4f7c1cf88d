# The SDK an application is built against: `cmake --install build --prefix P` (or
# `./dev install P`) puts the headers, busgate.dll, orvaisa.dll, libceplatform.so, the
# shipped benches, a pkg-config file and a CMake package under P:
#
#   P/include/busgate/            busgate.h and the headers it includes
#   P/lib/                        libceplatform.so and every module beside it, where the
#                                 platform's loader looks first
#   P/lib/pkgconfig/busgate.pc    pkg-config --cflags --libs busgate
#   P/lib/cmake/busgate/          find_package(busgate) -> busgate::busgate
#   P/share/busgate/bench/        the shipped benches; default.reg is the default bench
#
# Both descriptions locate the prefix relative to themselves, so an installed tree can be
# moved. Everything is 32-bit x86: applications are compiled with -m32.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BUSGATE_INCLUDE_SUBDIR busgate)
install(FILES
    ${CMAKE_SOURCE_DIR}/api/busgate.h
    ${CMAKE_SOURCE_DIR}/include/can_message.h
    ${CMAKE_SOURCE_DIR}/include/can_ioctl.h
    ${CMAKE_SOURCE_DIR}/include/ce_compat.h
    ${CMAKE_SOURCE_DIR}/platform/include/windows.h
    ${CMAKE_SOURCE_DIR}/platform/include/ce_console.h
    ${CMAKE_SOURCE_DIR}/platform/include/ce_crt.h
    ${CMAKE_SOURCE_DIR}/platform/shim/ce_shim.h
    ${CMAKE_SOURCE_DIR}/platform/shim/ce_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${BUSGATE_INCLUDE_SUBDIR})

# The modules find the platform library beside them, wherever the prefix is.
set_target_properties(busgate orvaisa PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ceplatform busgate orvaisa LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

file(GLOB BUSGATE_SHIPPED_BENCHES ${CMAKE_SOURCE_DIR}/bench/*.reg)
install(FILES ${BUSGATE_SHIPPED_BENCHES} DESTINATION ${CMAKE_INSTALL_DATADIR}/busgate/bench)

# Paths of the descriptions relative to the prefix, and back.
set(BUSGATE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(BUSGATE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/busgate)
file(RELATIVE_PATH BUSGATE_PC_TO_PREFIX /p/${BUSGATE_PKGCONFIG_DIR} /p)
file(RELATIVE_PATH BUSGATE_CMAKE_TO_PREFIX /p/${BUSGATE_CMAKE_DIR} /p)
string(REGEX REPLACE "/$" "" BUSGATE_PC_TO_PREFIX "${BUSGATE_PC_TO_PREFIX}")
string(REGEX REPLACE "/$" "" BUSGATE_CMAKE_TO_PREFIX "${BUSGATE_CMAKE_TO_PREFIX}")

configure_file(${CMAKE_SOURCE_DIR}/cmake/sdk/busgate.pc.in ${CMAKE_BINARY_DIR}/sdk/busgate.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sdk/busgate.pc DESTINATION ${BUSGATE_PKGCONFIG_DIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/sdk/busgateConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/busgateConfig.cmake @ONLY)
# Same major version, and the same pointer size: a 64-bit project cannot use it.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/busgateConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/busgateConfig.cmake ${CMAKE_BINARY_DIR}/sdk/busgateConfigVersion.cmake
  DESTINATION ${BUSGATE_CMAKE_DIR})
