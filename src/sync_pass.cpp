// The settings sync pass: pull the account's document, apply its settings
// when newer than config.json, merge the dictionary removals and terms both
// ways, push this device's document back, and sum it up in one sentence.
#include "sync.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "app.h"
#include "auth.h"
#include "config.h"
#include "dictionary.h"
#include "http.h"
#include "languages.h"
#include "logging.h"
#include "pinning.h"
#include "secret.h"
#include "styles.h"
#include "textunits.h"
#include "textutil.h"
#include "timeutil.h"

namespace settings_sync {

namespace {

constexpr std::uint64_t kRequestSecs = 30;
constexpr std::chrono::seconds kRequestLimit{kRequestSecs};

// The pass lock: whole passes, background and `sync_now` alike, one at a time.
std::mutex& syncing() {
    static std::mutex lock;
    return lock;
}

std::mutex g_hook_mutex;
std::function<void()> g_import_hook;

std::string status_text(int status) {
    const std::string_view reason = http::reason_phrase(status);
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

// Unicode white-space runs made one space, none at the ends.
std::string squeeze(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t n = textutil::white_space_length_at(text, i)) {
            i += n;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && !textutil::white_space_length_at(text, i)) ++i;
        if (!out.empty()) out += ' ';
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::string unicode_lower(const std::string& text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// ---- What this program takes from a pulled document -----------------------

// A control character (C0 but, where `lines`, tab and line feed; DEL; C1) or
// a bidirectional embedding, override or isolate control, which would turn
// how the text around it reads.
bool control_or_bidi(char32_t c, bool lines) {
    if (c < 0x20) return !(lines && (c == '\t' || c == '\n'));
    return (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Well-formed UTF-8 of at most `max_chars` scalar values, none of them a
// control or bidirectional mark.
bool acceptable_text(std::string_view text, std::size_t max_chars, bool lines = false) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = textunits::utf8_scalar_at(text, i);
        if (!scalar.valid || ++count > max_chars || control_or_bidi(scalar.value, lines)) return false;
        i += scalar.length;
    }
    return true;
}

// A language code as the language lists name them ("", "auto", "en",
// "pt-BR", "zh_Hant"): the coercion then decides whether this build has it.
bool language_code(std::string_view code) {
    return code.size() <= kMaxIdChars && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

bool polish_level(std::string_view level) {
    return level == "off" || level == "light" || level == "medium" || level == "heavy";
}

// A style the settings can select: a built-in one or one of `custom`.
bool selectable_style(const std::string& id, const std::vector<styles::CustomStyle>& custom) {
    for (const auto& style : styles::builtin_styles())
        if (style.id == id) return true;
    return std::any_of(custom.begin(), custom.end(), [&](const auto& s) { return s.id == id; });
}

bool acceptable_custom_style(const SyncCustomStyle& s) {
    return !s.id.empty() && acceptable_text(s.id, kMaxIdChars) && acceptable_text(s.name, kMaxStyleNameChars) &&
           acceptable_text(s.prompt, kMaxStylePromptChars, true);
}

// The settings `copy` becomes with the document's settings taken in, and how
// many of the document's values were refused (those settings stay as they
// were). The same document taken in twice changes nothing more.
struct Adoption {
    config::AppConfig settings;
    std::size_t refused = 0;
};

Adoption adopt(const SyncDoc& doc, const config::AppConfig& copy) {
    Adoption out{copy};
    config::AppConfig& next = out.settings;
    if (doc.language) {
        if (!language_code(*doc.language)) {
            ++out.refused;
        } else {
            const std::string pulled_language = languages::coerce(copy.sttBackend, copy.model, *doc.language);
            const std::string current = languages::coerce(
                copy.sttBackend, copy.model, copy.languages.size() == 1 ? copy.languages.front() : "auto");
            if (pulled_language != current) {
                next.languages.clear();
                if (pulled_language != "auto") next.languages.push_back(pulled_language);
            }
            next.language = pulled_language;
        }
    }
    if (doc.custom_styles) {
        next.customStyles.clear();
        const std::size_t taken = std::min(doc.custom_styles->size(), kMaxCustomStyles);
        for (std::size_t i = 0; i < taken; ++i) {
            const auto& s = (*doc.custom_styles)[i];
            if (acceptable_custom_style(s)) next.customStyles.push_back({s.id, s.name, s.prompt});
            else ++out.refused;
        }
    }
    if (doc.default_style) {
        auto [style, level] = styles::split_legacy(*doc.default_style);
        if (!selectable_style(style, next.customStyles)) {
            ++out.refused;
        } else {
            next.style = std::move(style);
            if (doc.default_polish && polish_level(*doc.default_polish)) {
                next.polish = *doc.default_polish;
            } else {
                if (doc.default_polish) ++out.refused;
                if (level) next.polish = *level;
            }
        }
    }
    if (doc.style_per_app) {
        next.stylePerApp.clear();
        for (const auto& [app, style] : *doc.style_per_app) {
            const bool fits = !app.empty() && acceptable_text(app, kMaxAppIdChars) && !style.empty() &&
                              acceptable_text(style, kMaxIdChars);
            if (fits && next.stylePerApp.size() < kMaxStylesPerApp) next.stylePerApp.emplace(app, style);
            else ++out.refused;
        }
    }
    return out;
}

// The settings members of `from` put into `to`.
void copy_settings(const SyncDoc& from, SyncDoc& to) {
    to.language = from.language;
    to.default_style = from.default_style;
    to.default_polish = from.default_polish;
    to.custom_styles = from.custom_styles;
    to.style_per_app = from.style_per_app;
}

// This device's settings as its push writes them.
void put_settings(const config::AppConfig& settings, SyncDoc& doc) {
    doc.language = settings.language;
    doc.default_style = settings.style;
    doc.default_polish = settings.polish;
    doc.custom_styles.emplace();
    for (const auto& s : settings.customStyles) doc.custom_styles->push_back({s.id, s.name, s.prompt});
    doc.style_per_app = std::map<std::string, std::string>(settings.stylePerApp.begin(), settings.stylePerApp.end());
}

// The settings of a document as one text, written the same way everywhere.
std::string settings_text(const SyncDoc& doc) {
    SyncDoc settings;
    copy_settings(doc, settings);
    return write_doc(settings);
}

// Settings edited in the same second on two devices: the ones whose text is
// the greater win. Each device compares the platform's document with its own
// settings as it pushes them, which is what the other one pulls from it:
// both pick the same settings, and the document stops changing hands.
bool pulled_wins_tie(const SyncDoc& pulled, const config::AppConfig& settings) {
    SyncDoc own;
    put_settings(settings, own);
    return settings_text(pulled) > settings_text(own);
}

bool same_token(const std::optional<secret::SecretString>& now, const secret::SecretString& began) {
    return now && !now->view().empty() && now->view() == began.view();
}

std::string platform_base() {
    std::string base = auth::server_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// One request to the sync resource: client, bearer, 30 s. A failure is the
// sentence for the user, its causes logged under `what`.
struct Sent {
    http::Response response;
    bool too_large = false;
};

std::expected<Sent, std::string> send(const std::string& url, http::Request request,
                                      const secret::SecretString& token, const Cancelled& cancelled,
                                      std::string_view what, bool limit_body) {
    auto client = http::client_for(url, kRequestSecs);
    if (!client) {
        logging::warn("[sync] {}: {}", what, client.error());
        return std::unexpected(client.error());
    }
    // The device token goes to the platform and nowhere else.
    if (!pinning::is_platform(url)) {
        logging::warn("[sync] {}: {} is not the platform", what, url);
        return std::unexpected(std::string(kUnreachable));
    }
    request.url = url;
    request.headers.insert(request.headers.begin(), {"Authorization", fmt::format("Bearer {}", token.view())});
    request.timeout = kRequestLimit;
    if (cancelled) request.cancelled = cancelled;

    Sent sent;
    bool head_seen = false;
    std::string body;
    if (limit_body) {
        // The body is read to one byte past the limit, never further.
        request.sink = [&](int status, const http::Headers&, std::string_view piece) {
            head_seen = true;
            sent.response.status = status;
            const std::size_t room = kMaxDocBytes + 1 - body.size();
            body.append(piece.substr(0, std::min(room, piece.size())));
            if (body.size() > kMaxDocBytes) {
                sent.too_large = true;
                return false;
            }
            return true;
        };
    }
    auto response = client->send(request);
    if (!response) {
        if (sent.too_large) return sent;
        logging::warn("[sync] {}: {}", what, response.error().with_causes());
        if (head_seen) return std::unexpected(std::string("sync pull: reading the doc"));
        return std::unexpected(std::string(kUnreachable));
    }
    sent.response = std::move(*response);
    if (limit_body) sent.response.body = std::move(body);
    return sent;
}

}  // namespace

void set_import_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_import_hook = std::move(hook);
}

// ---- The pass ----------------------------------------------------------------

PassResult sync_pass(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (!state) return {std::unexpected(std::string("the application is still starting")), false};
    return sync_pass(*state);
}

PassResult sync_pass(app::AppState& state, const Cancelled& cancelled) {
    std::lock_guard pass(syncing());

    const auto token = auth::current_device_token();
    if (!token || token->view().empty()) return {std::unexpected(std::string(kSignInToSync)), false};

    const std::string base = platform_base();
    const std::string url = base + "/v1/sync";
    http::Request get;
    get.method = "GET";
    auto pulled = send(url, std::move(get), *token, cancelled, "pull failed", true);
    if (!pulled) return {std::unexpected(std::move(pulled.error())), false};

    std::optional<SyncDoc> remote;
    const int status = pulled->response.status;
    if (status != 404) {
        if (status < 200 || status > 299)
            return {std::unexpected(fmt::format("sync pull failed: HTTP {}", status_text(status))), false};
        if (pulled->too_large)
            return {std::unexpected(
                        fmt::format("sync pull failed: the synced settings are over {} MB", kMaxDocBytes >> 20)),
                    false};
        auto doc = read_doc(pulled->response.body);
        if (!doc) return {std::unexpected(std::move(doc.error())), false};
        remote = std::move(*doc);
    }

    // The account must be the one the pull was made for.
    if (!same_token(auth::current_device_token(), *token)) return {std::unexpected(std::string(kAccountChanged)), false};

    bool changed = false;
    {
        std::lock_guard save(state.config_save_lock);
        const config::AppConfig copy = state.settings_copy();
        // Times ahead of this clock, this device's own and the pulled one,
        // are brought back to it before they are compared: kept, such a time
        // would outdate every later edit anywhere until the clocks reach it.
        const int64_t now = timeutil::unix_secs();
        config::AppConfig next = copy;
        next.syncedEditedAt = std::min(copy.syncedEditedAt, now);
        // Newer than this device's last edit of the synced settings (a tie
        // goes the same way on every device): taken in, with the other
        // device's time of its edit, so that this device's push does not
        // outdate a later edit made anywhere else.
        const int64_t pulled_at = remote ? std::min(remote->updated_at, now) : 0;
        if (remote && (pulled_at > next.syncedEditedAt ||
                       (pulled_at == next.syncedEditedAt && pulled_wins_tie(*remote, copy)))) {
            Adoption adopted = adopt(*remote, copy);
            if (adopted.refused > 0)
                logging::warn("[sync] {} pulled settings values are not ones this program takes \u2014 those settings "
                              "were left as they were",
                              adopted.refused);
            next = std::move(adopted.settings);
            next.syncedEditedAt = pulled_at;
        }
        const bool values = !config::same_synced(next, copy) || next.languages != copy.languages;
        if (values || next.syncedEditedAt != copy.syncedEditedAt) {
            if (auto saved = config::save_config(next); !saved) return {std::unexpected(saved.error().message), false};
            {
                std::lock_guard settings(state.settings_mutex);
                state.settings = std::move(next);
            }
            changed = values;
        }
    }

    return {push_after_pull(state, base, *token, remote, changed, cancelled), changed};
}

// ---- The second half ---------------------------------------------------------------

void save_new_terms(const std::filesystem::path& path, std::string_view remote_list,
                    std::vector<std::string>& summary) {
    std::set<std::string> known;
    for (const auto& entry : dictionary::load_from(path)) known.insert(dictionary::term_key(entry.word));
    std::vector<std::string> accepted;
    std::size_t not_imported = 0;
    std::size_t refused = 0;
    for (auto& term : remote_terms(remote_list)) {
        // A NUL, a line break or a direction override has no place in a word
        // that is written into the user's text: the dictionary's own rule.
        if (dictionary::word_fault(term) == dictionary::WordFault::Control) {
            ++refused;
            continue;
        }
        if (textunits::scalar_count(term) > kMaxTermChars) {
            ++not_imported;
            continue;
        }
        if (!known.insert(dictionary::term_key(term)).second) continue;
        if (accepted.size() >= kMaxPulledTerms) {
            ++not_imported;
            continue;
        }
        accepted.push_back(std::move(term));
    }

    if (!accepted.empty()) {
        {
            std::function<void()> hook;
            {
                std::lock_guard lock(g_hook_mutex);
                hook = g_import_hook;
            }
            if (hook) hook();
        }
        std::size_t added = 0;
        std::expected<void, std::string> saved;
        {
            std::lock_guard lock(dictionary::lock());
            auto entries = dictionary::read_from(path);
            if (!entries) {
                saved = std::unexpected(entries.error().reason);
            } else {
                // Keys present now: a word the user saved since the first read
                // stays as the user saved it.
                std::set<std::string> present;
                for (const auto& entry : *entries) present.insert(dictionary::term_key(entry.word));
                const std::string created = timeutil::rfc3339_local(std::chrono::system_clock::now());
                for (const auto& term : accepted) {
                    const std::string word(textutil::trim_white_space(term));
                    if (word.empty()) continue;
                    // An entry equal to it ignoring ASCII case has its key:
                    // none is left to replace.
                    if (!present.insert(dictionary::term_key(word)).second) continue;
                    entries->push_back({word, std::nullopt, dictionary::DictSource::Manual, created});
                    ++added;
                }
                if (added > 0) {
                    std::vector<std::pair<std::string, dictionary::DictEntry>> keyed;
                    keyed.reserve(entries->size());
                    for (auto& e : *entries) keyed.emplace_back(unicode_lower(e.word), std::move(e));
                    std::stable_sort(keyed.begin(), keyed.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
                    entries->clear();
                    for (auto& [_, e] : keyed) entries->push_back(std::move(e));
                    // The file was just read whole under the lock: it is
                    // replaced without being read again.
                    if (auto written = config::write_atomically(path, dictionary::serialize(*entries)); !written)
                        saved = std::unexpected(written.error().message);
                }
            }
        }
        if (!saved) {
            logging::warn("[sync] could not save pulled dictionary terms: {}", saved.error());
            summary.push_back(fmt::format("{} dictionary terms could not be saved", accepted.size()));
        } else if (added > 0) {
            summary.push_back(fmt::format("+{} dictionary terms", added));
        }
    }

    if (refused > 0) {
        logging::warn("[sync] {} pulled dictionary terms hold control characters \u2014 not imported", refused);
        summary.push_back(fmt::format("{} dictionary terms with control characters not imported", refused));
    }
    if (not_imported > 0) {
        logging::warn("[sync] the pulled dictionary is over the sync limit \u2014 {} terms not imported", not_imported);
        summary.push_back(
            fmt::format("{} dictionary terms over the {}-term sync limit not imported", not_imported, kMaxPulledTerms));
    }
}

std::optional<std::map<std::string, int64_t>> pushed_tombstones(const std::vector<dictionary::DictEntry>& entries,
                                                                const std::map<std::string, int64_t>& tombstones) {
    std::set<std::string> present;
    for (const auto& entry : entries) present.insert(dictionary::term_key(entry.word));
    std::vector<std::pair<std::string, int64_t>> kept;
    for (const auto& [key, when] : tombstones)
        if (!present.contains(key)) kept.emplace_back(key, when);
    if (kept.empty()) return std::nullopt;
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (kept.size() > kMaxPushedRemovals) kept.resize(kMaxPushedRemovals);
    return std::map<std::string, int64_t>(kept.begin(), kept.end());
}

std::expected<std::string, std::string> push_after_pull(app::AppState& state, const std::string& base,
                                                        const secret::SecretString& token,
                                                        const std::optional<SyncDoc>& pulled, bool settings_changed,
                                                        const Cancelled& cancelled) {
    std::vector<std::string> summary;
    if (settings_changed) summary.push_back("pulled newer remote config");
    const std::filesystem::path path = dictionary::default_path();

    // Removals made on other devices.
    if (pulled && pulled->dictionary_removed) {
        std::lock_guard lock(dictionary::lock());
        auto tombstones = dictionary::load_tombstones_from(path);
        bool raised = false;
        for (const auto& [term, when] : *pulled->dictionary_removed) {
            const std::string key = dictionary::term_key(term);
            if (key.empty()) continue;
            auto [it, added] = tombstones.try_emplace(key, when);
            if (added || when > it->second) {
                it->second = std::max(it->second, when);
                raised = true;
            }
        }
        auto entries = dictionary::load_from(path);
        const auto dropped = dictionary::apply_tombstones_to(entries, tombstones);
        std::expected<void, std::string> saved;
        if (!dropped.empty()) saved = dictionary::save_to(path, entries);
        if (saved && raised) saved = dictionary::save_tombstones_to(path, tombstones);
        if (!saved) logging::warn("[sync] could not apply removed dictionary terms: {}", saved.error());
        else if (!dropped.empty()) summary.push_back(fmt::format("-{} dictionary terms", dropped.size()));
    }

    // The pulled terms, less those removed here.
    std::optional<std::string> remote_list;
    {
        const auto tombstones = dictionary::load_tombstones_from(path);
        if (pulled && pulled->dictionary) {
            std::vector<std::string> kept;
            for (auto& term : remote_terms(*pulled->dictionary))
                if (!tombstones.contains(dictionary::term_key(term))) kept.push_back(std::move(term));
            remote_list = join(kept, ", ");
        }
    }
    if (remote_list) save_new_terms(path, *remote_list, summary);

    // What this device pushes.
    config::AppConfig settings;
    {
        std::lock_guard save(state.config_save_lock);
        settings = state.settings_copy();
    }
    if (!same_token(auth::current_device_token(), token)) return std::unexpected(std::string(kAccountChanged));

    const auto entries = dictionary::load_from(path);
    std::vector<std::string> terms;
    std::set<std::string> pushed_keys;
    std::set<std::string> left_out;
    for (const auto& entry : entries) {
        std::string word = squeeze(entry.word);
        if (word.empty()) continue;
        std::string key = dictionary::term_key(word);
        if (pushed_keys.contains(key)) continue;
        if (word.find(',') != std::string::npos || textunits::scalar_count(word) > kMaxTermChars ||
            terms.size() >= kMaxPushedTerms) {
            left_out.insert(std::move(key));
            continue;
        }
        terms.push_back(std::move(word));
        pushed_keys.insert(std::move(key));
    }
    // Pulled terms this device did not take are carried on unchanged.
    if (remote_list) {
        for (auto& term : remote_terms(*remote_list)) {
            if (term.find(',') != std::string::npos) continue;
            std::string key = dictionary::term_key(term);
            if (pushed_keys.contains(key)) continue;
            left_out.erase(key);
            pushed_keys.insert(std::move(key));
            terms.push_back(std::move(term));
        }
    }

    SyncDoc doc;
    doc.updated_by = "desktop";
    // The settings go out with the time of their last edit, never the time
    // of this pass: a device that changed nothing since it took in another
    // device's settings does not outdate that device's later edit. When
    // they are the pulled settings as this device took them in (same time,
    // nothing refused), the pulled values go back as they came, so that
    // what this device holds in another form (a language it does not
    // offer, custom styles past its five) is not cut for the others; values
    // this device refused are never given back. A time ahead of this clock
    // (an edit saved in this same second) goes out as now.
    const int64_t edited_at = std::max<int64_t>(0, std::min(settings.syncedEditedAt, timeutil::unix_secs()));
    std::optional<Adoption> taken;
    if (pulled && pulled->updated_at == edited_at) taken = adopt(*pulled, settings);
    doc.updated_at = edited_at;
    if (taken && taken->refused == 0 && config::same_synced(settings, taken->settings)) copy_settings(*pulled, doc);
    else put_settings(settings, doc);
    if (!terms.empty()) doc.dictionary = join(terms, ", ");
    doc.dictionary_removed = pushed_tombstones(entries, dictionary::load_tombstones_from(path));
    if (pulled) {
        doc.profile = pulled->profile;
        doc.history_tail = pulled->history_tail;
        doc.snippets = pulled->snippets;
        doc.offline_mode = pulled->offline_mode;
        doc.other = pulled->other;
    }

    http::Request put;
    put.method = "PUT";
    put.headers = {{"Content-Type", "application/json"}};
    put.body = write_doc(doc);
    std::expected<void, std::string> pushed;
    if (auto sent = send(base + "/v1/sync", std::move(put), token, cancelled, "push failed", false); !sent) {
        pushed = std::unexpected(std::move(sent.error()));
    } else if (const int status = sent->response.status; status < 200 || status > 299) {
        pushed = std::unexpected(fmt::format("sync push failed: HTTP {}", status_text(status)));
        logging::warn("[sync] push failed: {}", pushed.error());
    }

    if (!left_out.empty())
        logging::warn("[sync] {} dictionary terms not pushed (over the sync limits, or holding a comma)",
                      left_out.size());

    const std::string lines = join(summary, ", ");
    if (!pushed) {
        if (lines.empty()) return std::unexpected(std::move(pushed.error()));
        return std::unexpected(fmt::format("{}, but the push failed: {}", lines, pushed.error()));
    }
    std::string message = lines.empty() ? std::string("pushed local config") : fmt::format("{} \u00b7 pushed", lines);
    if (!left_out.empty())
        message = fmt::format(
            "{} ({} dictionary terms not pushed: over the {}-term limit, longer than {} characters, or holding a comma)",
            message, left_out.size(), kMaxPushedTerms, kMaxTermChars);
    return message;
}

}  // namespace settings_sync
