# Run after a module's link: refuses a module that holds a unique symbol, since the
# host's loader would never unload it. Removes the file so the build cannot go on with it.
#   cmake -DMODULE=<file> -DREADELF=<readelf> -P CheckModuleUnloadable.cmake
if(NOT READELF)
  return()
endif()
execute_process(COMMAND ${READELF} -sW --dyn-syms ${MODULE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  return()
endif()
string(REGEX MATCHALL "[^\n]* UNIQUE [^\n]*" unique "${symbols}")
if(unique)
  file(REMOVE ${MODULE})
  string(REPLACE ";" "\n" unique "${unique}")
  message(FATAL_ERROR "${MODULE} holds unique symbols, so it could never be unloaded "
                      "(make these non-inline or internal):\n${unique}")
endif()
