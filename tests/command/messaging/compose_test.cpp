/*
 * Checks the helpers that shape a message's wording: one turns a draft into a single clean line,
 * one cuts a phrase out of an instruction, and one cuts a closing request to be asked something
 * first. Each test runs a table through one call and compares the exact result, so leftover spaces
 * count.
 */
#include <gtest/gtest.h>

#include "command/messaging/compose.h"

namespace messaging_compose_test {

namespace compose = command::messaging::compose;

TEST(MessagingCompose, SanitizeMakesOneCleanLine) {
    struct Case {
        std::string_view text;
        std::optional<std::string> clean;
    };
    // Quotes and blanks go from both ends in turn, so mixed layers peel off while quotes inside
    // stay. What is left needs two characters, not two bytes, or there is no result.
    const Case cases[] = {
        {"  \"Hello,\n world!\"  ", "Hello, world!"},
        {"ok;;", "ok"},
        {"a", std::nullopt},
        {"é", std::nullopt},  // one character in two bytes
        {"ég", "ég"},
        {"line\r\nbreak\u2028and\u2029more\tend", "line break and more end"},
        {"\u201CHi there\u201D", "Hi there"},
        {"\"\u201D\"hi\"\u201C\"", "hi"},
        {" \" spaced \" ", "spaced"},
        {"thanks,;,", "thanks"},
        {"keep \"inner\" quotes", "keep \"inner\" quotes"},
        {"  \n  ", std::nullopt},
        {"\"\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compose::sanitize(c.text), c.clean);
    }
}

TEST(MessagingCompose, RemoveClauseTakesTheFirstOccurrence) {
    struct Case {
        std::string_view text, phrase, result;
    };
    // Matching ignores letter case, and one space next to the phrase goes with it. For "channel"
    // the outer spaces stay, and the word before it ends at a hyphen, so "#ops-team channel"
    // leaves "#ops-".
    const Case cases[] = {
        {"Say hi On WhatsApp please", "on whatsapp", "Say hi please"},
        {"Say hi please", "on whatsapp", "Say hi please"},
        {"slack and slack", "slack", "and slack"},
        {"tell Zoë via Slack ça va", "via slack", "tell Zoë ça va"},
        // The channel's name before the word goes with it.
        {"post in the design channel that ok", "channel", "post in the  that ok"},
        {"post in the Design   Channel now", "channel", "post in the  now"},
        {"channel news", "channel", " news"},
        {"  channel x", "channel", " x"},
        {"ship #ops-team channel", "channel", "ship #ops-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compose::remove_clause(c.text, c.phrase), c.result);
    }
}

TEST(MessagingCompose, StripTrailingInstruction) {
    struct Case {
        std::string_view text, result;
    };
    // The separators before the cut go too, so " ;, " leaves nothing behind.
    const Case cases[] = {
        {"tell Anna the plan, but first ask me which Anna", "tell Anna the plan"},
        {"tell Anna the plan ;, But First Ask Me Who", "tell Anna the plan"},
        {"tell Anna hi and ask me which Anna", "tell Anna hi"},
        // The phrase first in order of preference is cut, not the earliest.
        {"tell Anna hi but ask me which Anna, but first ask me who else", "tell Anna hi but ask me which Anna"},
        {"but first ask me which one", ""},
        {"tell Anna the plan", "tell Anna the plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compose::strip_trailing_instruction(c.text), c.result);
    }
}

}  // namespace messaging_compose_test
