# 32-bit Windows: the DLL exports plain names (Pelk_232_opencom), while a
# program compiled against the header refers to the stdcall symbol
# (_Pelk_232_opencom@4). The import library made by the linker knows only
# the plain names, so it is made again here with dlltool: it maps each
# decorated symbol to its plain export.
#   cmake -DDEF=... -DDLL=... -DIMPLIB=... -DDLLTOOL=... -P stdcall-implib.cmake
file(STRINGS "${DEF}" lines)
set(out "")
foreach(line IN LISTS lines)
  # "    name = name@N @ordinal"  ->  "    name@N @ordinal"
  string(REGEX REPLACE "^([ \t]*)[^ \t=]+ = ([^ \t]+@[0-9]+)" "\\1\\2" line "${line}")
  string(APPEND out "${line}\n")
endforeach()
get_filename_component(dir "${IMPLIB}" DIRECTORY)
set(decorated "${dir}/PkMifare232-stdcall.def")
file(WRITE "${decorated}" "${out}")
get_filename_component(dll_name "${DLL}" NAME)
execute_process(
  COMMAND "${DLLTOOL}" --kill-at --input-def "${decorated}" --dllname "${dll_name}"
          --output-lib "${IMPLIB}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed (${rc})")
endif()
