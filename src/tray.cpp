/*
 * Brings the main window forward, starts the quit, puts state icons on the menu-bar item and keeps
 * the list of recent transcriptions. A finished text enters the shared history at the front, is
 * saved with the list, and is then announced to the pages and the menu. History ids carry an index
 * and a digest of the text, so a later choice finds the same text after the list has moved. One
 * mutex guards the history, another the read-change-write of the status item.
 */
#include "tray.h"
#include "textutil.h"

#include "app.h"
#include "config.h"
#include "hooks.h"
#include "logging.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

namespace tray {

namespace icons {
extern const unsigned char kIdle[], kListening[], kWriting[];
extern const std::size_t kIdle_size, kListening_size, kWriting_size;
bool symbolic(int state, std::string_view& name, std::string_view& svg);
}  // namespace icons

namespace {
// Not cleared here once a quit has begun. The release store pairs with the acquire load in
// quit_requested, so a thread that sees true also sees what was written before the store.
std::atomic<bool> g_quit{false};
constexpr const char* kMain = "main";
}  // namespace

bool quit_requested() { return g_quit.load(std::memory_order_acquire); }

void note_quit_started();

void begin_quit(platform::framework::AppHandle& app) {
    note_quit_started();
    // The flag goes up before the exit is requested, because the run-event callback lets an exit
    // through only when it finds the flag set.
    g_quit.store(true, std::memory_order_release);
    app.request_exit(0);
}

void request_quit(platform::framework::AppHandle& app) {
    logging::info("Quit requested from tray menu");
    begin_quit(app);
}

void present_window(platform::framework::AppHandle& app) {
    if (app.window_exists(kMain)) {
        app.unminimize_window(kMain);
        // A full-screen window is left as it is; when that state can't be read, the window counts
        // as not full screen and is maximized.
        if (!app.is_fullscreen(kMain).value_or(false)) app.maximize_window(kMain);
        app.show_window(kMain);
        app.focus_window(kMain);
    }
    // The window may be gone by the time this runs on the main thread, so it is looked up again.
    // The lambda holds app by reference, so the handle must outlive the posted work.
    app.post_to_main([&app] {
        if (app.window_exists(kMain)) app.bring_to_front(kMain);
    });
}

void show_window(platform::framework::AppHandle& app) {
    present_window(app);
    app.emit("show-home", nullptr);
}

void show_settings(platform::framework::AppHandle& app) {
    present_window(app);
    app.emit("show-preferences", nullptr);
}

void show_meetings(platform::framework::AppHandle& app) {
    present_window(app);
    app.emit("show-meetings", nullptr);
}

// ---- State icons ----------------------------------------------------------

bool state_icon(int state, std::string_view& png, std::string_view& tooltip) {
    auto view = [](const unsigned char* p, std::size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); };
    switch (state) {
        case Idle:
            png = view(icons::kIdle, icons::kIdle_size);
            tooltip = "Tovira";
            return true;
        case Listening:
            png = view(icons::kListening, icons::kListening_size);
            tooltip = "Tovira is listening";
            return true;
        case Writing:
            png = view(icons::kWriting, icons::kWriting_size);
            tooltip = "Tovira is writing";
            return true;
        default:
            return false;
    }
}

std::mutex& status_item_mutex() {
    static std::mutex m;
    return m;
}

void set_state(platform::framework::AppHandle& app, int state) {
    std::lock_guard lock(status_item_mutex());
    auto item = app.status_item();
    if (!item) return;
    std::string_view png, tooltip;
    // An unknown state returns before the item is changed, so the icon on show stays.
    if (!state_icon(state, png, tooltip)) return;
    item->icon_png.assign(png.begin(), png.end());
    item->icon_is_template = true;
    std::string_view name, svg;
    if (icons::symbolic(state, name, svg)) {
        item->icon_name = std::string(name);
        item->icon_svg = std::string(svg);
    }
    item->tooltip = std::string(tooltip);
    app.set_status_item(std::move(*item));
}

// ---- Recent transcriptions ------------------------------------------------

namespace {



}  // namespace

uint64_t text_digest(std::string_view text) {
    uint64_t out = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (ctx) {
        unsigned char key[16] = {};
        unsigned int size = 8, c_rounds = 1, d_rounds = 3;
        // The params hold pointers to size, c_rounds and d_rounds, so these locals must stay alive
        // until EVP_MAC_init has read them.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
            OSSL_PARAM_construct_end(),
        };
        unsigned char tag[8] = {};
        size_t tag_len = 0;
        const unsigned char end = 0xFF;
        if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
            EVP_MAC_update(ctx, &end, 1) == 1 && EVP_MAC_final(ctx, tag, &tag_len, sizeof tag) == 1 && tag_len == 8) {
            // Going from the last byte to the first leaves tag[0] lowest: a tag of 01 followed by
            // seven 00 bytes gives 1. When a step above fails, out stays 0.
            for (int i = 7; i >= 0; --i) out = (out << 8) | tag[i];  // little-endian
        }
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// Index 3 with digest 255 gives "hist_3_ff". resolve_history_id parses this form, so the two must
// change together.
std::string history_item_id(size_t index, std::string_view text) {
    return fmt::format("hist_{}_{:x}", index, text_digest(text));
}

std::string truncate(std::string_view text) {
    std::string flat(text);
    for (char& c : flat)
        if (c == '\n') c = ' ';
    // i moves in bytes while count moves in decoded characters, so the cut falls between
    // characters. A text of exactly 60 comes back whole; one of 61 keeps 60 and gains the
    // ellipsis.
    size_t i = 0, count = 0;
    while (i < flat.size() && count < 60) {
        size_t len;
        textutil::decode_utf8_at(flat, i, len);
        i += len;
        ++count;
    }
    if (i >= flat.size()) return flat;
    return flat.substr(0, i) + "\u2026";
}

namespace {

// An unsigned number with at most one leading "+"; none for anything else.
std::optional<uint64_t> parse_unsigned(std::string_view s, int base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars stops at the first foreign character, so p short of the end rejects "12x"; a
    // value beyond 64 bits arrives as an error. It takes no plus sign itself, so "+5" reads as 5
    // but "++5" fails.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> resolve_history_id(platform::framework::AppHandle& app, std::string_view id) {
    if (id.size() < 5 || !id.starts_with("hist_")) return std::nullopt;
    std::string_view rest = id.substr(5);
    const size_t sep = rest.find('_');
    if (sep == std::string_view::npos) return std::nullopt;
    auto index = parse_unsigned(rest.substr(0, sep), 10);
    auto digest = parse_unsigned(rest.substr(sep + 1), 16);
    if (!index || !digest) return std::nullopt;
    auto state = app.try_state<app::AppState>();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->history_mutex);
    const auto& list = state->history;
    // The index is a hint that the digest must confirm. A text listed at 0 moves to 1 when a new
    // one arrives; the digest at 0 then differs, and the scan below finds it at 1.
    if (*index < list.size() && text_digest(list[*index]) == *digest) return list[*index];
    for (const auto& entry : list)
        if (text_digest(entry) == *digest) return entry;
    return std::nullopt;
}

bool copy_to_clipboard(std::string_view text) {
    if (hooks::clipboard_set_text(text)) {
        size_t chars = 0;
        for (size_t i = 0; i < text.size();) {
            size_t len;
            textutil::decode_utf8_at(text, i, len);
            i += len;
            ++chars;
        }
        logging::info("Copied history item to clipboard ({} chars)", chars);
        return true;
    }
    logging::error("Clipboard copy failed");
    return false;
}

void notify_history_changed(platform::framework::AppHandle& app) {
    app.emit("history-changed", nullptr);
    if (auto payload = hooks::idle_bar_payload(app))
        app.emit_to("overlay", "overlay-idle", platform::framework::Json::parse(payload->dump()));
}

void on_new_transcription(platform::framework::AppHandle& app, std::string_view text) {
    const std::string_view trimmed = textutil::trim_white_space(text);
    if (trimmed.empty()) return;
    auto state = app.try_state<app::AppState>();
    if (!state) return;
    {
        // The block ends before the announcements, so a listener that locks the history does not
        // wait on this thread. Saving under the lock keeps the file in the order of the
        // insertions; a failed save is ignored and the list in memory keeps the text.
        std::lock_guard lock(state->history_mutex);
        state->history.insert(state->history.begin(), std::string(trimmed));
        if (state->history.size() > kRecentMax) state->history.resize(kRecentMax);
        (void)config::save_history(state->history);
    }
    notify_history_changed(app);
    if (app.status_item()) hooks::refresh_menu(app);
}

}  // namespace tray
