# Checks an import library with the mingw-w64 nm. Run as
#   cmake -DNM=<nm> -DLIBRARY=<x.lib> -DDLL=<x.dll> -DEXPORTS=<Name[@ordinal]|...> -P check_import_library.cmake
# The library must name DLL and give each export both ways an application reaches it:
# the import pointer (__imp__Name, for a declaration marked dllimport) and the stub.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_common.cmake)

check_require(NM LIBRARY DLL EXPORTS)
string(REPLACE "|" ";" expected "${EXPORTS}")
check_run(symbols ${NM} ${LIBRARY})

set(problems "")
foreach(entry IN LISTS expected)
  string(REGEX REPLACE "@[0-9]+$" "" name "${entry}")
  foreach(symbol "I __imp__${name}" "T _${name}")
    if(NOT symbols MATCHES " ${symbol}\n")
      list(APPEND problems "no ${symbol}")
    endif()
  endforeach()
endforeach()
file(STRINGS ${LIBRARY} names REGEX "${DLL}")
if(NOT names)
  list(APPEND problems "does not name ${DLL}")
endif()

check_report(${LIBRARY} "${problems}" "${DLL}, ${EXPORTS}")
