# The deliverables' dialect, as the device's compiler of its era takes it: C++98 without
# extensions, no exceptions, no run-time type information and no C++ library headers.
# Any later construct is an error naming the file and the construct, and a C++ library
# header is a missing file. The Linux builds keep compiling the same sources as C++20
# (their windows.h has 16-bit text as char16_t); this is the check that they stay C++98.
set(CE_DEVICE_DIALECT_FLAGS -std=c++98 -pedantic-errors -fno-exceptions -fno-rtti -nostdinc++)

function(ce_device_dialect)
  foreach(target ${ARGN})
    # The standard by property (CMake then passes -std=c++98 itself), the rest as options.
    set_target_properties(${target} PROPERTIES CXX_STANDARD 98 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-pedantic-errors;-fno-exceptions;-fno-rtti;-nostdinc++>)
  endforeach()
endfunction()
