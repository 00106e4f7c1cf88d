# ce_import_library(<out-var> <file.def> <dll-name>)
# An import library of <dll-name> made by dlltool from a .def file that lists the calls
# by their decorated stdcall names (Name@bytes) or plain cdecl names; <out-var> receives
# the library's path. --kill-at: the module exports every call by its plain name.
find_program(CE_DLLTOOL ${CE_MINGW_PREFIX}-dlltool REQUIRED)

function(ce_import_library out def dll)
  get_filename_component(def "${def}" ABSOLUTE)
  get_filename_component(base "${def}" NAME_WE)
  set(lib ${CMAKE_CURRENT_BINARY_DIR}/lib${base}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CE_DLLTOOL} --kill-at --input-def ${def} --dllname ${dll} --output-lib ${lib}
    DEPENDS ${def}
    COMMENT "Import library of ${dll}"
    VERBATIM)
  set(${out} ${lib} PARENT_SCOPE)
endfunction()
