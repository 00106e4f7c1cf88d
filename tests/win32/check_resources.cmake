# Reads the Test program's compiled resources back with the mingw-w64 windres and checks
# what the program needs of them: dialog template 102, icon group 128 with its two images,
# the version block. Run as
#   cmake -DWINDRES=<windres> -DOBJECT=<resources.o> -DOUTPUT=<file.rc> -P check_resources.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var WINDRES OBJECT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
execute_process(COMMAND ${WINDRES} --input ${OBJECT} --output-format rc --output ${OUTPUT}
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${WINDRES} cannot read ${OBJECT} (${rc}): ${err}")
endif()
file(READ ${OUTPUT} text)

set(problems "")

# The block that starts with `head` (its statements up to the END at the line's start),
# and the LANGUAGE statement in force just before it.
function(resource_block head out_block out_language)
  string(FIND "${text}" "${head}" at)
  if(at LESS 0)
    set(${out_block} "" PARENT_SCOPE)
    set(${out_language} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX MATCHALL "LANGUAGE [0-9]+, [0-9]+" languages "${before}")
  list(POP_BACK languages language)
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\nEND" end)
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out_block} "${block}" PARENT_SCOPE)
  set(${out_language} "${language}" PARENT_SCOPE)
endfunction()

function(expect condition why)
  if(NOT ${condition})
    set(problems ${problems} "${why}" PARENT_SCOPE)
  endif()
endfunction()

# The dialog, English (US): caption, the caption's OK button with the application-window
# style, thirteen controls.
resource_block("102 DIALOG" dialog language)
string(FIND "${dialog}" "CAPTION \"CAN API Test\"" caption)
string(REGEX MATCHALL "\n  CONTROL " controls "${dialog}")
list(LENGTH controls control_count)
set(ok OFF)
if(dialog AND language STREQUAL "LANGUAGE 9, 1" AND caption GREATER 0
   AND dialog MATCHES "\nEXSTYLE 0x80040000\n" AND control_count EQUAL 13)
  set(ok ON)
endif()
expect(ok "dialog 102: want English (US), caption \"CAN API Test\", EXSTYLE 0x80040000, 13 controls; found ${language}, ${control_count} controls:\n${dialog}")

# The icon group, German: a 32x32 and a 16x16 image of 16 colours, 4 bits a pixel.
resource_block("128 14 /* RT_GROUP_ICON */" icons language)
set(ok OFF)
if(icons AND language STREQUAL "LANGUAGE 7, 1" AND icons MATCHES "Has 2 elements"
   AND icons MATCHES "\"\\\\040\\\\040\\\\020\\\\000\", 1, 4,"
   AND icons MATCHES "\"\\\\020\\\\020\\\\020\\\\000\", 1, 4,")
  set(ok ON)
endif()
expect(ok "icon group 128: want German, two images 32x32 and 16x16 of 16 colours; found ${language}:\n${icons}")

# The version block, English (US), its strings in Unicode.
resource_block("1 VERSIONINFO" version language)
set(ok OFF)
if(version AND language STREQUAL "LANGUAGE 9, 1" AND version MATCHES "FILEVERSION 1, 0, 0, 1"
   AND version MATCHES "VALUE \"Translation\", 0x409, 1200"
   AND version MATCHES "VALUE \"FileDescription\", \"Test WCE MFC Application\"")
  set(ok ON)
endif()
expect(ok "version block: want English (US), file version 1.0.0.1, translation 0x409/1200; found ${language}:\n${version}")

if(problems)
  list(JOIN problems "\n" message)
  message(FATAL_ERROR "${OBJECT}:\n${message}")
endif()
message(STATUS "${OBJECT}: dialog 102 (${control_count} controls), icon group 128, version block")
