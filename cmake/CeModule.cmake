# Helpers for the device's modules: DLL file names, explicit exports, local binding.

set(CE_MODULE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckModuleUnloadable.cmake)

# ce_add_module(<target> <dll-file-name> SOURCES ...)
# Builds an ELF shared object named exactly <dll-file-name> (e.g. orvaisa.dll) in the
# module directory. Symbols are hidden unless marked for export, and the module binds
# its own symbols locally, so same-named exports of other modules never interpose.
function(ce_add_module target dll_name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  string(REGEX REPLACE "\\.dll$" "" base "${dll_name}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${base}"
    SUFFIX ".dll"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  target_link_libraries(${target} PRIVATE ceplatform)
  # The host's loader never unloads a module holding a unique symbol (g++ makes inline
  # variables and the statics of inline functions unique), so FreeLibrary could not
  # unload it and a new load would keep the old globals. The static libraries a module
  # links are not built with the flag: the check after the link names what slipped in.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DREADELF=${CMAKE_READELF}
            -P ${CE_MODULE_CHECK_SCRIPT}
    VERBATIM)
endfunction()

# ce_add_test(<target> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable in the module directory, registered with ctest.
function(ce_add_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CE_MODULE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
