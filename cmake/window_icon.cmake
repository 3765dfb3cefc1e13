# The default window icon: icons/32x32.png (drawn by tools/draw_icon.cpp and
# checked in) is decoded into RGBA when the program is built and compiled into
# the kelvor_core library (tools/icon_rgba.cpp writes the source).

pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)

set(KELVOR_ICON_PNG ${CMAKE_SOURCE_DIR}/icons/32x32.png)
set(KELVOR_ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)

# Host tools run during the build (or by hand): never instrumented.
add_executable(icon_rgba ${CMAKE_SOURCE_DIR}/tools/icon_rgba.cpp)
target_compile_options(icon_rgba PRIVATE -fno-sanitize=all)
target_link_options(icon_rgba PRIVATE -fno-sanitize=all)
target_link_libraries(icon_rgba PRIVATE PkgConfig::LIBPNG)

# Redraws the mark: draw_icon icons/32x32.png
add_executable(draw_icon ${CMAKE_SOURCE_DIR}/tools/draw_icon.cpp)
target_compile_options(draw_icon PRIVATE -fno-sanitize=all)
target_link_options(draw_icon PRIVATE -fno-sanitize=all)
target_link_libraries(draw_icon PRIVATE PkgConfig::CAIRO m)

add_custom_command(
  OUTPUT ${KELVOR_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND icon_rgba ${KELVOR_ICON_PNG} ${KELVOR_ICON_SOURCE}
  DEPENDS ${KELVOR_ICON_PNG} icon_rgba
  COMMENT "Embedding the default window icon"
  VERBATIM)

target_sources(kelvor_core PRIVATE ${KELVOR_ICON_SOURCE})
