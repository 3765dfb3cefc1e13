/*
 * Defines the path arrays from macros ending in _PATH, distinct names because the header's own
 * macros expand to these arrays.
 */
#include "support/build_paths.h"

namespace testsupport::build_paths {
const char program[] = KELVOR_PROGRAM_PATH;
const char headless[] = KELVOR_HEADLESS_PATH;
const char text_field_app[] = KELVOR_TEXT_FIELD_APP_PATH;
const char fake_whisper_server[] = KELVOR_FAKE_WHISPER_SERVER_PATH;
const char fake_sherpa_server[] = KELVOR_FAKE_SHERPA_SERVER_PATH;
const char source_dir[] = KELVOR_SOURCE_DIR_PATH;
}  // namespace testsupport::build_paths
