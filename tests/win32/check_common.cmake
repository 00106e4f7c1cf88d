# What the checks of built modules share: their arguments, running a binutils tool, and
# one report of every problem found.

# Fails unless each variable named was given (-D<name>=...).
function(check_require)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} is not set")
    endif()
  endforeach()
endfunction()

# Runs a tool; its standard output goes to <out>, and a failure ends the check.
function(check_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fails with every problem, one a line under the subject; else says what was found.
function(check_report subject problems found)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "${subject}:\n  ${text}\n${found}")
  endif()
  message(STATUS "${subject}: ${found}")
endfunction()
