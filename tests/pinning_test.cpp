/*
 * Checks the pinning helpers from three sides: the list of root certificates, the test for whether
 * an address belongs to the platform, and the rule for following redirects. The root list and the
 * server address can both be overridden for the whole process, so the tests that set an override
 * clear it with `std::nullopt` before they end; otherwise later tests would see it. The address
 * and redirect checks run over tables of cases, and a failed expectation prints the row it came
 * from.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "auth.h"
#include "pinning.h"
#include "platform_url.h"

namespace {

// Problems come back as text inside the name, so one comparison of the whole list shows which root
// is wrong and why.
std::string common_name(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Freed before the null check, so the early return doesn't leak it.
    BIO_free(bio);
    if (!cert) return "<does not parse>";
    // Zeroed because the lookup leaves the buffer untouched when the subject has no common name;
    // the result is then an empty string.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    const bool ca = X509_check_ca(cert) != 0;
    X509_free(cert);
    return ca ? std::string(name) : std::string(name) + " <not a CA>";
}

}  // namespace

TEST(Pinning, BuiltInRootsParseInTableOrderAndTestRootsReplaceThem) {
    std::vector<std::string> names;
    for (const std::string& pem : pinning::roots()) names.push_back(common_name(pem));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "ISRG Root X1",
                         "ISRG Root X2",
                         "USERTrust RSA Certification Authority",
                         "USERTrust ECC Certification Authority",
                         "Sectigo Public Server Authentication Root R46",
                         "Sectigo Public Server Authentication Root E46",
                     }));

    // The text isn't a certificate, which shows that `roots()` hands back the override without
    // parsing it.
    pinning::set_extra_roots_for_tests("TEST PEM");
    EXPECT_EQ(pinning::roots(), std::vector<std::string>{"TEST PEM"});
    pinning::set_extra_roots_for_tests(std::nullopt);
    EXPECT_EQ(pinning::roots().size(), names.size());
}

TEST(Pinning, IsPlatformComparesHostAndEffectivePort) {
    const std::string base = platform_url::base_url();
    // The effective port decides: plain `http` means 80 and fails against 443, while `http` with
    // `:443` passes. In the row with `@`, the platform's name is only user information and the
    // host is `evil.example`.
    const std::pair<std::string, bool> cases[] = {
        {base, true},
        {base + "/", true},
        {base + ":443", true},
        {base + ":443/v1/auth/login?x=1", true},
        {"wss://platform.tovira.example/v1/stream", true},
        {"HTTPS://Platform.TOVIRA.example/v1", true},  // host compared as the parser normalises it
        {"http://platform.tovira.example:443/", true},  // schemes are not compared, ports are
        {"http://platform.tovira.example/", false},
        {base + ":8443", false},
        {"https://other.example", false},
        {"https://platform.tovira.example.evil.example/", false},
        {"https://evil.example/platform.tovira.example", false},
        {"https://platform.tovira.example@evil.example/", false},
        {"custom://platform.tovira.example/", false},  // no default port for the scheme
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(pinning::is_platform(url), expected) << url;
}

TEST(Pinning, IsPlatformFollowsTheTestServerAddress) {
    auth::set_server_url_for_tests("https://localhost:8443");
    EXPECT_TRUE(pinning::is_platform("https://localhost:8443/v1/me"));
    // Without a port, `https` means 443, which differs from the override's 8443.
    EXPECT_FALSE(pinning::is_platform("https://localhost/v1/me"));
    EXPECT_FALSE(pinning::is_platform(platform_url::base_url()));
    auth::set_server_url_for_tests(std::nullopt);
    EXPECT_TRUE(pinning::is_platform(platform_url::base_url()));
}

TEST(Pinning, SameHostRedirectPolicy) {
    using Action = http::RedirectDecision::Action;
    const std::string p = "https://platform.tovira.example";
    // Addresses already requested, oldest first: `chain(9)` ends in `/r8`.
    const auto chain = [&](std::size_t n) {
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < n; ++i) urls.push_back(p + "/r" + std::to_string(i));
        return urls;
    };
    struct Case {
        const char* what;
        std::vector<std::string> requested;
        std::string target;
        Action expected;
    };
    // Nine earlier requests still allow another, ten fail whatever the target. Below that, host
    // and scheme are compared with the last address, and the port is ignored.
    const Case cases[] = {
        {"same host", chain(1), p + "/next", Action::Follow},
        {"same host, other port", chain(1), p + ":8443/next", Action::Follow},
        {"host compared with the last address", {"https://other.example/a", p + "/b"}, p + "/c", Action::Follow},
        {"nine requested", chain(9), p + "/next", Action::Follow},
        {"other host", chain(1), "https://other.example/next", Action::ReturnRedirect},
        {"subdomain", chain(1), "https://cdn.platform.tovira.example/x", Action::ReturnRedirect},
        {"drop to http on the same host", chain(1), "http://platform.tovira.example/next", Action::ReturnRedirect},
        {"ten requested", chain(10), p + "/next", Action::Fail},
        {"ten requested, other host: the count comes first", chain(10), "https://other.example/", Action::Fail},
    };
    const auto policy = pinning::same_host_redirects();
    for (const Case& c : cases) {
        auto target = http::parse_url(c.target);
        // Must stop the test here, since the target is dereferenced next.
        ASSERT_TRUE(target) << c.what;
        const auto decision = policy(c.requested, *target);
        EXPECT_EQ(decision.action, c.expected) << c.what;
        if (c.expected == Action::Fail) {
            EXPECT_EQ(decision.error, "too many redirects") << c.what;
        }
    }
}
