# Compiler launcher, linker and warnings.

find_program(TV_CCACHE ccache)
if(TV_CCACHE)
  # The precompiled header needs these sloppiness flags, or ccache never hits. Paths inside
  # the source folder are hashed relative to it, so a second clone (CI's, a worktree) hits
  # what the first one compiled.
  set(TV_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "CCACHE_NOHASHDIR=1"
      ${TV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TV_LAUNCHER})
endif()

find_program(TV_MOLD mold)
find_program(TV_LLD ld.lld)
if(TV_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(TV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Build type Check, for CI and quick test runs: every file at -Og without debug
# information. It tests the same sources as the shipped build in about half the compile time;
# the shipped programs are built as RelWithDebInfo or Release.
set(CMAKE_CXX_FLAGS_CHECK "-Og" CACHE STRING "Flags of the Check build type")
set(CMAKE_EXE_LINKER_FLAGS_CHECK "" CACHE STRING "Linker flags of the Check build type")
set(CMAKE_SHARED_LINKER_FLAGS_CHECK "" CACHE STRING "Linker flags of the Check build type")
mark_as_advanced(CMAKE_CXX_FLAGS_CHECK CMAKE_EXE_LINKER_FLAGS_CHECK CMAKE_SHARED_LINKER_FLAGS_CHECK)

# Line tables and function names are what backtraces and profiles of an optimised build
# use; the full variable information of -g costs a third more compile time for debugger
# sessions that use a Debug build anyway.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

function(tv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Unity builds: the sources of a target are compiled in batches, each batch a few files of
# one folder included into one generated file, so the shared headers are read and their
# templates compiled once per batch instead of once per file. A batch never mixes folders,
# and a small batch keeps the rebuild after an edit short. A new file joins its folder's
# batches by itself (the targets collect their sources by glob); nothing to list.
#
# Files of one folder share a translation unit, so two file-local helpers or constants of
# one folder must not have the same name. When a new file clashes ("redefinition of ..."),
# rename the helper, or move it into one header of the folder when it is the same helper.
# TV_UNITY=OFF builds file by file, to check a file on its own.
option(TV_UNITY "Compile each folder's sources in small batches" ON)
set(TV_UNITY_BATCH 6 CACHE STRING "Most source files in one batch of a unity build")

function(tv_unity target)
  if(NOT TV_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    get_filename_component(dir "${src}" DIRECTORY)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    string(MAKE_C_IDENTIFIER "${rel}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${TV_UNITY_BATCH}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_property(SOURCE "${src}" TARGET_DIRECTORY ${target}
                 PROPERTY UNITY_GROUP "${key}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# The test programs (not the engine they test, which is built as it ships) are compiled
# with -Og: optimising the test code itself found nothing and cost about 40% of its compile
# time, which is more than half of the whole build.
set(TV_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation of the test programs' own code")

function(tv_test_code target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$" AND TV_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${TV_TEST_OPTIMIZE})
  endif()
endfunction()
