// Learning from the user's own corrections. After a dictation lands in
// another application's field, the follower (one thread named "correction")
// watches that field and the user's keystrokes for a while; the detector
// aligns the dictation with the field's later text and decides whether the
// user corrected words of it by hand; the report sends such a correction to
// the platform, whose learned words go on to the learned-word card.
//
// Positions are Unicode scalar values (characters) unless said otherwise;
// ranges read from the accessibility layer are UTF-16 units and converted
// on reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "axcaret.h"
#include "secret.h"

namespace correction {

using Chars = std::u32string;
using Clock = std::chrono::steady_clock;

Chars to_chars(std::string_view utf8);
std::string to_utf8(const Chars& chars, std::size_t from, std::size_t to);

// ---- The report's body ----------------------------------------------------

struct Payload {
    std::string dictation_id;
    std::string written;
    std::string corrected;
    std::string context;
    std::string language;
    std::optional<std::string> app;
    std::string category;
    std::string detection_method;  // "keystroke_overlap" or "selection_replace_partial"
    std::size_t span_start = 0;
    std::size_t span_end = 0;

    // The body's keys in their fixed order ("app" left out when unknown).
    nlohmann::ordered_json to_json() const;
};

// The field as read: its text and, when readable, its selection (start and
// length in characters).
struct Snapshot {
    Chars text;
    std::optional<std::pair<std::size_t, std::size_t>> selection;
};

// ---- What the follower keeps of the one followed dictation -----------------

struct Tracked {
    std::string dictation_id;
    std::string language;
    std::optional<std::string> app;
    std::string category;
    std::string base_url;
    secret::SecretString token;
    axcaret::Element field;
    Chars initial_text;
    std::size_t start = 0, end = 0;
    Clock::time_point started_at;
    std::optional<Clock::time_point> last_key_at;
    std::size_t typed = 0;
    bool erased_inside = false;
    bool typed_over_selection = false;
    bool pasted = false;
    bool whole_replaced = false;
    // The field as read at the last key press (or when following began); none
    // after a pointer press. A key press is judged on the field as it was
    // before the key landed: on this desktop the read that follows a key
    // usually sees the key's effect already.
    std::optional<Snapshot> last;
};

// ---- The detector ----------------------------------------------------------

struct Mapping {
    enum class State { Unchanged, Changed, Lost };
    State state = State::Lost;
    std::size_t start = 0, end = 0;  // S..E in the current text
    std::size_t survived = 0;
    std::size_t inserted = 0;
};

struct Detector {
    // Edits longer than this (in characters, on either side of the common
    // prefix and suffix) are given up as lost rather than aligned.
    static constexpr std::size_t kMaxMiddle = 1000;
    // Where the dictation `start`..`end` of `initial` lies in `current`.
    static Mapping map(const Chars& initial, std::size_t start, std::size_t end, const Chars& current);
    static Mapping map(const Tracked& t, const Chars& current) { return map(t.initial_text, t.start, t.end, current); }
};

// Case folding of the alignment: below U+00C0 ASCII letters lowered, others
// by their full lowercase mapping.
bool same_folded(char32_t a, char32_t b);

std::size_t word_start(const Chars& chars, std::size_t p);
std::size_t word_end(const Chars& chars, std::size_t p);
// Words split on white space, joined by single spaces.
std::string collapse(std::string_view text);
// About 100 characters of whole words on each side of `a`..`b`, trimmed.
std::string context(const Chars& chars, std::size_t a, std::size_t b);
// "email", "chat", "browser", "code", "document" or "other".
std::string category_of(const std::optional<std::string>& bundle_id);

// What judging a followed dictation gives: a rejection (with its reason),
// nothing to judge (unchanged, or a change of spacing only), or a report.
struct Judgement {
    enum class Kind { Rejected, Nothing, Report };
    Kind kind = Kind::Nothing;
    std::string reason;
    std::optional<Payload> payload;
};
Judgement judge(const Tracked& t, const std::optional<Snapshot>& now);

// ---- The report ------------------------------------------------------------

// One word the platform learned, for the learned-word card.
struct Learned {
    std::string word;
    std::optional<std::string> misheard_as;
    std::string id;  // the platform's id of its copy
    std::string base_url;
    secret::SecretString token;
};

// The learned words an answer names, in its order (empty unless the
// decision is "learned"); a word and its misheard form come trimmed, and an
// item whose word or misheard form the dictionary would not take
// (`dictionary::entry_fault`) is left out with a warning.
std::vector<Learned> learned_from(const nlohmann::json& answer, const std::string& base_url,
                                  const secret::SecretString& token);

// Sends `payload` on a thread of its own (up to 4 attempts, 2, 4 and 8 s
// apart) and hands each learned word to the proposal sink; returns at once.
void report(Payload payload, std::string base_url, secret::SecretString token);
// Where learned words go instead of the learned-word card (tests); none:
// the card (`dictsave::propose`).
void set_proposal_sink(std::function<void(Learned)> sink);
// Waits until no report is under way; false when one still is after `limit`.
bool wait_reports(std::chrono::milliseconds limit);

// ---- The follower's entry points -------------------------------------------

// Follows a newly written dictation (text trimmed; an empty text sends
// nothing). Returns at once.
void track(bool auto_learn, axcaret::Element field, std::string_view text, std::string language,
           std::optional<std::string> bundle_id, std::string base_url, secret::SecretString token);
// Stops following without judging (our own edit is coming); waits at most
// 2 s for the follower.
void forget();
// Judges the followed dictation as the user left it (a new dictation is
// about to be written); waits at most 2 s for the follower.
void settle();

// Start-up: finalization's follow-ups and the key tap's keystrokes reach the
// follower.
void install();

namespace live {

// `Pointer`: a mouse button went down (the caret or selection may move).
enum class KeyClass { Text, Erase, Paste, Other, Pointer };

struct Ack;  // an acknowledgement the follower gives

struct Msg {
    enum class Kind { Track, Settle, Forget, Key };
    Kind kind = Kind::Key;
    // Track
    std::string text;
    std::string language;
    std::optional<std::string> app;
    std::string base_url;
    secret::SecretString token;
    axcaret::Element field;
    bool auto_learn = false;
    // Settle, Forget
    std::shared_ptr<Ack> ack;
    // Key
    KeyClass key = KeyClass::Other;
    std::size_t printable = 0;
    Clock::time_point at;
};

// Posts one message, starting the thread on first use; dropped silently when
// the follower has been stopped.
void send(Msg msg);
// A keystroke of the key tap: class (0 typed, 1 erase, 2 paste, 3 other,
// 4 a pointer press), printable count, press time.
void key(uint8_t kind, std::size_t printable, Clock::time_point at);

std::optional<Snapshot> read(const axcaret::Element& field);
// Judges and acts (logs, report); true to keep following.
bool capture(Tracked& t, bool final);

// Ends the thread (the quit path); false when it had not ended after `limit`.
// Messages sent afterwards are dropped.
bool shutdown(std::chrono::milliseconds limit);

// The follower's waits: quiet after the last key (2 s), the whole follow
// (120 s), and the acknowledgement of Settle and Forget (2 s).
struct Timing {
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds limit{120000};
    std::chrono::milliseconds ack{2000};
};
void set_timing_for_tests(Timing timing);
// Stops the thread (as `shutdown`) and lets the next message start a new one.
void reset_for_tests();
// Whether a dictation is followed right now (tests).
bool following_for_tests();
// Messages the follower has handled so far (tests).
uint64_t handled_for_tests();

}  // namespace live

// Tests: the report's pauses between attempts go through `sleeper`.
void set_report_sleeper_for_tests(std::function<void(std::chrono::milliseconds)> sleeper);

}  // namespace correction
