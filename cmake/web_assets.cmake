# The embedded web pages: builds the front end in web/ with npm and compiles
# every file of its output into the kelvor_core library as a constant,
# Brotli-compressed asset table (tools/embed_assets.cpp writes the source).
#
# The front end is rebuilt when a file of web/ changes; its packages are
# installed from web/package-lock.json (npm ci) when the lock is newer than
# what node_modules holds. Each build tree keeps its own copy of the output so
# that trees built side by side never share one folder (and vite's lock
# against a second build of the same project is bypassed for the same reason).

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_program(KELVOR_NPM npm REQUIRED)

set(KELVOR_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(KELVOR_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(KELVOR_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/assets_data.cpp)

# The host tool runs during the build: never instrumented, whatever the tree.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(embed_assets PRIVATE -fno-sanitize=all)
target_link_options(embed_assets PRIVATE -fno-sanitize=all)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# The packages are installed by cmake/web-packages.sh, which every tree runs
# in turn and which leaves packages in step with the lock alone: a fresh tree
# (whose ninja has never run the step) must not empty node_modules under
# another tree's build or a test run.
set(KELVOR_WEB_INSTALLED ${CMAKE_BINARY_DIR}/web-packages.stamp)
add_custom_command(
  OUTPUT ${KELVOR_WEB_INSTALLED}
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/web-packages.sh ${KELVOR_NPM} ${KELVOR_WEB_DIR} ${KELVOR_WEB_INSTALLED}
  DEPENDS ${KELVOR_WEB_DIR}/package.json ${KELVOR_WEB_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/web-packages.sh
  COMMENT "Installing the front end's packages (npm ci) when the lock changed"
  VERBATIM)

file(GLOB_RECURSE KELVOR_WEB_SOURCES CONFIGURE_DEPENDS
  ${KELVOR_WEB_DIR}/src/*
  ${KELVOR_WEB_DIR}/public/*
  ${KELVOR_WEB_DIR}/*.html)
list(APPEND KELVOR_WEB_SOURCES
  ${KELVOR_WEB_DIR}/vite.config.ts
  ${KELVOR_WEB_DIR}/tsconfig.json
  ${KELVOR_WEB_DIR}/package.json
  ${KELVOR_WEB_DIR}/package-lock.json
  # The pages import the table of the desktop's words from the native side.
  ${CMAKE_SOURCE_DIR}/src/desktop_words.json)

add_custom_command(
  OUTPUT ${KELVOR_ASSETS_SOURCE}
  COMMAND ${KELVOR_NPM} run --silent build -- --bypass-lock --logLevel warn --outDir ${KELVOR_WEB_DIST} --emptyOutDir
  COMMAND embed_assets ${KELVOR_WEB_DIST} ${KELVOR_ASSETS_SOURCE}
  DEPENDS ${KELVOR_WEB_SOURCES} ${KELVOR_WEB_INSTALLED} embed_assets
  WORKING_DIRECTORY ${KELVOR_WEB_DIR}
  COMMENT "Building the web pages and embedding them"
  VERBATIM)

target_sources(kelvor_core PRIVATE ${KELVOR_ASSETS_SOURCE})
target_link_libraries(kelvor_core PUBLIC PkgConfig::BROTLIDEC)
