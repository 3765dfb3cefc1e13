/*
 * Builds the list of languages to offer for a speech-to-text backend and model, and checks a
 * chosen code against that list. languages_for returns either English alone or "auto" followed by
 * the whole table, and coerce searches the same result, so what is offered and what is accepted
 * cannot drift apart. Letter case is folded for ASCII only, which keeps the comparisons
 * independent of the locale.
 */
#include "languages.h"

#include <algorithm>
#include <string_view>

#include "config.h"
#include "logging.h"
#include "stt/mlx.h"

namespace languages {

namespace {

// The views point at string literals, which live as long as the program.
struct Row {
    std::string_view code, name;
};

// The language codes of the Whisper tokenizer, sorted by code.
constexpr Row kLanguages[] = {
    {"af", "Afrikaans"},  {"am", "Amharic"},       {"ar", "Arabic"},      {"as", "Assamese"},
    {"az", "Azerbaijani"}, {"ba", "Bashkir"},      {"be", "Belarusian"},  {"bg", "Bulgarian"},
    {"bn", "Bengali"},    {"bo", "Tibetan"},       {"br", "Breton"},      {"bs", "Bosnian"},
    {"ca", "Catalan"},    {"cs", "Czech"},         {"cy", "Welsh"},       {"da", "Danish"},
    {"de", "German"},     {"el", "Greek"},         {"en", "English"},     {"es", "Spanish"},
    {"et", "Estonian"},   {"eu", "Basque"},        {"fa", "Persian"},     {"fi", "Finnish"},
    {"fo", "Faroese"},    {"fr", "French"},        {"gl", "Galician"},    {"gu", "Gujarati"},
    {"ha", "Hausa"},      {"haw", "Hawaiian"},     {"he", "Hebrew"},      {"hi", "Hindi"},
    {"hr", "Croatian"},   {"ht", "Haitian Creole"}, {"hu", "Hungarian"},  {"hy", "Armenian"},
    {"id", "Indonesian"}, {"is", "Icelandic"},     {"it", "Italian"},     {"ja", "Japanese"},
    {"jw", "Javanese"},   {"ka", "Georgian"},      {"kk", "Kazakh"},      {"km", "Khmer"},
    {"kn", "Kannada"},    {"ko", "Korean"},        {"la", "Latin"},       {"lb", "Luxembourgish"},
    {"ln", "Lingala"},    {"lo", "Lao"},           {"lt", "Lithuanian"},  {"lv", "Latvian"},
    {"mg", "Malagasy"},   {"mi", "Maori"},         {"mk", "Macedonian"},  {"ml", "Malayalam"},
    {"mn", "Mongolian"},  {"mr", "Marathi"},       {"ms", "Malay"},       {"mt", "Maltese"},
    {"my", "Burmese"},    {"ne", "Nepali"},        {"nl", "Dutch"},       {"nn", "Nynorsk"},
    {"no", "Norwegian"},  {"oc", "Occitan"},       {"pa", "Punjabi"},     {"pl", "Polish"},
    {"ps", "Pashto"},     {"pt", "Portuguese"},    {"ro", "Romanian"},    {"ru", "Russian"},
    {"sa", "Sanskrit"},   {"sd", "Sindhi"},        {"si", "Sinhala"},     {"sk", "Slovak"},
    {"sl", "Slovenian"},  {"sn", "Shona"},         {"so", "Somali"},      {"sq", "Albanian"},
    {"sr", "Serbian"},    {"su", "Sundanese"},     {"sv", "Swedish"},     {"sw", "Swahili"},
    {"ta", "Tamil"},      {"te", "Telugu"},        {"tg", "Tajik"},       {"th", "Thai"},
    {"tk", "Turkmen"},    {"tl", "Tagalog"},       {"tr", "Turkish"},     {"tt", "Tatar"},
    {"uk", "Ukrainian"},  {"ur", "Urdu"},          {"uz", "Uzbek"},       {"vi", "Vietnamese"},
    {"yi", "Yiddish"},    {"yo", "Yoruba"},        {"yue", "Cantonese"},  {"zh", "Chinese"},
};
// Stops the build when a row is lost or added by accident. It checks neither the order nor
// duplicates.
static_assert(std::size(kLanguages) == 100);

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// MLX runs non-Whisper models English-only; everything else takes the full list.
bool mlx_english_only(const std::string& model) {
    // A model without a known repository gives an empty string, and its own name then decides.
    std::string repo = stt::mlx::mlx_repo_for(model).value_or("");
    // "whisper" in either name, in any ASCII case, is enough to get the full list.
    return ascii_lowered(repo).find("whisper") == std::string::npos &&
           ascii_lowered(model).find("whisper") == std::string::npos;
}

}  // namespace

std::vector<LanguageChoice> languages_for(config::SttBackend backend, const std::string& model) {
    // This list has no "auto" entry, so coerce turns "auto" into "en" for such a model.
    if (backend == config::SttBackend::Mlx && mlx_english_only(model))
        return {LanguageChoice{"en", "English (this model is English-only)", true}};

    std::vector<LanguageChoice> out;
    // One more than the table for the "auto" entry, 101 in all, so the vector does not grow while
    // it is filled.
    out.reserve(std::size(kLanguages) + 1);
    out.push_back(LanguageChoice{"auto", "Auto-detect", false});
    for (const auto& row : kLanguages) out.push_back(LanguageChoice{std::string(row.code), std::string(row.name), false});
    return out;
}

// A match returns the caller's own spelling, not the table's: "DE" stays "DE". An empty string
// matches no code and becomes "en".
std::string coerce(config::SttBackend backend, const std::string& model, const std::string& language) {
    for (const auto& choice : languages_for(backend, model))
        if (ascii_iequals(choice.code, language)) return language;
    logging::warn("[language] \"{}\" is not supported by backend {} + model \"{}\" \u2014 coercing to English",
                  language, config::backend_name(backend), model);
    return "en";
}

bool english_or_auto(const std::string& language) {
    // The two codes are compared as written, while the word "english" is accepted in any ASCII
    // case.
    return language == "en" || language == "auto" || ascii_iequals(language, "english");
}

}  // namespace languages
