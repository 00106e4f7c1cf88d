# Helpers for the device's modules: DLL file names, explicit exports, local binding.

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
