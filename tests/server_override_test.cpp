// The platform named in the environment (KELVOR_TEST_PLATFORM_URL and
// KELVOR_TEST_PLATFORM_CA), as the harness and development builds take it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "auth.h"
#include "pinning.h"
#include "server_override.h"
#include "support/temp_home.h"

namespace server_override_test {

// Sets the two variables for one test and puts everything back after it.
class ServerOverride : public ::testing::Test {
protected:
    ~ServerOverride() override {
        for (const char* name : {server_override::kUrlVariable, server_override::kCaVariable}) ::unsetenv(name);
        auth::set_server_url_for_tests(std::nullopt);
        pinning::set_extra_roots_for_tests(std::nullopt);
    }
    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    testsupport::TempDir dir;
};

TEST_F(ServerOverride, TheNamedPlatformAloneGetsTheTokenAndItsCaAloneIsTrusted) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    testsupport::write_file(dir.path() / "ca.pem", pem);
    set(server_override::kUrlVariable, "https://127.0.0.1:45123");
    set(server_override::kCaVariable, (dir.path() / "ca.pem").string());
    const server_override::Applied taken = server_override::apply_from_environment();
    EXPECT_EQ(taken.url, "https://127.0.0.1:45123");
    EXPECT_EQ(taken.error, std::nullopt);
    EXPECT_EQ(auth::server_url(), "https://127.0.0.1:45123");
    EXPECT_TRUE(pinning::is_platform("https://127.0.0.1:45123/v1/corrections"));
    EXPECT_FALSE(pinning::is_platform("https://127.0.0.1:45124/v1/corrections"));
    EXPECT_EQ(pinning::roots(), std::vector<std::string>{pem});
}

TEST_F(ServerOverride, UnsetEmptyOrUnreadableLeavesTheBuiltInPlatform) {
    const std::string built_in = auth::server_url();
    const std::vector<std::string> roots = pinning::roots();
    set(server_override::kUrlVariable, "");
    set(server_override::kCaVariable, "");
    server_override::Applied taken = server_override::apply_from_environment();
    EXPECT_EQ(taken.url, std::nullopt);
    EXPECT_EQ(taken.error, std::nullopt);
    EXPECT_EQ(auth::server_url(), built_in);

    // A CA that is missing, or a folder, is said and not taken: the roots stay.
    for (const std::string& ca : {(dir.path() / "missing.pem").string(), dir.path().string()}) {
        SCOPED_TRACE(ca);
        set(server_override::kCaVariable, ca);
        taken = server_override::apply_from_environment();
        EXPECT_EQ(taken.error, "the platform's CA file " + ca + " could not be read");
        EXPECT_EQ(pinning::roots(), roots);
    }
}

}  // namespace server_override_test
