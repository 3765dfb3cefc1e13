#include "finalize/pipeline_write.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "app.h"
#include "axcaret.h"
#include "continuation.h"
#include "hotkey_tap.h"
#include "latency.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "platform/workspace.h"
#include "textunits.h"
#include "textutil.h"

namespace finalize::pipeline {

using namespace std::chrono;
namespace ax = platform::accessibility;

namespace {

constexpr milliseconds kPoll{30};
constexpr milliseconds kUntouched{1200};
constexpr milliseconds kUnreadableGrace{600};
// How often one write looks for its field again after its handle stopped
// answering.
constexpr int kMaxRefinds = 3;
constexpr int kMaxAncestors = 63;
constexpr std::string_view kDocsHost = "docs.google.com";

std::string opt_num(std::optional<int32_t> v) { return v ? std::to_string(*v) : std::string("none"); }
std::string opt_num(std::optional<std::size_t> v) { return v ? std::to_string(*v) : std::string("none"); }

bool is_ws(char32_t c) { return textutil::is_white_space(c); }

// The first and last code points of a UTF-8 text.
std::optional<char32_t> first_cp(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t len = 0;
    return textutil::decode_utf8_at(s, 0, len);
}
std::optional<char32_t> last_cp(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    std::size_t len = 0;
    const char32_t c = textutil::decode_utf8_at(s, i, len);
    if (i + len != s.size()) return static_cast<unsigned char>(s.back());
    return c;
}

int64_t ms_since(WaitClock& clock, steady_clock::time_point t) {
    return duration_cast<milliseconds>(clock.now() - t).count();
}

// The Google Docs check: "AXURL" of the field and of its ancestors, up to
// the first value that begins with "http". A field of GTK itself (not of a
// web page inside a GTK program, whose toolkit is the web engine's) holds no
// page: its ancestors, some fifteen in a GTK 4 editor, each read whole, are
// not read.
bool in_google_docs(const axcaret::Element& field) {
    auto backend = ax::system();
    if (!backend) return false;
    auto gtk = [](const std::string& kit) {
        return std::ranges::equal(kit, std::string_view("gtk"),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    if (auto kit = backend->toolkit(field); kit && gtk(*kit)) return false;
    std::vector<std::string> urls;
    axcaret::Element e = field;
    for (int level = 0; e && level <= kMaxAncestors; ++level) {
        if (auto node = backend->read_node(e); node && node->url) {
            urls.push_back(*node->url);
            if (node->url->starts_with("http")) break;
        }
        auto parent = backend->parent(e);
        if (!parent || !*parent) break;
        e = *parent;
    }
    return std::ranges::any_of(urls, [](const std::string& u) { return is_google_docs_url(u); });
}

// ---- the paste loop

struct Baseline {
    std::string text;
    std::string squashed;
    std::string staged;
    std::string staged_squashed;
    bool replace = false;
    std::string selection;
    std::size_t count_before = 0;
};

struct Landing {
    enum class Kind : uint8_t {
        Landed,
        NeverShown,
        ChangedOther,
        Unverifiable,
        FocusMoved,
        KeyboardFailed,
        SelectionGone
    };
    Kind kind = Kind::Unverifiable;
    int64_t after_ms = 0;
    uint32_t reposts = 0;
    SettleResult settle;
};

Landing stop_for(PostResult r) {
    switch (r) {
        case PostResult::Posted: return {Landing::Kind::Unverifiable};
        case PostResult::FocusElsewhere: return {Landing::Kind::FocusMoved};
        case PostResult::NotConfirmed: return {Landing::Kind::KeyboardFailed};
    }
    return {Landing::Kind::KeyboardFailed};
}

// The selection replaced by the staged text, and nothing else changed.
bool spliced(const Baseline& b, std::string_view read) {
    const std::string& base = b.text;
    const std::string& sel = b.selection;
    if (sel.empty() || sel.size() > base.size()) return false;
    if (read.size() != base.size() - sel.size() + b.staged.size()) return false;
    std::size_t diff = 0;
    while (diff < base.size() && diff < read.size() && base[diff] == read[diff]) ++diff;
    for (std::size_t p = base.find(sel); p != std::string::npos && p <= diff; p = base.find(sel, p + 1)) {
        std::string_view tail = std::string_view(base).substr(p + sel.size());
        if (!read.ends_with(tail)) continue;
        if (read.substr(p, b.staged.size()) == b.staged) return true;
    }
    return false;
}

struct Loop {
    const Contract& contract;
    const keyboard::KeyboardHandle& keyboard;
    WaitClock& clock;
    Baseline base;
    bool full = false;  // the saved field's text, else the window before the caret
    int64_t window = 0;
    // How far a rich-text field is read on either side of its caret's block
    // (units of the blocks beside it): the window, and the selection a
    // replace takes out.
    int64_t reach = 0;
    // The field read in full mode: the saved one, or the one found again
    // after its handle stopped answering.
    axcaret::Element field;
    // The field was found again while the loop ran: what it shows is judged,
    // but the ⌘V is neither posted again nor typed.
    bool refound = false;
    int refinds = 0;

    // The field's text. A rich-text editor keeps each block as an object
    // mark in its own text: the blocks around the caret are read in their
    // place, as far as a paste could reach, however long the rest of the
    // field is (a reply above a quoted thread of thousands of lines).
    std::optional<std::string> read_field() const {
        auto shown = axcaret::macos::read_shown_text(field, reach, reach);
        if (!shown) return std::nullopt;
        return textunits::to_utf8(shown->text);
    }
    std::optional<std::string> read() const {
        if (full) return read_field();
        return axcaret::macos::read_anchor(window, 0);
    }
    std::size_t copies_in(std::string_view text) const {
        const std::size_t n = count_squashed(squash_ws(text), base.staged_squashed);
        return n > base.count_before ? n - base.count_before : 0;
    }

    Landing run();
    SettleResult settle(std::string landed_read, uint32_t posts);
};

Landing Loop::run() {
    const bool field_saved = bool(contract.field);
    if (auto r = post_paste(keyboard, contract.pid, field_saved, 1); r != PostResult::Posted) return stop_for(r);
    const auto t0 = clock.now();
    auto last_post = t0;
    uint32_t reposts = 0;
    std::optional<steady_clock::time_point> unreadable;

    for (;;) {
        clock.sleep_for(kPoll);
        // A read shows the field as it stood when the read began, or later:
        // one that began before the ⌘V could land says nothing of it however
        // late it returns (a field read block by block can take seconds).
        // Untouched counts from when the read began.
        const auto began = clock.now();
        auto now_read = read();
        if (!now_read && full && axcaret::macos::element_gone(field)) {
            // The handle no longer names the field: the accessibility helper
            // was started again (it stalled or ended), or the application
            // rebuilt the field. Ask for the field again before judging; a
            // ⌘V that is only late must not be posted again or typed over.
            axcaret::Element again;
            if (++refinds <= kMaxRefinds) again = axcaret::macos::focused_field_of(int(contract.pid));
            if (!again) {
                logging::warn(
                    "[write] the field stopped answering and pid {} shows no focused text field to read instead — the "
                    "⌘V stands, not reposted or typed",
                    contract.pid);
                return {Landing::Kind::Unverifiable};
            }
            logging::info(
                "[write] the field stopped answering (the accessibility helper started again, or the app rebuilt "
                "it) — reading the focused field of pid {} instead; no repost or typing from here",
                contract.pid);
            field = std::move(again);
            refound = true;
            continue;
        }
        if (!now_read) {
            last_post = clock.now();
            if (!unreadable) {
                if (contract.pid == 0) return {Landing::Kind::Unverifiable};
                unreadable = clock.now();
                logging::info("[write] field went unreadable — knocking the AX tree of pid {}", contract.pid);
                axcaret::macos::wake_ax_tree(int(contract.pid));
                continue;
            }
            if (clock.now() - *unreadable < kUnreadableGrace) continue;
            return {Landing::Kind::Unverifiable};
        }
        const std::string& r = *now_read;
        bool untouched = r == base.text;
        if (!untouched) {
            const std::string squashed = squash_ws(r);
            if (count_squashed(squashed, base.staged_squashed) > base.count_before ||
                (base.replace && spliced(base, r))) {
                Landing landing{Landing::Kind::Landed, ms_since(clock, t0), reposts};
                // After reposts, or when the one ⌘V pasted the passage more
                // than once (an application that doubled the keystroke).
                if (reposts > 0 || copies_in(r) > 1) landing.settle = settle(r, reposts + 1);
                return landing;
            }
            if (squashed != base.squashed) return {Landing::Kind::ChangedOther};
            untouched = true;  // white space only
        }
        if (began - last_post < kUntouched) continue;

        if (refound) {
            // Untouched as far as the field found again shows: the ⌘V may
            // still be on its way. Wait as long as reposts would, then leave
            // it unverified.
            if (duration_cast<seconds>(began - t0).count() <= 2) continue;
            logging::warn(
                "[write] the field found again still reads as before the ⌘V — not posting it again or typing over "
                "one that may be late");
            return {Landing::Kind::Unverifiable};
        }

        if (base.replace) {
            auto sel = axcaret::macos::selected_text(field);
            if (!sel || squash_ws(*sel) != squash_ws(base.selection)) {
                if (base.staged_squashed == squash_ws(base.selection)) {
                    logging::warn(
                        "[write] the field is unchanged and the selection is gone or unreadable — an identical "
                        "replace may or may not have landed; not reposting");
                    return {Landing::Kind::Unverifiable};
                }
                logging::warn(
                    "[write] the selection this ⌘V was to replace is gone and the field is unchanged — not "
                    "reposting or typing, which would insert instead; left on the clipboard");
                return {Landing::Kind::SelectionGone};
            }
        }
        if (duration_cast<seconds>(began - t0).count() > 2) return {Landing::Kind::NeverShown};
        ++reposts;
        if (clipboard::current_text() != std::optional(base.staged)) {
            logging::warn(
                "[write] the field is untouched and the clipboard no longer holds the staged text — not reposting "
                "over it");
            return {Landing::Kind::NeverShown};
        }
        logging::info(
            "[write] the field has been untouched for {}ms — the keystroke was lost, or is late; posting it again "
            "(repost {}), and taking back out any extra copy a late one leaves",
            kUntouched.count(), reposts);
        if (auto p = post_paste(keyboard, contract.pid, field_saved, reposts + 1); p != PostResult::Posted)
            return stop_for(p);
        last_post = clock.now();
    }
}

// A repost answered a keystroke that looked lost; when the first one was
// only late, the passage is now in the field more than once.
SettleResult Loop::settle(std::string landed_read, uint32_t posts) {
    std::size_t copies = copies_in(landed_read);
    auto last_rise = clock.now();
    while (copies < posts) {
        clock.sleep_for(kPoll);
        const auto began = clock.now();
        auto r = read();
        const std::size_t now_copies = r ? copies_in(*r) : 0;
        if (now_copies > copies) {
            copies = now_copies;
            last_rise = clock.now();
            continue;
        }
        // No more copies: as in the loop, a read speaks for the time it
        // began, so the wait ends with one that began 1.2 s after the last
        // rise (a failed read is retried until then).
        if ((r ? began : clock.now()) - last_rise >= kUntouched) break;
    }
    using K = SettleResult::Kind;
    if (copies < 2) return {K::OneCopy, 0};
    if (!full) {
        logging::warn(
            "[write] {} late ⌘V(s) pasted the passage again, and with no field to read there is no proving where "
            "the copies sit — not removing them",
            copies - 1);
        return {K::ExtrasKept, copies - 1};
    }
    // The text as the loop reads it, with the caret in it: a field's own
    // text and its caret, or a rich-text editor's blocks around the caret
    // with the caret placed among them (its own text holds a mark per block,
    // which its caret counts).
    auto shown = axcaret::macos::read_shown_text(field, reach, reach);
    std::optional<axcaret::Range> sel;
    if (shown && shown->own) {
        sel = axcaret::macos::selected_range_of(field);
    } else if (shown && shown->caret) {
        sel = axcaret::Range{*shown->caret, 0};
    }
    const std::optional<std::u16string> value = shown ? std::optional(std::move(shown->text)) : std::nullopt;
    if (!value || !sel || sel->length != 0) {
        logging::warn(
            "[write] {} late ⌘V(s) pasted the passage again, and the field or its caret could not be read (or text "
            "is selected) — not removing the extra copies",
            copies - 1);
        return {K::ExtrasKept, copies - 1};
    }
    const std::size_t k = copies_in(textunits::to_utf8(*value));
    if (k <= 1) return {K::OneCopy, 0};

    // The copies must sit back to back right before the caret of an
    // otherwise unchanged field (UTF-16 units).
    const auto base_units = int64_t(textunits::utf16_length(base.text));
    const auto len = int64_t(value->size());
    const int64_t d = len - base_units;
    const int64_t c = sel->location;
    bool back_to_back = d > 0 && d % int64_t(k) == 0 && c >= d && c <= len;
    const int64_t u = back_to_back ? d / int64_t(k) : 0;
    if (back_to_back) {
        for (std::size_t i = 0; i < k && back_to_back; ++i) {
            auto slice = value->substr(std::size_t(c - d + int64_t(i) * u), std::size_t(u));
            back_to_back = squash_ws(textunits::to_utf8(slice)) == base.staged_squashed;
        }
        std::u16string rest = value->substr(0, std::size_t(c - d)) + value->substr(std::size_t(c));
        back_to_back = back_to_back && squash_ws(textunits::to_utf8(rest)) == base.squashed;
    }
    if (!back_to_back) {
        logging::warn(
            "[write] {} late ⌘V(s) pasted the passage again, but the copies are not back to back before the caret "
            "in an otherwise unchanged field — not removing them",
            k - 1);
        return {K::ExtrasKept, k - 1};
    }
    logging::info("[write] {} late ⌘V(s) pasted the passage again — removing the extra copies", k - 1);
    const std::u16string extras = value->substr(std::size_t(c - d + u), std::size_t(d - u));
    const std::u16string expected = value->substr(0, std::size_t(c - d + u)) + value->substr(std::size_t(c));
    const auto presses = uint32_t(keystrokes_for(textunits::to_utf8(extras), field));
    if (send_backspaces(keyboard, contract.pid, presses, "removing a late ⌘V's copy") != SendResult::Sent)
        return {K::ExtrasKept, k - 1};
    const AwaitResult seen = await_field(field, expected.size(), squash_ws(textunits::to_utf8(expected)), reach);
    if (seen.seen_after) {
        logging::info("[write] the extra copies went after {}ms — one copy remains", seen.seen_after->count());
        return {K::ExtrasRemoved, k - 1};
    }
    logging::warn("[write] backspaced the extra copies, but the field never read as one copy (it holds {} units)",
                  opt_num(seen.last_units));
    return {K::ExtrasKept, k - 1};
}

// ---- staging and mapping

// `view`: the field at the caret the text goes to (none: not readable).
std::string spaced(const std::string& text, Spacing spacing, const std::optional<axcaret::CaretView>& view) {
    std::string staged = text;
    auto before = view && spacing == Spacing::BothSides ? axcaret::char_beside_caret_in(*view, true) : std::nullopt;
    auto after = view ? axcaret::char_beside_caret_in(*view, false) : std::nullopt;
    auto text_first = first_cp(text), text_last = last_cp(text);
    if (before) {
        auto c = first_cp(*before);
        if (c && !is_ws(*c) && !(text_first && is_ws(*text_first))) staged.insert(0, " ");
    }
    if (after) {
        auto c = first_cp(*after);
        if (c && !is_ws(*c) && !(text_last && is_ws(*text_last))) staged.push_back(' ');
    }
    return staged;
}

// The class of the window in front when it is a terminal of the contract's
// application (none otherwise).
std::optional<std::string> terminal_in_front(uint32_t pid) {
    auto ws = platform::workspace::system();
    auto front = ws ? ws->frontmost() : std::nullopt;
    if (!front || (pid != 0 && front->pid != int(pid)) || !keyboard::is_terminal_window(front->window_class)) {
        return std::nullopt;
    }
    return front->window_class;
}

// A terminal is typed into: a Ctrl+V there is a key of the shell's, and a
// paste key of its own (if any) is not the same in every terminal. Line
// breaks go in as spaces, so that nothing runs before the user presses
// Return; the clipboard is not touched.
WriteOutcome typed_into_terminal(const Contract& contract, const std::string& staged, const std::string& window_class,
                                 const keyboard::KeyboardHandle& keyboard) {
    logging::info("[write] the window in front is a terminal ({}) — typing the text, no paste key", window_class);
    auto span = latency::span_for(contract.id, "type_terminal");
    auto typed = keyboard.type_text_exact(keyboard::for_terminal(staged), keys_gate(contract.pid));
    if (typed) {
        latency::event_for(contract.id, "text_written");
        return WriteOutcome::TypedFallback;
    }
    logging::error("[write] typing into the terminal failed ({}) — not confirmed written", typed.error());
    return WriteOutcome::NoKeyboard;
}

WriteOutcome typed_when_staging_failed(const Contract& contract, const std::string& staged,
                                       const keyboard::KeyboardHandle& keyboard) {
    logging::warn("[write] clipboard write failed — typing instead");
    if (contract.pid != 0) {
        if (auto where = focus_elsewhere(contract.pid)) {
            logging::warn(
                "[write] keyboard focus is in {}, not {} — not typing into another app; the text is in history",
                describe(*where), contract.pid);
            return WriteOutcome::HistoryOnly;
        }
    }
    auto span = latency::span_for(contract.id, "type_fallback");
    auto typed = keyboard.type_text_exact(staged, keys_gate(contract.pid));
    if (typed) {
        latency::event_for(contract.id, "text_written");
        return WriteOutcome::TypedFallback;
    }
    logging::error("[write] the clipboard and the keystroke fallback both failed ({}) — not confirmed written",
                   typed.error());
    return WriteOutcome::NoKeyboard;
}

WriteOutcome unverified(const Contract& contract, const std::string& staged, uint64_t token, bool continuation) {
    if (contract.reactivated) {
        logging::warn(
            "[write] pasted after an app switch and the result could not be verified — left on the clipboard; press "
            "⌘V if it did not land");
        return left_on_clipboard(staged, token);
    }
    if (continuation) {
        logging::warn(
            "[write] the replacement for deleted text could not be verified — left on the clipboard; press ⌘V if it "
            "did not land");
        return left_on_clipboard(staged, token);
    }
    // Nothing shows that the text arrived: it may be in the document, or
    // nowhere (a window off the accessibility bus, a page that refused the
    // paste). The user's clipboard still comes back — it is theirs — and
    // the pill says that the text is kept under Recent.
    logging::warn("[write] the paste could not be confirmed — the text is kept under Recent in case it did not land");
    finish_staged(contract.id, token);
    return WriteOutcome::PastedUnverified;
}

}  // namespace

std::string squash_ws(std::string_view text) { return continuation::squeezed(text); }

std::size_t count_squashed(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t p = haystack.find(needle); p != std::string_view::npos; p = haystack.find(needle, p + needle.size()))
        ++n;
    return n;
}

bool is_google_docs_url(std::string_view url) {
    CURLU* h = curl_url();
    if (!h) return false;
    bool docs = false;
    const std::string s(url);
    if (curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
            std::string lower(host);
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            docs = lower == kDocsHost;
            curl_free(host);
        }
    }
    curl_url_cleanup(h);
    return docs;
}

AwaitResult await_field(const axcaret::Element& field, std::size_t expected_units,
                        const std::string& expected_squashed, int64_t reach) {
    auto clock = wait_clock();
    const auto start = clock->now();
    AwaitResult out;
    for (bool first = true;; first = false) {
        if (!first) {
            if (duration_cast<seconds>(clock->now() - start).count() > 2) return out;
            clock->sleep_for(kPoll);
        }
        if (auto shown = axcaret::macos::read_shown_text(field, reach, reach)) {
            const std::u16string& v = shown->text;
            out.last_units = v.size();
            if (v.size() == expected_units && squash_ws(textunits::to_utf8(v)) == expected_squashed) {
                out.seen_after = duration_cast<milliseconds>(clock->now() - start);
                return out;
            }
        }
    }
}

PostResult post_paste(const keyboard::KeyboardHandle& keyboard, uint32_t pid, bool field_saved, uint32_t attempt) {
    // The focus read once, for the rule and the log line.
    const std::optional<int32_t> front = focus::macos::frontmost_pid();
    const std::optional<int32_t> focused = focused_pid();
    if (pid != 0) {
        if (auto where = focus_rule(pid, front, focused)) {
            logging::warn(
                "[write] NOT posting ⌘V (attempt {}) — keyboard focus is in {}, not the contract pid {}; the text "
                "stays on the clipboard",
                attempt, describe(*where), pid);
            return PostResult::FocusElsewhere;
        }
    }
    logging::info("[write] posting ⌘V (attempt {}) — contract pid {}, frontmost {}, keyboard focus {}, field {}",
                  attempt, pid, opt_num(front), opt_num(focused), field_saved ? "saved" : "none");
    auto r = keyboard.paste_gated(keys_gate(pid));
    if (!r) {
        logging::warn("[write] the ⌘V (attempt {}) was not confirmed posted — {}", attempt, r.error());
        return PostResult::NotConfirmed;
    }
    if (*r) {
        logging::warn(
            "[write] NOT posting ⌘V (attempt {}) — keyboard focus left the contract pid {} while it was queued; the "
            "text stays on the clipboard",
            attempt, pid);
        return PostResult::FocusElsewhere;
    }
    return PostResult::Posted;
}

WriteOutcome write_final(app::AppState& state, const Contract& contract, const std::string& text,
                         std::optional<std::string>& replaced) {
    std::shared_ptr<const keyboard::KeyboardHandle> keyboard;
    {
        std::lock_guard lock(state.keyboard_mutex);
        keyboard = state.keyboard;
    }
    if (!keyboard) {
        logging::error("No keyboard handle — cannot paste at the caret; keeping the text on the clipboard");
        return stage_for_manual_paste(text) ? WriteOutcome::ManualPaste : WriteOutcome::HistoryOnly;
    }
    return write_staged(contract, text, *keyboard, replaced, false);
}

WriteOutcome paste_delivered(const Contract& contract, const std::string& text,
                             const keyboard::KeyboardHandle& keyboard, Spacing spacing) {
    std::optional<std::string> scratch;
    return write_staged(contract, text, keyboard, scratch, true, spacing);
}

WriteOutcome write_staged(const Contract& captured, const std::string& text, const keyboard::KeyboardHandle& keyboard,
                          std::optional<std::string>& replaced, bool continuation, Spacing spacing) {
    // A saved field whose handle no longer answers (the accessibility helper
    // was started again since the capture, or the application rebuilt the
    // field) is looked for again: the focused text field of the contract's
    // application. Found, it is the field from here on; not found, the
    // write posts one ⌘V and reads nothing back — the desktop's focused
    // element need not be that field, and judging by it could post again.
    Contract contract = captured;
    bool field_lost = false;
    bool refound = false;
    if (contract.field && axcaret::macos::element_gone(contract.field)) {
        if (auto again = axcaret::macos::focused_field_of(int(contract.pid))) {
            logging::info(
                "[write] the saved field stopped answering (the accessibility helper started again, or the app "
                "rebuilt it) — found the focused field of pid {} again",
                contract.pid);
            contract.field = std::move(again);
            refound = true;
        } else {
            logging::warn(
                "[write] the saved field stopped answering and pid {} shows no focused text field — one ⌘V, not "
                "read back",
                contract.pid);
            contract.field = nullptr;
            field_lost = true;
        }
    }
    const bool field_saved = bool(contract.field);
    Baseline base;

    // Replace a non-blank selection of the saved field; otherwise insert,
    // spaced from the characters beside the caret. Both from one read of
    // the field the text goes to (the focused element when none was saved).
    std::optional<axcaret::CaretView> view;
    {
        auto span = latency::span_for(contract.id, "caret_check");
        if (auto at = field_saved ? contract.field : axcaret::macos::focused_element())
            view = axcaret::macos::read_caret_view(at, 2, 2);
    }
    if (field_saved && view) {
        if (auto sel = axcaret::selected_text_in(*view); sel && !textutil::trim_white_space(*sel).empty()) {
            logging::info("[write] replacing selection ({} chars)", textunits::scalar_count(std::string_view(*sel)));
            replaced = *sel;
            base.replace = true;
            base.selection = *sel;
        }
    }
    base.staged = base.replace ? text : spaced(text, spacing, view);

    if (auto front = terminal_in_front(contract.pid)) {
        return typed_into_terminal(contract, base.staged, *front, keyboard);
    }

    std::optional<uint64_t> token;
    {
        auto span = latency::span_for(contract.id, "clipboard_set");
        token = stage_over_user_clipboard(base.staged);
    }
    if (!token) return typed_when_staging_failed(contract, base.staged, keyboard);

    auto clock = wait_clock();
    Landing landing;
    {
        auto span = latency::span_for(contract.id, "verify");
        Loop loop{contract, keyboard, *clock, {}, false, 0};
        loop.field = contract.field;
        loop.base = std::move(base);
        Baseline& b = loop.base;
        b.staged_squashed = squash_ws(b.staged);

        if (field_saved && in_google_docs(contract.field)) {
            logging::info("[write] this field never shows a paste land (Google Docs) — posting ⌘V once, unverified");
            landing = stop_for(post_paste(keyboard, contract.pid, field_saved, 1));
        } else {
            loop.window = 3 * int64_t(textunits::utf16_length(b.staged)) + 64;
            loop.reach = loop.window + int64_t(textunits::utf16_length(b.selection));
            std::optional<std::string> baseline;
            if (field_saved) {
                baseline = loop.read_field();
                loop.full = baseline.has_value();
            }
            // Without the saved field to read, the window before the caret of
            // the desktop's focused element; not when the field was lost or
            // found again just now, which leaves no proof that element is it.
            if (!baseline && !field_lost && !refound) baseline = axcaret::macos::read_anchor(loop.window, 0);
            if (baseline && axcaret::macos::has_object_mark(*baseline)) {
                // Part of the field's text is an object whose own text cannot
                // be read: a paste into it may never show. One ⌘V stands
                // unverified; a repost could land a second copy.
                logging::info(
                    "[write] the field holds objects whose text cannot be read — posting ⌘V once, unverified");
                baseline.reset();
            }
            if (!baseline) {
                landing = stop_for(post_paste(keyboard, contract.pid, field_saved, 1));
            } else {
                b.text = std::move(*baseline);
                b.squashed = squash_ws(b.text);
                b.count_before = count_squashed(b.squashed, b.staged_squashed);
                landing = loop.run();
            }
        }
        base = loop.base;
    }

    using L = Landing::Kind;
    using S = SettleResult::Kind;
    switch (landing.kind) {
        case L::Landed:
            if (landing.reposts == 0 && landing.settle.kind == S::ExtrasRemoved)
                logging::info("[write] landed after {}ms — the ⌘V pasted the passage more than once: {} extra "
                              "copy(ies) landed and were removed",
                              landing.after_ms, landing.settle.extras);
            else if (landing.reposts == 0 && landing.settle.kind == S::ExtrasKept)
                logging::warn("[write] landed after {}ms — the ⌘V pasted the passage more than once: {} extra "
                              "copy(ies) of the passage are in the document",
                              landing.after_ms, landing.settle.extras);
            else if (landing.reposts == 0)
                logging::info("[write] landed after {}ms", landing.after_ms);
            else if (landing.settle.kind == S::OneCopy)
                logging::info(
                    "[write] landed after {}ms and {} repost(s) — one copy arrived, so the other ⌘V(s) were dropped",
                    landing.after_ms, landing.reposts);
            else if (landing.settle.kind == S::ExtrasRemoved)
                logging::info(
                    "[write] landed after {}ms and {} repost(s) — a ⌘V was late, not lost: {} extra copy(ies) landed "
                    "and were removed",
                    landing.after_ms, landing.reposts, landing.settle.extras);
            else
                logging::warn(
                    "[write] landed after {}ms and {} repost(s) — a ⌘V was late, not lost: {} extra copy(ies) of the "
                    "passage are in the document",
                    landing.after_ms, landing.reposts, landing.settle.extras);
            finish_staged(contract.id, *token);
            return WriteOutcome::Pasted;
        case L::NeverShown: {
            if (contract.pid != 0) {
                if (auto where = focus_elsewhere(contract.pid)) {
                    logging::warn(
                        "[write] the field never showed the text, and keyboard focus is now in {} — not typing it into "
                        "another app; left on the clipboard",
                        describe(*where));
                    return left_on_clipboard(base.staged, *token);
                }
            }
            logging::warn("[write] the field never showed the text — typing it instead");
            auto typed = keyboard.type_text_exact(base.staged, keys_gate(contract.pid));
            if (typed) {
                finish_staged(contract.id, *token);
                return WriteOutcome::TypedFallback;
            }
            logging::error("[write] keystroke fallback not confirmed — text left on clipboard");
            return left_on_clipboard(base.staged, *token);
        }
        case L::ChangedOther:
            logging::warn(
                "[write] the field changed after the ⌘V, but not into the text we staged (the app normalised it, or "
                "the user typed) — NOT verified, and not typed again, which would duplicate a paste that most likely "
                "landed");
            return unverified(contract, base.staged, *token, continuation);
        case L::Unverifiable:
            logging::warn(
                "[write] could not read the field back — the ⌘V was posted but NOT verified; if this text did not "
                "appear, this is the line that says why");
            return unverified(contract, base.staged, *token, continuation);
        case L::FocusMoved: return left_on_clipboard(base.staged, *token);
        case L::KeyboardFailed:
            logging::warn("[write] the keyboard did not confirm the ⌘V — not retrying or typing; left on the clipboard");
            return left_on_clipboard(base.staged, *token);
        case L::SelectionGone: return left_on_clipboard(base.staged, *token);
    }
    return left_on_clipboard(base.staged, *token);
}

}  // namespace finalize::pipeline
