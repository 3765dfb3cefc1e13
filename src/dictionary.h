// The user dictionary: the words and names the user wants written exactly
// so, each optionally with the form speech recognition tends to hear. It
// lives in dictionary.json in the data folder, beside the tombstone file
// (dictionary.removed.json) that records when a word was removed here, so
// that a sync can tell a removed word from one never seen.
//
// Every read-change-write of either file holds `lock()` for the whole of it;
// plain reads take no lock and rely on the files being replaced by rename.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictionary {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class DictSource { Manual, Learned };

std::string_view source_name(DictSource source);  // "manual" / "learned"

struct DictEntry {
    std::string word;
    std::optional<std::string> misheard_as;
    DictSource source = DictSource::Manual;
    std::string created_at;  // RFC 3339 local time with its offset

    bool operator==(const DictEntry&) const = default;
};

// Term key -> removal time in whole seconds since the Unix epoch (UTC).
using Tombstones = std::map<std::string, int64_t>;

// The one process-wide, non-reentrant dictionary lock.
std::mutex& lock();

// dictionary.json in the data folder.
fs::path default_path();
// The tombstone file beside a dictionary: its extension replaced by
// "removed.json".
fs::path tombstone_path(const fs::path& dictionary);

// The dictionary of the data folder. The first call in the process first
// sweeps the temporary files that an interrupted write left beside it.
std::vector<DictEntry> load();
// One dictionary file in file order; missing, unreadable or invalid: empty.
std::vector<DictEntry> load_from(const fs::path& path);

// Why a file that exists could not be read (a missing file is no failure).
struct ReadFailure {
    std::string reason;
};
// As `load_from`, telling a missing file (empty list) from one that exists
// but cannot be read or parsed.
std::expected<std::vector<DictEntry>, ReadFailure> read_from(const fs::path& path);
// The reader's rules on a file's text (for the sync and the tests).
std::expected<std::vector<DictEntry>, ReadFailure> parse(std::string_view text);

// The file's text: pretty JSON, two-space indent, no trailing newline.
std::string serialize(const std::vector<DictEntry>& entries);
Json to_json(const DictEntry& entry);
Json to_json(const std::vector<DictEntry>& entries);

// Creates the folder and writes the list atomically. A file already there
// that cannot be read is first moved aside (see `set_aside_unreadable`), so
// the user's words are never silently replaced.
std::expected<void, std::string> save_to(const fs::path& path, const std::vector<DictEntry>& entries);

// The most characters (Unicode scalar values) a dictionary word or its
// misheard form may have: as many as one side of a correction.
inline constexpr std::size_t kMaxWordChars = 2000;

// What keeps a text from being kept as a dictionary word or misheard form,
// judged on the text as it would be stored: a line break, tab or other
// control inside it (C0, DEL, C1, the line and paragraph separators U+2028
// and U+2029, the bidirectional embeddings, overrides and isolates), bytes
// that are not UTF-8, or more than `kMaxWordChars` characters. A control
// counts before the length.
enum class WordFault { Control, TooLong };
std::optional<WordFault> word_fault(std::string_view text);

// The sentence for the user about a word, or its misheard form, that is not
// taken; none when both may be kept. The word is judged trimmed, the misheard
// form as given (a blank one counts as none). Every way a word comes in (the
// dictionary page, the platform's learned words, the learned-word card, the
// file's own add) asks this before showing or writing it.
std::optional<std::string> entry_fault(std::string_view word, const std::optional<std::string>& misheard);

// Logs a warning for a word that was not taken, on one short line:
// [dictionary] {what} "{the word cut to an excerpt}" not taken: {fault}
void log_refused(std::string_view what, std::string_view word, std::string_view fault);

// Adds or replaces one word under the dictionary lock and clears its
// tombstone; the saved list, or the failure's text. A word blank after
// trimming changes nothing and answers the list as stored; one with an
// `entry_fault` changes nothing and answers that fault.
std::expected<std::vector<DictEntry>, std::string> add_to(const fs::path& path, std::string_view word,
                                                          const std::optional<std::string>& misheard,
                                                          DictSource source);
std::expected<std::vector<DictEntry>, std::string> add(std::string_view word,
                                                       const std::optional<std::string>& misheard,
                                                       DictSource source);

// The key of a word in the tombstone file: whitespace runs joined by one
// space, ASCII letters lowered.
std::string term_key(std::string_view text);

std::expected<Tombstones, ReadFailure> read_tombstones_from(const fs::path& dictionary);
Tombstones load_tombstones_from(const fs::path& dictionary);
Tombstones load_tombstones();
std::expected<void, std::string> save_tombstones_to(const fs::path& dictionary, const Tombstones& tombstones);

// Drops every entry created strictly before its word's tombstone (an
// unreadable creation time counts as 0); the dropped words in list order.
std::vector<std::string> apply_tombstones_to(std::vector<DictEntry>& entries, const Tombstones& tombstones);

// The clean-up prompt's sentence about the dictionary; none when empty.
std::optional<std::string> prompt_fragment(const std::vector<DictEntry>& entries);
// The words handed to the speech engine (from the first 40 entries).
std::vector<std::string> stt_terms(const std::vector<DictEntry>& entries);

// When `path` exists but cannot be read as its kind of file, renames it to
// "<name>.unreadable-<local time>" beside itself and logs a warning. Nothing
// happens to a missing or readable file. An error when the move failed: then
// nothing may be written over it.
std::expected<void, std::string> set_aside_unreadable(const fs::path& path, bool tombstones);

// What the user is told of a `dictionary.json` that cannot be read: whether
// the last load of the default file found it unreadable (its words then read
// as none), and the name it was kept under once it was moved aside.
struct Notice {
    bool unreadable = false;
    std::optional<std::string> kept_as;  // "dictionary.json.unreadable-…"
};
Notice notice();
// {"unreadable": bool, "keptAs": name or null}: the `get_dictionary_notice`
// command's answer.
nlohmann::ordered_json notice_json();
// Called once for each time the default file is moved aside, with the name
// it was kept under (the program toasts it and tells the pages).
void set_kept_aside_sink(std::function<void(const std::string& kept_as)> sink);
// The toast's sentence for a file kept under `kept_as`.
std::string kept_aside_sentence(const std::string& kept_as);

// Fills the dispatcher's dictionary commands and the dictation's dictionary
// slots (prompt fragment, speech-engine words) with this module.
void install();

// Tests: forgets that the first load's sweep ran, and the notice.
void reset_first_load_for_tests();

}  // namespace dictionary
