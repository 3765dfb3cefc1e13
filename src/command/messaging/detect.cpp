/*
 * Tests an instruction against fixed tables of lower-case phrases, using a copy in which only
 * ASCII letters are lowered. That keeps byte offsets equal, so extract_channel can search the copy
 * and cut the name, capitals intact, from the original. Phrases may match anywhere in the text,
 * whereas messaging verbs must be whole words. No call changes shared state, so the tests can run
 * in any order.
 */
#include "command/messaging/detect.h"

#include <array>
#include <utility>

#include <unicode/uchar.h>

#include "finalize/words.h"
#include "textutil.h"

namespace command::messaging::detect {

namespace {

using apps::ChatApp;

// One app and the phrases that name it. A shorter list leaves empty views at the end, which
// app_mention must skip because an empty phrase is found in every text.
struct Mention {
    ChatApp app;
    std::array<std::string_view, 8> phrases;  // empty entries unused
};

// Tested in this order; the first app with a phrase in the text wins.
constexpr std::array<Mention, 5> kMentions{{
    {ChatApp::WhatsApp, {"whatsapp", "whats app"}},
    {ChatApp::Slack, {"slack"}},
    {ChatApp::Teams,
     {"microsoft teams", "ms teams", "teams app", "teams chat", "teams channel", "on teams", "in teams", "via teams"}},
    {ChatApp::Telegram, {"telegram"}},
    {ChatApp::Messages, {"imessage", "on messages", "in messages", "via messages", "messages app"}},
}};

// Matched as substrings, so "forward" also covers "forwarding".
constexpr std::array<std::string_view, 9> kEmailWords{
    "email", "e-mail", "gmail", "outlook", "mail", "inbox", "forward", "attachment", "subject line"};

// Compared with whole words only: "text" does not match inside "context".
constexpr std::array<std::string_view, 10> kVerbs{"message", "msg", "dm",   "ping",  "text",
                                                  "tell",    "send", "post", "reply", "ask"};

constexpr std::array<std::string_view, 8> kOpenChatPhrases{
    "reply to this",   "reply to that",     "reply to the latest", "reply to the last",
    "reply here",      "reply in this chat", "reply in the chat",  "answer the latest"};

constexpr std::array<std::string_view, 4> kChannelPrefixes{"the ", "in ", "to ", "on "};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The byte length of the run at the start of `text` of alphanumeric
// characters, "-" and "_".
std::size_t channel_run(std::string_view text) {
    // Stops before the first character that does not belong, so "design-team, please" gives 11.
    // Zero means that no name starts here.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        if (!is_alnum(c) && c != U'-' && c != U'_') break;
        i += len;
    }
    return i;
}

}  // namespace

bool is_alnum(char32_t c) {
    return finalize::words::is_alnum(c);
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trims whole characters from the front, then from the back, and returns a view into `text`. When
// no character is kept, the first loop reaches the end and the view is empty.
std::string_view strip_non_alnum(std::string_view text, std::u32string_view also_keep) {
    const auto kept = [&](char32_t c) { return is_alnum(c) || also_keep.find(c) != std::u32string_view::npos; };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 1;
        if (kept(textutil::decode_utf8_at(text, start, len))) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Back to the first byte of the last character.
        std::size_t at = end - 1;
        while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && end - at < 4) --at;
        // UTF-8 cannot be read backwards directly, so the loop above steps over continuation
        // bytes, at most four bytes in all, and the character is decoded forwards from there. It
        // counts only if it ends exactly at `end`.
        std::size_t len = 1;
        const char32_t c = textutil::decode_utf8_at(text, at, len);
        if (at + len != end) {
            // Not one whole character: the last byte stands for itself.
            at = end - 1;
            len = 1;
            if (kept(static_cast<unsigned char>(text[at]))) break;
        } else if (kept(c)) {
            break;
        }
        end = at;
    }
    return text.substr(start, end - start);
}

// Table order decides, not the position in the text: "ask on teams about slack" gives Slack, whose
// entry comes before Teams.
std::optional<apps::ChatApp> app_mention(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const auto& mention : kMentions)
        for (std::string_view phrase : mention.phrases)
            if (!phrase.empty() && contains(lower, phrase)) return mention.app;
    return std::nullopt;
}

bool mentions_email(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (std::string_view word : kEmailWords)
        if (contains(lower, word)) return true;
    return false;
}

// A "#" name is tried first, then the words between a prefix and " channel". None means that
// neither form gave a name.
std::optional<std::string> extract_channel(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (const std::size_t hash = lower.find('#'); hash != std::string::npos) {
        const std::string_view after = text.substr(hash + 1);
        // An empty run, as in "# design", falls through to the prefixes.
        if (const std::size_t run = channel_run(after); run > 0) return std::string(after.substr(0, run));
    }
    // "the " is tried before "in " so that the article stays out of the name. In "post in the
    // design channel", "the " ends at 12 and " channel" starts at 18, which leaves "design"; "in "
    // would have given "the design".
    for (std::string_view prefix : kChannelPrefixes) {
        const std::size_t at = lower.find(prefix);
        if (at == std::string::npos) continue;
        const std::size_t from = at + prefix.size();
        const std::size_t marker = lower.find(" channel", from);
        if (marker == std::string::npos) continue;
        const std::string_view name = strip_non_alnum(textutil::trim_white_space(text.substr(from, marker - from)));
        // A longer stretch is taken for ordinary speech, not a name, and the next prefix gets its
        // turn.
        if (!name.empty() && finalize::words::split_white(name).size() <= 3) return std::string(name);
    }
    return std::nullopt;
}

bool has_messaging_verb(std::string_view text) {
    const std::string lower = ascii_lower(text);
    const std::string_view s = lower;
    std::size_t word_start = 0;
    const auto is_verb = [](std::string_view word) {
        for (std::string_view verb : kVerbs)
            if (word == verb) return true;
        return false;
    };
    // Runs one step past the last byte so that a verb ending the text is tested too. In "please dm
    // ana", the space at 6 closes "please" and the one at 9 closes "dm", which matches.
    for (std::size_t i = 0; i <= s.size();) {
        std::size_t len = 1;
        const bool end = i == s.size() || !is_alnum(textutil::decode_utf8_at(s, i, len));
        if (end) {
            if (is_verb(s.substr(word_start, i - word_start))) return true;
            word_start = i + len;
        }
        i += len;
    }
    return false;
}

bool is_open_chat_reply(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (std::string_view phrase : kOpenChatPhrases)
        if (contains(lower, phrase)) return true;
    // Catches wordings with something in between, such as "reply yes in this chat".
    return contains(lower, "reply") && contains(lower, "this chat");
}

}  // namespace command::messaging::detect
