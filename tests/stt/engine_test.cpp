/*
 * Checks the parts of the engine interface that work without a backend: the default cleanup, the
 * JSON form of an app reference, the empty style context and the text of chained errors. A minimal
 * engine stands in where an object is needed, and the remaining checks use plain values.
 */
#include "stt/engine.h"

#include <gtest/gtest.h>

namespace {

using stt::AppRef;

// Overrides transcribe alone, so calling cleanup on it runs the base class's default.
class EchoEngine final : public stt::SttEngine {
public:
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string&,
                                                     const stt::StyleContext&) const override {
        return stt::TranscriptionResult{"x", std::nullopt, std::nullopt};
    }
};

TEST(SttEngineInterface, DefaultCleanupReturnsTheTextByteForByte) {
    EchoEngine engine;
    // The length is passed because of the NUL in the middle, where construction from the bare
    // literal would stop.
    const std::string odd = std::string("  caf\xc3\xa9\n\t\0end \xff", 13);
    for (const char* level : {"light", "medium", "heavy", "", "nonsense"}) {
        EXPECT_EQ(engine.cleanup(odd, level), odd) << level;
        EXPECT_EQ(engine.cleanup("", level), "");
    }
}

TEST(SttEngineInterface, AppRefJsonForm) {
    struct Case {
        AppRef app;
        // No value means that to_json gives no JSON at all.
        std::optional<std::string> dumped;
    };
    // An empty id yields nothing, even with a name. A name that is absent, empty or only
    // whitespace is left out, but " Mail " keeps its spaces: blankness is tested, and the name is
    // not trimmed.
    const std::vector<Case> cases = {
        {{"", std::nullopt}, std::nullopt},
        {{"", "Mail"}, std::nullopt},
        {{"com.apple.mail", std::nullopt}, R"({"id":"com.apple.mail","platform":"macos"})"},
        {{"com.apple.mail", ""}, R"({"id":"com.apple.mail","platform":"macos"})"},
        {{"com.apple.mail", "  \t\n"}, R"({"id":"com.apple.mail","platform":"macos"})"},
        {{"com.apple.mail", " Mail "}, R"({"id":"com.apple.mail","name":" Mail ","platform":"macos"})"},
    };
    for (const auto& c : cases) {
        auto json = c.app.to_json();
        // Asserted, not merely expected, so that c.dumped holds a value whenever it is
        // dereferenced below.
        ASSERT_EQ(json.has_value(), c.dumped.has_value()) << c.app.id;
        if (json) EXPECT_EQ(json->dump(), *c.dumped);
    }
}

TEST(SttEngineInterface, DefaultStyleContextIsEmpty) {
    stt::StyleContext style;
    EXPECT_FALSE(style.session_id);
    EXPECT_TRUE(style.style.empty());
    // A single check covers all these fields, so a failure says that one of them is set but not
    // which.
    EXPECT_FALSE(style.stt_prompt || style.style_prompt || style.dictionary || style.previous_text ||
                 style.translate_to || style.polish || style.app);
    EXPECT_FALSE(style.refine);
}

TEST(SttEngineInterface, ErrorChainsJoinWithColons) {
    stt::Error inner("connect sherpa tcp", "Connection refused");
    // Wrapping leaves message as the outer text alone. The causes appear only in full(), outermost
    // first.
    auto outer = stt::Error::wrap("outer", inner);
    EXPECT_EQ(outer.message, "outer");
    EXPECT_EQ(outer.full(), "outer: connect sherpa tcp: Connection refused");
    EXPECT_EQ(stt::Error("alone").full(), "alone");
}

}  // namespace
