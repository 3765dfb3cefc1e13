// What a harnessed program run needs to reach a FakePlatform and to hear a
// spoken sentence.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/fake_platform.h"
#include "support/temp_home.h"

namespace testsupport {

// The platform's CA written to `dir`/ca.pem, and the variables that point the
// program at the platform with the scripted microphone, plus `extra` (whose
// values win).
inline std::map<std::string, std::string> platform_env(FakePlatform& platform, const std::filesystem::path& dir,
                                                       std::map<std::string, std::string> extra = {}) {
    const std::filesystem::path ca_file = dir / "ca.pem";
    write_file(ca_file, platform.server().ca_pem());
    extra.insert({{"KELVOR_TEST_PLATFORM_URL", platform.server().origin()},
                  {"KELVOR_TEST_PLATFORM_CA", ca_file.string()},
                  {"KELVOR_HARNESS_MIC", "scripted"}});
    return extra;
}

// `text` (no quotes in it) spoken by espeak-ng into `wav`; false when it failed.
inline bool speak(const std::filesystem::path& wav,
                  const std::string& text = "Please write this sentence down for me.") {
    const std::string cmd = "espeak-ng -s 170 -w '" + wav.string() + "' '" + text + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace testsupport
