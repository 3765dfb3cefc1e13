/*
 * Keeps the user's dictionary as a JSON list in the data folder, with the removal times of deleted
 * words (tombstones) in a second file beside it. Text from disk goes through parse, which takes
 * the whole list or refuses it. add_to holds lock() while it loads, replaces, sorts and saves, and
 * then clears the word's tombstone. Loading treats an unreadable file as empty, so write_file
 * first moves such a file aside and the notice slot remembers its new name for the user. install
 * must run before the other modules can reach the dictionary through their slots.
 */
#include "dictionary.h"

#include "commands_inline.h"
#include "config.h"
#include "continuation.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "hooks.h"
#include "jsonutil.h"
#include "logging.h"
#include "textunits.h"
#include "textutil.h"
#include "timeutil.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>

namespace dictionary {

namespace {

std::string now_local() { return timeutil::rfc3339_local(std::chrono::system_clock::now()); }

// Folds only A to Z and compares other bytes exactly, so "GitHub" equals "github" but "Ä" and "ä"
// stay two different words.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Unicode white-space runs squeezed to one space, ends trimmed.
std::string squeeze(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size())
            if (size_t n = textutil::white_space_length_at(text, i)) i += n;
            else break;
        const size_t start = i;
        while (i < text.size() && !textutil::white_space_length_at(text, i)) ++i;
        // Nothing but white space was left, so no word follows and no trailing space is added: "
        // New \t York " becomes "New York".
        if (i == start) break;
        if (!out.empty()) out += ' ';
        out.append(text.substr(start, i - start));
    }
    return out;
}

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
    // `i` counts bytes and `count` counts scalars, so the cut falls between characters and not
    // inside a multi-byte one.
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        size_t len = 1;
        (void)textutil::decode_utf8_at(text, i, len);
        i += len;
        ++count;
    }
    return text.substr(0, i);
}

// Uses the root locale, so the sort order does not change with the user's language (a Turkish
// locale would lower "I" to a dotless i).
std::string unicode_lower(const std::string& text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Sorts by the lower-cased word. Each key is made once up front and not again at each comparison,
// and the stable sort leaves words with equal keys in the order they had.
void sort_entries(std::vector<DictEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::pair<std::string, DictEntry>> keyed;
    keyed.reserve(entries.size());
    // std::move is only a cast here: the entry is moved when the pair is built, after
    // unicode_lower has read its word.
    for (auto& e : entries) keyed.emplace_back(unicode_lower(e.word), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.clear();
    for (auto& k : keyed) entries.push_back(std::move(k.second));
}

ReadFailure failure(std::string reason) { return ReadFailure{std::move(reason)}; }

std::expected<DictSource, std::string> read_source(const Json& v) {
    auto named = [](const std::string& s) -> std::optional<DictSource> {
        if (s == "manual") return DictSource::Manual;
        if (s == "learned") return DictSource::Learned;
        return std::nullopt;
    };
    if (v.is_string()) {
        if (auto s = named(v.get_ref<const std::string&>())) return *s;
        return std::unexpected(fmt::format("unknown source `{}`, expected `manual` or `learned`",
                                           v.get_ref<const std::string&>()));
    }
    // The source may also be an object with one key and a null value, so {"learned": null} reads
    // the same as "learned".
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
        if (auto s = named(v.begin().key())) return *s;
    return std::unexpected(std::string("source must be \"manual\" or \"learned\""));
}

// The outer result tells whether the value could be read, the inner one whether there is a
// misheard form. Empty text is kept as an empty form and does not become none.
std::expected<std::optional<std::string>, std::string> read_misheard(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return std::unexpected(std::string("misheard_as must be text or null"));
}

// Reads an entry as an object or as a list by position: word, misheard_as, source, created_at.
// ["Kubernetes", null, "learned"] is therefore complete, and its created_at is filled in. Unknown
// keys of an object are ignored, only the word is required, and `index` counts from 0 in the
// messages.
std::expected<DictEntry, std::string> read_entry(const Json& e, size_t index) {
    DictEntry out;
    const Json* word = nullptr;
    const Json* misheard = nullptr;
    const Json* source = nullptr;
    const Json* created = nullptr;
    if (e.is_object()) {
        for (auto it = e.begin(); it != e.end(); ++it) {
            if (it.key() == "word") word = &it.value();
            else if (it.key() == "misheard_as") misheard = &it.value();
            else if (it.key() == "source") source = &it.value();
            else if (it.key() == "created_at") created = &it.value();
        }
    } else if (e.is_array()) {
        if (e.empty() || e.size() > 4) return std::unexpected(fmt::format("entry {} has {} values", index, e.size()));
        word = &e[0];
        if (e.size() > 1) misheard = &e[1];
        if (e.size() > 2) source = &e[2];
        if (e.size() > 3) created = &e[3];
    } else {
        return std::unexpected(fmt::format("entry {} is neither an object nor a list", index));
    }
    if (!word) return std::unexpected(fmt::format("entry {} has no word", index));
    if (!word->is_string()) return std::unexpected(fmt::format("entry {}: word must be text", index));
    out.word = word->get<std::string>();
    if (misheard) {
        auto m = read_misheard(*misheard);
        if (!m) return std::unexpected(fmt::format("entry {}: {}", index, m.error()));
        out.misheard_as = std::move(*m);
    }
    if (source) {
        auto s = read_source(*source);
        if (!s) return std::unexpected(fmt::format("entry {}: {}", index, s.error()));
        out.source = *s;
    }
    if (created) {
        if (!created->is_string()) return std::unexpected(fmt::format("entry {}: created_at must be text", index));
        out.created_at = created->get<std::string>();
    } else {
        // An entry without a time is stamped anew on each read until it is saved, so
        // apply_tombstones_to takes it as newer than a removal in the past.
        out.created_at = now_local();
    }
    return out;
}

// A file that does not exist comes back as a failure with an empty reason. Callers test for that
// to tell "no file yet" from "cannot be read", so a real failure needs a reason with text in it.
std::expected<std::string, ReadFailure> read_existing(const fs::path& path) {
    auto text = config::read_file(path);
    if (!text) {
        if (text.error().not_found()) return std::unexpected(failure(""));
        return std::unexpected(failure(text.error().message));
    }
    return std::move(*text);
}

std::atomic<bool> first_load_done{false};

// What the user is told of an unreadable default file.
struct NoticeSlot {
    // Guards both the notice and the sink. It is separate from lock(), and is released before the
    // sink is called.
    std::mutex mutex;
    Notice notice;
    std::function<void(const std::string&)> sink;
};
NoticeSlot& notice_slot() {
    // Never deleted, so the slot can still be used by code that runs while the program's static
    // objects are being destroyed.
    static auto* n = new NoticeSlot;
    return *n;
}

// One bad value refuses the whole object. set_aside_unreadable relies on this to decide whether
// the file on disk may be replaced.
std::expected<Tombstones, ReadFailure> parse_tombstones(std::string_view text) {
    auto doc = jsonutil::parse<nlohmann::json>(text);
    if (!doc) return std::unexpected(failure(doc.error()));
    if (!doc->is_object()) return std::unexpected(failure("the removed words are not an object"));
    Tombstones out;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        // is_number_integer is true for unsigned numbers as well, so the second test catches those
        // too large for int64_t: 9223372036854775808 would otherwise turn negative in the
        // conversion.
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
            return std::unexpected(failure(fmt::format("the removal time of `{}` is not a whole number", it.key())));
        out[it.key()] = it->get<int64_t>();
    }
    return out;
}

}  // namespace

std::string_view source_name(DictSource source) { return source == DictSource::Learned ? "learned" : "manual"; }

// Held across a whole load, change and save, so that two changes cannot each start from the same
// old list and lose one. The mutex is not recursive: load_from and save_to leave it to their
// caller, while add_to takes it itself and must not be called with it held.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

fs::path default_path() { return config::persistent_data_dir() / "dictionary.json"; }

// Replaces the last extension only: "dictionary.json" gives "dictionary.removed.json" in the same
// folder.
fs::path tombstone_path(const fs::path& dictionary) {
    fs::path p = dictionary;
    p.replace_extension("removed.json");
    return p;
}

namespace {

// The first known field named twice in one entry of a well-formed list.
class DuplicateFields : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        const bool known = k == "word" || k == "misheard_as" || k == "source" || k == "created_at";
        // A size of 1 means the key belongs to the entry itself: arrays are not put on the stack,
        // and an object nested in a field makes it 2. insert reports false when the key was
        // already there.
        if (keys_.size() == 1 && known && !keys_.back().insert(k).second) {
            duplicate = k;
            return false;  // the first one is enough
        }
        return true;
    }
    bool end_object() override {
        if (!keys_.empty()) keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One set of seen keys for each object that is open at the moment, the innermost last.
    std::vector<std::set<std::string>> keys_;
};

std::optional<std::string> duplicate_entry_field(std::string_view text) {
    DuplicateFields sax;
    (void)Json::sax_parse(text, &sax);
    return sax.duplicate;
}

}  // namespace

// Reads all or nothing: the first entry that fails refuses the list, so a partly read dictionary
// is never saved over the full one. Empty text is not valid JSON and fails too, unlike a file that
// does not exist.
std::expected<std::vector<DictEntry>, ReadFailure> parse(std::string_view text) {
    // Comes first, so that text nested too deep reaches neither of the two parser passes below.
    if (auto deep = jsonutil::too_deep_at(text)) return std::unexpected(failure(jsonutil::too_deep_message(text, *deep)));
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(failure(jsonutil::exception_text(e)));
    }
    // A field given twice in one entry is an error; the parser itself keeps
    // the last, so a second, event-only pass looks for them (a parse
    // callback would copy every value and cost several times the parse).
    if (auto duplicate = duplicate_entry_field(text))
        return std::unexpected(failure(fmt::format("duplicate field `{}`", *duplicate)));
    if (!doc.is_array()) return std::unexpected(failure("the dictionary is not a list"));
    std::vector<DictEntry> out;
    out.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        auto e = read_entry(doc[i], i);
        if (!e) return std::unexpected(failure(e.error()));
        out.push_back(std::move(*e));
    }
    return out;
}

std::expected<std::vector<DictEntry>, ReadFailure> read_from(const fs::path& path) {
    auto text = read_existing(path);
    if (!text) {
        // No file yet is an empty dictionary and not an error.
        if (text.error().reason.empty()) return std::vector<DictEntry>{};
        return std::unexpected(text.error());
    }
    return parse(*text);
}

// Gives an empty list both for a missing file and for one that cannot be read. Use read_from where
// the two must be told apart.
std::vector<DictEntry> load_from(const fs::path& path) { return read_from(path).value_or(std::vector<DictEntry>{}); }

// Loads the default dictionary and records whether it could be read, which load_from does not do.
// The first call in a run also clears out leftover temporary files.
std::vector<DictEntry> load() {
    const fs::path path = default_path();
    // exchange lets exactly one caller through, even when several threads load at the same time.
    if (!first_load_done.exchange(true)) {
        config::sweep_stale_temps(path);
        // The plain "dictionary.json.tmp" of older builds.
        const fs::path tmp = fs::path(path).concat(".tmp");
        struct stat st{};
        // lstat does not follow links, so a symbolic link or a folder of this name is left alone.
        if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const auto age = std::chrono::system_clock::now() -
                             std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) -
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec);
            // A younger file is left in place, since another process may still be writing it.
            if (age > std::chrono::seconds(60)) {
                std::error_code ec;
                if (!fs::remove(tmp, ec) && ec && ec != std::errc::no_such_file_or_directory)
                    logging::warn("[config] could not remove the stale temp {}.tmp ({})", path.filename().string(),
                                  ec.message());
            }
        }
    }
    auto read = read_from(path);
    {
        auto& n = notice_slot();
        std::lock_guard lock(n.mutex);
        // Only this flag follows the latest load. kept_as stays as it is, so the name of a file
        // moved aside is still there for a page that asks later.
        n.notice.unreadable = !read.has_value();
    }
    return read.value_or(std::vector<DictEntry>{});
}

// The sink stays set; only the notice and the first-load flag go back to their start values.
void reset_first_load_for_tests() {
    first_load_done = false;
    auto& n = notice_slot();
    std::lock_guard lock(n.mutex);
    n.notice = {};
}

Notice notice() {
    auto& n = notice_slot();
    std::lock_guard lock(n.mutex);
    return n.notice;
}

nlohmann::ordered_json notice_json() {
    const Notice n = notice();
    return {{"unreadable", n.unreadable},
            {"keptAs", n.kept_as ? nlohmann::ordered_json(*n.kept_as) : nlohmann::ordered_json(nullptr)}};
}

// The sink runs on the thread that saves, and when the save comes from add_to, lock() is still
// held. It must therefore not add a word or take that lock, or it would deadlock.
void set_kept_aside_sink(std::function<void(const std::string& kept_as)> sink) {
    auto& n = notice_slot();
    std::lock_guard lock(n.mutex);
    n.sink = std::move(sink);
}

std::string kept_aside_sentence(const std::string& kept_as) {
    return fmt::format("Your dictionary couldn\u2019t be read, so it was kept as {} in the data folder. New words go "
                       "into a new dictionary.",
                       kept_as);
}

Json to_json(const DictEntry& e) {
    Json o = Json::object();
    o["word"] = e.word;
    // Left out when there is none, which read_entry reads back as none.
    if (e.misheard_as) o["misheard_as"] = *e.misheard_as;
    o["source"] = source_name(e.source);
    o["created_at"] = e.created_at;
    return o;
}

Json to_json(const std::vector<DictEntry>& entries) {
    Json a = Json::array();
    for (const auto& e : entries) a.push_back(to_json(e));
    return a;
}

std::string serialize(const std::vector<DictEntry>& entries) {
    // Bytes that are not UTF-8 are written as U+FFFD; the default handler would throw and the save
    // would fail.
    return to_json(entries).dump(2, ' ', false, Json::error_handler_t::replace);
}

// Makes `path` ready to be replaced. A missing file or one that reads well is left alone; one that
// does not is renamed in its own folder, for example to
// dictionary.json.unreadable-20250304-102030, and to the same name with -2 added if that is taken.
// An error means the unreadable file is still in place.
std::expected<void, std::string> set_aside_unreadable(const fs::path& path, bool tombstones) {
    auto text = read_existing(path);
    std::string reason;
    if (!text) {
        if (text.error().reason.empty()) return {};
        reason = text.error().reason;
    } else if (tombstones) {
        auto parsed = parse_tombstones(*text);
        if (parsed) return {};
        reason = parsed.error().reason;
    } else {
        auto parsed = parse(*text);
        if (parsed) return {};
        reason = parsed.error().reason;
    }
    const std::string stamp = timeutil::local_stamp(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    fs::path aside = fs::path(path).concat(".unreadable-" + stamp);
    std::error_code ec;
    // A name of its own: an earlier file set aside in the same second stays.
    for (int n = 2; fs::symlink_status(aside, ec).type() != fs::file_type::not_found && n < 1000; ++n)
        aside = fs::path(path).concat(fmt::format(".unreadable-{}-{}", stamp, n));
    fs::rename(path, aside, ec);
    if (ec) {
        logging::warn("[dictionary] {} cannot be read ({}) and could not be moved aside ({}); it is left as it is",
                      path.filename().string(), reason, ec.message());
        return std::unexpected(fmt::format("{} cannot be read and could not be moved aside: {}",
                                           path.filename().string(), ec.message()));
    }
    logging::warn("[dictionary] {} cannot be read ({}); kept as {}", path.filename().string(), reason,
                  aside.filename().string());
    // Only the default dictionary is told to the user; a tombstone file or a dictionary at another
    // path is just logged.
    if (!tombstones && path == default_path()) {
        std::function<void(const std::string&)> sink;
        {
            auto& n = notice_slot();
            std::lock_guard lock(n.mutex);
            n.notice = Notice{false, aside.filename().string()};
            // Copied out so that it can be called after the mutex is released; a sink that calls
            // notice() would otherwise deadlock.
            sink = n.sink;
        }
        if (sink) sink(aside.filename().string());
    }
    return {};
}

namespace {

std::expected<void, std::string> write_file(const fs::path& path, const std::string& bytes, bool tombstones) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    // Must come before the write. When the old file can be neither read nor moved, the save stops
    // here, so words that might still be recovered from it are not overwritten.
    if (auto aside = set_aside_unreadable(path, tombstones); !aside) return std::unexpected(aside.error());
    if (auto written = config::write_atomically(path, bytes); !written) return std::unexpected(written.error().message);
    return {};
}

}  // namespace

std::expected<void, std::string> save_to(const fs::path& path, const std::vector<DictEntry>& entries) {
    std::string bytes;
    try {
        // The text is made before the disk is touched, so a failure here leaves the old file as it
        // was.
        bytes = serialize(entries);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonutil::exception_text(e));
    }
    return write_file(path, bytes, false);
}

// The key a removal is stored and looked up under: " New  YORK" gives "new york". Letters outside
// ASCII keep their case. Changing this rule would leave tombstones already on disk without a
// match.
std::string term_key(std::string_view text) {
    std::string out = squeeze(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::expected<Tombstones, ReadFailure> read_tombstones_from(const fs::path& dictionary) {
    auto text = read_existing(tombstone_path(dictionary));
    if (!text) {
        if (text.error().reason.empty()) return Tombstones{};
        return std::unexpected(text.error());
    }
    return parse_tombstones(*text);
}

// An unreadable tombstone file counts as no removals, so no word is dropped because of it.
Tombstones load_tombstones_from(const fs::path& dictionary) {
    return read_tombstones_from(dictionary).value_or(Tombstones{});
}

Tombstones load_tombstones() { return load_tombstones_from(default_path()); }

std::expected<void, std::string> save_tombstones_to(const fs::path& dictionary, const Tombstones& tombstones) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : tombstones) o[k] = v;
    std::string bytes;
    try {
        bytes = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonutil::exception_text(e));
    }
    return write_file(tombstone_path(dictionary), bytes, true);
}

// Counts Unicode scalars and not bytes. Bytes that are not UTF-8 count as Control, and since the
// length is tested after the loop, a text that is both too long and holds a tab reports Control.
// Empty text has no fault.
std::optional<WordFault> word_fault(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        const textunits::Utf8Scalar c = textunits::utf8_scalar_at(text, i);
        if (!c.valid || c.value == '\t' || c.value == '\n' || c.value == 0x2028 || c.value == 0x2029 ||
            textutil::is_unwritable(c.value))
            return WordFault::Control;
        ++chars;
        i += c.length;
    }
    if (chars > kMaxWordChars) return WordFault::TooLong;
    return std::nullopt;
}

std::optional<std::string> entry_fault(std::string_view word, const std::optional<std::string>& misheard) {
    const auto sentence = [](std::string_view what, WordFault fault) {
        if (fault == WordFault::TooLong) return fmt::format("{} can have at most {} characters.", what, kMaxWordChars);
        return fmt::format("{} can\u2019t hold a line break, a tab or another control character.", what);
    };
    // The word is checked trimmed and the misheard form as given, just as add_to stores them: a
    // line feed at the end is dropped from a word but is a fault in a misheard form.
    if (auto fault = word_fault(textutil::trim_white_space(word))) return sentence("A dictionary word", *fault);
    if (misheard && !textutil::trim_white_space(*misheard).empty())
        if (auto fault = word_fault(*misheard)) return sentence("The misheard form", *fault);
    return std::nullopt;
}

void log_refused(std::string_view what, std::string_view word, std::string_view fault) {
    logging::warn("[dictionary] {} \"{}\" not taken: {}", what, textutil::excerpt(textutil::trim_white_space(word)),
                  fault);
}

std::expected<std::vector<DictEntry>, std::string> add_to(const fs::path& path, std::string_view word,
                                                          const std::optional<std::string>& misheard,
                                                          DictSource source) {
    const std::string_view trimmed = textutil::trim_white_space(word);
    if (!trimmed.empty())
        if (auto fault = entry_fault(trimmed, misheard)) {
            log_refused("the word", trimmed, *fault);
            return std::unexpected(std::move(*fault));
        }
    std::lock_guard held(lock());
    std::vector<DictEntry> entries = load_from(path);
    // An empty word is not an error: the caller gets the current list and nothing is written.
    if (trimmed.empty()) return entries;
    // The new entry replaces the old one whole, with its spelling, misheard form, source and time:
    // adding "GitHub" removes "github".
    std::erase_if(entries, [&](const DictEntry& e) { return ascii_equal_ignoring_case(e.word, trimmed); });
    DictEntry added;
    added.word = std::string(trimmed);
    if (misheard && !textutil::trim_white_space(*misheard).empty()) added.misheard_as = *misheard;
    added.source = source;
    added.created_at = now_local();
    entries.push_back(std::move(added));
    sort_entries(entries);
    if (auto saved = save_to(path, entries); !saved) return std::unexpected(saved.error());
    // Without this the old removal would stay on record for a word that is back. The dictionary is
    // already saved here, so an error from the tombstone file means the word is in but its
    // tombstone remains.
    Tombstones tombs = load_tombstones_from(path);
    if (tombs.erase(term_key(trimmed)) > 0)
        if (auto saved = save_tombstones_to(path, tombs); !saved) return std::unexpected(saved.error());
    return entries;
}

std::expected<std::vector<DictEntry>, std::string> add(std::string_view word,
                                                       const std::optional<std::string>& misheard,
                                                       DictSource source) {
    return add_to(default_path(), word, misheard, source);
}

// Takes out the entries created before their word was removed and returns their words. A word
// added again after its removal has a later time and stays. Only the list in memory changes;
// saving is up to the caller.
std::vector<std::string> apply_tombstones_to(std::vector<DictEntry>& entries, const Tombstones& tombstones) {
    std::vector<std::string> dropped;
    std::vector<DictEntry> kept;
    kept.reserve(entries.size());
    for (auto& e : entries) {
        auto t = tombstones.find(term_key(e.word));
        if (t != tombstones.end()) {
            // A time that cannot be parsed counts as 0, so such an entry loses to a removal at a
            // time above 0.
            int64_t created = 0;
            if (auto when = continuation::parse_rfc3339(e.created_at))
                created = std::chrono::floor<std::chrono::seconds>(when->time_since_epoch()).count();
            // Both sides are whole seconds and a tie keeps the word. With a removal at 1000, an
            // entry from 999.9 floors to 999 and is dropped, while one from 1000.4 floors to 1000
            // and stays.
            if (created < t->second) {
                dropped.push_back(e.word);
                continue;
            }
        }
        kept.push_back(std::move(e));
    }
    entries = std::move(kept);
    return dropped;
}

// Takes the first 60 entries in list order and cuts each word, but not its misheard form, to 40
// characters. Squeezing keeps line breaks out of the prompt. Two entries read: GitHub (written as
// spoken: "git hub"), Kubernetes.
std::optional<std::string> prompt_fragment(const std::vector<DictEntry>& entries) {
    if (entries.empty()) return std::nullopt;
    std::string items;
    for (size_t i = 0; i < entries.size() && i < 60; ++i) {
        const DictEntry& e = entries[i];
        std::string item = first_chars(squeeze(e.word), 40);
        if (e.misheard_as) item += " (written as spoken: \"" + squeeze(*e.misheard_as) + "\")";
        if (!items.empty()) items += ", ";
        items += item;
    }
    return "The user's dictionary \u2014 prefer these exact spellings/terms when they appear or are misheard: " +
           items;
}

std::vector<std::string> stt_terms(const std::vector<DictEntry>& entries) {
    std::vector<std::string> out;
    // The limit counts entries and not results, so a blank word among the first 40 uses up a
    // place.
    for (size_t i = 0; i < entries.size() && i < 40; ++i) {
        std::string w = squeeze(entries[i].word);
        if (!w.empty()) out.push_back(std::move(w));
    }
    return out;
}

namespace {

// The command's list back as entries; a list that does not read is never
// written (it would lose words).
std::expected<std::vector<DictEntry>, std::string> entries_of(const commands_inline::Json& list) {
    // Going through text puts the list under the same checks as a file from disk, so what is saved
    // can be loaded again.
    auto parsed = parse(list.dump());
    if (!parsed) return std::unexpected(parsed.error().reason);
    return std::move(*parsed);
}

}  // namespace

void install() {
    auto& store = commands_inline::dictionary_store();
    // load_from and save_to below do not lock, so the commands need this mutex to hold around a
    // load and the save that follows. `add` takes it itself and must be called without it.
    store.lock = &lock();
    store.load_from = [](const fs::path& path) { return to_json(load_from(path)); };
    store.save_to = [](const fs::path& path, const commands_inline::Json& list) {
        auto entries = entries_of(list);
        if (!entries) return std::expected<void, std::string>(std::unexpected(entries.error()));
        return save_to(path, *entries);
    };
    store.load_tombstones_from = [](const fs::path& path) { return load_tombstones_from(path); };
    store.save_tombstones_to = [](const fs::path& path, const commands_inline::Tombstones& t) {
        return save_tombstones_to(path, t);
    };
    store.load = [] { return to_json(load()); };
    store.add = [](const std::string& word,
                   const std::optional<std::string>& misheard) -> std::expected<commands_inline::Json, std::string> {
        auto added = add(word, misheard, DictSource::Manual);
        if (!added) return std::unexpected(added.error());
        return to_json(*added);
    };
    // This slot and the two below read the file anew on each call, so a word just added counts
    // without any refresh.
    finalize::neighbours::slots().dictionary_prompt_fragment = [] { return prompt_fragment(load()); };
    hooks::slots().dictionary_entry_count = [] { return static_cast<uint64_t>(load().size()); };
    finalize::exit_hooks::slots().dictionary_words = [] {
        std::vector<std::string> words;
        for (auto& e : load()) words.push_back(std::move(e.word));
        return words;
    };
}

}  // namespace dictionary
