// The chat-message request as read from the spoken instruction alone: whom
// it addresses, what the message says, the tone and the app it names.
#include <algorithm>
#include <array>
#include <vector>

#include "command/messaging/compose.h"
#include "command/messaging/detect.h"
#include "command/messaging/runtime.h"
#include "finalize/words.h"
#include "textutil.h"

namespace command::messaging {

namespace {

// Also the leading verbs of step "content after the verb", in this order.
constexpr std::array<std::string_view, 10> kIntentVerbs{"message", "msg", "dm",   "ping",  "text",
                                                        "tell",    "send", "post", "reply", "ask"};

// Words that end a name. name_after compares them with an ASCII-lowered word, so an entry must be
// lower case to match. In "tell Anna about the move" the word "about" is listed, which leaves
// "Anna" as the name.
constexpr std::array<std::string_view, 53> kNameStopWords{
    "on",   "in",    "via",   "about",  "with",     "to",        "and",    "but",      "then",     "so",
    "for",  "at",    "from",  "the",    "a",        "an",        "my",     "our",      "your",     "his",
    "her",  "their", "its",   "this",   "that",     "these",     "those",  "it",       "me",       "us",
    "them", "him",   "who",   "which",  "any",      "some",      "all",    "saying",   "telling",  "asking",
    "re",   "regarding",      "please", "whatsapp", "slack",     "teams",  "telegram", "imessage", "messages",
    "channel", "group", "chat", "message"};

// The stop list for content_after_verb, kept apart from kNameStopWords: "of" stands only here and
// "then" only there. A word added to one list has no effect on the other.
constexpr std::array<std::string_view, 21> kConnectors{"a",    "to",   "an",    "on",    "in",    "at",   "of",
                                                       "my",   "the",  "for",   "our",   "and",   "but",  "that",
                                                       "with", "your", "this",  "about", "these", "those", "saying"};

// clean_content removes these in order, so a phrase with a preposition has to stand before the
// bare app name. With "whatsapp" first, "on whatsapp" would lose its second word and leave a stray
// "on". No entry is a bare "teams" or "messages", so the list leaves "the teams agreed" alone.
constexpr std::array<std::string_view, 28> kAppClauses{
    "on whatsapp", "in whatsapp",   "via whatsapp", "to whatsapp", "whatsapp",    "on teams",     "in teams",
    "via teams",   "to teams",      "microsoft teams", "ms teams", "on slack",    "in slack",     "via slack",
    "to slack",    "slack",         "on telegram",  "in telegram", "via telegram", "to telegram", "telegram",
    "on imessage", "in imessage",   "via imessage", "imessage",    "on messages", "in messages",  "via messages"};

// The spaces at both ends make these match whole words only. Entries may overlap, as " telling
// them " and " telling " do: both match, and the one that ends further right wins in
// content_after_separator, so the order here doesn't matter.
constexpr std::array<std::string_view, 12> kSeparators{
    " that ",   " saying ", " telling them ", " telling him ", " telling her ", " telling ",
    " asking them ", " asking ", " to say ", " message: ", " says ", " say "};

constexpr std::array<std::string_view, 4> kProfessionalWords{"formal", "formally", "professional", "professionally"};
constexpr std::array<std::string_view, 1> kPolishedWords{"polished"};
constexpr std::array<std::string_view, 4> kCasualWords{"casual", "casually", "informal", "friendly"};
constexpr std::array<std::string_view, 5> kConciseWords{"concise", "concisely", "brief", "briefly", "short"};

// Limits both the words name_after collects and the words content_after_verb skips.
constexpr std::size_t kMaxNameWords = 3;
// Counted in bytes. A first word this long is taken as the whole name, with nothing after it
// added.
constexpr std::size_t kLongFirstWord = 25;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Steps by the decoded length so that a multi-byte letter is tested whole. Callers use it to end a
// name at a word such as "42".
bool has_letter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        if (detect::is_letter(textutil::decode_utf8_at(text, i, len))) return true;
        i += len;
    }
    return false;
}

// The character that ends just before byte `at`; a space at the start.
char32_t char_before(std::string_view text, std::size_t at) {
    if (at == 0) return U' ';
    // Steps back over UTF-8 continuation bytes, at most to four bytes before `at`, the longest
    // encoding. For "é" in bytes 0 and 1 with `at` 2, start goes from 1 to 0 and the decoded
    // length 2 ends exactly at 2.
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    const char32_t c = textutil::decode_utf8_at(text, start, len);
    // If the decoded character doesn't end at `at`, the bytes are not well-formed there, and the
    // single byte before `at` stands in for the character.
    return start + len == at ? c : static_cast<unsigned char>(text[at - 1]);
}

// The end of the text reads as a space, so a verb that is the last word still passes the
// whole-word test in verb_ends.
char32_t char_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return U' ';
    std::size_t len = 1;
    return textutil::decode_utf8_at(text, at, len);
}

// `text` without leading white space, commas and colons.
std::string_view skip_lead(std::string_view text) {
    // Loops because white space and punctuation can alternate: ", : hello" needs a new trim after
    // each mark. The result is a view into the argument's storage.
    for (;;) {
        text = textutil::trim_white_space_left(text);
        if (text.empty() || (text.front() != ',' && text.front() != ':')) return text;
        text.remove_prefix(1);
    }
}

// The end of every whole-word occurrence of a messaging verb, ascending.
std::vector<std::size_t> verb_ends(std::string_view lower) {
    std::vector<std::size_t> ends;
    for (std::string_view verb : kIntentVerbs) {
        for (std::size_t at = lower.find(verb); at != std::string_view::npos; at = lower.find(verb, at + 1)) {
            const std::size_t end = at + verb.size();
            // Both neighbours must be neither letter nor digit, which rejects "text" inside
            // "context" and "ask" inside "asked".
            if (!detect::is_alnum(char_before(lower, at)) && !detect::is_alnum(char_at(lower, end)))
                ends.push_back(end);
        }
    }
    // The search runs verb by verb, so the ends come out grouped by verb. In "ask Bob to message
    // Ann" the end 18 of "message" is found before the end 3 of "ask"; sorting puts 3 first, and
    // find_person then settles on Bob.
    std::sort(ends.begin(), ends.end());
    return ends;
}

// The name addressed after the verb that ends at `end`, or none.
std::optional<std::string> name_after(std::string_view text, std::size_t end) {
    std::string_view rest = skip_lead(text.substr(end));
    const std::string lower = detect::ascii_lower(rest);
    // At most one lead-in is dropped, and each number is the byte length of the prefix tested. The
    // test runs on the lowered copy but the cut is made in `rest`, so the two must have equal byte
    // lengths.
    if (lower.starts_with("a message to "))
        rest.remove_prefix(13);
    else if (lower.starts_with("message to "))
        rest.remove_prefix(11);
    else if (lower.starts_with("to "))
        rest.remove_prefix(3);
    rest = textutil::trim_white_space_left(rest);
    // A '#' marks a channel, so this verb yields no person and find_person goes on to the next
    // one.
    if (rest.starts_with('#')) return std::nullopt;
    std::vector<std::string_view> words;
    for (std::string_view raw : finalize::words::split_white(rest)) {
        // The name grows word by word until three are held, a stop word comes up, or a word has no
        // letter. A stop word in first place leaves no name at all.
        if (words.size() == kMaxNameWords) break;
        const std::string_view word = detect::strip_non_alnum(raw, U"'-.");
        if (word.empty() || listed(kNameStopWords, detect::ascii_lower(word)) || !has_letter(word)) break;
        words.push_back(word);
        if (words.size() == 1 && word.size() >= kLongFirstWord) break;
    }
    if (words.empty()) return std::nullopt;
    std::string name;
    for (std::string_view word : words) {
        if (!name.empty()) name += ' ';
        name.append(word);
    }
    return name;
}

// The first verb in text order that is followed by a usable name wins. In "send the message to
// Anna" the verb "send" is followed by the stop word "the" and gives nothing, then "message" gives
// Anna. Offsets found in `lower` are applied to `text`, so both must have the same byte length.
std::optional<std::string> find_person(std::string_view text, std::string_view lower) {
    for (std::size_t end : verb_ends(lower))
        if (auto name = name_after(text, end)) return name;
    return std::nullopt;
}

// The tail after the right-most separator that leaves at least 2 bytes.
std::optional<std::string_view> content_after_separator(std::string_view text, std::string_view lower) {
    std::optional<std::size_t> best;
    for (std::string_view separator : kSeparators) {
        for (std::size_t at = lower.find(separator); at != std::string_view::npos;
             at = lower.find(separator, at + 1)) {
            const std::size_t end = at + separator.size();
            // A tail under two bytes is passed over, which lets an earlier separator win. In "tell
            // Ann that they say x" the tail after " say " is just "x", so the content starts after
            // " that " and reads "they say x".
            if (textutil::trim_white_space(lower.substr(end)).size() < 2) continue;
            if (!best || end > *best) best = end;
        }
    }
    if (!best) return std::nullopt;
    return text.substr(*best);
}

// The text after a leading verb and the name that follows it.
std::string content_after_verb(std::string_view text, std::string_view lower) {
    std::string_view cut = text;
    const std::string_view lead = textutil::trim_white_space_left(lower);
    for (std::string_view verb : kIntentVerbs) {
        if (!lead.starts_with(verb)) continue;
        // Only white space can stand before the verb here, so find returns the leading occurrence
        // and its offset is good for `text` too.
        cut = text.substr(lower.find(verb) + verb.size());
        break;
    }
    cut = skip_lead(cut);
    const std::vector<std::string_view> words = finalize::words::split_white(cut);
    std::size_t skipped = 0;
    // Skips the words taken for the name: at most three, ending at a connector or a word without
    // letters. "tell Anna about the party" skips "Anna" and keeps "about the party".
    while (skipped < words.size() && skipped < kMaxNameWords) {
        const std::string word = detect::ascii_lower(detect::strip_non_alnum(words[skipped]));
        if (!has_letter(word) || listed(kConnectors, word)) break;
        ++skipped;
    }
    // With nothing skipped the text keeps its own spacing; otherwise the remaining words are
    // joined again with single spaces.
    if (skipped == 0) return std::string(cut);
    std::string out;
    for (std::size_t i = skipped; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out.append(words[i]);
    }
    return out;
}

// The app clauses, the channel and a "#name" taken out of the wording.
std::optional<std::string> clean_content(std::string content) {
    for (std::string_view clause : kAppClauses) content = compose::remove_clause(content, clause);
    content = compose::remove_clause(content, "channel");
    // Takes out only the first '#' with the letters, digits, '-' and '_' after it, so "#ops-team"
    // goes as a whole. A space takes its place so that the words on either side don't run
    // together.
    if (const std::size_t hash = content.find('#'); hash != std::string::npos) {
        std::size_t end = hash + 1;
        while (end < content.size()) {
            std::size_t len = 1;
            const char32_t c = textutil::decode_utf8_at(content, end, len);
            if (!detect::is_alnum(c) && c != U'-' && c != U'_') break;
            end += len;
        }
        content.replace(hash, end - hash, " ");
    }
    return compose::sanitize(content);
}

}  // namespace

// Neutral and a value outside the enum both end at the return below. Leaving out a default case
// lets a compiler warn when a new tone isn't handled.
std::string_view tone_name(MessagingTone tone) {
    switch (tone) {
    case MessagingTone::Casual: return "casual";
    case MessagingTone::Polished: return "polished";
    case MessagingTone::Professional: return "professional";
    case MessagingTone::Concise: return "concise";
    case MessagingTone::Neutral: break;
    }
    return "neutral";
}

MessagingTone tone_from_command(std::string_view instruction) {
    const std::string lower = detect::ascii_lower(instruction);
    const std::string_view s = lower;
    std::vector<std::string_view> words;
    std::size_t start = 0;
    // Runs one step beyond the last byte, where a made-up space closes the final word; without it
    // "keep it brief" would lose "brief".
    for (std::size_t i = 0; i <= s.size();) {
        std::size_t len = 1;
        const char32_t c = i < s.size() ? textutil::decode_utf8_at(s, i, len) : U' ';
        // Straight and curly apostrophes stay inside a word, so "brief's" is one word and doesn't
        // match "brief".
        if (!detect::is_alnum(c) && c != U'\'' && c != U'\u2019') {
            if (i > start) words.push_back(s.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    const auto any_of = [&](const auto& list) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return listed(list, w); });
    };
    // The order of these tests settles a mix: "a short but formal note" is Professional although
    // "short" comes first in the text.
    if (any_of(kProfessionalWords)) return MessagingTone::Professional;
    if (any_of(kPolishedWords)) return MessagingTone::Polished;
    if (any_of(kCasualWords)) return MessagingTone::Casual;
    if (any_of(kConciseWords)) return MessagingTone::Concise;
    return MessagingTone::Neutral;
}

std::string_view workflow_name(ChatWorkflow w) {
    switch (w) {
    case ChatWorkflow::ChannelPost: return "channel_post";
    case ChatWorkflow::ReplyOpen: return "reply_open";
    case ChatWorkflow::Message: break;
    }
    return "message";
}

std::string_view target_kind_name(ChatTarget::Kind k) {
    switch (k) {
    case ChatTarget::Kind::Person: return "person";
    case ChatTarget::Kind::Channel: return "channel";
    case ChatTarget::Kind::OpenChat: break;
    }
    return "open_chat";
}

MessagingIntent parse_intent(std::string_view instruction) {
    MessagingIntent intent;
    intent.instruction = std::string(textutil::trim_white_space(instruction));
    // From here on everything but the tone is read from this shortened text. `lower` is made from
    // the same string so that offsets in one fit the other.
    const std::string text = compose::strip_trailing_instruction(intent.instruction);
    const std::string lower = detect::ascii_lower(text);

    intent.app = detect::app_mention(text);
    const std::optional<std::string> channel = detect::extract_channel(text);
    const std::optional<std::string> person = find_person(text, lower);

    // Tested before the channel and person so that a reply keeps its own workflow even when it
    // names a target. With neither named, the target stays as the intent was built.
    if (detect::is_open_chat_reply(text)) {
        intent.workflow = ChatWorkflow::ReplyOpen;
        if (channel)
            intent.target = {ChatTarget::Kind::Channel, *channel};
        else if (person)
            intent.target = {ChatTarget::Kind::Person, *person};
    } else if (channel) {
        // A channel outranks a person when the text yields both.
        intent.workflow = ChatWorkflow::ChannelPost;
        intent.target = {ChatTarget::Kind::Channel, *channel};
    } else if (person) {
        intent.target = {ChatTarget::Kind::Person, *person};
    }

    // An explicit separator decides the content when there is one; the verb rule is the fallback
    // and has to guess where the name ends.
    const std::optional<std::string_view> tail = content_after_separator(text, lower);
    std::string content;
    if (tail) {
        // Already one clean line; an empty result leaves nothing to clean.
        content = compose::sanitize(*tail).value_or(std::string());
    } else {
        content = content_after_verb(text, lower);
    }
    intent.content = clean_content(std::move(content));
    // Read from the whole instruction, since a tone request may sit in the trailing part that was
    // stripped from `text`.
    intent.tone = tone_from_command(intent.instruction);
    return intent;
}

}  // namespace command::messaging
