// The correction detector: aligns a followed dictation with the field's
// later text and decides whether the user corrected words of it.
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "correction.h"
#include "textunits.h"
#include "textutil.h"

namespace correction {

namespace {

// Applied to the written and the corrected text separately, in characters: exactly 2000 still
// passes.
constexpr std::size_t kMaxSide = 2000;

// The fold key of one character: equal keys are equal characters for the
// alignment. Characters whose lowercase is several characters get keys
// above the code space, one per distinct lowercase sequence.
class Folder {
public:
    // Keys above the code space are numbered in order of first appearance: the first
    // multi-character lowercase gets 0x110000, the next distinct one 0x110001. Keys may therefore
    // be compared only when they come from the same `Folder`.
    char32_t key(char32_t c) {
        if (c < 0xC0) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
        UChar in[2];
        int32_t n = 0;
        UBool err = false;
        U16_APPEND(in, n, 2, UChar32(c), err);
        if (err) return c;
        UChar out[8];
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale is ICU's root locale, so the result does not depend on the language the
        // process runs in.
        const int32_t len = u_strToLower(out, 8, in, n, "", &status);
        if (U_FAILURE(status) || len <= 0) return c;
        std::u32string lower;
        for (int32_t i = 0; i < len;) {
            UChar32 cp;
            U16_NEXT(out, i, len, cp);
            lower.push_back(char32_t(cp));
        }
        if (lower.size() == 1) return lower[0];
        auto [it, added] = multi_.try_emplace(lower, char32_t(0x110000 + multi_.size()));
        return it->second;
    }

private:
    std::map<std::u32string, char32_t> multi_;
};

bool white(char32_t c) { return textutil::is_white_space(c); }

std::string trimmed(const Chars& chars, std::size_t from, std::size_t to) {
    while (from < to && white(chars[from])) ++from;
    while (to > from && white(chars[to - 1])) --to;
    return to_utf8(chars, from, to);
}

}  // namespace

Chars to_chars(std::string_view utf8) {
    Chars out;
    // A character takes at least one byte of UTF-8, so the byte count is enough room for all of
    // them.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto s = textunits::utf8_scalar_at(utf8, i);
        out.push_back(s.value);
        i += s.length;
    }
    return out;
}

std::string to_utf8(const Chars& chars, std::size_t from, std::size_t to) {
    std::string out;
    // Only `to` is clamped; a `from` at or past it gives an empty string.
    to = std::min(to, chars.size());
    for (std::size_t i = from; i < to; ++i) {
        const char32_t c = chars[i];
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            // Two bytes hold 5 + 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            // The longer forms split the value the same way, six bits for each following byte.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool same_folded(char32_t a, char32_t b) {
    Folder f;
    return f.key(a) == f.key(b);
}

// Strips the exact common prefix and suffix, aligns what is left by its longest common
// subsequence, then carries the dictation's two ends over to the current text. For "the cat sat"
// and "the bat sat" the prefix is 4 characters and the suffix 6, so only "c" and "b" are aligned.
Mapping Detector::map(const Chars& o, std::size_t start, std::size_t end, const Chars& c) {
    Mapping m;
    const std::size_t d = o.size(), cn = c.size();
    end = std::min(end, d);
    start = std::min(start, end);
    std::size_t i = 0;
    while (i < d && i < cn && o[i] == c[i]) ++i;
    // The suffix may use only what the prefix left on both sides, or the same characters would
    // count twice: "aa" against "aaa" has a prefix of 2 and a suffix of 0, leaving one new
    // character.
    std::size_t x = 0;
    while (x < d - i && x < cn - i && o[d - 1 - x] == c[cn - 1 - x]) ++x;
    const std::size_t om = d - x - i, nm = cn - x - i;
    // The default state of `m` is Lost. The limit also bounds the table below: two middles of 1000
    // characters need 1001 rows of 16 words, about 128 KB.
    if (om > kMaxMiddle || nm > kMaxMiddle) return m;  // lost

    // The alignment of the two middles, folding case.
    Folder folder;
    // Both middles go through the same folder, since its keys for multi-character lowercases mean
    // nothing outside it.
    std::vector<char32_t> ok(om), nk(nm);
    for (std::size_t a = 0; a < om; ++a) ok[a] = folder.key(o[i + a]);
    for (std::size_t b = 0; b < nm; ++b) nk[b] = folder.key(c[i + b]);
    // T(a, b), the length of the longest common subsequence of the old
    // middle from a and the new middle from b, by the bit-parallel method
    // over the reversed middles: row k holds, for the old middle's last k
    // characters, one bit per character of the reversed new middle, clear
    // where the length grows by one. T(a, b) is the number of clear bits
    // among the first nm - b of row om - a.
    const std::size_t words = (nm + 63) / 64;
    // Row 0 stands for no old characters: all its bits are set, which reads as length 0. The rows
    // are kept, not overwritten, because the walk below asks for lengths at many positions.
    std::vector<uint64_t> rows((om + 1) * words, ~uint64_t(0));
    // For each key, the bits of the reversed new middle where it occurs.
    std::map<char32_t, std::vector<uint64_t>> masks;
    for (std::size_t j = 0; j < nm; ++j) {
        auto& m = masks[nk[nm - 1 - j]];
        if (m.empty()) m.assign(words, 0);
        m[j / 64] |= uint64_t(1) << (j % 64);
    }
    for (std::size_t k = 1; k <= om; ++k) {
        const uint64_t* v = rows.data() + (k - 1) * words;
        uint64_t* out = rows.data() + k * words;
        auto it = masks.find(ok[om - k]);
        // A character that the new middle lacks cannot lengthen a match, so the row is the one
        // before it.
        if (it == masks.end()) {
            std::copy(v, v + words, out);
            continue;
        }
        const uint64_t* m = it->second.data();
        unsigned __int128 carry = 0;
        bool borrow = false;
        // One row is (v + u) | (v - u), with u = v & mask, over a number of `words` words; carry
        // and borrow join them. For old "ab" and new "b", the row of "b" starts as all ones with u
        // = 1: the sum wraps to 0, the difference ends in 0, so bit 0 becomes clear and the length
        // is 1.
        for (std::size_t x = 0; x < words; ++x) {
            const uint64_t u = v[x] & m[x];
            const unsigned __int128 sum = (unsigned __int128)v[x] + u + carry;
            carry = sum >> 64;
            const unsigned __int128 need = (unsigned __int128)u + (borrow ? 1 : 0);
            const uint64_t diff = v[x] - uint64_t(need);
            borrow = (unsigned __int128)v[x] < need;
            out[x] = uint64_t(sum) | diff;
        }
    }
    auto lcs = [&](std::size_t a, std::size_t b) -> std::size_t {
        const uint64_t* v = rows.data() + (om - a) * words;
        const std::size_t len = nm - b;
        std::size_t zeros = 0;
        for (std::size_t x = 0; x < len / 64; ++x) zeros += 64 - std::size_t(__builtin_popcountll(v[x]));
        // Only the lowest `rest` bits belong to the asked range. With no rest the word is not read
        // at all, as it could lie past the end of the row.
        if (const std::size_t rest = len % 64)
            zeros += rest - std::size_t(__builtin_popcountll(v[len / 64] & ((uint64_t(1) << rest) - 1)));
        return zeros;
    };
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<std::size_t> matched(om, kNone);
    // Equal keys are matched at once, which never shortens the best alignment. Otherwise the side
    // whose skipping keeps the longer remainder moves on, and a tie skips the old character: for
    // "ab" against "ba" the "a" is dropped and the two "b" are matched. Matched positions thus
    // rise on both sides, which the code below relies on.
    for (std::size_t a = 0, b = 0; a < om && b < nm;) {
        if (ok[a] == nk[b]) {
            matched[a++] = b++;
        } else if (lcs(a + 1, b) >= lcs(a, b + 1)) {
            ++a;
        } else {
            ++b;
        }
    }
    // `lcs` reads these rows and must not be called from here on.
    rows.clear();
    rows.shrink_to_fit();

    // Where an old position lies in the current text: the prefix keeps its index, the suffix
    // shifts by the difference in length, the middle follows the alignment. Adding `cn` before
    // subtracting `d` keeps the unsigned value from wrapping when the text became shorter.
    auto image = [&](std::size_t p) -> std::size_t {
        if (p < i) return p;
        if (p >= d - x) return p + cn - d;
        const std::size_t b = matched[p - i];
        return b == kNone ? kNone : i + b;
    };

    // The search may run past `end`: when nothing of the dictation is left, `s` falls on the first
    // surviving character after it, or on the end of the text.
    std::size_t s = cn;
    for (std::size_t p = start;; ++p) {
        if (p >= d) {
            s = cn;
            break;
        }
        if (const auto img = image(p); img != kNone) {
            s = img;
            break;
        }
    }
    // One past the last survivor of the dictation. It stays at `s`, an empty range, when there is
    // none.
    std::size_t e = s;
    for (std::size_t p = end; p-- > start;) {
        if (const auto img = image(p); img != kNone) {
            e = std::max(img + 1, s);
            break;
        }
    }
    // The range holds survivors and new characters, so what is not a survivor was inserted. "cat"
    // turned into "cart" gives 0..4 with 3 survivors and 1 inserted. Text added outside the
    // outermost survivors is not counted.
    std::size_t survived = 0, inside = 0;
    for (std::size_t p = start; p < end; ++p) {
        const auto img = image(p);
        if (img == kNone) continue;
        ++survived;
        if (img >= s && img < e) ++inside;
    }
    m.start = s;
    m.end = e;
    m.survived = survived;
    m.inserted = survived == 0 ? e - s : (e - s) - inside;
    // This comparison is exact although the alignment folds case: "paris" turned into "Paris"
    // keeps all 5 characters and inserts none, yet counts as changed.
    const bool same = e - s == end - start && std::equal(c.begin() + std::ptrdiff_t(s), c.begin() + std::ptrdiff_t(e),
                                                          o.begin() + std::ptrdiff_t(start));
    m.state = same ? Mapping::State::Unchanged : Mapping::State::Changed;
    return m;
}

// Goes left to the start of the word that `p` touches; right after white space, or at 0, `p` stays
// where it is.
std::size_t word_start(const Chars& chars, std::size_t p) {
    p = std::min(p, chars.size());
    while (p > 0 && !white(chars[p - 1])) --p;
    return p;
}

// The counterpart to the right: `p` stays when it stands on white space, and a `p` past the text
// becomes its length.
std::size_t word_end(const Chars& chars, std::size_t p) {
    while (p < chars.size() && !white(chars[p])) ++p;
    return std::min(p, chars.size());
}

std::string collapse(std::string_view text) {
    const Chars chars = to_chars(text);
    std::string out;
    std::size_t i = 0;
    while (i < chars.size()) {
        while (i < chars.size() && white(chars[i])) ++i;
        const std::size_t from = i;
        while (i < chars.size() && !white(chars[i])) ++i;
        if (i > from) {
            // The space goes before each word but the first, so none is left at either end.
            if (!out.empty()) out.push_back(' ');
            out += to_utf8(chars, from, i);
        }
    }
    return out;
}

std::string context(const Chars& chars, std::size_t a, std::size_t b) {
    const std::size_t len = chars.size();
    b = std::min(b, len);
    a = std::min(a, b);
    std::size_t left = 0;
    // From 101 on, `p` is at least 1 and `chars[p - 1]` exists; up to 100 the whole left side
    // fits. For `a` = 150 the cut falls at 50, and if that is inside a word the rest of the word
    // is skipped. One unbroken word up to `a` leaves no left context.
    if (a >= 101) {
        std::size_t p = a - 100;
        if (!white(chars[p - 1]))
            while (p < a && !white(chars[p])) ++p;
        left = p;
    }
    // A cut inside a word moves back to the white space before it, but not past `b`, so the
    // passage itself is never shortened.
    std::size_t right = std::min(len, b + 100);
    if (b + 100 < len && !white(chars[right]))
        while (right > b && !white(chars[right - 1])) --right;
    return trimmed(chars, left, right);
}

// Whole names are compared after lowering ASCII letters: "Slack" is chat, but "slack-beta" matches
// no row and gives "other". The mail and chat lists come before the table, and the prefix test
// comes last.
std::string category_of(const std::optional<std::string>& bundle_id) {
    if (!bundle_id || bundle_id->empty()) return "other";
    std::string id = *bundle_id;
    std::string lower = id;
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    // Mail clients and chat applications (the executables' names on this
    // desktop).
    static const std::array<std::string_view, 7> kMail = {
        "thunderbird", "thunderbird-esr", "evolution", "geary", "claws-mail", "sylpheed", "kmail"};
    static const std::array<std::string_view, 10> kChat = {"slack",   "discord",        "telegram-desktop",
                                                           "signal-desktop", "element-desktop", "teams",
                                                           "teams-for-linux", "whatsapp-for-linux", "zoom", "pidgin"};
    for (auto m : kMail)
        if (lower == m) return "email";
    for (auto m : kChat)
        if (lower == m) return "chat";
    struct Row {
        std::string_view id, category;
    };
    static const Row kRows[] = {
        {"com.apple.safari", "browser"},
        {"com.google.chrome", "browser"},
        {"org.mozilla.firefox", "browser"},
        {"com.microsoft.edgemac", "browser"},
        {"com.brave.browser", "browser"},
        {"company.thebrowser.browser", "browser"},
        {"chromium", "browser"},
        {"chrome", "browser"},
        {"google-chrome", "browser"},
        {"firefox", "browser"},
        {"firefox-esr", "browser"},
        {"epiphany", "browser"},
        {"brave", "browser"},
        {"com.microsoft.vscode", "code"},
        {"com.todesktop.230313mzl4w4u92", "code"},
        {"dev.zed.zed", "code"},
        {"com.apple.dt.xcode", "code"},
        {"com.apple.terminal", "code"},
        {"com.googlecode.iterm2", "code"},
        {"code", "code"},
        {"zed", "code"},
        {"xterm", "code"},
        {"gnome-terminal-server", "code"},
        {"xfce4-terminal", "code"},
        {"konsole", "code"},
        {"com.apple.textedit", "document"},
        {"com.apple.notes", "document"},
        {"com.apple.iwork.pages", "document"},
        {"com.microsoft.word", "document"},
        {"md.obsidian", "document"},
        {"notion.id", "document"},
        {"mousepad", "document"},
        {"gedit", "document"},
        {"gnome-text-editor", "document"},
        {"soffice.bin", "document"},
        {"obsidian", "document"},
    };
    for (const auto& r : kRows)
        if (lower == r.id) return std::string(r.category);
    if (id.rfind("com.jetbrains.", 0) == 0) return "code";
    return "other";
}

nlohmann::ordered_json Payload::to_json() const {
    nlohmann::ordered_json j;
    // An ordered object keeps the order of insertion, so the order of these assignments is the
    // order of the keys in the body.
    j["dictation_id"] = dictation_id;
    j["written"] = written;
    j["corrected"] = corrected;
    j["context"] = context;
    j["language"] = language;
    if (app) j["app"] = *app;
    j["category"] = category;
    j["detection_method"] = detection_method;
    j["span"] = nlohmann::ordered_json{{"start", span_start}, {"end", span_end}};
    return j;
}

// The order of the checks decides the answer: an unchanged dictation gives Nothing even if
// something was pasted, and the tests of how the user typed come before the texts are built. The
// first check that fails supplies the reason.
Judgement judge(const Tracked& t, const std::optional<Snapshot>& now) {
    auto reject = [](std::string reason) { return Judgement{Judgement::Kind::Rejected, std::move(reason), {}}; };
    if (!now) return reject("the field is gone");
    const Chars& o = t.initial_text;
    const Chars& c = now->text;
    const Mapping m = Detector::map(t, c);
    if (m.state == Mapping::State::Lost) return reject("lost track of the dictation");
    if (m.state == Mapping::State::Unchanged) return {};
    if (t.pasted) return reject("pasted over the dictation");
    if (t.whole_replaced) return reject("the whole dictation was replaced");
    if (t.typed == 0 && !t.erased_inside) return reject("not typed by the user (autocorrect or the app)");
    // Turning "cat" into "cart" inserts one character and needs at least one typed; with fewer
    // keystrokes than inserted characters, something else wrote part of the text.
    if (t.typed < m.inserted) return reject("more text appeared than the user typed");
    // Doubling avoids rounding: of 9 characters, 4 survivors give 8 < 9 and are rejected, while 5
    // are enough.
    if (2 * m.survived < t.end - t.start) return reject("less than half of the dictation survives");

    const std::string written = trimmed(o, word_start(o, t.start), word_end(o, t.end));
    // The mapping covers only survivors, so both ends are widened to whole words. With "cat"
    // corrected to "bat" in "the bat sat", it gives 5..7, the "at"; widened to 4..7 it reads
    // "bat".
    const std::size_t j = word_start(c, m.start), k = word_end(c, std::max(m.end, m.start));
    const std::string corrected = trimmed(c, j, k);
    if (collapse(written) == collapse(corrected)) return {};
    // Two empty sides compared equal above, so here just one of them is empty.
    if (written.empty() || corrected.empty()) return reject("an empty side");
    if (textunits::scalar_count(std::string_view(written)) > kMaxSide ||
        textunits::scalar_count(std::string_view(corrected)) > kMaxSide)
        return reject("too long");

    Payload p;
    p.dictation_id = t.dictation_id;
    p.written = written;
    p.corrected = corrected;
    p.context = context(c, j, k);
    p.language = t.language;
    p.app = t.app;
    p.category = t.category;
    p.detection_method = t.typed_over_selection ? "selection_replace_partial" : "keystroke_overlap";
    // The span counts characters of the current text, not of the text as first written, and is the
    // same range the context was built around.
    p.span_start = j;
    p.span_end = k;
    return {Judgement::Kind::Report, {}, std::move(p)};
}

}  // namespace correction
