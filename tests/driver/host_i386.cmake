# Some build hosts cannot execute 32-bit x86 programs (a kernel without 32-bit
# support). There the suites run under user-mode emulation (qemu-i386, installed by
# ./dev): targets created after this file is included get it as their emulator, which
# gtest discovery and ctest use.
if(NOT DEFINED CE_HOST_RUNS_I386)
  set(probe_dir ${CMAKE_BINARY_DIR}/i386-probe)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
  try_compile(probe_built ${probe_dir}/build SOURCES ${probe_dir}/probe.c
              COPY_FILE ${probe_dir}/probe)
  set(host_runs OFF)
  if(probe_built)
    execute_process(COMMAND ${probe_dir}/probe RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      set(host_runs ON)
    endif()
  endif()
  set(CE_HOST_RUNS_I386 ${host_runs} CACHE BOOL "The build host executes 32-bit x86 programs")
endif()
if(NOT CE_HOST_RUNS_I386)
  find_program(CE_QEMU_I386 qemu-i386)
  if(CE_QEMU_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CE_QEMU_I386})
  endif()
endif()
