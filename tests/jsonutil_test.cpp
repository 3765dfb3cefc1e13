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

// The top-level value, each array element and each object member count
// once, where they start; nothing inside a string counts.
TEST(JsonBreadth, CountsElementsOutsideStrings) {
    struct Case {
        std::string text;
        size_t bound;
        std::optional<size_t> at;
    };
    const Case cases[] = {
        {"", 0, std::nullopt},
        {"7", 1, std::nullopt},
        {"7", 0, 0},
        {"[]", 1, std::nullopt},
        {"[ ]", 1, std::nullopt},                         // an empty array holds nothing
        {"[1,2]", 3, std::nullopt},
        {"[1,2]", 2, 2},                                  // at the comma before the third
        {"[[1]]", 2, 2},                                  // an array's first element, where it starts
        {"{\"a\":1,\"b\":[]}", 3, std::nullopt},         // a member is its key and value together
        {"{\"a\":1,\"b\":[]}", 2, 6},
        {"[{},{},{}]", 3, 6},
        {"[\"[1,2,3]\",\"\\\",,\"]", 3, std::nullopt},  // commas and brackets in strings, escaped quotes
        {" \n[\n1 ,\t2\r\n]", 3, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonutil::too_many_elements_at(c.text, c.bound), c.at) << c.text;

    std::string broad = "[";
    for (int i = 0; i < 1000; ++i) broad += "{},";
    broad += "{}]";
    auto refused = jsonutil::parse(broad, jsonutil::kMaxDepth, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "more than 1000 elements at line 1, column 2998");
    EXPECT_TRUE(jsonutil::parse(broad, jsonutil::kMaxDepth, 1002));
    EXPECT_TRUE(jsonutil::parse(broad)) << "the program's own files have no such bound";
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
