/*
 * Each handler reads its arguments from the Call and answers with a Reply or, on failure, a JSON
 * text as the unexpected value. The dictionary edits work through the slots of one shared
 * DictionaryStore, which must be filled first; each handler checks the slots it needs before using
 * them. remove_entry does the actual removal and expects that check to have been made. The history
 * in memory is read and cleared under history_mutex, while its file and the dictation log are
 * handled outside that lock.
 */
#include "commands_inline.h"

#include "app_session.h"
#include "config.h"
#include "data.h"
#include "dictionary.h"
#include "hooks.h"
#include "logging.h"
#include "platform/launcher.h"
#include "qol_support.h"
#include "textunits.h"
#include "textutil.h"
#include "transcribe.h"
#include "tray.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace commands_inline {

namespace fs = std::filesystem;
using commands::Call;
using commands::Outcome;
using commands::Reply;

namespace {

// Paths are answered as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) { return textunits::lossy_utf8(p.string()); }

// The migration runs before the path is handed out, so each command that shows, counts or empties
// the log goes through it first.
fs::path dictation_log() {
    config::migrate_into_persistent("dictation.jsonl");
    return config::persistent_data_dir() / "dictation.jsonl";
}

// Folding a letter does not change its length, so texts of different byte length can be told apart
// at once.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The dictionary fills its slots when the program starts; a call that finds
// them empty is a fault of the build, not an answer for the user.
Outcome not_installed(std::string_view command) {
    logging::error("[dictionary] {} was called before the dictionary was installed", command);
    return std::unexpected(Json(fmt::format("{} failed unexpectedly", command)));
}

std::optional<std::string> opt_text(const Call& c, std::string_view key) { return c.args.opt_str(key); }

}  // namespace

// Built on the first call, so start-up code can fill the slots whatever the order in which other
// static objects are built.
DictionaryStore& dictionary_store() {
    static DictionaryStore store;
    return store;
}

// For example "  New   York " gives "new york"; a text of white space alone gives an empty key.
std::string term_key(std::string_view text) {
    std::string out;
    size_t i = 0;
    // The length in bytes of the white space at this position, 0 when there is none, so the skip
    // below steps over a multi-byte space whole.
    auto space_at = [&](size_t at) {
        if (size_t n = textutil::white_space_length_at(text, at)) return n;
        return size_t(0);
    };
    while (i < text.size()) {
        while (i < text.size() && space_at(i)) i += space_at(i);
        const size_t start = i;
        while (i < text.size() && !space_at(i)) ++i;
        // Only reached with nothing left after trailing white space; leaving here keeps a space
        // from being added at the end of the key.
        if (i == start) break;
        if (!out.empty()) out += ' ';
        for (size_t k = start; k < i; ++k) {
            const char c = text[k];
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

// The slots are used unchecked, so the caller must have made sure that they are filled. Loading,
// filtering and both saves share one lock, so no other holder of it can change the files in
// between.
std::expected<Json, std::string> remove_entry(const fs::path& dictionary, std::string_view word, int64_t now) {
    auto& store = dictionary_store();
    std::lock_guard lock(*store.lock);
    Json entries = store.load_from(dictionary);
    // Anything but an array counts as an empty list: nothing can match, and the file is not
    // rewritten.
    if (!entries.is_array()) entries = Json::array();
    const std::string_view t = textutil::trim_white_space(word);
    Json kept = Json::array();
    for (auto& e : entries) {
        // An entry without a text under "word" cannot match and is kept as it is.
        const Json* w = e.is_object() && e.contains("word") ? &e["word"] : nullptr;
        if (w && w->is_string() && ascii_equal_ignoring_case(w->get_ref<const std::string&>(), t)) continue;
        kept.push_back(e);
    }
    // Nothing matched, so neither file is written and no tombstone is set.
    if (kept.size() == entries.size()) return entries;
    // The dictionary is saved before the tombstone, so a failed save here leaves no tombstone for
    // a word that is still listed.
    if (auto saved = store.save_to(dictionary, kept); !saved) return std::unexpected(saved.error());
    Tombstones tombs = store.load_tombstones_from(dictionary);
    // The untrimmed word will do, since term_key drops the outer white space itself. A tombstone
    // already under this key gets the new time.
    tombs[term_key(word)] = now;
    if (auto saved = store.save_tombstones_to(dictionary, tombs); !saved) return std::unexpected(saved.error());
    return kept;
}

Outcome get_recent_dictations(Call& c) {
    const uint64_t limit = c.args.integer("limit");
    Json out = Json::array();
    std::lock_guard lock(c.state->history_mutex);
    // Counts from the front of the history; a limit above its size gives all of it, a limit of 0
    // an empty array.
    for (size_t i = 0; i < c.state->history.size() && i < limit; ++i) out.push_back(c.state->history[i]);
    return Reply(std::move(out));
}

Outcome add_dictionary_entry(Call& c) {
    auto& store = dictionary_store();
    if (!store.propose || !store.load) return not_installed("add_dictionary_entry");
    const std::string& word = c.args.str("word");
    std::optional<std::string> misheard = opt_text(c, "misheardAs");
    // The page hears at once of a word the card would not take (the card
    // judges the misheard form trimmed).
    std::optional<std::string> trimmed;
    if (misheard) trimmed = std::string(textutil::trim_white_space(*misheard));
    if (auto fault = dictionary::entry_fault(word, trimmed)) {
        dictionary::log_refused("the word", word, *fault);
        return std::unexpected(Json(std::move(*fault)));
    }
    // The word is only handed on here, so the list answered below may not hold it yet. The
    // misheard form goes on untrimmed.
    store.propose(word, misheard);
    return Reply(store.load());
}

Outcome remove_dictionary_entry(Call& c) {
    auto& store = dictionary_store();
    // All five are checked because remove_entry uses them without looking: a null lock or an empty
    // function would fail there.
    if (!store.lock || !store.load_from || !store.save_to || !store.load_tombstones_from || !store.save_tombstones_to)
        return not_installed("remove_dictionary_entry");
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto done = remove_entry(config::persistent_data_dir() / "dictionary.json", c.args.str("word"), now);
    if (!done) return std::unexpected(Json(done.error()));
    return Reply(std::move(*done));
}

Outcome restore_dictionary_entry(Call& c) {
    auto& store = dictionary_store();
    if (!store.add) return not_installed("restore_dictionary_entry");
    // The add slot takes the dictionary lock itself, so it must not be held here.
    auto done = store.add(c.args.str("word"), opt_text(c, "misheardAs"));
    if (!done) return std::unexpected(Json(done.error()));
    return Reply(std::move(*done));
}

Outcome clear_history_and_recordings(Call& c) {
    const std::string& scope = c.args.str("scope");
    const bool recordings = scope == "recordings" || scope == "all";
    const bool history = scope == "history" || scope == "all";
    // The scope is compared exactly and refused before anything is deleted.
    if (!recordings && !history)
        return std::unexpected(
            Json(fmt::format("unknown scope {} (recordings | history | all)", qol::debug_quoted(scope))));
    std::vector<std::string> parts;
    if (recordings) parts.push_back(fmt::format("{} recordings", data::delete_recordings(std::nullopt)));
    if (history) {
        // Both counts are taken before their file is emptied. This one goes only to the log; the
        // reply gives the number of log entries.
        const size_t items = config::load_history().size();
        // A failure here leaves the dictation log and the history in memory untouched; recordings,
        // if asked for, are already gone.
        if (auto saved = config::save_history({}); !saved) return std::unexpected(Json(saved.error().message));
        const fs::path log = dictation_log();
        const uint64_t entries = data::dictation_count(log);
        // Emptied in place, and only when it is a regular file: whatever
        // else stands there is left alone.
        if (auto emptied = config::open_regular(log, O_WRONLY | O_CREAT | O_TRUNC)) ::close(*emptied);
        logging::info("[data] cleared {} history items, {} log entries", items, entries);
        parts.push_back(fmt::format("{} dictations", entries));
        {
            // The block ends the lock before the menu and tray calls, so neither runs with
            // history_mutex held.
            std::lock_guard lock(c.state->history_mutex);
            c.state->history.clear();
        }
        hooks::refresh_menu(c.app);
        tray::notify_history_changed(c.app);
    }
    std::string joined;
    // With both parts the answer reads like "Deleted 3 recordings and 12 dictations."
    for (const auto& p : parts) joined += (joined.empty() ? "" : " and ") + p;
    return Reply(fmt::format("Deleted {}.", joined));
}

Outcome open_dictation_log(Call&) {
    const fs::path log = dictation_log();
    std::error_code ec;
    (void)fs::status(log, ec);
    if (ec || !fs::exists(log, ec)) {
        // Opened for appending, so a log that does exist but could not be examined keeps its
        // content.
        std::ofstream create(log, std::ios::binary | std::ios::app);
        if (!create) {
            // Copied at once, before another call can change errno.
            const int err = errno;
            return std::unexpected(Json(config::io_error(err).message));
        }
    }
    // Shown selected in the file manager (its folder where none answers).
    if (auto launcher = platform::launcher::system()) launcher->reveal(log.string());
    return Reply(path_text(log));
}

Outcome get_dictation_log_path(Call&) { return Reply(path_text(dictation_log())); }

Outcome open_transcriptions_folder(Call&) {
    const fs::path dir = transcribe::transcriptions_dir();
    // Whether the folder opened is not reported; the reply is null either way.
    if (auto launcher = platform::launcher::system()) (void)launcher->open(dir.string());
    return Reply(nullptr);
}

Outcome command_mode_status(Call&) {
    auto& active = app::session_hooks().command_mode_active;
    // With no hook set the answer is false.
    return Reply(active && active());
}

}  // namespace commands_inline
