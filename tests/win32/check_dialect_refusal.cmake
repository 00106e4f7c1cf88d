# Compiles one source in the deliverables' dialect and passes only when the compiler
# refuses it with a message naming the file and matching EXPECT. Run as
#   cmake -DCOMPILER=<g++> -DFLAGS=<flag|flag|...> -DSOURCE=<file.cpp> -DEXPECT=<regex> -P check_dialect_refusal.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var COMPILER FLAGS SOURCE EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" flags "${FLAGS}")

execute_process(COMMAND ${COMPILER} ${flags} -fsyntax-only ${SOURCE}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
get_filename_component(name ${SOURCE} NAME)
if(rc EQUAL 0)
  message(FATAL_ERROR "${name} compiled in the deliverables' dialect; it must be refused")
endif()
if(NOT err MATCHES "${name}:[0-9]+:[0-9]+: (fatal )?error: [^\n]*${EXPECT}")
  message(FATAL_ERROR "${name} was refused, but not with an error naming '${EXPECT}':\n${err}")
endif()
message(STATUS "${name} refused: ${EXPECT}")
