// A whisper.cpp model file small enough to write at test time (under 2 MB)
// whose every transcription is one fixed phrase, whatever the audio: the
// real `whisper-server` loads it and answers with that phrase.
//
// The ggml file holds the hyper-parameters, a mel filter bank, a vocabulary
// and the weights of a one-layer encoder and decoder. Every weight is zero
// except the decoder's token embeddings, one direction per token of the
// phrase (and the start and end tokens), and its feed-forward block, which
// maps each token to the next one. Attention contributes nothing, so the
// audio never reaches the text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The phrase as whisper tokens, each with its leading space: {" Hello",
// " world."} reads "Hello world.". At most 13 tokens.
void write_tiny_whisper_model(const std::filesystem::path& file, const std::vector<std::string>& tokens);

// The phrase that write_tiny_whisper_model's tokens read as (joined and
// trimmed).
std::string tiny_whisper_phrase(const std::vector<std::string>& tokens);

}  // namespace testsupport
