# What the packages carry beyond the build's own files, and the Debian
# package itself: `cpack -G DEB` in a Release build configured as
# scripts/test-package.sh does it (prefix /usr, the documentation in
# share/doc/pkmifare232, no rpath). The Windows zip is made by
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

# The licence, as the Debian machine-readable copyright file: the text of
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
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/copyright.in
  ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
  return()
endif()

# The udev rule template (every line commented out; `pkmifare232 ports`
# prints it filled in for the adapter in front of it).
install(FILES ${PROJECT_SOURCE_DIR}/contrib/udev/60-pkmifare232.rules
  DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pkmifare232)
set(CPACK_PACKAGE_VENDOR "${PKM_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_CONTACT "The PkMifare232 authors <pkmifare232@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library and tools for a serial contactless card reader")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "PkMifare232 drives a contactless card reader on an RS-232 line (19200 8N1):
the shared library libPkMifare232 with its C interface and link class,
its headers, CMake package and pkg-config file; the command-line tool
pkmifare232 that reads, writes, dumps and restores cards; and the reader
simulator pkmifare232-sim, so that everything can be tried without
hardware. A udev rule template names USB serial adapters by port number.")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's shlibs entry for packages built against it, and the loader
# cache refreshed by dpkg's ldconfig trigger (cpack's own shlibs would
# bring postinst and postrm scripts that run ldconfig instead).
file(WRITE ${PROJECT_BINARY_DIR}/deb/shlibs
  "libPkMifare232 ${PROJECT_VERSION_MAJOR} pkmifare232 (>= ${PROJECT_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/shlibs ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Compresses the man pages and adds the Debian changelog, in the staging
# folder, before the package is made.
set(PKM_DEB_DOCDIR ${CMAKE_INSTALL_DOCDIR})
string(TIMESTAMP PKM_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/changelog.in
  ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
set(PKM_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/prepare.cmake.in
  ${PROJECT_BINARY_DIR}/prepare-deb.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/prepare-deb.cmake)
include(CPack)
