/*
 * Tests the command table and the decoding of a command's JSON arguments. Decoding cases go
 * through `decode`, which finds the command by name and passes its argument list, with an Invoke
 * built from the JSON, to decode_args. The outcome is either arguments read by key or an error
 * text, and the texts are compared whole, so changing a word in one breaks a case here.
 */
#include <gtest/gtest.h>

#include <set>

#include "commands.h"

using OJson = commands::Json;
using platform::framework::Invoke;

namespace {

Invoke call_with(OJson args) {
    Invoke c;
    // A dummy name: decode_args gets the real one as its own parameter, and the expected errors
    // must carry that one.
    c.command = "x";
    c.args = std::move(args);
    return c;
}

std::expected<commands::Args, std::string> decode(std::string_view name, OJson args) {
    const auto* command = commands::find(name);
    // EXPECT, because the ASSERT macros cannot be used in a function that returns a value. The
    // name must be in the table, since the pointer is used next.
    EXPECT_NE(command, nullptr) << name;
    return commands::decode_args(name, command->args, call_with(std::move(args)));
}

}  // namespace

TEST(CommandTable, HoldsTheHundredAndThreeCommandsOnce) {
    const auto& t = commands::table();
    EXPECT_EQ(t.size(), 103u);
    std::set<std::string_view> names;
    for (const auto& c : t) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 7u);
        EXPECT_LE(c.name.size(), 28u);
        // Compares addresses, so `find` must return the table's own entry and not an equal copy.
        EXPECT_EQ(commands::find(c.name), &c);
    }
}

TEST(CommandTable, MatchesNamesExactly) {
    // Near misses of a real name: other case, a space at either end, one letter less, one more.
    // The last entry is longer than the 28 characters allowed above.
    const char* unknown[] = {"Get_config", "get_config ", " get_config", "get_confi", "get_configs", "", "x",
                             "a_name_that_is_far_longer_than_any_command_in_the_table"};
    for (const char* n : unknown) EXPECT_EQ(commands::find(n), nullptr) << "[" << n << "]";
    ASSERT_NE(commands::find("get_config"), nullptr);
    EXPECT_EQ(commands::find("get_config")->runs, commands::Runs::Runtime);
    EXPECT_EQ(commands::find("save_config")->runs, commands::Runs::RuntimeAndPool);
    EXPECT_EQ(commands::find("get_onboarding_state")->runs, commands::Runs::Main);
}

TEST(CommandArgs, DecodingErrorsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;  // nullptr: decodes
    };
    // Null or a missing key is fine for the optional `misheardAs`, while a missing `word` is an
    // error. For `limit`, 0 passes, -1 has the right type but a bad value, and 2.5 has the wrong
    // type. Keys the command does not know are ignored, as `unknown` shows. Errors inside a list
    // or a record still name the outer argument.
    const Case cases[] = {
        {"add_dictionary_entry", R"({})",
         "invalid args `word` for command `add_dictionary_entry`: command add_dictionary_entry missing required key word"},
        {"add_dictionary_entry", R"({"word":"x","misheardAs":null})", nullptr},
        {"add_dictionary_entry", R"({"word":"x"})", nullptr},
        {"add_dictionary_entry", R"({"word":"x","misheardAs":3})",
         "invalid args `misheardAs` for command `add_dictionary_entry`: invalid type: integer `3`, expected a string"},
        {"get_recent_dictations", R"({"limit":-1})",
         "invalid args `limit` for command `get_recent_dictations`: invalid value: integer `-1`, expected usize"},
        {"get_recent_dictations", R"({"limit":2.5})",
         "invalid args `limit` for command `get_recent_dictations`: invalid type: floating point `2.5`, expected usize"},
        {"get_recent_dictations", R"({"limit":0})", nullptr},
        {"clear_history_and_recordings", R"({"scope":5})",
         "invalid args `scope` for command `clear_history_and_recordings`: invalid type: integer `5`, expected a string"},
        {"clear_history_and_recordings", R"({"scope":"everything","unknown":1})", nullptr},
        {"bar_drag", R"({"phase":"move","x":1,"y":"2"})",
         "invalid args `y` for command `bar_drag`: invalid type: string \"2\", expected f64"},
        {"bar_drag", R"({"x":1})",
         "invalid args `phase` for command `bar_drag`: command bar_drag missing required key phase"},
        {"practice_call", R"({"method":"GET","path":["a",1]})",
         "invalid args `path` for command `practice_call`: invalid type: integer `1`, expected a string"},
        {"practice_call", R"({"method":"GET","path":["a"],"query":[["k","v"]],"body":{"any":[1]}})", nullptr},
        {"practice_call", R"({"method":"GET","path":["a"],"query":[["k"]]})",
         "invalid args `query` for command `practice_call`: invalid length 1, expected a tuple of size 2"},
        {"save_config", R"({"config":{}})",
         "invalid args `config` for command `save_config`: missing field `language`"},
        {"set_onboarding_state", R"({"onboarding":{"completed":true}})", nullptr},
        {"set_onboarding_state", R"({"onboarding":[]})",
         "invalid args `onboarding` for command `set_onboarding_state`: invalid type: sequence, expected struct "
         "OnboardingState (at `onboarding`)"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.command, OJson::parse(c.args));
        if (c.error) {
            // Has to stop the test, as error() may not be read from a result that holds a value.
            ASSERT_FALSE(r) << c.command << " " << c.args;
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r) << c.command << " " << c.args << ": " << r.error();
        }
    }
}

TEST(CommandArgs, OptionalArgumentsReadNullAndMissingAsAbsent) {
    auto r = decode("fit_overlay", OJson::parse(R"({"height":40,"idle":true,"hover":false,"width":null})"));
    ASSERT_TRUE(r);
    // The explicit null must read as no value, not as 0.
    EXPECT_FALSE(r->opt_number("width"));
    EXPECT_EQ(r->number("height"), 40.0);
    auto w = decode("fit_overlay", OJson::parse(R"({"height":40,"idle":true,"hover":false,"width":320.5})"));
    EXPECT_EQ(w->opt_number("width"), 320.5);
}

TEST(CommandArgs, ABytesPayloadIsRefusedForCommandsWithArguments) {
    Invoke c;
    c.command = "copy_recent_dictation";
    // `args` stays unset here; the error then names the key `text`.
    c.bytes_payload = std::vector<uint8_t>{1, 2};
    auto r = commands::decode_args("copy_recent_dictation", commands::find("copy_recent_dictation")->args, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `text` for command `copy_recent_dictation`: command copy_recent_dictation expected a "
              "value for key text but the IPC call used a bytes payload");
}
