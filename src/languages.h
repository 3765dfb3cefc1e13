// Which dictation languages the configured speech model can take.
#pragma once

#include <string>
#include <vector>

namespace config {
// A scoped enum without a stated type is int underneath, so its definition must not name another.
enum class SttBackend;
}

namespace languages {

struct LanguageChoice {
    std::string code;
    std::string name;
    bool english_only = false;
    // Compares all three fields, so equal codes with different names differ.
    bool operator==(const LanguageChoice&) const = default;
};

std::vector<LanguageChoice> languages_for(config::SttBackend backend, const std::string& model);
std::string coerce(config::SttBackend backend, const std::string& model, const std::string& language);
bool english_or_auto(const std::string& language);

}  // namespace languages
