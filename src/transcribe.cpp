#include "transcribe.h"

#include "config.h"

namespace transcribe {

std::filesystem::path transcriptions_dir() {
    const auto dir = config::persistent_data_dir() / "transcriptions";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace transcribe
