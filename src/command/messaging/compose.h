// Cleaning the wording of a chat message found in an instruction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace command::messaging::compose {

// The text without the first (ASCII-case-insensitive) occurrence of
// `phrase`; "channel" also takes the channel's name before it.
std::string remove_clause(std::string_view text, std::string_view phrase);
// Without a trailing "but first ask me which …" and the like.
std::string strip_trailing_instruction(std::string_view text);
// One line, single spaces, no surrounding quotes or trailing ";,"; none when
// fewer than 2 characters remain.
std::optional<std::string> sanitize(std::string_view text);

}  // namespace command::messaging::compose
