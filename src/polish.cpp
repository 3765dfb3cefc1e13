// Polish of a selection: the texts around it, the tooltips of the chip and
// the one request that rewrites the passage, pasted back over it.
#include "polish.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "agent.h"
#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "config.h"
#include "correction.h"
#include "hotkey_tap.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "stt/engine.h"
#include "textunits.h"
#include "textutil.h"

namespace polish {

namespace {

constexpr const char* kPath = "/v1/polish-selection";
// A polished passage is at most a few thousand characters of JSON.
constexpr std::size_t kMaxReply = 1024 * 1024;

// The byte offsets at which each character of `text` starts, and its end.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        std::size_t len = 1;
        (void)textutil::decode_utf8_at(text, i, len);
        // Moves on by at least one byte, so a reported length of zero cannot make the loop
        // endless.
        i += std::max<std::size_t>(len, 1);
    }
    // The closing entry makes n characters give n + 1 offsets, so the position just past the last
    // character is a valid index too. An empty text gives the single entry 0.
    starts.push_back(text.size());
    return starts;
}

// Bytes outside A to Z pass through unchanged, so UTF-8 sequences stay whole and the locale plays
// no part.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string last_chars(std::string_view text) {
    const auto starts = char_starts(text);
    const std::size_t count = starts.size() - 1;
    if (count <= kContextChars) return std::string(text);
    // With 1003 characters the index is 3, so the first three are dropped. Cutting at a recorded
    // start never splits a UTF-8 sequence.
    return std::string(text.substr(starts[count - kContextChars]));
}

std::string first_chars(std::string_view text) { return textunits::truncate_scalars(text, kContextChars); }

// Names are matched exactly, case included. A longer name that is not in the table, such as "F5",
// comes back as it is.
std::string keycap(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> kGlyphs[] = {
        {"Cmd", "⌘"},   {"Command", "⌘"}, {"Meta", "⌘"},  {"Ctrl", "⌃"},  {"Control", "⌃"},
        {"Alt", "⌥"},   {"Option", "⌥"},  {"Shift", "⇧"}, {"Tab", "⇥"},   {"Space", "␣"},
        {"Enter", "↩"}, {"Return", "↩"},  {"Escape", "⎋"},
    };
    for (const auto& [name, glyph] : kGlyphs)
        if (key == name) return std::string(glyph);
    // One character: its upper case.
    if (!key.empty() && textunits::is_utf8(key)) {
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(key, 0, len);
        if (len == key.size()) {
            // This ICU mapping is one character to one, so "ß" stays "ß" rather than growing to
            // "SS".
            const auto upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
            std::u16string units;
            if (upper < 0x10000) {
                units.push_back(static_cast<char16_t>(upper));
            } else {
                // Above U+FFFF the character needs a surrogate pair: U+10400 leaves 0x400 after
                // the subtraction, which gives 0xD801 here and 0xDC00 on the next line.
                units.push_back(static_cast<char16_t>(0xD800 + ((upper - 0x10000) >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + ((upper - 0x10000) & 0x3FF)));
            }
            return textunits::to_utf8(units);
        }
    }
    return std::string(key);
}

std::string tooltip(std::string_view label, std::string_view shortcut) {
    constexpr std::string_view kCombo = "combo:";
    if (shortcut.size() <= 5 || !shortcut.starts_with(kCombo)) return std::string(label);
    std::string keys;
    std::string_view rest = shortcut.substr(kCombo.size());
    for (;;) {
        const auto plus = rest.find('+');
        // Without a further "+", `plus` is npos and substr takes the whole remainder, so the last
        // key is added before the loop ends.
        keys += keycap(rest.substr(0, plus));
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // A bare "combo:" has one empty key, which adds nothing; the label then goes out without empty
    // brackets.
    if (keys.empty()) return std::string(label);
    return fmt::format("{} ({})", label, keys);
}

std::string polish_level(std::string_view setting) {
    // Trimmed and lower-cased first, so " Heavy" still counts as "heavy".
    const std::string level = ascii_lower(textutil::trim_white_space(setting));
    if (level == "light" || level == "heavy") return level;
    return "medium";
}

std::string tone_prompt(const config::AppConfig& settings) {
    for (const auto& style : settings.customStyles)
        if (style.id == settings.style) return style.prompt;
    return "";
}

namespace live {

bool qualifies(std::string_view text) {
    if (textutil::trim_white_space(text).empty()) return false;
    if (textunits::scalar_count(text) > kMaxChars) return false;
    int words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = textutil::white_space_length_at(text, i)) {
            in_word = false;
            i += n;
            continue;
        }
        // The short circuit counts a word only at its first character, and the scan stops at the
        // second word. Only white space separates words, so "well-known" is one word and does not
        // qualify.
        if (!in_word && ++words >= 2) return true;
        in_word = true;
        std::size_t len = 1;
        (void)textutil::decode_utf8_at(text, i, len);
        i += std::max<std::size_t>(len, 1);
    }
    return false;
}

Point chip_origin(const axcaret::Rect& c, const axcaret::Rect& screen) {
    const double right = c.x + c.width, bottom = c.y + c.height;
    const double screen_right = screen.x + screen.width, screen_bottom = screen.y + screen.height;
    // Six units right of the character and centred on its height: a box at (100, 200) of 10 by 20
    // gives (116, 196). The y offset is negative when the character is lower than the chip.
    Point p{right + 6, c.y + (c.height - kChipHeight) / 2};
    // No room on the right: under the character instead.
    if (right + 6 + kChipWidth > screen_right) p = Point{c.x, bottom + 4};
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow. On a screen smaller than the chip, the top-left edge wins.
    p.x = std::clamp(p.x, screen.x, std::max(screen.x, screen_right - kChipWidth));
    p.y = std::clamp(p.y, screen.y, std::max(screen.y, screen_bottom - kChipHeight));
    return p;
}

std::optional<std::pair<std::string, std::string>> around_range(std::string_view text, int64_t location,
                                                                int64_t length) {
    if (location < 0 || length < 0) return std::nullopt;
    // Checked before the addition, because signed overflow is undefined behaviour.
    if (length > std::numeric_limits<int64_t>::max() - location) return std::nullopt;
    const int64_t end = location + length;
    const auto starts = char_starts(text);
    // UTF-16 offset of each character boundary.
    std::optional<std::size_t> i, j;
    int64_t offset = 0;
    // Walks the character boundaries while counting UTF-16 units. In "a😀b" they lie at 0, 1, 3 and
    // 4: location 1 with length 2 gives "a" and "b", while location 2 falls inside the pair,
    // matches no boundary and yields none.
    for (std::size_t k = 0;; ++k) {
        if (!i && offset == location) i = k;
        if (!j && offset == end) j = k;
        // Tested after the two comparisons, so the end of the text is also tried as a boundary; a
        // selection reaching the last character needs that.
        if (k + 1 >= starts.size()) break;
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(text, starts[k], len);
        offset += c >= 0x10000 ? 2 : 1;
    }
    // `offset` is now the text's UTF-16 length.
    if (offset < end || !i || !j) return std::nullopt;
    return std::make_pair(std::string(text.substr(0, starts[*i])), std::string(text.substr(starts[*j])));
}

nlohmann::json request_body(const Selection& selection, const config::AppConfig& settings, std::string_view before,
                            std::string_view after, std::optional<std::string> app_name) {
    // nlohmann::json keeps its keys sorted: the body goes out in alphabetical order.
    nlohmann::json body = nlohmann::json::object();
    body["text"] = selection.text;
    body["tone"] = settings.style;
    body["tone_prompt"] = tone_prompt(settings);
    body["polish"] = polish_level(settings.polish);
    body["language"] = settings.language;
    // Each side keeps the part nearest to the selection: the end of `before` and the start of
    // `after`.
    body["context"] = {{"before", last_chars(before)}, {"after", first_chars(after)}};
    if (selection.app) {
        stt::AppRef ref{*selection.app, std::move(app_name)};
        // The "app" key is left out altogether when there is no application or its reference gives
        // no JSON.
        if (auto j = ref.to_json()) body["app"] = std::move(*j);
    }
    return body;
}

namespace {

// Clears the running flag however the polish ends.
struct RunningFlag {
    ~RunningFlag() { POLISH_RUNNING.store(false); }
};

// One polish after the chip went busy (or hid), up to its result state.
void polish_selection(platform::framework::AppHandle& app, const Selection& selection, const std::optional<Point>& at) {
    // Without a point nothing is shown: only the log tells.
    const auto fail = [&] {
        if (at) chip::error(app);
    };
    const auto succeed = [&] {
        if (at) chip::done(app);
    };

    std::shared_ptr<app::AppState> state;
    {
        // The application may be going away while a polish starts.
        app::AppUse use;
        if (use) state = app.try_state<app::AppState>();
    }
    config::AppConfig settings;
    if (state) {
        // The settings are copied under the lock, so the mutex is not held during the network
        // request that follows.
        std::lock_guard lock(state->settings_mutex);
        settings = state->settings;
    }

    auto token = auth::current_device_token();
    if (!token) {
        logging::warn("[polish] no bearer — not sent");
        fail();
        return;
    }

    // Both stay empty when there is no field, its text cannot be read or the range does not fit
    // it. The polish then goes ahead without context.
    std::string before, after;
    if (selection.field) {
        if (auto text = axcaret::macos::read_full_text(selection.field)) {
            if (auto pair = around_range(*text, selection.range.location, selection.range.length)) {
                before = std::move(pair->first);
                after = std::move(pair->second);
            }
        }
    }
    logging::info("[polish] selection {} chars, context {} before / {} after", textunits::scalar_count(selection.text),
                  textunits::scalar_count(before), textunits::scalar_count(after));

    std::optional<std::string> app_name;
    if (selection.app && selection.pid > 0) app_name = focus::macos::running_app_string(selection.pid, "localizedName");
    const nlohmann::json body = request_body(selection, settings, before, after, std::move(app_name));

    // `kPath` begins with a slash, so trailing ones are removed here to keep the joined URL from
    // having two in a row.
    std::string base = auth::server_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + kPath;

    // Each early return in this lambda becomes one error text, so logging and the chip's error
    // state are handled once, below.
    const auto answer = [&]() -> std::expected<nlohmann::json, std::string> {
        // The device token goes to the platform only.
        if (!pinning::is_platform(url)) return std::unexpected(fmt::format("{} is not the platform — not sent", url));
        auto client = http::client_for(url, 60, kMaxReply);
        if (!client) return std::unexpected(fmt::format("no HTTP client: {}", client.error()));
        http::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Authorization", "Bearer " + std::string(token->view())},
                       {"Content-Type", "application/json"}};
        // Invalid UTF-8 in the selection or its context is written as the replacement character;
        // with the default handler `dump` would throw.
        req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto res = client->send(req);
        if (!res) return std::unexpected(fmt::format("{} failed: {}", kPath, res.error().with_causes()));
        if (res->status < 200 || res->status > 299) return std::unexpected(fmt::format("{} HTTP {}", kPath, res->status));
        // Every fault of the body (bad syntax, a number such as 1e400, deep
        // nesting) is an error text here.
        auto parsed = jsonutil::parse(res->body);
        if (!parsed) return std::unexpected(fmt::format("unreadable {} body: {}", kPath, textutil::excerpt(parsed.error())));
        return std::move(*parsed);
    }();
    if (!answer) {
        logging::warn("[polish] {}", answer.error());
        fail();
        return;
    }

    const auto changed = answer->is_object() ? answer->find("changed") : answer->end();
    // Only the JSON boolean true counts, not 1 or "true". A missing key or an answer that is not
    // an object ends as "no change", which the chip shows as done.
    const bool says_changed = answer->is_object() && changed != answer->end() && *changed == true;
    if (!says_changed) {
        logging::info("[polish] no change");
        succeed();
        return;
    }
    const auto text_it = answer->find("text");
    // Controls of the answer never reach the user's field.
    const std::optional<std::string> text =
        text_it != answer->end() && text_it->is_string()
            ? std::optional<std::string>(textutil::writable_text(text_it->get_ref<const std::string&>()))
            : std::nullopt;
    // The comparison uses the text as it would be pasted, after `writable_text`. An answer that
    // claims a change but brings none is treated as a failure, and the field is left alone.
    if (!text || textutil::trim_white_space(*text).empty() || *text == selection.text) {
        logging::warn("[polish] changed but the answer was empty or the same");
        fail();
        return;
    }

    logging::info("[polish] replacing {} chars with {} chars", textunits::scalar_count(selection.text),
                  textunits::scalar_count(*text));
    correction::forget();
    const agent::Target target{selection.field, selection.app, selection.pid};
    // The user may have moved on while the request ran, so the captured text and range go along
    // with the paste.
    const agent::SelectionExpectation expectation{selection.text, selection.range};
    // Without an application state there is nothing to paste through, and this counts as a refused
    // paste.
    const bool pasted = state && agent::paste_once(*state, *text, target, expectation);
    if (!pasted) {
        logging::warn("[polish] the replacement paste was refused");
        fail();
        return;
    }
    succeed();
}

}  // namespace

void run(platform::framework::AppHandle& app, Selection selection) {
    // The exchange tests and sets in one step, so of two simultaneous calls only one goes on. It
    // must come before `RunningFlag` exists, or the losing call would clear the winner's flag on
    // its way out.
    if (POLISH_RUNNING.exchange(true)) return;  // another polish is in flight
    // Declared outside the try block, so the flag is still set while the handler below asks for
    // the error state.
    RunningFlag running;
    // With the stored selection gone, a further press of either chip button finds nothing to act
    // on.
    set_chip_selection(std::nullopt);

    // Taken once, before the request: whether this run shows its states on the chip is settled
    // here and does not change halfway.
    const std::optional<Point> at = selection.origin();
    if (at) chip::busy(app, *at);
    else chip::hide(app);
    // However the polish ends, the spinner gives way to a result.
    try {
        polish_selection(app, selection, at);
    } catch (const std::exception& e) {
        logging::warn("[polish] {}", textutil::excerpt(e.what()));
        if (at) chip::error(app);
    }
}

}  // namespace live

}  // namespace polish
