/*
 * Checks which languages each speech backend offers and what happens to a language setting outside
 * that offer. For Whisper and OpenAiCompatible, languages_for returns the full table whatever the
 * model, while for Mlx the model name decides between that table and a single English entry. The
 * coerce tests follow the same split: a supported value comes back unchanged, another becomes "en"
 * and logs one warning. english_or_auto stands apart, as it takes neither backend nor model and
 * looks at the language text alone.
 */
#include "languages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config.h"
#include "support/log_capture.h"

namespace {

using config::SttBackend;
using languages::LanguageChoice;

// Differs from the full table's "en" entry in both label and flag, so comparing whole entries
// tells the two lists apart.
const LanguageChoice kEnglishOnly{"en", "English (this model is English-only)", true};

TEST(LanguageList, FullListForWhisperAndRemote) {
    for (auto backend : {SttBackend::Whisper, SttBackend::OpenAiCompatible}) {
        // The model does not matter outside MLX, even an English-only one.
        auto list = languages::languages_for(backend, "moonshine-tiny-en");
        // "auto" comes first and 100 languages follow it; the order checks below therefore start
        // at begin() + 1, because "auto" would break the sorting ahead of "af".
        ASSERT_EQ(list.size(), 101u);
        EXPECT_EQ(list[0], (LanguageChoice{"auto", "Auto-detect", false}));
        EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](auto& c) { return c.english_only; }));

        // The table is sorted by code with no repeats.
        EXPECT_TRUE(std::is_sorted(list.begin() + 1, list.end(), [](auto& a, auto& b) { return a.code < b.code; }));
        // is_sorted accepts equal neighbours, so repeats need this second check, and looking at
        // neighbours is enough only because the order was checked first.
        EXPECT_EQ(std::adjacent_find(list.begin() + 1, list.end(), [](auto& a, auto& b) { return a.code == b.code; }),
                  list.end());
        EXPECT_EQ(list[1], (LanguageChoice{"af", "Afrikaans", false}));
        EXPECT_EQ(list.back(), (LanguageChoice{"zh", "Chinese", false}));
        for (auto probe : {LanguageChoice{"en", "English", false}, LanguageChoice{"haw", "Hawaiian", false},
                           LanguageChoice{"ht", "Haitian Creole", false}, LanguageChoice{"jw", "Javanese", false},
                           LanguageChoice{"yue", "Cantonese", false}})
            EXPECT_NE(std::find(list.begin(), list.end(), probe), list.end()) << probe.code;
    }
}

TEST(LanguageList, MlxDependsOnWhetherTheModelIsWhisper) {
    const std::pair<std::string, bool> cases[] = {
        {"ggml-tiny.bin", true},           // repository mentions whisper
        {"whisper-large-v3-turbo", true},
        {"ggml-large-v3.bin", false},      // no repository and no "whisper" in the id
        {"My-WHISPER-finetune", true},     // the id alone, in any case
        {"parakeet-tdt-0.6b-v3", false},
        {"moonshine-streaming-tiny-en", false},
        {"qwen3-asr-1.7B", false},
        {"", false},
    };
    for (const auto& [model, multilingual] : cases) {
        auto list = languages::languages_for(SttBackend::Mlx, model);
        if (multilingual) {
            EXPECT_EQ(list.size(), 101u) << model;
        } else {
            // Comparing the whole vector also fixes its length at one.
            EXPECT_EQ(list, std::vector<LanguageChoice>{kEnglishOnly}) << model;
        }
    }
}

TEST(LanguageCoerce, SupportedLanguagesAreKeptAsWritten) {
    testsupport::LogCapture cap;
    // Matching ignores case but the result is not lowered: "FR" matches "fr" and is still returned
    // as "FR".
    EXPECT_EQ(languages::coerce(SttBackend::Whisper, "ggml-base.bin", "FR"), "FR");
    EXPECT_EQ(languages::coerce(SttBackend::Whisper, "ggml-base.bin", "Auto"), "Auto");
    EXPECT_EQ(languages::coerce(SttBackend::OpenAiCompatible, "whisper-1", "yue"), "yue");
    EXPECT_EQ(languages::coerce(SttBackend::Mlx, "parakeet-tdt-0.6b-v3", "En"), "En");
    EXPECT_EQ(languages::coerce(SttBackend::Mlx, "ggml-small.bin", "de"), "de");
    // One capture spans all five calls, so a single log record from any of them fails the test.
    EXPECT_TRUE(cap.records().empty());
}

TEST(LanguageCoerce, UnsupportedLanguagesBecomeEnglishWithAWarning) {
    struct Case {
        SttBackend backend;
        std::string model, language, warning;
    };
    const Case cases[] = {
        {SttBackend::Mlx, "parakeet-tdt-0.6b-v3", "auto",
         "[language] \"auto\" is not supported by backend Mlx + model \"parakeet-tdt-0.6b-v3\" \u2014 coercing to English"},
        {SttBackend::Mlx, "moonshine-base-en", "de",
         "[language] \"de\" is not supported by backend Mlx + model \"moonshine-base-en\" \u2014 coercing to English"},
        {SttBackend::Whisper, "ggml-base.bin", "english",
         "[language] \"english\" is not supported by backend Whisper + model \"ggml-base.bin\" \u2014 coercing to English"},
        {SttBackend::OpenAiCompatible, "whisper-1", "",
         "[language] \"\" is not supported by backend OpenAiCompatible + model \"whisper-1\" \u2014 coercing to English"},
        // Same letters but not the same length.
        {SttBackend::Whisper, "ggml-base.bin", "fr ",
         "[language] \"fr \" is not supported by backend Whisper + model \"ggml-base.bin\" \u2014 coercing to English"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps earlier warnings out, so the comparison below demands
        // exactly one warning per call.
        testsupport::LogCapture cap;
        EXPECT_EQ(languages::coerce(c.backend, c.model, c.language), "en") << c.language;
        EXPECT_EQ(cap.messages(logging::Level::Warn), std::vector<std::string>{c.warning});
    }
}

// The two codes are compared with case and the word without it, so "EN" gives false while
// "ENGLISH" gives true. Nothing is trimmed or cut to a prefix: "english " and "en-US" both give
// false.
TEST(LanguageEnglishOrAuto, ExactCodesOrEnglishInAnyCase) {
    const std::pair<std::string, bool> cases[] = {
        {"en", true},     {"auto", true},  {"english", true}, {"ENGLISH", true}, {"eNgLiSh", true},
        {"EN", false},    {"Auto", false}, {"", false},       {"en-US", false},  {"english ", false},
        {"fr", false},    {"engl", false},
    };
    for (const auto& [language, expected] : cases) EXPECT_EQ(languages::english_or_auto(language), expected) << language;
}

}  // namespace
