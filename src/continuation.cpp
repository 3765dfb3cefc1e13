/*
 * Decides whether a new dictation continues the previous one, by looking for recently logged text
 * directly before the caret. `detect` first weighs the request alone, then the focused app, then
 * the log, and only then reads the text at the caret; a step that yields nothing ends the search
 * with no match. Log lines become candidates newest first, and the first one that fits wins. The
 * text helpers keep no state and compare loosely, on collapsed white space or on bare words.
 */
#include "continuation.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "config.h"
#include "dictationlog.h"
#include "finalize/words.h"
#include "jsonutil.h"
#include "latency.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "textunits.h"
#include "textutil.h"

namespace continuation {

namespace {

bool is_line_break(char32_t c) {
    switch (c) {
        // The last three are the Unicode breaks NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
        case U'\n': case U'\v': case U'\f': case U'\r': case 0x85: case 0x2028: case 0x2029: return true;
        default: return false;
    }
}

// Numbers are added by category because the alphabetic property leaves out digits and signs such
// as "½".
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The pid of the desktop's focused element; none when it cannot be told or
// is not a real process.
std::optional<int32_t> focused_pid() {
    axcaret::Element e = axcaret::macos::focused_element();
    if (!e) return std::nullopt;
    auto pid = platform::accessibility::system()->pid_of(e);
    if (!pid || *pid < 1) return std::nullopt;
    return static_cast<int32_t>(*pid);
}

bool focus_in(int32_t pid) {
    // `focused_pid` yields only 1 and up, so 0 could never match and the accessibility query is
    // spared.
    if (pid == 0) return false;
    auto focused = focused_pid();
    return focused && *focused == pid;
}

// The log's text, or none when it cannot be read: a missing file, one that
// is not a regular file (a folder, a pipe), a read error. Whatever the log
// is, the dictation goes on without a continuation.
std::optional<std::string> read_log() {
    try {
        config::migrate_into_persistent("dictation.jsonl");
        const auto path = dictationlog::log_path();
        std::error_code ec;
        // Tested before reading, since opening a pipe nobody writes to would block. The
        // `error_code` form reports failure as false instead of throwing.
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        // Bytes, not checked as UTF-8 as a whole: a line that is not
        // UTF-8 fails to parse and is skipped like any other damaged line.
        auto text = config::read_file(path);
        if (!text) return std::nullopt;
        return std::move(*text);
    } catch (const std::exception&) {
        // Out of memory for a log too large to hold, or a folder that
        // cannot be named.
        return std::nullopt;
    }
}

// Reads exactly `n` ASCII digits from `at`, with no sign or blanks accepted. `out` is written only
// on success, and the range is checked first, so callers may pass an `at` near the end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

// Trims the ends and turns each inner run of white space into one space: "  a \n b " becomes "a
// b".
std::string squeezed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        if (textutil::is_white_space(c)) {
            // A space is only owed here and paid before the next visible character, so leading and
            // trailing white space never reach the output.
            pending = !out.empty();
        } else {
            if (pending) out.push_back(' ');
            pending = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Reduces text to its lower-case words joined by single spaces, so "Don't, STOP!" becomes "don't
// stop". The root locale keeps the result independent of the user's language, for instance for the
// Turkish i.
std::string word_key(std::string_view text) {
    icu::UnicodeString lower = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lower.toLower(icu::Locale::getRoot());
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out += word;
        word.clear();
    };
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        // Characters outside the basic plane take two UTF-16 units and must be stepped over whole.
        i += U16_LENGTH(c);
        if (c == U'\'' || is_alphanumeric(c)) {
            icu::UnicodeString one(c);
            one.toUTF8String(word);
        } else {
            flush();
        }
    }
    flush();
    return out;
}

bool matches_prev(std::string_view before, std::string_view prev) {
    const std::string p = squeezed(prev);
    // Every string ends with the empty one, so a blank `prev` would otherwise match anywhere.
    if (p.empty()) return false;
    return squeezed(before).ends_with(p);
}

// Counts the line breaks in the white space that ends the text, passing over blanks between them:
// "a\r\n \n" gives 2.
std::size_t trailing_newlines(std::string_view text) {
    const std::u32string cps = finalize::words::code_points(text);
    std::size_t count = 0;
    std::size_t i = cps.size();
    while (i > 0) {
        const char32_t c = cps[i - 1];
        if (!textutil::is_white_space(c)) break;
        if (is_line_break(c)) {
            ++count;
            if (c == U'\n' && i >= 2 && cps[i - 2] == U'\r') --i;  // CR LF is one break
        }
        --i;
    }
    return count;
}

// Keeps the last `kCapChars` scalars, the part nearest the caret. Skipping whole scalars from the
// front means the cut never splits a UTF-8 sequence.
std::string cap_prev(std::string_view text) {
    const std::size_t total = textunits::scalar_count(text);
    if (total <= kCapChars) return std::string(text);
    std::size_t skip = total - kCapChars;
    std::size_t i = 0;
    while (skip > 0 && i < text.size()) {
        std::size_t len = 1;
        textutil::decode_utf8_at(text, i, len);
        i += len;
        --skip;
    }
    return std::string(text.substr(i));
}

// Rejects a merge that has no words or merely repeats one input. With "Hello." as `prev`, a merged
// "hello" has the same key and is refused.
bool merge_sane(std::string_view merged, std::string_view prev, std::string_view new_text) {
    const std::string m = word_key(merged);
    return !m.empty() && m != word_key(prev) && m != word_key(new_text);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, se;
    // Nineteen characters reach through the seconds and at least one must give the zone; this also
    // keeps the fixed indexes below in range.
    if (s.size() < 20) return std::nullopt;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Second 60 is a leap second; the sum below carries it into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t i = 19;
    nanoseconds frac{0};
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        int64_t ns = 0;
        std::size_t taken = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are consumed but dropped, which also keeps `ns` from
            // overflowing.
            if (taken < 9) {
                ns = ns * 10 + (s[i] - '0');
                ++taken;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" is read as 25 and becomes 250000000.
        for (; taken < 9; ++taken) ns *= 10;
        frac = nanoseconds{ns};
    }
    if (i >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = hours{oh} + minutes{om};
        // The sign covers hours and minutes together, so "-03:30" is -210 minutes.
        if (s[i] == '-') offset = -offset;
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + frac;
    // Local time is ahead of UTC by the offset, so 12:00+02:00 becomes 10:00 UTC.
    return time_point_cast<system_clock::duration>(local - offset);
}

// Walks the log backwards line by line, so only its recent end is parsed. Damaged lines and
// entries with blank text or an unreadable time are skipped without counting towards
// `kMaxCandidates`.
std::vector<Candidate> recent_candidates(std::string_view log_text, std::chrono::system_clock::time_point now) {
    std::vector<Candidate> out;
    std::size_t end = log_text.size();
    while (true) {
        // `end` sits on the newline that closes the current line, so the search starts one before
        // it. At 0 that subtraction would wrap around.
        const std::size_t nl = end == 0 ? std::string_view::npos : log_text.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = log_text.substr(begin, end - begin);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) {
            auto parsed = jsonutil::parse(line);
            if (parsed && parsed->is_object()) {
                const auto typed = parsed->find("typed");
                const auto ts = parsed->find("ts");
                if (typed != parsed->end() && typed->is_string() && ts != parsed->end() && ts->is_string()) {
                    const std::string& text = typed->get_ref<const std::string&>();
                    auto when = parse_rfc3339(ts->get_ref<const std::string&>());
                    if (!textutil::trim_white_space(text).empty() && when) {
                        // Stops instead of skipping: this relies on entries being appended in time
                        // order, so everything further back is older still.
                        if (now - *when > kMaxAge) break;
                        out.push_back({*when, text});
                        if (out.size() >= kMaxCandidates) break;
                    }
                }
            }
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    return out;
}

Request request_for(const finalize::Contract& contract, finalize::DictationKind kind, const styles::StyleSpec& style,
                    const config::AppConfig& settings) {
    Request r;
    r.field = contract.field;
    r.pid = static_cast<int32_t>(contract.pid);
    r.replace = contract.replace;
    r.assistant_or_command = kind != finalize::DictationKind::Plain;
    // Only the presence of a prompt counts; an empty one still qualifies.
    r.style_has_instruction = style.prompt.has_value();
    r.continuation_enabled = settings.continuationEnabled;
    return r;
}

std::optional<PreviousDictation> detect(const finalize::Contract& contract, finalize::DictationKind kind,
                                        const styles::StyleSpec& style, const config::AppConfig& settings) {
    // Held in a local so that it outlives the whole search below.
    auto span = latency::span_for(contract.id, "continuation_detect");
    return detect(request_for(contract, kind, style, settings));
}

std::optional<PreviousDictation> detect(const Request& request) {
    // The clock is read once, so all candidates are aged against the same moment.
    return detect(request, std::chrono::system_clock::now());
}

std::optional<PreviousDictation> detect(const Request& r, std::chrono::system_clock::time_point now) {
    if (!r.field) return std::nullopt;
    // Assistant and command dictations look regardless of the setting; a plain one needs both a
    // style with an instruction and the setting switched on.
    if (!r.assistant_or_command && !(r.style_has_instruction && r.continuation_enabled)) return std::nullopt;
    if (r.replace) return std::nullopt;

    // `read_anchor` is given no pid, so this check is what ties the text it returns to the
    // dictation's app.
    if (!focus_in(r.pid)) {
        logging::info("[continuation] focus is not in the dictation's app — not looking for one");
        return std::nullopt;
    }

    const std::optional<std::string> log = read_log();
    if (!log) return std::nullopt;
    const std::vector<Candidate> candidates = recent_candidates(*log, now);
    if (candidates.empty()) return std::nullopt;

    const std::optional<std::string> before = axcaret::macos::read_anchor(2000, 0);
    if (!before) return std::nullopt;

    const auto match = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) { return matches_prev(*before, c.typed); });
    if (match == candidates.end()) return std::nullopt;

    // `matches_prev` ignores white space, so "Hello." still matches after the user pressed Return.
    // The counts, 1 against 0, reveal the new paragraph, while a break that was itself dictated
    // appears on both sides and passes.
    if (trailing_newlines(*before) != trailing_newlines(match->typed)) {
        logging::info(
            "[continuation] a line break separates the caret from the previous dictation — treating this as a new "
            "paragraph, not a continuation");
        return std::nullopt;
    }

    // The length is in UTF-16 units, so an emoji outside the basic plane counts as two.
    PreviousDictation prev{match->typed, static_cast<int64_t>(textunits::utf16_length(match->typed))};
    // Focus may have moved while the log and the caret text were read, so the match is dropped
    // unless the same app still has it.
    if (!focus_in(r.pid)) return std::nullopt;
    logging::info("[continuation] previous dictation matched at the caret ({} units)", prev.units);
    return prev;
}

}  // namespace continuation
