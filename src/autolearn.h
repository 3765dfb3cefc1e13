// The platform's learning resources for the signed-in account: the short
// list of instructions the user wrote, and the words the platform learned
// from the user's corrections. Every operation is one authenticated JSON
// request to the platform, made on the calling thread (a command's job on
// the blocking pool, or the learned-word card's Undo thread); nothing is
// cached here and no lock is held across a request.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands.h"
#include "secret.h"

namespace autolearn {

using Json = nlohmann::ordered_json;

// `base` without trailing slashes, "/v1/" and `resource`, parsed as an
// absolute URL; with an id, that id appended as one percent-encoded path
// segment. Ids "", "." and ".." cannot name an item and are refused.
std::expected<std::string, std::string> platform_url(std::string_view base, std::string_view resource,
                                                     const std::optional<std::string>& id);

// The platform's base URL and the device token, or "Sign in to see the
// words Tovira learned." when nobody is signed in. Sends nothing.
std::expected<std::pair<std::string, secret::SecretString>, std::string> signed_in();

// One request to "/v1/instructions" (and its item path with an id) with the
// device token; the reply's JSON value (null for a successful empty reply),
// or the sentence for the user.
std::expected<Json, std::string> instructions_call(std::string_view method, const std::optional<std::string>& id,
                                                   const std::optional<Json>& body);

// {"instructions": [{"id", "text"}...], "max"}.
std::expected<Json, std::string> list_instructions();
// The new or changed instruction {"id", "text"}, as the platform gives it.
std::expected<Json, std::string> add_instruction(const std::string& text);
std::expected<Json, std::string> edit_instruction(const std::string& id, const std::string& text);
std::expected<void, std::string> delete_instruction(const std::string& id);

// The platform-learned words: [{"id", "word", "misheard_as" (or null),
// "count"}...] in the platform's order, without those whose word or misheard
// form the dictionary would not take (`dictionary::entry_fault`; one warning
// tells how many were left out).
std::expected<Json, std::string> get_learned_dictionary();
// Removes one platform-learned word (already gone counts as removed).
std::expected<void, std::string> delete_learned(const std::string& base, const secret::SecretString& token,
                                                const std::string& id);
std::expected<void, std::string> remove_learned_entry(const std::string& id);

// The dispatcher's handlers of the commands of the same names.
commands::Outcome cmd_list_instructions(commands::Call& call);
commands::Outcome cmd_add_instruction(commands::Call& call);
commands::Outcome cmd_edit_instruction(commands::Call& call);
commands::Outcome cmd_delete_instruction(commands::Call& call);
commands::Outcome cmd_get_learned_dictionary(commands::Call& call);
commands::Outcome cmd_remove_learned_entry(commands::Call& call);

}  // namespace autolearn
