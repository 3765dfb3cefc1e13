// File transcription's folder: where transcripts of audio files are kept.
#pragma once

#include <filesystem>

namespace transcribe {

// The data folder's "transcriptions" folder, made (with its parents) when it
// is missing; a failure to make it is ignored.
std::filesystem::path transcriptions_dir();

}  // namespace transcribe
