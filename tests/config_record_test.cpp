/*
 * Checks the conversion between JSON and AppConfig in both directions, without touching a settings
 * file. Most reading tests start from a small valid object, change one key and look at the record
 * or the error message; writing tests start from the default record for a given memory size and
 * look at the exact text. The two sides meet in the round trips, where written text is parsed and
 * read again and must give equal values.
 */
#include <gtest/gtest.h>

#include "config.h"

#include <limits>
#include "support/log_capture.h"

using config::AppConfig;
using config::Json;

namespace {

// These eight keys are enough for read_record to succeed. Tests add, replace or remove single keys
// on top of them, so a failure can be put down to the key that was changed.
Json required_only() {
    return Json::parse(R"({
        "language": "en", "model": "m", "sttBackend": "whisper", "openaiEndpoint": "",
        "openaiApiKey": "", "openaiModel": "whisper-1", "hotkey": "double-control", "vadSensitivity": 0.5
    })");
}

// Takes the base by value, so the caller's object stays as it was. A key that is already present
// is overwritten, which lets a test put a bad value in place of a required one.
Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}

Json without(Json base, const std::string& key) {
    base.erase(key);
    return base;
}

// Parses into OrderedJson because Json sorts its object keys; with Json the result would be
// alphabetical whatever order the text had.
std::vector<std::string> keys_in_order(const std::string& text) {
    auto j = config::OrderedJson::parse(text);
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(ConfigRecordRead, MissingRequiredKeyNamesTheFirstInDeclarationOrder) {
    auto empty = config::read_record(Json::object());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "missing field `language`");

    auto no_vad = config::read_record(without(required_only(), "vadSensitivity"));
    ASSERT_FALSE(no_vad);
    EXPECT_EQ(no_vad.error().message, "missing field `vadSensitivity`");

    // hotkey is removed first and also sorts first alphabetically, yet the error names sttBackend.
    // Only the order in which the record declares its keys decides which missing one is reported.
    auto two_missing = config::read_record(without(without(required_only(), "hotkey"), "sttBackend"));
    ASSERT_FALSE(two_missing);
    EXPECT_EQ(two_missing.error().message, "missing field `sttBackend`");
}

TEST(ConfigRecordRead, RequiredKeysAloneGiveTheAbsentValues) {
    auto r = config::read_record(required_only());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->mode, config::AppMode::Cloud);
    EXPECT_EQ(r->languages, std::vector<std::string>{"en"});
    EXPECT_EQ(r->writeTarget, "start");
    EXPECT_FALSE(r->cleanupEnabled);  // absent differs from the default record
    // A missing configVersion reads as 0 and not as the current 5, so a file without the key
    // counts as older than any numbered schema.
    EXPECT_EQ(r->configVersion, 0u);
    EXPECT_EQ(r->onboarding, config::OnboardingState{});
    // With no onboarding object at all the state is the default one, at version 5. An object that
    // is present but lacks its version reads as 1, as the next test shows, so the two kinds of
    // absence must stay apart.
    EXPECT_EQ(r->onboarding.version, 5u);
    EXPECT_EQ(r->micGain, 2.0f);
    EXPECT_EQ(r->streamingModel, "moonshine-base-en");
    EXPECT_EQ(r->cleanupModel, "gemma-4-e4b");
    EXPECT_EQ(r->summarizeHotkey, "combo:Control+Option+S");
    EXPECT_TRUE(r->assistantEnabled);
    EXPECT_TRUE(r->extra.empty());
}

TEST(ConfigRecordRead, OnboardingObjectWithoutVersionReadsAsVersionOne) {
    auto r = config::read_record(with(required_only(), "onboarding", Json::object()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->onboarding.version, 1u);
    EXPECT_FALSE(r->onboarding.completed);
    EXPECT_EQ(r->onboarding.lastStep, "welcome");
    EXPECT_FALSE(r->onboarding.completedAt);

    auto full = config::read_onboarding(Json::parse(
        R"({"version":5,"completed":true,"lastStep":"done","skipped":["mic"],"completedAt":"2025-01-01T00:00:00Z","toured":true,"other":1})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->completedAt, "2025-01-01T00:00:00Z");
    // The unknown member "other" is gone from the output: unlike the top level of the record,
    // onboarding does not carry unknown keys along.
    EXPECT_EQ(config::onboarding_to_json(*full).dump(),
              R"({"version":5,"completed":true,"lastStep":"done","skipped":["mic"],"completedAt":"2025-01-01T00:00:00Z","toured":true})");
}

// Each case puts one value into an otherwise valid record, so the outcome depends on that value
// alone. A single wrong type fails the whole read; no default takes its place.
TEST(ConfigRecordRead, TypeRules) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    // historyRetentionDays is bounded by 32 unsigned bits: 4294967295 is the largest accepted
    // value and 4294967296 is refused. Integer keys refuse a number written with a fraction even
    // if it is whole, as 5.0 for configVersion, while float keys take the integer 3. null does not
    // stand for absent in style or onboarding, but completedAt accepts it. A custom style may be
    // an object, where extra members are ignored, or an array of its three strings in order.
    const Case cases[] = {
        {"micGain", "3", true},
        {"micGain", "-1.5", true},  // no range test here
        {"micGain", "\"3\"", false},
        {"historyRetentionDays", "30", true},
        {"historyRetentionDays", "4294967295", true},
        {"historyRetentionDays", "30.5", false},
        {"historyRetentionDays", "-1", false},
        {"historyRetentionDays", "4294967296", false},
        {"configVersion", "5.0", false},
        {"style", "null", false},
        {"style", "\"\"", true},
        {"mode", "\"Cloud\"", false},
        {"mode", "\"local\"", true},
        {"sttBackend", "\"MLX\"", false},
        {"sttBackend", "\"mlx\"", true},
        {"assistantEnabled", "\"no\"", false},
        {"streaming", "1", false},
        {"languages", "[\"en\", 1]", false},
        {"languages", "[]", true},
        {"stylePerApp", "{\"Mail\": \"email\"}", true},
        {"stylePerApp", "{\"Mail\": 1}", false},
        {"customStyles", "[{\"id\":\"a\",\"name\":\"A\",\"prompt\":\"p\",\"extra\":1}]", true},
        {"customStyles", "[[\"a\",\"A\",\"p\"]]", true},
        {"customStyles", "[{\"id\":\"a\",\"name\":\"A\"}]", false},
        {"customStyles", "[{\"id\":\"a\",\"name\":\"A\",\"prompt\":3}]", false},
        {"onboarding", "null", false},
        {"onboarding", "{\"completed\": \"yes\"}", false},
        {"onboarding", "{\"completedAt\": null}", true},
        {"vadSensitivity", "1e300", true},  // the nearest float: the largest one
    };
    for (const auto& c : cases) {
        auto r = config::read_record(with(required_only(), c.key, Json::parse(c.value)));
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.key << " = " << c.value;
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    auto gain = config::read_record(with(required_only(), "micGain", 3));
    EXPECT_EQ(gain->micGain, 3.0f);
    auto not_object = config::read_record(Json::array());
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message, "invalid type: sequence, expected struct AppConfig");
    // Matching is exact at this level, so the capital letter alone makes the value unknown.
    // Tolerance for case and white space belongs to load_config, not to read_record.
    auto bad_mode = config::read_record(with(required_only(), "mode", "Cloud"));
    EXPECT_EQ(bad_mode.error().message, "unknown variant `Cloud`, expected `cloud` or `local`");
}

TEST(ConfigRecordRead, FloatsTakeTheNearestFiniteFloat) {
    // Values beyond the float range stop at the largest float instead of becoming infinity, which
    // JSON cannot express: the library would write it as null, and the file would no longer read.
    // At the other end 1e-50 is below the smallest float and becomes 0. 16777217 is 2^24 + 1,
    // halfway between two floats, and rounds to the even one, 16777216.
    constexpr float kMax = std::numeric_limits<float>::max();
    const std::pair<const char*, float> cases[] = {
        {"1e39", kMax},       {"-1e39", -kMax},    {"1e308", kMax},        {"3.4028235e38", kMax},
        {"1e-50", 0.0f},      {"0.1", 0.1f},       {"16777217", 16777216.0f},
    };
    for (const auto& [text, expected] : cases) {
        auto r = config::read_record(with(required_only(), "vadSensitivity", Json::parse(text)));
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(r->vadSensitivity, expected) << text;
        // What is written back is a number that reads as the same float.
        auto again = config::read_record(Json::parse(config::to_pretty_string(*r)));
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(again->vadSensitivity, expected) << text;
    }
}

TEST(ConfigRecordWrite, MemberOrderAndValueForms) {
    // The argument is in bytes: 16ull << 30 is 16 GiB. The suffix matters, since a plain int would
    // overflow in this shift.
    auto rec = AppConfig::make_default_for_ram(16ull << 30);
    rec.customStyles.push_back({"s1", "Mine", "Be brief"});
    rec.stylePerApp["Mail"] = "email";
    const std::string compact = config::to_compact_string(rec);
    // The written order is fixed and is not alphabetical. A member added to the record needs its
    // place in this list and a new count below.
    const std::vector<std::string> expected = {
        "mode", "language", "languages", "translateTo", "writeTarget", "model", "sttBackend", "openaiEndpoint",
        "openaiApiKey", "openaiModel", "authServer", "deviceId", "hotkey", "vadSensitivity", "micGain", "streaming",
        "vadTimeoutSecs", "silenceAutoStop", "showIdleBar", "streamingModel", "cleanupEnabled", "cleanupModel",
        "cleanupLevel", "style", "polish", "customStyles", "stylePerApp", "syncedEditedAt", "autoLearnEnabled",
        "assistantModel",
        "commandModeHotkey", "assistantHotkey", "polishHotkey", "meetingHelperHotkey", "summarizeHotkey",
        "continuationEnabled", "soundsEnabled", "startSound", "stopSound", "soundVolume", "muteSystemAudio",
        "mediaAutoPause", "keepRecordings", "historyRetentionDays", "onboarding", "configVersion"};
    EXPECT_EQ(keys_in_order(compact), expected);
    EXPECT_EQ(expected.size(), 46u);
    EXPECT_EQ(compact.find(' '), compact.find("Be brief") + 2);  // compact: the only space is inside a value
    EXPECT_NE(compact.find(R"("vadSensitivity":0.5,"micGain":2.0,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("customStyles":[{"id":"s1","name":"Mine","prompt":"Be brief"}])"), std::string::npos);
    EXPECT_NE(compact.find(R"("sttBackend":"openai-compatible")"), std::string::npos);
    EXPECT_NE(compact.find(R"("onboarding":{"version":5,"completed":false,"lastStep":"welcome","skipped":[],"completedAt":null,"toured":false},"configVersion":5})"),
              std::string::npos);
    // assistantEnabled is accepted on reading but has no place in the output, so its effect has to
    // be carried by another key before a save.
    EXPECT_EQ(compact.find("assistantEnabled"), std::string::npos);
}

TEST(ConfigRecordWrite, FloatsUseTheShortestFormOfTheFloat) {
    // A float widened to double and printed would show digits that the float never had: 0.1f would
    // give 0.10000000149011612. The expected text is the shortest one that still names the same
    // float, which for a third is 0.33333334, and whole numbers keep ".0" so that they stay floats
    // when parsed.
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.1"}, {0.3f, "0.3"}, {3.0f, "3.0"}, {2.0f, "2.0"}, {0.65f, "0.65"}, {1.0f / 3.0f, "0.33333334"},
        {0.0f, "0.0"}, {-1.5f, "-1.5"}, {600.0f, "600.0"}, {16777216.0f, "16777216.0"},
    };
    for (auto [f, text] : cases) {
        EXPECT_EQ(config::float_json(f).dump(), text) << text;
        // and the text reads back as the same float
        EXPECT_EQ(static_cast<float>(Json::parse(config::float_json(f).dump()).get<double>()), f);
    }
}

TEST(ConfigRecordWrite, UnknownKeysFollowSortedAndRecursivelySorted) {
    auto in = required_only();
    in["zeta"] = Json::array({1, 2});
    in["alpha"] = Json::parse(R"({"b": 1, "a": {"y": 1, "x": 2}})");
    in["assistantEnabled"] = false;
    // configVersion is the last known key in the output, so whatever follows it in the expected
    // text comes from the unknown keys.
    in["configVersion"] = 7;
    auto rec = config::read_record(in);
    ASSERT_TRUE(rec) << rec.error().message;
    EXPECT_FALSE(rec->assistantEnabled);
    const std::string out = config::to_compact_string(*rec);
    // zeta was inserted before alpha and b before a, yet both levels come out sorted. The array
    // [1,2] keeps its order, because the order of elements is part of its value.
    EXPECT_NE(out.find(R"("configVersion":7,"alpha":{"a":{"x":2,"y":1},"b":1},"zeta":[1,2]})"), std::string::npos)
        << out;
    // Although assistantEnabled is not written, it does count as a known key: it must not slip
    // into extra and come back out with the unknown ones.
    EXPECT_EQ(out.find("assistantEnabled"), std::string::npos);
}

TEST(ConfigRecordWrite, ModeKeptInExtraIsWrittenOnceAndWins) {
    auto rec = AppConfig::make_default_for_ram(0);
    // extra can hold the raw text of a mode that the enum cannot express. It is written in the
    // first position, where the enum's own value would stand, and not a second time among the
    // unknown keys at the end.
    rec.extra["mode"] = "hybrid";
    rec.mode = config::AppMode::Cloud;
    auto out = config::to_compact_string(rec);
    EXPECT_TRUE(out.starts_with(R"({"mode":"hybrid","language")")) << out;
    // The text begins with {"mode", so the first match is at offset 1. Searching from offset 2
    // skips it and finds only a second copy.
    EXPECT_EQ(out.find("\"mode\"", 2), std::string::npos);
    rec.mode = config::AppMode::Local;
    EXPECT_TRUE(config::to_compact_string(rec).starts_with(R"({"mode":"hybrid",)"));
    rec.extra["mode"] = Json::array({1});
    EXPECT_TRUE(config::to_compact_string(rec).starts_with(R"({"mode":[1],)"));
}

TEST(ConfigRecordWrite, DeepCarriedValuesStayCompactInThePrettyForm) {
    auto rec = AppConfig::make_default_for_ram(0);
    // Indented by two spaces per level, these 201 bytes would need about 20,000 spaces of
    // indentation. That is why a deeply nested carried value stays on one line.
    const std::string deep = std::string(100, '[') + "1" + std::string(100, ']');
    rec.extra["deep"] = Json::parse(deep);
    rec.extra["mode"] = Json::parse(deep);
    rec.extra["shallow"] = Json::parse(R"({"b": [1], "a": 2})");
    const std::string text = config::to_pretty_string(rec);
    EXPECT_TRUE(text.starts_with("{\n  \"mode\": " + deep + ",\n  \"language\": \"en\",\n")) << text.substr(0, 80);
    EXPECT_NE(text.find("\n  \"deep\": " + deep + ",\n"), std::string::npos);
    // A shallow carried value is still spread over lines like the rest of the record, with its
    // keys sorted.
    EXPECT_NE(text.find("\n  \"shallow\": {\n    \"a\": 2,\n    \"b\": [\n      1\n    ]\n  }\n}"),
              std::string::npos);
    // The compact value costs its own bytes, not a line per level.
    EXPECT_LT(text.size(), config::to_compact_string(rec).size() * 2);
    // Without carried values the pretty form is the plain two-space form.
    rec.extra.clear();
    EXPECT_EQ(config::to_pretty_string(rec), config::to_json(rec).dump(2));
}

TEST(ConfigRecordWrite, RoundTripThroughTheWrittenForm) {
    auto rec = AppConfig::make_default_for_ram(4ull << 30);
    rec.customStyles = {{"a", "A", "ü"}};
    rec.onboarding.completedAt = "2025-02-03T04:05:06.000Z";
    // 0.7 has no exact float, so equality after the round trip depends on the written text naming
    // exactly the same float.
    rec.vadSensitivity = 0.7f;
    rec.language = "日本語";
    auto back = config::read_record(Json::parse(config::to_pretty_string(rec)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, rec);
    EXPECT_NE(config::to_pretty_string(rec).find("\"日本語\""), std::string::npos);  // UTF-8, not escaped
}

TEST(ConfigDefaults, ModelFollowsTheMemorySize) {
    // The capture has to exist before the first make_default_for_ram call, because the choice of
    // model is logged inside that call.
    testsupport::LogCapture cap;
    // The limit at 8 GiB is exact: one byte less still selects the parakeet model. Sizes are
    // logged in units of 2^30 bytes, which is why 4ull << 30 appears as 4.0 GB and not as 4.3.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "moonshine-tiny-en"},
        {4ull << 30, "moonshine-base-en"},
        {7ull << 30, "parakeet-tdt-0.6b-v3"},
        {(8ull << 30) - 1, "parakeet-tdt-0.6b-v3"},
        {8ull << 30, "whisper-large-v3-turbo"},
        {2ull << 30, "moonshine-tiny-en"},
    };
    for (auto [ram, model] : cases) EXPECT_EQ(AppConfig::make_default_for_ram(ram).model, model) << ram;
    EXPECT_TRUE(cap.contains(logging::Level::Info, "Auto-selected default model 'moonshine-base-en' (Moonshine Base) for 4.0 GB RAM"));
    EXPECT_TRUE(cap.contains(logging::Level::Info, "Default final model: whisper-large-v3-turbo (MLX, 8.0 GB RAM)"));
    EXPECT_TRUE(cap.contains(logging::Level::Info, "Auto-selected default model 'parakeet-tdt-0.6b-v3' (Parakeet 0.6B v3) for 7.0 GB RAM"));
}

TEST(ConfigDefaults, DefaultRecordValues) {
    auto d = AppConfig::make_default_for_ram(16ull << 30);
    EXPECT_EQ(d.mode, config::AppMode::Cloud);
    EXPECT_EQ(d.sttBackend, config::SttBackend::OpenAiCompatible);
    EXPECT_TRUE(d.openaiEndpoint.ends_with("/v1"));
    EXPECT_TRUE(d.openaiEndpoint.starts_with("https://"));
    // The default record switches cleanup on, whereas a file that lacks the key reads as off.
    // Filling gaps in a file from this record would therefore change behaviour.
    EXPECT_TRUE(d.cleanupEnabled);
    EXPECT_EQ(d.configVersion, 5u);
    EXPECT_GT(config::total_ram_bytes(), 0u);  // this machine reports its memory
}
