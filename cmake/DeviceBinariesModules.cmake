# The module directory of the device-binaries tests, made afresh: every module of the
# build (symbolic links) except orvaisa.dll and busgate.dll, which are the device preset's
# PE32 files, and the forwarder that stands as busgate.dll for programs linked with it.
#
# In: MODULE_DIR (the build's modules), DEVICE_DIR (the device preset's), FORWARDER (the
#     ELF busgate.dll that forwards to busgate_device.dll), OUT.
cmake_minimum_required(VERSION 3.25)
foreach(dll orvaisa.dll busgate.dll)
  if(NOT EXISTS ${DEVICE_DIR}/${dll})
    message(FATAL_ERROR "${DEVICE_DIR}/${dll} is missing: build the device preset first "
                        "(cmake --preset device && cmake --build --preset device)")
  endif()
  file(READ ${DEVICE_DIR}/${dll} magic LIMIT 2 HEX)
  if(NOT magic STREQUAL "4d5a")
    message(FATAL_ERROR "${DEVICE_DIR}/${dll} is not a PE file")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(GLOB modules ${MODULE_DIR}/*.dll)
foreach(module ${modules})
  get_filename_component(name ${module} NAME)
  string(TOLOWER ${name} lower)
  if(NOT lower STREQUAL "orvaisa.dll" AND NOT lower STREQUAL "busgate.dll")
    file(CREATE_LINK ${module} ${OUT}/${name} SYMBOLIC)
  endif()
endforeach()
# Copies, not links: the loader tells modules apart by their real paths, and a program's
# linked busgate.dll must be found in this directory to be one of its modules.
file(COPY_FILE ${DEVICE_DIR}/orvaisa.dll ${OUT}/orvaisa.dll)
file(COPY_FILE ${DEVICE_DIR}/busgate.dll ${OUT}/busgate_device.dll)
file(COPY_FILE ${FORWARDER} ${OUT}/busgate.dll)
