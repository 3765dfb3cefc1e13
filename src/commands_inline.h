// The small commands the dispatcher serves itself, on the main thread: the
// recent dictations, the dictionary edits of the Dictionary page, clearing
// history and recordings, the dictation log, the transcriptions folder and
// whether command mode is on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace commands_inline {

commands::Outcome get_recent_dictations(commands::Call& call);
commands::Outcome add_dictionary_entry(commands::Call& call);
commands::Outcome remove_dictionary_entry(commands::Call& call);
commands::Outcome restore_dictionary_entry(commands::Call& call);
commands::Outcome clear_history_and_recordings(commands::Call& call);
commands::Outcome open_dictation_log(commands::Call& call);
commands::Outcome get_dictation_log_path(commands::Call& call);
commands::Outcome open_transcriptions_folder(commands::Call& call);
commands::Outcome command_mode_status(commands::Call& call);

// The user dictionary's files, which the dictionary module provides at
// start-up (were they missing, the three dictionary edits would fail with
// "{command} failed unexpectedly"). Entries travel as the JSON array the page shows
// ({word, misheard_as?, source, created_at}).
using Json = commands::Json;
using Tombstones = std::map<std::string, int64_t>;
struct DictionaryStore {
    // The one lock of every read-modify-write of dictionary.json and its
    // tombstones (the removal below, the dictionary's own add, the sync).
    std::mutex* lock = nullptr;
    // dictionary.json as stored (a missing or unreadable file: empty).
    std::function<Json(const std::filesystem::path&)> load_from;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const Json&)> save_to;
    // The tombstone file beside the dictionary (missing or invalid: empty).
    std::function<Tombstones(const std::filesystem::path&)> load_tombstones_from;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const Tombstones&)>
        save_tombstones_to;
    // The dictionary of the data folder as stored now.
    std::function<Json()> load;
    // Adds (or replaces) a word with source "manual" under the lock, removing
    // its tombstone; the saved list or the failure's text.
    std::function<std::expected<Json, std::string>(const std::string& word, const std::optional<std::string>& misheard)>
        add;
    // Hands a word to the learned-word queue behind its Undo card, source
    // "manual".
    std::function<void(const std::string& word, const std::optional<std::string>& misheard)> propose;
};
DictionaryStore& dictionary_store();

// The whitespace-separated parts joined with one space, ASCII letters
// lower-cased: the key of a removed word in the tombstone file.
std::string term_key(std::string_view text);

// The removal under the dictionary lock: every entry whose word equals the
// trimmed `word` (ASCII letters compared without case, other bytes exactly)
// goes; when one went, the rest is saved and the tombstone of `word` set to
// `now` (seconds since the epoch). The remaining entries, or a file failure.
std::expected<Json, std::string> remove_entry(const std::filesystem::path& dictionary, std::string_view word,
                                              int64_t now);

}  // namespace commands_inline
