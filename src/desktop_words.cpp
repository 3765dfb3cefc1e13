/*
 * Rewrites Mac wording into this desktop's wording, using a built-in JSON table that is parsed
 * once at first use. Running text goes through phrase replacement, while keys, sounds and
 * platforms are looked up as whole words. Whatever the table does not know comes back unchanged,
 * so a missing or malformed row costs a translation and not an error.
 */
#include "desktop_words.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "desktop_words_json.h"

namespace desktop_words {

namespace {

constexpr std::string_view kHere = "linux";

struct Table {
    // The order matters: a long phrase must be replaced before a shorter one contained in it
    // breaks it up. The maps below keep the first of duplicate rows, since emplace does not
    // overwrite.
    std::vector<std::pair<std::string, std::string>> phrases;  // in the table's order, longest first
    std::map<std::string, std::string, std::less<>> keys, sounds, platforms;
};

// One section's rows [mac, {platform: word}] as mac → this desktop's word.
void read_rows(const nlohmann::json& table, const char* section, const char* column,
               const std::function<void(std::string, std::string)>& add) {
    const auto it = table.find(section);
    if (it == table.end() || !it->is_array()) return;
    for (const auto& row : *it) {
        if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_object()) continue;
        const auto word = row[1].find(column);
        if (word == row[1].end() || !word->is_string()) continue;
        add(row[0].get<std::string>(), word->get<std::string>());
    }
}

const Table& table() {
    // A function-local static is initialised once even when several threads call first, and is
    // only read afterwards, so lookups need no lock.
    static const Table t = [] {
        Table out;
        // The table is built in; a broken one is a build fault that the
        // tests catch, and the sentences then keep their own words.
        const auto json = nlohmann::json::parse(kDesktopWordsJson, nullptr, false);
        if (json.is_discarded()) return out;
        const std::string here(kHere);
        read_rows(json, "phrases", here.c_str(),
                  [&](std::string mac, std::string word) { out.phrases.emplace_back(std::move(mac), std::move(word)); });
        read_rows(json, "keys", here.c_str(),
                  [&](std::string mac, std::string word) { out.keys.emplace(std::move(mac), std::move(word)); });
        read_rows(json, "sounds", here.c_str(),
                  [&](std::string mac, std::string word) { out.sounds.emplace(std::move(mac), std::move(word)); });
        read_rows(json, "platforms", here.c_str(),
                  [&](std::string mac, std::string word) { out.platforms.emplace(std::move(mac), std::move(word)); });
        return out;
    }();
    return t;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Skips the inserted text, so a replacement containing the searched phrase is not matched
        // again: "a" to "aa" turns "a" into "aa" and stops. The empty phrase is refused above
        // because it would match at every position.
        at += to.size();
    }
    return text;
}

std::string word_of(const std::map<std::string, std::string, std::less<>>& words, std::string_view key) {
    const auto it = words.find(key);
    return it == words.end() ? std::string(key) : it->second;
}

// Serves both the sorted and the ordered JSON type. Only a bare string or a string under the
// top-level "message" is translated; nested values stay as they are.
template <class Json>
Json say_json(Json payload) {
    if (payload.is_string()) return Json(say(payload.template get_ref<const std::string&>()));
    if (payload.is_object()) {
        const auto it = payload.find("message");
        if (it != payload.end() && it->is_string()) *it = say(it->template get_ref<const std::string&>());
    }
    return payload;
}

}  // namespace

std::string_view platform() { return kHere; }

std::string say(std::string_view text) {
    std::string out(text);
    // Each phrase works on the result of the ones before it, so a word put in early can itself be
    // changed by a later row.
    for (const auto& [mac, here] : table().phrases)
        if (out.find(mac) != std::string::npos) out = replace_all(std::move(out), mac, here);
    return out;
}

nlohmann::json say_payload(nlohmann::json payload) { return say_json(std::move(payload)); }
nlohmann::ordered_json say_payload(nlohmann::ordered_json payload) { return say_json(std::move(payload)); }

std::string say_key(std::string_view mac_word) { return word_of(table().keys, mac_word); }

std::string say_sound(std::string_view stored) { return word_of(table().sounds, stored); }

std::string say_platform(std::string_view platform) {
    std::string key(platform);
    // Only the lookup key is trimmed and lower-cased: " MacOS\n" is looked up as "macos", but a
    // miss returns the argument as given. For blank input this line empties the key, and in the
    // next one npos + 1 wraps to 0, which is a valid erase position.
    key.erase(0, key.find_first_not_of(" \t\r\n"));
    key.erase(key.find_last_not_of(" \t\r\n") + 1);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const auto it = table().platforms.find(key);
    return it == table().platforms.end() ? std::string(platform) : it->second;
}

}  // namespace desktop_words
