# The suites against the device's bytes: in the 32-bit Linux build, the tests marked for it
# run a second time (named device-binaries/<test>, label device-binaries) with the module
# directory holding the device preset's PE32 orvaisa.dll and busgate.dll in place of the
# ELF ones, so that the platform's loader maps the very files that ship.
#
# The directory (build/device-binaries) is made by the fixture test device_binaries_modules
# (cmake/DeviceBinariesModules.cmake) before the first such test runs: every module of the
# build beside the device's two DLLs. A program linked with busgate.dll at build time gets
# there an ELF busgate.dll that forwards each call into the device's busgate (loaded as
# busgate_device.dll, tests/device_binaries), so it too runs the device's code.
#
# CE_DEVICE_MODULE_DIR names where the device preset put its DLLs. The test preset dev
# leaves the label out (it needs the device preset built); the test preset
# device-binaries runs it, as ./dev test does after the device preset's own checks.
set(CE_DEVICE_BINARIES OFF)
if(NOT WIN32 AND NOT CE_DEVICE AND NOT CE_FUZZ AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CE_DEVICE_BINARIES ON)
endif()
set(CE_DEVICE_MODULE_DIR ${CMAKE_SOURCE_DIR}/build-device/bin CACHE PATH
  "Where the device preset's orvaisa.dll and busgate.dll are (the device-binaries tests load them)")
set(CE_DEVICE_BINARIES_DIR ${CMAKE_BINARY_DIR}/device-binaries)
set(CE_DEVICE_BINARIES_LABEL device-binaries)
set(CE_DEVICE_BINARIES_FIXTURE device_binaries_modules)
# The environment of a device-binaries run: the module directory, and the host loader's
# path so that a program linked with busgate.dll binds the forwarder there.
set(CE_DEVICE_BINARIES_ENV "ORVAISA_MODULE_DIR=${CE_DEVICE_BINARIES_DIR};LD_LIBRARY_PATH=${CE_DEVICE_BINARIES_DIR}")

# ce_device_binaries_variant(<test> COMMAND ...): a plain test (add_test) run again on the
# device's DLLs, with the same command (given again: CMake does not read it back) and
# properties.
function(ce_device_binaries_variant test)
  if(NOT CE_DEVICE_BINARIES)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  set(name ${CE_DEVICE_BINARIES_LABEL}/${test})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  foreach(property WORKING_DIRECTORY PASS_REGULAR_EXPRESSION FAIL_REGULAR_EXPRESSION TIMEOUT
                   ENVIRONMENT_MODIFICATION)
    get_test_property(${test} ${property} value)
    if(value)
      set_tests_properties(${name} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  get_test_property(${test} ENVIRONMENT environment)
  if(NOT environment)
    set(environment "")
  endif()
  list(APPEND environment ${CE_DEVICE_BINARIES_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}"
    LABELS ${CE_DEVICE_BINARIES_LABEL} FIXTURES_REQUIRED ${CE_DEVICE_BINARIES_FIXTURE})
endfunction()
