// Counting and clearing the dictation records and kept recordings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace data {

// Non-blank lines of a dictation log; 0 when it cannot be read as UTF-8.
uint64_t dictation_count(const std::filesystem::path& log);

// Deletes kept recordings ("wav" files of the audio folder): all of them, or
// with an age in days only those modified before now minus that age.
// Returns how many were deleted.
uint64_t delete_recordings(std::optional<uint32_t> older_than_days);

}  // namespace data
