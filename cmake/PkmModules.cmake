# Each internal target exposes only its own folders. A target's include
# folder (in the build tree) holds links named after those folders and
# nothing else, so that `#include "protocol/frame.h"` works in a file whose
# target links pkm_protocol and fails in one whose target does not.
#
#   pkm_expose(<target> <PUBLIC|INTERFACE|PRIVATE> <folder>...)
#
# <folder> is relative to the source root, e.g. protocol or tools/common.
function(pkm_expose target scope)
  set(root ${PROJECT_BINARY_DIR}/include-of/${target})
  foreach(folder ${ARGN})
    set(link ${root}/${folder})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
