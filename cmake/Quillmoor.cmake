# Shared build settings: warnings, sanitizers and the one-library-per-folder helper.

set(QUILLMOOR_WARNINGS -Wall -Wextra -Wshadow -Woverloaded-virtual)
# g++ 12 reports false -Wrestrict overlaps inside std::string assignments in optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUILLMOOR_WARNINGS -Wno-restrict)
endif()
if(QUILLMOOR_WERROR)
  list(APPEND QUILLMOOR_WARNINGS -Werror)
endif()

# lld links a sanitizer build's test programs in about half the time of the default linker
# (bench/results.md, the test command's time); the default stays where lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUILLMOOR_HAVE_LLD)
if(QUILLMOOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QUILLMOOR_SANITIZE)
  string(REPLACE ";" "," _qm_san "${QUILLMOOR_SANITIZE}")
  add_compile_options(-fsanitize=${_qm_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_qm_san})
  if(_qm_san MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Precompiled headers: the standard headers most files include, parsed once for every library
# and once more with the test framework for every test program, save a quarter of the compile
# time on two cores (bench/results.md, the test command's time). QUILLMOOR_PCH=tests does it for
# the test programs only, so that a build of the server still shows a file that leaves out an
# include it needs. The bottom library (core) makes the libraries' header, qm_testsupport the
# tests'; the others reuse them. A header the compiler turns down fails the build
# (-Winvalid-pch) instead of costing the time silently.
if(NOT QUILLMOOR_PCH MATCHES "^(OFF|tests|all)$")
  message(FATAL_ERROR "QUILLMOOR_PCH: OFF, tests or all, not ${QUILLMOOR_PCH}")
endif()
set(QUILLMOOR_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <ctime> <functional> <map>
    <memory> <mutex> <optional> <sstream> <string> <thread> <utility> <vector>)
if(NOT QUILLMOOR_PCH STREQUAL "OFF")
  list(APPEND QUILLMOOR_WARNINGS -Winvalid-pch)
endif()

# quillmoor_precompile(<target> LIBRARY|TEST <first> [headers...]): the target reuses <first>'s
# precompiled header, or makes it of the headers if it is <first>; nothing unless QUILLMOOR_PCH
# asks for the target's kind.
function(quillmoor_precompile target kind first)
  if(QUILLMOOR_PCH STREQUAL "OFF" OR (kind STREQUAL "LIBRARY" AND NOT QUILLMOOR_PCH STREQUAL "all"))
    return()
  endif()
  if(target STREQUAL first)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM ${first})
  endif()
endfunction()

# quillmoor_library(<folder> [DEPS <targets>...])
# Builds every .cpp of the folder into the static library qm_<folder>; includes are rooted
# at the source tree ("core/Log.h"). A folder without sources yet makes no library, and
# dependencies on such folders are dropped.
function(quillmoor_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  set(_deps "")
  foreach(dep ${ARG_DEPS})
    if(NOT dep MATCHES "^qm_" OR TARGET ${dep})
      list(APPEND _deps ${dep})
    endif()
  endforeach()
  add_library(qm_${folder} STATIC ${_sources})
  target_include_directories(qm_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(qm_${folder} PRIVATE ${QUILLMOOR_WARNINGS})
  target_link_libraries(qm_${folder} PUBLIC ${_deps})
  quillmoor_precompile(qm_${folder} LIBRARY qm_core ${QUILLMOOR_PCH_HEADERS})
endfunction()
