# The web page in ui/: `npm ci` when node_modules is missing or the lock changed, the page
# build (type check and Vite) into ui/dist/, and the embedding of ui/dist/ into a C++
# source. Only the studio library depends on the result, so an edit of the engine never
# rebuilds the page.

find_program(TV_NPM npm REQUIRED)
set(TV_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TV_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
set(TV_PAGE_ASSETS ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)

add_custom_command(
  OUTPUT ${TV_UI_DIR}/node_modules/.package-lock.json
  COMMAND ${TV_NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${TV_UI_DIR}
  DEPENDS ${TV_UI_DIR}/package-lock.json ${TV_UI_DIR}/package.json
  COMMENT "Installing the web page's packages"
  VERBATIM)

file(GLOB_RECURSE TV_UI_SOURCES CONFIGURE_DEPENDS ${TV_UI_DIR}/src/* ${TV_UI_DIR}/public/*)
add_custom_command(
  OUTPUT ${TV_UI_STAMP}
  COMMAND ${TV_NPM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${TV_UI_STAMP}
  WORKING_DIRECTORY ${TV_UI_DIR}
  DEPENDS ${TV_UI_DIR}/node_modules/.package-lock.json ${TV_UI_SOURCES} ${TV_UI_DIR}/index.html
          ${TV_UI_DIR}/vite.config.ts ${TV_UI_DIR}/tsconfig.json
  COMMENT "Building the web page"
  VERBATIM)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI_ENC)
tv_warnings(embed_assets)

add_custom_command(
  OUTPUT ${TV_PAGE_ASSETS}
  COMMAND embed_assets ${TV_UI_DIR}/dist ${TV_PAGE_ASSETS}
  DEPENDS embed_assets ${TV_UI_STAMP}
  COMMENT "Embedding the web page"
  VERBATIM)
