// What a spoken instruction says about chat: the app it names, e-mail words,
// a channel, a messaging verb, a reply to the open chat. Pure text tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command/messaging/apps.h"

namespace command::messaging::detect {

std::optional<apps::ChatApp> app_mention(std::string_view text);
bool mentions_email(std::string_view text);
std::optional<std::string> extract_channel(std::string_view text);
bool has_messaging_verb(std::string_view text);
bool is_open_chat_reply(std::string_view text);

// An ASCII letter or digit, or a Unicode alphabetic or numeric character.
bool is_alnum(char32_t c);
// An ASCII letter or a Unicode alphabetic character.
bool is_letter(char32_t c);
// `text` with ASCII letters lowered; every other byte kept, so positions in
// the copy are positions in `text`.
std::string ascii_lower(std::string_view text);
// `text` without the characters at either end that are neither alphanumeric
// nor one of `also_keep`.
std::string_view strip_non_alnum(std::string_view text, std::u32string_view also_keep = {});

}  // namespace command::messaging::detect
