# Some build hosts cannot execute 32-bit x86 programs (a kernel built without 32-bit
# support). There every 32-bit program runs under user-mode emulation (qemu-i386,
# installed by ./dev): ctest and gtest discovery get it as the targets' emulator, and
# CE_I386_EXEC_PREFIX tells tests and ./dev what to put in front of a program they
# start themselves ("" where the host runs 32-bit programs natively, and always in the
# native 64-bit build, whose programs are the host's own).
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT DEFINED CE_HOST_RUNS_I386)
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

set(CE_I386_EXEC_PREFIX "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT CE_HOST_RUNS_I386)
  find_program(CE_QEMU_I386 qemu-i386 REQUIRED)
  set(CE_I386_EXEC_PREFIX ${CE_QEMU_I386})
  if(CE_SANITIZE)
    # The leak checker stops threads with ptrace, which user-mode emulation lacks.
    set(CMAKE_CROSSCOMPILING_EMULATOR env ASAN_OPTIONS=detect_leaks=0 ${CE_QEMU_I386})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CE_QEMU_I386})
  endif()
endif()
add_compile_definitions(CE_I386_EXEC_PREFIX="${CE_I386_EXEC_PREFIX}")
file(WRITE ${CMAKE_BINARY_DIR}/exec-prefix "${CE_I386_EXEC_PREFIX}")
