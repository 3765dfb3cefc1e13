/*
 * Checks that a SecretString empties what it takes its bytes from and compares by content, and
 * that wipe clears a buffer's old bytes, not just its length.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "secret.h"

using secret::SecretString;

TEST(SecretString, TakingTextEmptiesTheSourceAndCopiesCompareByBytes) {
    std::string text = "device-token-with-more-than-fifteen-bytes";
    const std::string expected = text;
    SecretString s = SecretString::take(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(s.view(), expected);
    EXPECT_STREQ(s.c_str(), expected.c_str());

    SecretString copy = s;
    EXPECT_TRUE(copy == s);
    // Same length with only the last byte different; the next line differs in length.
    EXPECT_FALSE(copy == SecretString("device-token-with-more-than-fifteen-bytez"));
    EXPECT_FALSE(copy == SecretString("short"));

    SecretString moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(moved == s);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.view(), "");
    EXPECT_TRUE(SecretString() == SecretString(""));
}

TEST(SecretWipe, ZeroesTheWholeBuffer) {
    std::string s(64, 'x');
    s.resize(3);  // the rest of the old content is still in the buffer
    // Taken before the wipe so the loop can look at the old 64 bytes, which holds only if wipe
    // keeps the buffer, as checked below.
    const char* data = s.data();
    secret::wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), data);  // same buffer, now zeros
    for (int i = 0; i < 64; ++i) EXPECT_EQ(data[i], '\0') << i;
}
