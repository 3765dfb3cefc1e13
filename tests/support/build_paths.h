#pragma once

// Where this build tree put the programs the tests start, and the source
// folder. The paths are compiled into support/build_paths.cpp alone: every
// other test file then reads the same whatever folder the tree was cloned
// into, so the compiler cache serves it to any clone. Force-included into
// every file of the test program (tests/CMakeLists.txt).
namespace testsupport::build_paths {
extern const char program[];
extern const char headless[];
extern const char text_field_app[];
extern const char fake_whisper_server[];
extern const char fake_sherpa_server[];
extern const char source_dir[];
}  // namespace testsupport::build_paths

#define KELVOR_PROGRAM ::testsupport::build_paths::program
#define KELVOR_HEADLESS ::testsupport::build_paths::headless
#define KELVOR_TEXT_FIELD_APP ::testsupport::build_paths::text_field_app
#define KELVOR_FAKE_WHISPER_SERVER ::testsupport::build_paths::fake_whisper_server
#define KELVOR_FAKE_SHERPA_SERVER ::testsupport::build_paths::fake_sherpa_server
#define KELVOR_SOURCE_DIR ::testsupport::build_paths::source_dir
