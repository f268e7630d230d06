# What an installed tree carries beyond the build's own files: the DLL's
# version resource, the licence and the udev rule template. The Debian
# packages are built from debian/ (scripts/build-deb.sh); the Windows zip by
# scripts/build-windows.sh --package.

# The DLL's version resource, from the project's version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/PkMifare232.rc.in ${PROJECT_BINARY_DIR}/PkMifare232.rc @ONLY)
if(WIN32)
  enable_language(RC)
  target_sources(PkMifare232 PRIVATE ${PROJECT_BINARY_DIR}/PkMifare232.rc)
endif()

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# The licence, in the Debian machine-readable copyright format: the text of
# LICENSE, its copyright line as the Copyright field.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE PKM_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${PKM_LICENSE}")
set(PKM_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(FIND "${PKM_LICENSE}" "Permission is hereby" _start)
string(SUBSTRING "${PKM_LICENSE}" ${_start} -1 _terms)
string(STRIP "${_terms}" _terms)
string(REPLACE "\n" ";" _lines "${_terms}")
set(PKM_LICENSE_TERMS "")
foreach(_line IN LISTS _lines)
  if(_line STREQUAL "")
    string(APPEND PKM_LICENSE_TERMS "\n .")
  else()
    string(APPEND PKM_LICENSE_TERMS "\n ${_line}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in
  ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  return()
endif()

# The udev rule template (every line commented out; `pkmifare232 ports`
# prints it filled in for the adapter in front of it).
install(FILES ${PROJECT_SOURCE_DIR}/contrib/udev/60-pkmifare232.rules
  DESTINATION lib/udev/rules.d)
