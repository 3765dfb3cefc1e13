# What `cmake --install` puts under the prefix, and the Debian package CPack
# makes of the same (`cpack -G DEB` in a build tree):
#   bin/kelvor-voice-agent                 the program (its pages are embedded)
#   lib/kelvor-voice-agent/                its companions, found from the
#     kelvor-accessibility                 program's own path
#     whisper-server                       (src/platform/companions.h)
#     mlx_stt_server.py
#   share/applications/com.kelvor.voice-agent.desktop   the menu launcher
#   share/icons/hicolor/{32x32,scalable}/apps/com.kelvor.voice-agent.*
# The folder names are fixed: the program looks for its companions at
# ../lib/kelvor-voice-agent from its own bin folder, whatever the prefix.
set(KELVOR_COMPANION_DIR lib/kelvor-voice-agent)

install(TARGETS kelvor-voice-agent RUNTIME DESTINATION bin)
install(TARGETS kelvor-accessibility RUNTIME DESTINATION ${KELVOR_COMPANION_DIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/whisper-server DESTINATION ${KELVOR_COMPANION_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/sidecar/mlx_stt_server.py DESTINATION ${KELVOR_COMPANION_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps
  RENAME com.kelvor.voice-agent.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/com.kelvor.voice-agent.svg DESTINATION share/icons/hicolor/scalable/apps)

# The launcher starts the installed program by its absolute path (a prefix
# such as /opt/tovira is on nobody's PATH). The prefix is known only when
# the install runs (`--prefix`, or CPack's /usr), so the entry is written then.
install(CODE "set(KELVOR_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/com.kelvor.voice-agent.desktop.in\")
set(KELVOR_DESKTOP_OUT \"${CMAKE_BINARY_DIR}/packaging/com.kelvor.voice-agent.desktop\")")
install(CODE [[
  # One argument in double quotes: inside them ", `, $ and \ take a
  # backslash, then the value's own escaping doubles every backslash; % is %%.
  set(exe "${CMAKE_INSTALL_PREFIX}/bin/kelvor-voice-agent")
  if(exe MATCHES "[\n\r]")
    message(FATAL_ERROR "the install prefix cannot hold a line break: ${CMAKE_INSTALL_PREFIX}")
  endif()
  string(REPLACE "\\" "\\\\\\\\" exe "${exe}")
  string(REPLACE "\"" "\\\\\"" exe "${exe}")
  string(REPLACE "`" "\\\\`" exe "${exe}")
  string(REPLACE "$" "\\\\$" exe "${exe}")
  string(REPLACE "%" "%%" exe "${exe}")
  set(KELVOR_DESKTOP_EXEC "\"${exe}\"")
  configure_file("${KELVOR_DESKTOP_TEMPLATE}" "${KELVOR_DESKTOP_OUT}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${KELVOR_DESKTOP_OUT}")
]])

# The Debian package. Its version is the program's own (src/data_commands.h).
file(STRINGS ${CMAKE_SOURCE_DIR}/src/data_commands.h KELVOR_VERSION_LINE REGEX "kVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" KELVOR_VERSION "${KELVOR_VERSION_LINE}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvor-voice-agent)
set(CPACK_PACKAGE_VERSION ${KELVOR_VERSION})
set(CPACK_PACKAGE_VENDOR Tovira)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tovira: menu-bar dictation into any application")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tovira <support@tovira.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the programs link come from dpkg-shlibdeps; the rest
# is what the program starts by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, gnome-keyring, lsof, pulseaudio-utils, ffmpeg")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "yt-dlp")
include(CPack)
