#include "jsonutil.h"

#include <gtest/gtest.h>

#include <string>

#include "auth.h"

namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

}  // namespace

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        size_t bound;
        std::optional<size_t> at;
    };
    const Case cases[] = {
        {"[]", 1, std::nullopt},
        {"[[]]", 1, 1},
        {"{\"a\":[1,{\"b\":2}]}", 3, std::nullopt},
        {"{\"a\":[1,{\"b\":2}]}", 2, 8},
        {R"(["[[[[{{{{", "]"])", 1, std::nullopt},
        {R"(["\"[[[", "\\"])", 1, std::nullopt},  // escaped quotes do not end the string
        {R"(["\\", [[]]])", 2, 8},                  // an escaped backslash does
        {"[[]][[]]", 2, std::nullopt},              // depth goes back down
        {"]]]][[", 1, 5},                           // stray closers never go below zero
    };
    for (const auto& c : cases) EXPECT_EQ(jsonutil::too_deep_at(c.text, c.bound), c.at) << c.text;
}

TEST(JsonDepth, ParseTurnsEveryFailureIntoAnErrorText) {
    auto deep = jsonutil::parse(nested_arrays(70000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nesting deeper than 128 levels at line 1, column 129");

    EXPECT_TRUE(jsonutil::parse(nested_arrays(128)));
    EXPECT_TRUE(jsonutil::parse(nested_objects(128)));
    EXPECT_FALSE(jsonutil::parse(nested_objects(129)));

    auto huge = jsonutil::parse(R"({"micGain": 1e400})");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "number overflow parsing '1e400'");

    auto syntax = jsonutil::parse<nlohmann::ordered_json>("{\"a\":");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().starts_with("parse error at line 1")) << syntax.error();
}

TEST(AuthCache, DeeplyNestedCacheIsAProblemNotAWalk) {
    const std::string text = "{\"email\":\"a@b\",\"x\":" + nested_objects(100000) + "}";
    auto parsed = auth::parse_cache(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().category, "Syntax");
    EXPECT_EQ(parsed.error().message, "nesting deeper than 128 levels");
    EXPECT_EQ(parsed.error().line, 1u);

    // Within the bound an unknown member is still ignored.
    auto shallow = auth::parse_cache("{\"email\":\"a@b\",\"x\":" + nested_objects(100) + "}");
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->email, "a@b");
}
