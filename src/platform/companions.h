// Where the programs and files that ship with the program are found: the
// accessibility helper, whisper-server and the sidecar script.
//
// In a build tree they lie beside the program. Installed, the program is
// <prefix>/bin/kelvor-voice-agent and they are in
// <prefix>/lib/kelvor-voice-agent/ (the install rules put them there): a
// private folder, so that they are not on everyone's PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::companions {

// The companions' folder relative to the installation prefix.
inline constexpr std::string_view kInstalledFolder = "lib/kelvor-voice-agent";

// The folders looked in, in order, for a program in `exe_dir`: `exe_dir`
// itself, then, when `exe_dir` is a "bin" folder, <its parent>/lib/kelvor-voice-agent.
std::vector<std::filesystem::path> folders_for(const std::filesystem::path& exe_dir);

// The folder of the running program (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> program_folder();

// The first `name` in `folders_for(exe_dir)` that is a regular file (and,
// with `executable`, one this process may run); none when there is none.
std::optional<std::filesystem::path> find(const std::filesystem::path& exe_dir, std::string_view name,
                                          bool executable);

}  // namespace platform::companions
