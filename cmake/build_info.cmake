# The build record's values, fixed when the build is configured.

set(TV_BUILD_NUMBER 1)
set(TV_BUILD_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
    set(TV_BUILD_NUMBER ${_count})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND NOT _commit STREQUAL "")
    set(TV_BUILD_COMMIT ${_commit})
  endif()
endif()
string(TIMESTAMP TV_BUILD_BUILT "%Y-%m-%d %H:%M" UTC)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(TV_BUILD_RELEASE true)
else()
  set(TV_BUILD_RELEASE false)
endif()

set(TV_BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_values.cpp)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_values.cpp.in ${TV_BUILD_INFO_SOURCE} @ONLY)
