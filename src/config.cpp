// Loading, migrating and saving config.json.
#include "config.h"

#include "jsonutil.h"
#include "languages.h"
#include "logging.h"
#include "mode.h"
#include "platform/keystore.h"
#include "platform_url.h"
#include "styles.h"
#include "textunits.h"
#include "textutil.h"
#include "timeutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace config {

namespace {

// Held by save_config for its whole run; also guards the unusable-file flag.
std::mutex g_settings_file_lock;
// Set by load_config when the file's content could not be used. save_config then keeps a copy of
// the file before writing over it, and clears the flag once the copy exists or the file turns out
// to be gone.
bool g_unusable_file = false;  // guarded by g_settings_file_lock
// Set when the last load found no key in the file and could not ask the key
// store (locked, not answering): the record's empty key then means "not
// known", not "none", and a save must not remove what the store may hold.
// Cleared once a save carries a key of its own. Guarded by
// g_settings_file_lock.
bool g_api_key_unknown = false;

// Counts the bytes that do not continue a UTF-8 character (continuation bytes have the form
// 10xxxxxx): the two bytes C3 A9 count as one.
size_t scalar_count(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Gives the kind and size of a value but not its content, so a warning can mention a setting
// without printing it: "clod" becomes "a 4-character string".
std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string:
            return fmt::format("a {}-character string", scalar_count(v.get_ref<const std::string&>()));
        case Json::value_t::array: return fmt::format("an array of {}", v.size());
        case Json::value_t::object: return fmt::format("an object of {} keys", v.size());
        default: return "a value";
    }
}

std::string ascii_lower_trimmed(std::string_view s) {
    std::string out(textutil::trim_white_space(s));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Brings the speech-service key in step with the key store: a key found in
// the file moves into a persistent store (the caller then rewrites the file
// without it); an empty key in the file is filled from the store.
// Returns true when the file still holds a key that the store now keeps.
bool reconcile_api_key(AppConfig& c, bool& key_unknown) {
    // Reset first, so that only a failed read of the store below can set it.
    key_unknown = false;
    auto store = platform::keystore::system();
    if (!c.openaiApiKey.empty()) {
        // A store that does not persist cannot take over the key, so the key stays in the file and
        // no rewrite is asked for.
        if (!store->persistent()) return false;
        auto stored = store->set(kKeyStoreService, kApiKeyAccount, c.openaiApiKey);
        if (!stored) {
            logging::warn("[config] could not move the speech service key into the key store ({}) — it stays in "
                          "config.json",
                          stored.error().message);
            return false;
        }
        // The record keeps its key for this session; only the text written by save_config leaves
        // it out.
        return true;
    }
    auto found = store->get(kKeyStoreService, kApiKeyAccount);
    if (found) {
        c.openaiApiKey = *found;
    } else if (found.error().kind != platform::keystore::ErrorKind::NotFound) {
        // NotFound is a plain answer that there is no key. Any other error leaves open whether one
        // exists, which the next save has to know.
        logging::warn("[config] could not read the speech service key from the key store ({})",
                      found.error().message);
        key_unknown = true;
    }
    return false;
}

// The key that goes into the file: "" when a persistent store holds it.
// Called with the settings-file lock held.
std::string api_key_for_file(const std::string& key) {
    auto store = platform::keystore::system();
    if (key.empty()) {
        // A key that could not be read was never cleared by the user.
        if (g_api_key_unknown) return {};
        // Reached only when the empty key is a known state, so it means that the key was cleared
        // and the store must forget it too. A failed removal is logged and does not stop the save.
        auto removed = store->remove(kKeyStoreService, kApiKeyAccount);
        if (!removed && removed.error().kind != platform::keystore::ErrorKind::NotFound)
            logging::warn("[config] could not remove the speech service key from the key store ({})",
                          removed.error().message);
        return {};
    }
    g_api_key_unknown = false;  // the user gave a key: it replaces whatever the store holds
    if (!store->persistent()) return key;
    // Asking first spares a write to the store on each save that leaves the key unchanged.
    auto current = store->get(kKeyStoreService, kApiKeyAccount);
    if (current && *current == key) return {};
    auto stored = store->set(kKeyStoreService, kApiKeyAccount, key);
    if (!stored) {
        logging::warn("[config] could not keep the speech service key in the key store ({}) — it stays in "
                      "config.json",
                      stored.error().message);
        // The key goes into the file instead, since otherwise it would be kept nowhere after this
        // session.
        return key;
    }
    return {};
}

// The prefix and the 32 hex digits make the 34 characters that read_sidecar_id accepts. The two
// must agree, or an identifier written now would be refused at the next start.
std::optional<std::string> new_device_id() {
    auto hex = uuid_v4_hex();
    if (!hex) return std::nullopt;
    return "k-" + *hex;
}

// The identifier in the record wins, then the one in the file beside it, then a new one. A new one
// is written beside config.json first, so it can outlast a failed save of the record. save_config
// takes the settings-file lock, so this must not be called with that lock held.
void ensure_device_id(AppConfig& c, bool may_write_back, const fs::path& config_file) {
    const fs::path d = config_file.parent_path() / "device-id";
    // Once config.json itself holds the identifier, the file beside it is not needed and goes. If
    // config.json could not be used, that file stays even when an identifier was salvaged. ENOENT
    // is the ordinary case of no such file.
    if (!c.deviceId.empty()) {
        if (may_write_back && ::unlink(d.c_str()) != 0 && errno != ENOENT)
            logging::warn("[config] could not remove the stand-in device id file ({})", io_error(errno).message);
        return;
    }

    std::string id;
    if (auto existing = read_sidecar_id(d)) {
        id = *existing;
    } else {
        sweep_stale_temps(d);
        auto fresh = new_device_id();
        if (!fresh) {
            // Without random bytes there is no identifier to give; the next
            // start tries again.
            logging::warn("[config] could not keep the device id beside config.json (the system's random source "
                          "failed) — this session's only");
            return;
        }
        id = *fresh;
        auto created = create_atomically(d, id);
        // The file exists although the read above gave nothing: either another process has just
        // made it, or its content is not a valid identifier.
        if (!created && created.error().already_exists()) {
            std::optional<std::string> winner;
            // Gives another writer time to finish: four reads with 10 ms between them, so at most
            // 30 ms of waiting. A valid identifier found here replaces the fresh one, so both
            // processes use the same.
            for (int attempt = 0; attempt < 4 && !winner; ++attempt) {
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                winner = read_sidecar_id(d);
            }
            // A file that still holds no valid identifier after the last read is overwritten with
            // the fresh one.
            if (winner) {
                id = *winner;
            } else if (auto written = write_atomically(d, id); !written) {
                logging::warn("[config] could not keep the device id beside config.json ({}) — this session's only",
                              written.error().message);
            }
        } else if (!created) {
            logging::warn("[config] could not keep the device id beside config.json ({}) — this session's only",
                          created.error().message);
        }
    }
    c.deviceId = id;

    // This saves the whole record, migrated settings included. The file beside config.json remains
    // until the next load finds the identifier in the record and removes it.
    if (may_write_back) {
        if (auto saved = save_config(c); !saved)
            logging::warn("[config] could not persist the new device id in config.json ({}) — kept beside it",
                          saved.error().message);
    } else {
        logging::warn("[config] config.json is unreadable — left as it is; the device id is kept beside it");
    }
}

// Each step tests the version the file came with, so an old file passes through all later steps in
// order. A version 3 file, for example, skips the first steps, has its style split and may get the
// summarize hotkey. The version number itself is raised by load_config afterwards.
void migrate_versions(AppConfig& c) {
    const uint32_t v = c.configVersion;
    // Only a value of exactly 6 is changed; any other is kept.
    if (v == 0 && c.vadTimeoutSecs == 6.0f) c.vadTimeoutSecs = 3.0f;
    if (v <= 1) {
        // The single language becomes a list: "de" gives a list of "de", and "auto" gives an empty
        // one. sync_language later derives the same single value back from it.
        if (c.language == "auto") c.languages.clear();
        else c.languages = {c.language};
        if (c.onboarding.completed) c.onboarding.toured = true;
    }
    if (v <= 2 && c.hotkey == "double-command") c.hotkey = "double-control";
    if (v <= 3) {
        auto [style, level] = styles::split_legacy(c.style);
        c.style = style;
        // A legacy style that yields no level gets "medium".
        c.polish = level.value_or("medium");
    }
    if (v <= 4 && c.summarizeHotkey.empty()) {
        const std::string s = "combo:Control+Option+S";
        // The combination is given only if none of the other five hotkeys uses it; otherwise the
        // summarize hotkey stays empty.
        if (c.hotkey != s && c.commandModeHotkey != s && c.assistantHotkey != s && c.polishHotkey != s &&
            c.meetingHelperHotkey != s)
            c.summarizeHotkey = s;
    }
}

// Steps 2 to 6 of loading: the record as far as the file gives it.
Loaded read_config_file(const fs::path& p) {
    auto text = read_text_file(p);
    if (!text) {
        // A missing file is no fault: the defaults apply and may be written. After any other read
        // error the file must not be overwritten without a copy.
        if (text.error().not_found()) return Loaded{AppConfig::make_default(), true};
        logging::warn("[config] config.json could not be read ({}) — using on-device defaults",
                      text.error().message);
        return Loaded::unreadable(std::nullopt);
    }

    auto parsed = jsonutil::parse(*text);
    if (!parsed) {
        logging::warn("[config] config.json is not valid JSON ({}) — using on-device defaults", parsed.error());
        return Loaded::unreadable(std::nullopt);
    }
    Json value = std::move(*parsed);

    // The identifier is picked out of the raw JSON before the record is read, so it survives when
    // another setting makes the whole record fail.
    std::optional<std::string> salvaged_id;
    std::optional<Json> kept_mode;
    bool mode_present = false;
    if (value.is_object()) {
        if (auto it = value.find("deviceId");
            it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            salvaged_id = it->get<std::string>();
        if (auto it = value.find("mode"); it != value.end()) {
            // A mode that is not a text becomes "" here and so ends in the unrecognised branch.
            std::string normal = it->is_string() ? ascii_lower_trimmed(it->get_ref<const std::string&>()) : "";
            if (normal == "cloud" || normal == "local") {
                *it = normal;
                mode_present = true;
            } else {
                logging::warn("[config] unrecognised mode ({}) — deriving it from the backend instead",
                              describe_value(*it));
                // The unrecognised value is put aside only when the file's version is an integer
                // of at least 6: with version 7 it is kept, with version 5 it is dropped. Signed
                // and unsigned numbers are tested apart because the JSON library stores them as
                // different types.
                auto version = value.find("configVersion");
                if (version != value.end() &&
                    (version->is_number_unsigned() ? version->get<uint64_t>() >= 6
                                                   : version->is_number_integer() && version->get<int64_t>() >= 6))
                    kept_mode = *it;
                // The copy above has to be made first, as erasing destroys the value. Without the
                // erasure read_record would meet a mode that was not recognised.
                value.erase(it);
            }
        }
    }

    auto record = read_record(value);
    if (!record) {
        logging::warn("[config] config.json did not parse ({}) — using on-device defaults", record.error().message);
        return Loaded::unreadable(salvaged_id);
    }

    AppConfig c = std::move(*record);
    // Settings this build does not know are carried along only for a file of a newer version, so
    // that a save does not drop them.
    if (c.configVersion <= kCurrentConfigVersion) {
        c.extra.clear();
    } else {
        logging::warn("[config] config.json is from a newer build (schema {} > {}) — keeping the {} settings this "
                      "build does not know",
                      c.configVersion, kCurrentConfigVersion, c.extra.size());
    }
    // Has to follow the clearing above, which would wipe it out again.
    if (kept_mode) c.extra["mode"] = *kept_mode;
    if (!mode_present) c.mode = AppMode::Local;
    return Loaded{std::move(c), true};
}

}  // namespace

// The false flag is what keeps load_config from saving over the file and makes a later save keep a
// copy first. The salvaged identifier, if there is one, replaces that of the defaults.
Loaded Loaded::unreadable(std::optional<std::string> device_id) {
    Loaded l{AppConfig::make_default(), false};
    l.config.mode = AppMode::Local;
    mode::apply(l.config);
    if (device_id) l.config.deviceId = *device_id;
    return l;
}

// Accepts "k-" followed by 32 lower-case hex digits, with white space around it allowed. Anything
// else, such as a half-written file or upper-case digits, counts as no identifier.
std::optional<std::string> read_sidecar_id(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    const std::string_view t = textutil::trim_white_space(*text);
    if (t.size() != 34 || !t.starts_with("k-")) return std::nullopt;
    for (char c : t.substr(2))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return std::string(t);
}

// These five settings decide whether an edit counts as synced. A synced setting left out here
// could change without its edit time moving.
bool same_synced(const AppConfig& a, const AppConfig& b) {
    return a.language == b.language && a.style == b.style && a.polish == b.polish &&
           a.customStyles == b.customStyles && a.stylePerApp == b.stylePerApp;
}

void note_synced_edit(const AppConfig& before, AppConfig& after) {
    // A time ahead of this clock is brought back to it, whatever the save:
    // kept, it would outdate every other device's edit until the clock
    // reaches it.
    const int64_t now = timeutil::unix_secs();
    // With the clock at 1000, an earlier time of 1400 becomes 1000, while 900 stays 900.
    const int64_t had = std::min(before.syncedEditedAt, now);
    after.syncedEditedAt = had;
    if (same_synced(before, after)) return;
    // The added second makes the new time later than the old one even when two edits fall into the
    // same second: had 1000 and now 1000 give 1001.
    after.syncedEditedAt = std::max(now, had + 1);
}

// One chosen language is used as it is; none or several give "auto". A translation target other
// than "en" must be among the chosen languages: with "de" and "fr" chosen, "fr" stays and "es" is
// cleared.
void sync_language(AppConfig& c) {
    c.language = c.languages.size() == 1 ? c.languages.front() : "auto";
    if (c.translateTo.empty() || c.translateTo == "en") return;
    for (const auto& l : c.languages)
        if (l == c.translateTo) return;
    c.translateTo.clear();
}

// A missing, unreadable or invalid file still yields a usable record, built from the defaults. The
// steps below depend on their order, since several use what an earlier one has filled in or
// cleared.
AppConfig load_config() {
    const fs::path p = config_path();
    sweep_stale_temps(p);

    Loaded loaded = read_config_file(p);
    AppConfig& c = loaded.config;
    bool key_unknown = false;
    const bool key_moved = reconcile_api_key(c, key_unknown);

    {
        // Both flags must be set before anything below saves, because save_config decides by them.
        // The block releases the lock again, as save_config takes the same mutex and would
        // otherwise block forever.
        std::lock_guard lock(g_settings_file_lock);
        g_unusable_file = !loaded.may_write_back;
        g_api_key_unknown = key_unknown;
    }
    mode::apply(c);

    // Filled in before migrate_versions, which splits the style of an older file and so does not
    // meet an empty one.
    if (c.style.empty()) {
        if (c.cleanupLevel == "light") c.style = "light";
        else if (c.cleanupLevel == "heavy") c.style = "heavy";
        else c.style = "polished";
    }
    // Cleared before the migration too, so that the hotkey of a disabled assistant does not keep
    // the summarize hotkey from getting its combination.
    if (!c.assistantEnabled) c.assistantHotkey.clear();
    migrate_versions(c);
    c.openaiEndpoint = platform_url::migrate_legacy(c.openaiEndpoint);
    c.authServer = platform_url::migrate_legacy(c.authServer);
    // Raised only after migrate_versions has used the old number. A higher number from a newer
    // build is left as it is.
    if (c.configVersion < kCurrentConfigVersion) c.configVersion = kCurrentConfigVersion;
    // This derives the language from the list; the next step then fits it to the speech backend
    // and model, so the two cannot be swapped.
    sync_language(c);
    c.language = languages::coerce(c.sttBackend, c.model, c.language);
    // The first five styles are kept; the others are missing from the file after the next save.
    if (c.customStyles.size() > 5) c.customStyles.resize(5);

    // Settings kept before the time of the last synced edit was: they count
    // as edited now. So do settings edited while the clock was ahead: that
    // time would outdate every other device's edit until the clock reaches
    // it. The new time is written at once so that it stays the same from one
    // start to the next.
    const int64_t now = timeutil::unix_secs();
    const bool stamped = c.syncedEditedAt == kSyncedEditUnknown || c.syncedEditedAt > now;
    if (stamped) c.syncedEditedAt = now;

    // Noted before ensure_device_id fills in the identifier, since afterwards it could not be told
    // whether the file had one.
    const bool had_device_id = !c.deviceId.empty();
    ensure_device_id(c, loaded.may_write_back, p);

    // The key now lives in the key store; take it out of the file. (A new
    // device identifier has just saved the record, which did the same.)
    if ((key_moved || stamped) && loaded.may_write_back && had_device_id) {
        if (auto saved = save_config(c); !saved)
            logging::warn("[config] could not rewrite config.json {} ({})",
                          key_moved ? "without the speech service key" : "with the time of the last synced edit",
                          saved.error().message);
    }
    return c;
}

// The lock is held throughout, so two saves cannot mix. The text is made first, then an unusable
// old file is kept under another name, and only then is config.json written. A failure in the
// earlier steps leaves config.json as it was.
std::expected<void, SaveError> save_config(const AppConfig& config) {
    const fs::path p = config_path();
    std::lock_guard lock(g_settings_file_lock);

    // The flag covers a file that could be read but not understood. The read below also catches
    // one that has become unreadable since the last load; a missing file needs no copy.
    bool copy_needed = g_unusable_file;
    if (auto text = read_text_file(p); !text && !text.error().not_found()) copy_needed = true;

    AppConfig copy = config;
    if (copy.configVersion < kCurrentConfigVersion) copy.configVersion = kCurrentConfigVersion;
    // Changes only the copy, so the caller's record keeps its key. The store is given the key
    // before the file without it is written.
    copy.openaiApiKey = api_key_for_file(copy.openaiApiKey);

    std::string text;
    try {
        text = to_pretty_string(copy);
    } catch (const std::exception& e) {
        return std::unexpected(SaveError{e.what()});
    }

    if (copy_needed) {
        std::string base = p.filename().string();
        // The name goes into new file names and into log text, so one that is not UTF-8 is
        // replaced by the usual name.
        if (base.empty() || !textunits::is_utf8(base)) base = "config.json";
        const std::string stamp = timeutil::local_stamp(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
        std::optional<IoError> failure;
        std::optional<std::string> kept;
        bool vanished = false;
        // Tries the stamped name alone, then the same name with -1 up to -99. The stamp is exact
        // to the second, so a second copy within that second needs a number.
        for (int n = 0; n < 100 && !kept && !failure && !vanished; ++n) {
            std::string name = n == 0 ? fmt::format("{}.unreadable-{}", base, stamp)
                                      : fmt::format("{}.unreadable-{}-{}", base, stamp, n);
            fs::path k = p.parent_path() / name;
            // A hard link keeps the old content without reading it, so it can work for a file that
            // cannot be opened, and it does not replace an existing name. It relies on
            // write_atomically putting a new file in place, since writing into the old one would
            // change the kept content too.
            if (::link(p.c_str(), k.c_str()) == 0) {
                kept = name;
                break;
            }
            int err = errno;
            if (err == ENOENT) {
                // The file has gone in the meantime, so there is nothing left to keep and the save
                // can go on.
                vanished = true;
                break;
            }
            if (err == EEXIST) continue;

            // No hard links here: copy the file instead.
            int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                if (errno == ENOENT) {
                    vanished = true;
                    break;
                }
                failure = io_error(errno);
                break;
            }
            auto out = new_private_file(k);
            if (!out) {
                ::close(in);
                // The name was taken after all; the next number is tried, and the source file is
                // opened again.
                if (out.error().already_exists()) continue;
                failure = out.error();
                break;
            }
            std::optional<IoError> copy_error;
            char buf[8192];
            for (;;) {
                ssize_t r = ::read(in, buf, sizeof buf);
                // A read interrupted by a signal is repeated, as no data was lost.
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    copy_error = io_error(errno);
                    break;
                }
                if (r == 0) break;
                // One write may take only part of the buffer: if 5000 of 8192 bytes go out, the
                // next round writes the other 3192 from offset 5000.
                for (ssize_t off = 0; off < r;) {
                    ssize_t w = ::write(*out, buf + off, static_cast<size_t>(r - off));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        copy_error = io_error(errno);
                        break;
                    }
                    off += w;
                }
                // The break on a write error leaves only the inner loop; this one ends the reading
                // as well.
                if (copy_error) break;
            }
            // The copy has to reach the disk before the original is replaced, or a crash could
            // lose both.
            if (!copy_error && ::fsync(*out) != 0) copy_error = io_error(errno);
            ::close(in);
            ::close(*out);
            if (copy_error) {
                ::unlink(k.c_str());
                // The partial copy has been removed, so it cannot be mistaken for a complete one,
                // and the save is given up below.
                failure = copy_error;
                break;
            }
            kept = name;
        }

        if (vanished) {
            // Cleared so that later saves do not look for something to keep again.
            g_unusable_file = false;
        } else if (kept) {
            logging::warn("[config] the unreadable config.json is kept as {}; saving these settings over it", *kept);
            g_unusable_file = false;
        } else {
            // Without a copy nothing is written, so the unreadable file stays in place. No
            // recorded failure means that all 100 names were taken.
            std::string cause = failure ? failure->message : "no free name to keep it under";
            return std::unexpected(
                SaveError{fmt::format("config.json could not be read, and a copy of it could not be kept ({})", cause)});
        }
    }

    if (auto written = write_atomically(p, text); !written) return std::unexpected(SaveError{written.error().message});
    return {};
}

// Puts both flags back to their starting values, as if no load had run.
void reset_unusable_flag_for_tests() {
    std::lock_guard lock(g_settings_file_lock);
    g_unusable_file = false;
    g_api_key_unknown = false;
}

bool unusable_flag_for_tests() {
    std::lock_guard lock(g_settings_file_lock);
    return g_unusable_file;
}

// ---- Recent history -----------------------------------------------------

std::vector<std::string> load_history() {
    // Done before the read, so that the list is looked for only after any migration.
    migrate_into_persistent("history.json");
    const fs::path path = persistent_data_dir() / "history.json";
    sweep_stale_temps(path);
    auto text = read_text_file(path);
    // A missing file, a failed read and invalid JSON all give an empty list; the caller cannot
    // tell them apart.
    if (!text) return {};
    auto parsed = jsonutil::parse(*text);
    if (!parsed) return {};
    try {
        const Json& v = *parsed;
        if (!v.is_array()) return {};
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            // One entry that is not a text discards the whole list rather than being skipped: "a"
            // followed by the number 1 gives an empty list.
            if (!e.is_string()) return {};
            out.push_back(e.get<std::string>());
        }
        return out;
    } catch (const Json::exception&) {
        return {};
    }
}

std::string history_text(const std::vector<std::string>& history) {
    // A speech engine can cut a multi-byte character in two: such bytes are
    // written as U+FFFD rather than losing the whole list.
    return OrderedJson(history).dump(2, ' ', false, Json::error_handler_t::replace);
}

// Replaces the stored list as a whole; an empty list is written as an empty array, which is how
// the history gets cleared. The text is complete before the file is touched, so a failure to build
// it leaves the old list in place.
IoResult save_history(const std::vector<std::string>& history) {
    migrate_into_persistent("history.json");
    const fs::path path = persistent_data_dir() / "history.json";
    std::string text;
    try {
        text = history_text(history);
    } catch (const Json::exception& e) {
        return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), e.what()});
    }
    return write_atomically(path, text);
}

}  // namespace config
