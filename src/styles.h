// Writing styles: the eight built-in styles, the user's own styles and the
// translation of the single-word style names of older settings files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace styles {

enum class GuardFamily : uint8_t { Strict = 0, Balanced = 1, Rewrite = 2, LoopOnly = 3 };

// "light", "medium", "heavy", "loop-only".
const char* level_word(GuardFamily family);
// "Strict", "Balanced", "Rewrite", "LoopOnly".
const char* family_name(GuardFamily family);

struct StyleSpec {
    std::string id;
    std::string label;
    std::optional<std::string> prompt;
    bool custom = false;
    GuardFamily guard = GuardFamily::Balanced;
};

// A user style kept in the settings (`customStyles`).
struct CustomStyle {
    std::string id;
    std::string name;
    std::string prompt;
    bool operator==(const CustomStyle&) const = default;
};

extern const char* const kDictationPreamble;

std::vector<StyleSpec> builtin_styles();
StyleSpec resolve(const std::string& id, const std::vector<CustomStyle>& custom);
// (style id, optional polish level) of a legacy style name.
std::pair<std::string, std::optional<std::string>> split_legacy(const std::string& name);

}  // namespace styles
