// The continuation writer's text helpers: locating the previous dictation
// in the field, verdicts on what a paste or a delete did.
#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "continuation.h"
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_continuation.h"
#include "textunits.h"
#include "textutil.h"

namespace finalize::pipeline {

namespace {

// Both prefix_witness and lost_prefix compare at most this many units in front of a position.
constexpr int64_t kWitnessUnits = 48;

bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// The code point at `i` and its length in units (an unpaired surrogate is
// itself, one unit).
char32_t code_point_at(std::u16string_view s, std::size_t i, std::size_t& len) {
    // Needs i < s.size(). Worked pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600
    // with len 2. A high surrogate at the very end of `s` falls through to the one-unit case.
    const char16_t u = s[i];
    if (is_high_surrogate(u) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
        len = 2;
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
    }
    len = 1;
    return u;
}

// False also when the slice cuts through a surrogate pair, because the half inside it then has no
// partner. An empty slice passes.
bool strictly_decodes(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (textunits::is_unpaired_surrogate(s, i)) return false;
    }
    return true;
}

// The views point into the caller's string, which must outlive the result. Runs of spaces give no
// empty words: "a  b" yields "a" and "b".
std::vector<std::string_view> words(std::string_view squeezed) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < squeezed.size()) {
        std::size_t sp = squeezed.find(' ', at);
        if (sp == std::string_view::npos) sp = squeezed.size();
        if (sp > at) out.push_back(squeezed.substr(at, sp - at));
        at = sp + 1;
    }
    return out;
}

// Guards timing_value. Each wait loop copies the timing once at its start, so a change made during
// a wait takes effect with the next one.
std::mutex timing_mutex;
ContinuationTiming timing_value;

}  // namespace

std::string to_string(const ReplaceResult& r) {
    switch (r.kind) {
        case ReplaceResult::Kind::Replaced: return "Replaced";
        case ReplaceResult::Kind::Appended: return "Appended";
        case ReplaceResult::Kind::Duplicated: return "Duplicated(" + std::to_string(r.count) + ")";
        case ReplaceResult::Kind::Unknown: break;
    }
    return "Unknown";
}

// Looks for `previous` ending exactly at the caret and compares squeezed forms, so the field may
// differ from it in spacing. Text that squeezes to nothing is never located.
std::optional<TextSpan> locate_span(std::u16string_view field, int64_t caret, std::string_view previous) {
    const std::string p = continuation::squeezed(previous);
    if (p.empty()) return std::nullopt;
    const int64_t n = static_cast<int64_t>(textunits::utf16_length(previous));
    const int64_t j = std::clamp<int64_t>(caret, 0, ulen(field));
    // The exact length goes first, then up to two units longer, then shorter. With n = 5 and the
    // caret at 12 the candidates start at 7, 6, 5, 8 and 9; the first match wins.
    for (int64_t len : std::array<int64_t, 5>{n, n + 1, n + 2, n - 1, n - 2}) {
        if (len < 1 || len > j) continue;
        const std::string candidate = textunits::to_utf8(field.substr(static_cast<std::size_t>(j - len),
                                                                      static_cast<std::size_t>(len)));
        if (continuation::squeezed(candidate) == p) return TextSpan{j - len, len};
    }
    return std::nullopt;
}

// Moves both ends inwards past white space by whole code points, so no pair is split. A span at 10
// of length 5 over "  hi " becomes start 12, length 2. A span outside the field, or one that is
// all blank, comes back unchanged rather than empty.
TextSpan trimmed_span(std::u16string_view field, TextSpan span) {
    if (span.start < 0 || span.length < 0 || span.end() > ulen(field)) return span;
    const std::u16string_view text = field.substr(static_cast<std::size_t>(span.start),
                                                  static_cast<std::size_t>(span.length));
    std::size_t lead = 0;
    while (lead < text.size()) {
        std::size_t len = 1;
        if (!textutil::is_white_space(code_point_at(text, lead, len))) break;
        lead += len;
    }
    if (lead == text.size()) return span;  // blank
    std::size_t end = text.size();
    while (end > lead) {
        // Walk back one code point.
        std::size_t at = end - 1;
        if (is_low_surrogate(text[at]) && at > lead && is_high_surrogate(text[at - 1])) --at;
        std::size_t len = 1;
        if (!textutil::is_white_space(code_point_at(text, at, len))) break;
        end = at;
    }
    return TextSpan{span.start + static_cast<int64_t>(lead), static_cast<int64_t>(end - lead)};
}

// Gives the text just before `start`, which await_exact_removal later checks through
// prefix_untouched. Nothing stands before position 0, so there is no witness there.
std::optional<std::u16string> prefix_witness(std::u16string_view field, int64_t start) {
    if (start <= 0 || start > ulen(field)) return std::nullopt;
    const int64_t from = std::max<int64_t>(0, start - kWitnessUnits);
    std::u16string_view units = field.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(start - from));
    // The window may open in the middle of a pair. With start 100 it begins at unit 52; if that is
    // a low surrogate it is dropped and 47 units remain.
    if (!units.empty() && is_low_surrogate(units.front())) units.remove_prefix(1);
    if (units.empty()) return std::nullopt;
    return textunits::to_utf16(textunits::to_utf8(units));
}

bool selection_covers(std::string_view selected, std::string_view previous) {
    const std::string p = continuation::squeezed(previous);
    if (p.empty()) return false;
    return continuation::squeezed(selected) == p;
}

// Counts without overlap, since each search resumes after the whole match: "aa" occurs twice in
// "aaaa". Both sides are squeezed first, and a needle that squeezes to nothing counts 0.
uint64_t occurrences(std::string_view haystack, std::string_view needle) {
    const std::string n = continuation::squeezed(needle);
    if (n.empty()) return 0;
    const std::string h = continuation::squeezed(haystack);
    uint64_t count = 0;
    for (std::size_t at = h.find(n); at != std::string::npos; at = h.find(n, at + n.size())) ++count;
    return count;
}

// Judges a replacement by what the field now holds from `start` on. `before_count` is the number
// of occurrences of `merged` before the write.
ReplaceResult replace_landed(std::u16string_view after, int64_t start, std::string_view merged,
                             std::string_view previous, uint64_t before_count) {
    using Kind = ReplaceResult::Kind;
    if (ulen(after) < start) return {Kind::Unknown, 0};
    const std::string t = continuation::squeezed(
        textunits::to_utf8(after.substr(static_cast<std::size_t>(std::max<int64_t>(start, 0)))));
    const std::string m = continuation::squeezed(merged);
    if (t.starts_with(m)) {
        // A merged text under 24 scalars is not counted, since a short phrase can easily stand
        // elsewhere in the field. For longer ones the whole field is searched and one new
        // occurrence is expected: with before_count 1, a count of 2 is Replaced and 3 is
        // Duplicated(3).
        if (textunits::scalar_count(m) < 24) return {Kind::Replaced, 0};
        const uint64_t c = occurrences(textunits::to_utf8(after), merged);
        if (c > before_count + 1) return {Kind::Duplicated, c};
        return {Kind::Replaced, 0};
    }
    // The old text survived and the new one follows it: previous "Call Ann", merged "Call Ann
    // today", field "Call Ann Call Ann today". The merged text must be tested first, because it
    // may itself begin with the previous one.
    const std::string p = continuation::squeezed(previous);
    if (t.starts_with(p)) {
        std::string_view rest = std::string_view(t).substr(p.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.starts_with(m)) return {Kind::Appended, 0};
    }
    return {Kind::Unknown, 0};
}

// Finds the whole previous text or, failing that, its first or last two words. For "the report is
// ready now" either "the report" or "ready now" is enough. A single word counts only as a full
// match.
bool remnant_present_full(std::string_view field, std::string_view previous) {
    const std::string q = continuation::squeezed(previous);
    if (q.empty()) return false;
    const std::string g = continuation::squeezed(field);
    if (g.find(q) != std::string::npos) return true;
    const std::vector<std::string_view> w = words(q);
    if (w.size() < 2) return false;
    const std::string first = std::string(w[0]) + " " + std::string(w[1]);
    const std::string last = std::string(w[w.size() - 2]) + " " + std::string(w[w.size() - 1]);
    return g.find(first) != std::string::npos || g.find(last) != std::string::npos;
}

// Compares the units that end at `position`: with position 10 and a prefix of 4 they are units 6
// to 9. An empty prefix matches at any position inside the field.
bool prefix_untouched(std::u16string_view field, int64_t position, std::u16string_view prefix) {
    const int64_t n = ulen(prefix);
    if (position < 0 || position < n || position > ulen(field)) return false;
    return field.substr(static_cast<std::size_t>(position - n), static_cast<std::size_t>(n)) == prefix;
}

std::optional<std::string> utf16_slice(std::u16string_view text, int64_t start, int64_t length) {
    // Subtracting `start` from the size, instead of adding `length` to it, keeps a huge length
    // from overflowing.
    if (start < 0 || length < 0 || start > ulen(text) || length > ulen(text) - start) return std::nullopt;
    return textunits::to_utf8(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length)));
}

// Recovers text in front of `start` that a delete took beyond the `length` it was meant to remove.
// With start 20, length 10 and removed 13, three units are extra, the caret must stand at 17, and
// the lost text is units 17 to 19 of `before`. Any doubt gives nullopt.
std::optional<std::string> lost_prefix(std::u16string_view before, std::u16string_view after, int64_t start,
                                       int64_t removed, int64_t length, std::optional<int64_t> caret) {
    const int64_t extra = removed - std::max<int64_t>(length, 0);
    if (!(extra > 0 && extra <= 512 && start >= 1 && start <= ulen(before) && extra <= start)) return std::nullopt;
    if (!caret || *caret != start - extra) return std::nullopt;
    const int64_t c = *caret;
    const std::u16string_view lost = before.substr(static_cast<std::size_t>(c), static_cast<std::size_t>(extra));
    if (!strictly_decodes(lost)) return std::nullopt;
    if (ulen(after) < c) return std::nullopt;
    // The text before the caret must be unchanged; otherwise the missing units cannot be put down
    // to this delete alone.
    const int64_t look = std::min<int64_t>(c, kWitnessUnits);
    if (after.substr(static_cast<std::size_t>(c - look), static_cast<std::size_t>(look)) !=
        before.substr(static_cast<std::size_t>(c - look), static_cast<std::size_t>(look)))
        return std::nullopt;
    if (start <= ulen(after) &&
        after.substr(static_cast<std::size_t>(c), static_cast<std::size_t>(extra)) == lost)
        return std::nullopt;  // the units are still there
    const int64_t tail_from = start + std::max<int64_t>(length, 0);
    if (tail_from > ulen(before)) return std::nullopt;
    // The rest must match to the end of the field: in the example, `after` from 17 equals `before`
    // from 30.
    if (after.substr(static_cast<std::size_t>(c)) != before.substr(static_cast<std::size_t>(tail_from)))
        return std::nullopt;
    return textunits::to_utf8(lost);
}

ContinuationTiming continuation_timing() {
    std::lock_guard lock(timing_mutex);
    return timing_value;
}

void set_continuation_timing_for_tests(const ContinuationTiming& timing) {
    std::lock_guard lock(timing_mutex);
    timing_value = timing;
}

// Waits until the field reads the same for t.quiet. The caller's `last` counts as the first
// reading, so a field that already holds it needs no change. A failed read neither restarts the
// quiet time nor ends it, and reaching the deadline gives nullopt.
std::optional<std::u16string> settle_field(const axcaret::Element& field, std::u16string last) {
    const ContinuationTiming t = continuation_timing();
    const auto clock = wait_clock();
    const auto begun = clock->now();
    auto quiet_since = begun;
    while (true) {
        if (clock->now() - begun >= t.deadline) return std::nullopt;
        clock->sleep_for(t.poll);
        if (!field) continue;
        auto text = axcaret::macos::read_full_units(field);
        if (!text) continue;
        if (*text != last) {
            last = std::move(*text);
            quiet_since = clock->now();
        } else if (clock->now() - quiet_since >= t.quiet) {
            return last;
        }
    }
}

// Waits until the field is exactly `k` units shorter than `before`: from 120 with k = 20 only a
// length of 100 passes. A witness, when given, must also still end at `start`, so an equal loss
// elsewhere is not accepted.
std::optional<std::u16string> await_exact_removal(const axcaret::Element& field, int64_t before, int64_t k,
                                                  const std::optional<std::u16string>& witness, int64_t start) {
    const ContinuationTiming t = continuation_timing();
    const auto clock = wait_clock();
    const auto begun = clock->now();
    while (true) {
        if (field) {
            if (auto text = axcaret::macos::read_full_units(field)) {
                const int64_t now_len = ulen(*text);
                if (before >= now_len && before - now_len == k &&
                    (!witness || prefix_untouched(*text, start, *witness)))
                    return text;
            }
        }
        // Tested after the read, so the field is looked at once even with a zero deadline.
        if (clock->now() - begun >= t.deadline) return std::nullopt;
        clock->sleep_for(t.poll);
    }
}

}  // namespace finalize::pipeline
