// The words that name the desktop the user is on. Sentences are written with
// the Mac's words; on this desktop each phrase reads as its own ("this Mac"
// reads "this computer", "⌘V" reads "Ctrl+V", "the menu bar" reads "the
// panel"). The table is src/desktop_words.json, shared with the pages and
// built into the program.
//
// Only sentences the user reads go through here, never stored values,
// protocol strings or the program's own log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace desktop_words {

// The desktop this program runs on, as `get_app_info` and `get_platform`
// answer it ("linux").
std::string_view platform();

// A sentence with the Mac's words, read as this desktop's.
std::string say(std::string_view text);

// An error or toast payload on its way to a page: a string is read with
// `say`, so is an error object's "message"; anything else is unchanged.
nlohmann::json say_payload(nlohmann::json payload);
nlohmann::ordered_json say_payload(nlohmann::ordered_json payload);

// A key's word ("Command", "Option", "Control", "Return") on this desktop.
std::string say_key(std::string_view mac_word);

// The name the user reads for a sound stored as `stored` ("Tink" plays the
// desktop's "message" sound and reads "Message"); an unknown name as is.
std::string say_sound(std::string_view stored);

// The word for a device's platform as the account lists it ("linux" → "Linux").
std::string say_platform(std::string_view platform);

}  // namespace desktop_words
