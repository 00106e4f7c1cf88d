# Run by ce_add_test after a test program is built: lists its cases (under the target's
# emulator, as ctest will run it) and writes one ctest per GoogleTest suite, which runs
# the suite's cases in one process, or one ctest per case for the suites named isolated
# ("*": all of them). gtest's own output names a failing case.
#
# In: TEST_TARGET, TEST_EXECUTABLE, TEST_EXECUTOR ("|"-separated), TEST_WORKING_DIR,
#     TEST_TIMEOUT, TEST_LABELS ("|"-separated), TEST_ISOLATE ("|"-separated), CTEST_FILE,
#     TEST_DEVICE_BINARIES (empty, or "label|fixture|module directory": every test again,
#     named label/test, on the device's DLLs; see cmake/DeviceBinaries.cmake).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" executor "${TEST_EXECUTOR}")
string(REPLACE "|" ";" labels "${TEST_LABELS}")
string(REPLACE "|" ";" isolate "${TEST_ISOLATE}")
execute_process(COMMAND ${executor} ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${TEST_WORKING_DIR}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 300)
if(NOT rc EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

set(script "")
set(names "")
string(REPLACE "|" ";" device "${TEST_DEVICE_BINARIES}")
set(device_names "")
macro(emit_one name filter)
  string(APPEND script "add_test([==[${name}]==]")
  foreach(word IN LISTS executor)
    string(APPEND script " [==[${word}]==]")
  endforeach()
  string(APPEND script " [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
endmacro()
macro(emit name filter)
  emit_one("${name}" "${filter}")
  list(APPEND names "${name}")
  if(device)
    list(GET device 0 device_label)
    emit_one("${device_label}/${name}" "${filter}")
    list(APPEND device_names "${device_label}/${name}")
  endif()
endmacro()

string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suite_isolated FALSE)
foreach(line IN LISTS lines)
  # "Suite.  # TypeParam = ..." and "  Case  # GetParam() = ...": the comments go.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_isolated FALSE)
    if("*" IN_LIST isolate OR suite IN_LIST isolate)
      set(suite_isolated TRUE)
    else()
      emit("${TEST_TARGET}/${suite}" "${suite}.*")
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite_isolated)
    emit("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

foreach(name IN LISTS names)
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] TIMEOUT ${TEST_TIMEOUT} LABELS [==[${labels}]==])\n")
endforeach()
if(device)
  list(GET device 1 device_fixture)
  list(GET device 2 device_dir)
  foreach(name IN LISTS device_names)
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] TIMEOUT ${TEST_TIMEOUT} LABELS [==[${device_label}]==] FIXTURES_REQUIRED [==[${device_fixture}]==] ENVIRONMENT [==[ORVAISA_MODULE_DIR=${device_dir};LD_LIBRARY_PATH=${device_dir}]==])\n")
  endforeach()
endif()
file(WRITE ${CTEST_FILE} "${script}")
