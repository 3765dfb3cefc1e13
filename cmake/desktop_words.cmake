# The table of the words that name the user's desktop (src/desktop_words.json)
# is shared by the pages (which import it) and the native side, which gets it
# as a constant in a generated header. A change to the table configures the
# tree again, which rewrites the header and so rebuilds its one user.
set(KELVOR_DESKTOP_WORDS ${CMAKE_SOURCE_DIR}/src/desktop_words.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELVOR_DESKTOP_WORDS})
file(READ ${KELVOR_DESKTOP_WORDS} KELVOR_DESKTOP_WORDS_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/desktop_words_json.h
  CONTENT "// Generated from src/desktop_words.json; do not edit.\n#pragma once\n#include <string_view>\ninline constexpr std::string_view kDesktopWordsJson = R\"kelvorwords(@KELVOR_DESKTOP_WORDS_TEXT@)kelvorwords\";\n"
  @ONLY)
kelvor_unity_alone(src/desktop_words.cpp)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/desktop_words.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)
