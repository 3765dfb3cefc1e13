/*
 * Pins the form of the platform's base address and the rewriting of the legacy address to it, with
 * other input handed back unchanged.
 */
#include <gtest/gtest.h>

#include "platform_url.h"

TEST(PlatformUrl, BaseUrlIsAnHttpsOriginWithoutPathOrPort) {
    const std::string base = platform_url::base_url();
    EXPECT_TRUE(base.starts_with("https://"));
    EXPECT_EQ(base.find('/', 8), std::string::npos);
    EXPECT_EQ(base.find(':', 8), std::string::npos);
}

TEST(PlatformUrl, MigrateLegacyRewritesOnlyTheExactLegacyAddress) {
    const std::string base = platform_url::base_url();
    const std::string legacy(platform_url::kLegacyAddress);
    // The legacy address counts only when the end, a slash or ":443" follows it, so ":4431" and a
    // further digit leave the text alone. Trimming and the dropping of closing slashes happen only
    // on a match.
    const std::pair<std::string, std::string> cases[] = {
        {legacy, base},
        {legacy + ":443", base},
        {legacy + "/", base},
        {legacy + ":443/", base},
        {legacy + "/v1/", base + "/v1"},
        {legacy + "/v1//", base + "/v1"},
        {"  " + legacy + "/v1 \n", base + "/v1"},
        {"\u00A0" + legacy + "/v1\u3000\u2029", base + "/v1"},  // Unicode white space is trimmed too
        {"\u200B" + legacy, "\u200B" + legacy},                 // a zero-width space is not white space
        {legacy + ":4431", legacy + ":4431"},
        {legacy + ":80", legacy + ":80"},
        {legacy + "5", legacy + "5"},
        {legacy + "5/v1", legacy + "5/v1"},
        {"http://203.0.113.10", "http://203.0.113.10"},
        {"HTTPS://203.0.113.10", "HTTPS://203.0.113.10"},
        {"  https://other.example  ", "  https://other.example  "},  // untouched, untrimmed
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform_url::migrate_legacy(in), out) << "[" << in << "]";
}
