# Compiler launcher, linker and warnings.

find_program(TV_CCACHE ccache)
if(TV_CCACHE)
  # The precompiled header needs these sloppiness flags, or ccache never hits.
  set(TV_LAUNCHER ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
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

function(tv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
