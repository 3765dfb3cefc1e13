/*
 * Turns the program's folder into an ordered list of candidates and takes the first that passes
 * the file checks, treating filesystem errors as a miss instead of an exception.
 */
#include "platform/companions.h"

#include <unistd.h>

namespace platform::companions {

namespace fs = std::filesystem;

std::vector<fs::path> folders_for(const fs::path& exe_dir) {
    std::vector<fs::path> out{exe_dir};
    // "/usr/bin/" names the same folder as "/usr/bin".
    const fs::path dir = exe_dir.has_filename() ? exe_dir : exe_dir.parent_path();
    // A program in /usr/bin adds /usr/lib/kelvor-voice-agent, while a bare relative "bin" has no
    // parent path and adds nothing.
    if (dir.filename() == "bin" && dir.has_parent_path() && dir.parent_path() != dir)
        out.push_back(dir.parent_path() / kInstalledFolder);
    return out;
}

std::optional<fs::path> program_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> find(const fs::path& exe_dir, std::string_view name, bool executable) {
    for (const auto& folder : folders_for(exe_dir)) {
        const fs::path candidate = folder / name;
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        // A file that may not be run is passed over, so a later folder can still supply it.
        if (executable && ::access(candidate.c_str(), X_OK) != 0) continue;
        return candidate;
    }
    return std::nullopt;
}

}  // namespace platform::companions
