# The device build's modules, read with the mingw-w64 objdump and nm: their export tables
# (as in the Win32 build), what they import and from where, the optional header the
# device's loader reads, their entry points, and that nothing of them waits for C++
# start-up code. Each check's refusals are tested on modules that are wrong on purpose.
find_program(CE_NM ${CE_MINGW_PREFIX}-nm REQUIRED)
set(import_check ${CMAKE_CURRENT_SOURCE_DIR}/check_import_defs.cmake)
set(implib_check ${CMAKE_CURRENT_SOURCE_DIR}/check_import_library.cmake)
set(device_dlls "COREDLL.dll|CEDDK.dll")
set(device_defs ${CE_DEVICE_IMPORT_DEFS})
string(REPLACE ";" "|" device_defs "${device_defs}")

# device_module_test(<name> <module-file> <entry> <import-dlls> <exports>...)
function(device_module_test name module entry dlls)
  string(REPLACE ";" "|" exports "${ARGN}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CE_OBJDUMP} -DNM=${CE_NM}
    -DMODULE=${module} -DEXPORTS=${exports} -DIMPORT_DLLS=${dlls} -DSUBSYSTEM=9
    -DVERSION=4.10 -DENTRY=${entry} -P ${check})
  set_tests_properties(${name} PROPERTIES LABELS device TIMEOUT 60)
endfunction()

device_module_test(device_orvaisa_module $<TARGET_FILE:orvaisa> _DllEntry@12 ${device_dlls}
  ${orvaisa_exports})
device_module_test(device_busgate_module $<TARGET_FILE:busgate> _DllMain@12 ${device_dlls}
  ${busgate_exports})

# memcpy and memset: the sources call them, and an optimised build expands them inline.
set(inline_calls "memcpy|memset")
add_test(NAME device_import_defs_match_the_imports COMMAND ${CMAKE_COMMAND}
  -DOBJDUMP=${CE_OBJDUMP} "-DMODULES=$<TARGET_FILE:orvaisa>|$<TARGET_FILE:busgate>"
  -DDEFS=${device_defs} -DINLINE=${inline_calls} -P ${import_check})

# What a CE application links: busgate.lib names busgate.dll and holds each export.
string(REPLACE ";" "|" busgate_names "${busgate_exports}")
add_test(NAME device_busgate_import_library COMMAND ${CMAKE_COMMAND} -DNM=${CE_NM}
  -DLIBRARY=$<TARGET_LINKER_FILE:busgate> -DDLL=busgate.dll -DEXPORTS=${busgate_names}
  -P ${implib_check})
set_tests_properties(device_import_defs_match_the_imports device_busgate_import_library
  PROPERTIES LABELS device TIMEOUT 60)

# Modules that are wrong on purpose. A desktop one: mingw's start-up code, KERNEL32 and
# msvcrt, and a global object with a constructor.
add_library(device_desktop_fixture SHARED fixtures/desktop_module.cpp)
set_target_properties(device_desktop_fixture PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
  ${CMAKE_CURRENT_BINARY_DIR} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# An import definition that lists a call no module makes.
set(extra_def ${CMAKE_CURRENT_BINARY_DIR}/coredll_extra.def)
list(GET CE_DEVICE_IMPORT_DEFS 0 coredll_def)
list(GET CE_DEVICE_IMPORT_DEFS 1 ceddk_def)
file(READ ${coredll_def} text)
file(WRITE ${extra_def} "${text}  GetTickCount@0\n")
# The copies wrong on purpose (here and below) follow their originals.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${coredll_def}
  ${CMAKE_SOURCE_DIR}/driver/src/sources ${CMAKE_SOURCE_DIR}/driver/orvaisa.reg)

# A refusal case is "name|what the check must say|arguments, comma-separated"; the test
# passes when the check's output says it.
function(refusal_fields refusal)
  string(REPLACE "|" ";" fields "${refusal}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  list(GET fields 2 args)
  string(REPLACE "," ";" args "${args}")
  set(name "${name}" PARENT_SCOPE)
  set(expected "${expected}" PARENT_SCOPE)
  set(args "${args}" PARENT_SCOPE)
endfunction()

# refusal_test(<name> <what the check must say> <command>...)
function(refusal_test name expected)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS device TIMEOUT 60
    PASS_REGULAR_EXPRESSION "${expected}")
endfunction()

# The module check; each case's arguments are those that differ from a device module's.
string(REPLACE ";" "|" orvaisa_names "${orvaisa_exports}")
foreach(refusal IN ITEMS
    "desktop_imports|imports from KERNEL32.dll, which is not one of|-DMODULE=$<TARGET_FILE:device_desktop_fixture>"
    "desktop_subsystem|subsystem [0-9]+, not 9|-DMODULE=$<TARGET_FILE:device_desktop_fixture>"
    "desktop_version|OSystem version [0-9]+\\.[0-9]+, not 4\\.10|-DMODULE=$<TARGET_FILE:device_desktop_fixture>"
    "desktop_entry|entry point 0x[0-9a-fA-F]+ is not _DllMain@12|-DMODULE=$<TARGET_FILE:device_desktop_fixture>"
    "desktop_constructor|a global object needs C.. start-up code|-DMODULE=$<TARGET_FILE:device_desktop_fixture>"
    "desktop_constructor_list|the constructor list holds [1-9][0-9]* bytes|-DMODULE=$<TARGET_FILE:device_desktop_fixture>"
    "driver_port_dll_not_allowed|imports from CEDDK.dll, which is not one of|-DMODULE=$<TARGET_FILE:orvaisa>,-DIMPORT_DLLS=COREDLL.dll"
    "wrong_export_table|missing export DllEntry|-DMODULE=$<TARGET_FILE:busgate>,-DEXPORTS=DllEntry"
    "wrong_entry|entry point 0x[0-9a-fA-F]+ is not _CAN_Init|-DMODULE=$<TARGET_FILE:orvaisa>,-DENTRY=_CAN_Init")
  refusal_fields("${refusal}")
  refusal_test(device_check_refuses_${name} "${expected}" ${CMAKE_COMMAND} -DOBJDUMP=${CE_OBJDUMP}
    -DNM=${CE_NM} -DEXPORTS=${orvaisa_names} -DIMPORT_DLLS=${device_dlls} -DSUBSYSTEM=9
    -DVERSION=4.10 -DENTRY=_DllMain@12 ${args} -P ${check})
endforeach()

# The import definitions' check; each case's arguments are the definitions.
foreach(refusal IN ITEMS
    "unused_entry|coredll_extra.def lists GetTickCount, which no module imports|${extra_def},${ceddk_def}"
    "missing_definition|imports from ceddk.dll, for which no .def is given|${coredll_def}")
  refusal_fields("${refusal}")
  string(REPLACE ";" "|" defs "${args}")
  refusal_test(device_import_check_refuses_${name} "${expected}" ${CMAKE_COMMAND}
    -DOBJDUMP=${CE_OBJDUMP} "-DMODULES=$<TARGET_FILE:orvaisa>|$<TARGET_FILE:busgate>"
    -DDEFS=${defs} -DINLINE=${inline_calls} -P ${import_check})
endforeach()

# The platform-build kit: each sources file lists what CMake builds for its target, with
# the settings the target needs; the registry fragment is the default bench's driver key;
# the image fragment carries the three deliverables.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(kit_check ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_pb_kit.py)
set(driver_key "Drivers\\ISA\\orvaisa")

# kit_sources_test(<name> <sources-file> <target> <NAME=VALUE>...)
function(kit_sources_test name sources_file target)
  add_test(NAME ${name} COMMAND ${kit_check} sources ${sources_file}
    $<TARGET_PROPERTY:${target},SOURCE_DIR> "$<JOIN:$<TARGET_PROPERTY:${target},SOURCES>,|>" ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS device TIMEOUT 60)
endfunction()

kit_sources_test(device_kit_core_sources ${CMAKE_SOURCE_DIR}/driver/core/sources orvaisa_core
  TARGETNAME=orvaisa_core TARGETTYPE=LIBRARY WINCEOEM=1)
kit_sources_test(device_kit_driver_sources ${CMAKE_SOURCE_DIR}/driver/src/sources orvaisa
  TARGETNAME=orvaisa TARGETTYPE=DYNLINK DEFFILE=..\\orvaisa.def DLLENTRY=DllEntry WINCEOEM=1)
kit_sources_test(device_kit_busgate_sources ${CMAKE_SOURCE_DIR}/api/sources busgate
  TARGETNAME=busgate TARGETTYPE=DYNLINK DEFFILE=busgate.def DLLENTRY=DllMain)
add_test(NAME device_kit_registry_is_the_bench_driver_key COMMAND ${kit_check} reg
  ${CMAKE_SOURCE_DIR}/driver/orvaisa.reg ${CMAKE_SOURCE_DIR}/bench/default.reg ${driver_key})
add_test(NAME device_kit_image_holds_the_deliverables COMMAND ${kit_check} bib
  ${CMAKE_SOURCE_DIR}/orvaisa.bib $<TARGET_FILE_NAME:orvaisa> $<TARGET_FILE_NAME:busgate> Test.exe)
set_tests_properties(device_kit_registry_is_the_bench_driver_key device_kit_image_holds_the_deliverables
  PROPERTIES LABELS device TIMEOUT 60)

# The kit's checks, on copies that are wrong on purpose: a sources list that lacks a file
# and one that names a header folder that is gone, a registry key with a value changed
# and one with a value's type changed.
file(READ ${CMAKE_SOURCE_DIR}/driver/src/sources text)
string(REPLACE "    stream.cpp" "" lacking "${text}")
string(REPLACE "..\\core;" "..\\kern;" moved "${text}")
file(READ ${CMAKE_SOURCE_DIR}/driver/orvaisa.reg text)
string(REPLACE "\"Irq\"=dword:00000005" "\"Irq\"=dword:00000007" irq "${text}")
string(REPLACE "\"Index\"=dword:00000001" "\"Index\"=\"1\"" index "${text}")
set(kit_copies ${CMAKE_CURRENT_BINARY_DIR}/kit/src)
file(MAKE_DIRECTORY ${kit_copies})
file(WRITE ${kit_copies}/lacking.sources "${lacking}")
file(WRITE ${kit_copies}/moved.sources "${moved}")
file(WRITE ${kit_copies}/irq.reg "${irq}")
file(WRITE ${kit_copies}/index.reg "${index}")
foreach(refusal IN ITEMS
    "lacking_file|SOURCES lacks stream.cpp, which CMake builds|sources,${kit_copies}/lacking.sources"
    "moved_includes|can_core.h \\(included by [a-z_]+\\.h\\) is in no INCLUDES folder|sources,${kit_copies}/moved.sources"
    "changed_value|\"irq\" is \\('dword', 7\\), the bench has \\('dword', 5\\)|reg,${kit_copies}/irq.reg"
    "changed_type|\"index\" is \\('sz', '1'\\), the bench has \\('dword', 1\\)|reg,${kit_copies}/index.reg")
  refusal_fields("${refusal}")
  list(GET args 0 kind)
  if(kind STREQUAL "sources")
    # The copies' relative paths start where the original's do.
    list(APPEND args ${CMAKE_SOURCE_DIR}/driver/src "$<JOIN:$<TARGET_PROPERTY:orvaisa,SOURCES>,|>"
      --in ${CMAKE_SOURCE_DIR}/driver/src)
  else()
    list(APPEND args ${CMAKE_SOURCE_DIR}/bench/default.reg ${driver_key})
  endif()
  refusal_test(device_kit_check_refuses_${name} "${expected}" ${kit_check} ${args})
endforeach()
