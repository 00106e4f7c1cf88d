# Helpers for the device's modules: DLL file names, explicit exports, local binding.

set(CE_MODULE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckModuleUnloadable.cmake)
set(CE_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)

# ce_add_module(<target> <dll-file-name> [DEF <file.def>] [ENTRY <function>] SOURCES ...)
# The module definition file lists the exports, with their ordinals where they have any;
# a Win32 build needs it, a Linux build reads only its ordinals. ENTRY names the module's
# WINAPI entry function (DllEntry, DllMain), which the device build makes the image's
# entry point; the other builds reach it through their loaders.
#
# Device build: a Windows CE 4.10 PE DLL whose export table is the .def file's, whose
# entry point is ENTRY itself (no C or C++ start-up code), and which imports only the
# device's modules (see ce_device_module).
#
# Win32 build: a PE DLL whose export table is exactly the .def file's, with the C and C++
# runtimes linked in (the device has no mingw runtime DLLs).
#
# Linux build: an ELF shared object named exactly <dll-file-name> (e.g. orvaisa.dll) in
# the module directory. Symbols are hidden unless marked for export, and the module binds
# its own symbols locally, so same-named exports of other modules never interpose. ELF
# has no ordinals: the .def file's ordinals become the table the platform's loader reads
# (CE_ORDINAL_TABLE_SYMBOL in windows.h), compiled into the module.
function(ce_add_module target dll_name)
  cmake_parse_arguments(ARG "" "DEF;ENTRY" "SOURCES" ${ARGN})
  if(WIN32 AND NOT ARG_DEF)
    message(FATAL_ERROR "ce_add_module(${target}): a Win32 module needs DEF <file.def>")
  endif()
  if(CE_DEVICE AND NOT ARG_ENTRY)
    message(FATAL_ERROR "ce_add_module(${target}): a device module needs ENTRY <DllEntry|DllMain>")
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  string(REGEX REPLACE "\\.dll$" "" base "${dll_name}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${base}"
    SUFFIX ".dll")
  if(ARG_DEF)
    get_filename_component(def "${ARG_DEF}" ABSOLUTE)
  endif()
  if(CE_DEVICE)
    ce_device_module(${target} ${def} ${ARG_ENTRY})
    return()
  endif()
  if(WIN32)
    target_sources(${target} PRIVATE ${def})
    # --enable-stdcall-fixup: the .def names a WINAPI export (DllEntry) by its plain name.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -Wl,--no-undefined
      -Wl,--enable-stdcall-fixup)
    target_link_libraries(${target} PRIVATE ceplatform)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  # The fuzz build's coverage hooks are defined by the harness that loads the module.
  if(NOT CE_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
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
  if(NOT ARG_DEF)
    return()
  endif()

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(STRINGS ${def} lines)
  set(entries "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
      string(APPEND entries "    {${CMAKE_MATCH_2}, \"${CMAKE_MATCH_1}\"},\n")
    endif()
  endforeach()
  if(entries)
    set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}_ordinals.cpp)
    file(CONFIGURE OUTPUT ${table} @ONLY CONTENT
"// Generated from @def@ by ce_add_module; do not edit.
#include \"windows.h\"

extern \"C\" __attribute__((visibility(\"default\"))) const CE_ORDINAL_ENTRY CeModuleOrdinals[] = {
@entries@    {0, nullptr},
};
")
    target_sources(${target} PRIVATE ${table})
  endif()
endfunction()

# ce_add_test(<target> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ISOLATE suite... | *])
# One GoogleTest executable in the module directory, registered with ctest: one ctest
# per GoogleTest suite, whose cases then share a process (starting a 32-bit process
# under emulation is what most of a run's time went to), named <target>/<suite>. The
# suites named in ISOLATE ("*": every suite) get one process per case instead, named
# <suite>.<case>: those whose point is a process of their own (exit sequences, death
# tests, a first boot); the target property CE_TEST_ISOLATE holds them, so a caller may
# also name them after the fact. TIMEOUT bounds one ctest, so for a suite all its cases.
function(ce_add_test target)
  cmake_parse_arguments(ARG "DEVICE_BINARIES" "TIMEOUT" "SOURCES;LIBS;LABELS;ISOLATE" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" "|" emulator "${emulator}")
  string(REPLACE ";" "|" labels "${ARG_LABELS}")
  set_property(TARGET ${target} PROPERTY CE_TEST_ISOLATE ${ARG_ISOLATE})
  # DEVICE_BINARIES: every test of the program runs again on the device's DLLs
  # (cmake/DeviceBinaries.cmake).
  set(device_binaries "")
  if(ARG_DEVICE_BINARIES AND CE_DEVICE_BINARIES)
    string(REPLACE ";" "|" device_binaries
      "${CE_DEVICE_BINARIES_LABEL}|${CE_DEVICE_BINARIES_FIXTURE}|${CE_DEVICE_BINARIES_DIR}")
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -DTEST_TARGET=${target} -DTEST_EXECUTABLE=$<TARGET_FILE:${target}>
            "-DTEST_EXECUTOR=${emulator}" -DTEST_WORKING_DIR=${CE_MODULE_DIR}
            -DTEST_TIMEOUT=${ARG_TIMEOUT} "-DTEST_LABELS=${labels}" "-DTEST_ISOLATE=$<JOIN:$<TARGET_PROPERTY:${target},CE_TEST_ISOLATE>,|>"
            "-DTEST_DEVICE_BINARIES=${device_binaries}"
            -DCTEST_FILE=${ctest_file} -P ${CE_GTEST_SUITES_SCRIPT}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
"if(EXISTS [==[${ctest_file}]==])
  include([==[${ctest_file}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The device build's link: no start-up files and no default libraries, so that nothing of
# the mingw runtime or the desktop enters the image; the platform target brings the import
# libraries of the device's modules and libgcc's static helpers. The optional header
# names the Windows CE GUI subsystem (9) at OS and subsystem version 4.10. No ASLR or DEP
# marks: the device's loader predates them; relocations stay, since a DLL may be moved.
# The import library comes out as <name>.lib (busgate.lib: what a CE application's build
# names in its TARGETLIBS).
function(ce_device_module target def entry)
  target_sources(${target} PRIVATE ${def})
  set_target_properties(${target} PROPERTIES IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
  target_link_options(${target} PRIVATE -nostdlib -nostartfiles -Wl,--no-undefined
    -Wl,--enable-stdcall-fixup -Wl,--entry,_${entry}@12 -Wl,--subsystem,wince:4.10
    -Wl,--major-os-version,4 -Wl,--minor-os-version,10 -Wl,--disable-dynamicbase
    -Wl,--disable-nxcompat -Wl,--enable-reloc-section -Wl,--disable-runtime-pseudo-reloc)
  target_link_libraries(${target} PRIVATE ceplatform)
endfunction()
