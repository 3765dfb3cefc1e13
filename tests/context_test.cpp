/*
 * Checks the generated application context: its table of page files, the answers it gives to page
 * requests and the settings it is built with. The tests of the table and of serving share one
 * context, built once, and request files with the application's own origin. Script names carry a
 * content suffix, so expected paths and hashes are worked out from the table instead of being
 * written down. The last tests build further contexts, on a separate thread or for handing to the
 * framework.
 */
#include "context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <regex>
#include <set>

#include "context_assets.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::framework::AssetResponse;

constexpr std::string_view kOrigin = "kelvor://localhost";

const context::Context& ctx() {
    static const context::Context c = context::detail::build();
    return c;
}

AssetResponse serve(std::string_view path) { return context::serve(ctx(), path, kOrigin); }

// Names are compared exactly, case included, and the first match wins. A missing header comes back
// as nullopt, so a test can tell it from an empty one.
std::optional<std::string> header(const AssetResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

// Throws for a missing path, so a test that names a file not in the table fails with that path
// instead of comparing empty text.
std::string asset(std::string_view path) {
    auto bytes = ctx().assets.get(path);
    if (!bytes) throw std::runtime_error("no asset " + std::string(path));
    return *bytes;
}

// The path of the built script `/assets/<name>-<hash>.js`.
std::string script(std::string_view name) {
    std::string prefix = "/assets/" + std::string(name) + "-";
    for (const auto& p : ctx().assets.paths())
        if (p.starts_with(prefix) && p.ends_with(".js")) return p;
    throw std::runtime_error("no script " + std::string(name));
}

std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& p : ctx().assets.paths())
        if (p.ends_with(".js")) out.push_back(p);
    return out;
}

// Gives the form a policy uses for a hash source, single quotes included, so the result can be
// compared with csp_hashes as text.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    // Base64 writes four characters for every three bytes begun, and EVP_EncodeBlock adds a
    // terminating zero. For the 32 bytes of SHA-256 that is 4 * 11 + 1 = 45. The call returns 44,
    // the length without the zero, and the resize cuts it off.
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len)));
    return "'sha256-" + b64 + "'";
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// Directive name -> its sources as one string.
std::map<std::string, std::string> directives(const std::string& policy) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    // Splits at a semicolon plus a space. In "default-src 'self'; object-src 'none'" the first
    // separator is at 18, so the second piece starts at 20; no separator follows, so it runs to
    // the end and the loop breaks.
    while (start <= policy.size()) {
        size_t end = policy.find("; ", start);
        std::string d = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t space = d.find(' ');
        // A directive with no space has no sources and maps to an empty string. A name that occurs
        // twice keeps the later value.
        out[d.substr(0, space)] = space == std::string::npos ? "" : d.substr(space + 1);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

// A served page with its style nonces put back to the placeholder.
std::string without_nonces(const std::string& body) {
    // Matches decimal digits only, so a nonce in any other form stays in the body and makes the
    // comparison with the stored page fail.
    static const std::regex nonce(R"re(<style nonce="\d+">)re");
    return std::regex_replace(body, nonce,
                              "<style nonce=\"" + std::string(context::assets::kStyleNoncePlaceholder) + "\">");
}

// The pattern needs a capture group: the text of group 1 is collected for each match in order,
// repeats included.
std::vector<std::string> nonces_in(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// ---- The asset table ----------------------------------------------------

TEST(ContextAssets, TableHoldsThePagesAndNamedBuildFiles) {
    auto paths = ctx().assets.paths();
    std::set<std::string> all(paths.begin(), paths.end());
    for (auto page : {"/index.html", "/overlay.html", "/helper.html"}) EXPECT_TRUE(all.count(page)) << page;
    // Every other file is a build file whose name carries the content suffix.
    std::regex built(R"(^/assets/[A-Za-z][A-Za-z-]*-[A-Za-z0-9_-]{6,}\.(js|css|png)$)");
    for (const auto& p : paths) {
        if (p.ends_with(".html")) continue;
        EXPECT_TRUE(std::regex_match(p, built)) << p;
    }
    for (auto name : {"main", "overlay", "helper", "theme"}) EXPECT_NO_THROW(script(name)) << name;
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST(ContextAssets, PagesLoadTheirOwnScriptsFromTheTable) {
    struct Page {
        std::string path, title, own;
        bool react;
    };
    for (const Page& page : {Page{"/index.html", "Tovira", "main", true},
                             Page{"/overlay.html", "Tovira Overlay", "overlay", false},
                             Page{"/helper.html", "Meeting helper", "helper", true}}) {
        SCOPED_TRACE(page.path);
        std::string html = asset(page.path);
        EXPECT_THAT(html, HasSubstr("<title>" + page.title + "</title>"));
        EXPECT_THAT(html, HasSubstr("src=\"" + script(page.own) + "\""));
        EXPECT_THAT(html, HasSubstr(script("theme")));
        if (page.react) {
            EXPECT_THAT(html, HasSubstr("<div id=\"root\"></div>"));
            EXPECT_THAT(html, HasSubstr(script("icons")));
        } else {
            EXPECT_THAT(html, Not(HasSubstr(script("icons"))));
        }
        // Every file a page refers to is in the table under exactly that path.
        std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
        // Only references that start with a slash are matched, and group 1 holds the path without
        // its quotes.
        for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it)
            EXPECT_TRUE(ctx().assets.get((*it)[1].str()).has_value()) << (*it)[1];
    }
}

TEST(ContextAssets, GetAcceptsPathsWithOrWithoutTheLeadingSlash) {
    EXPECT_EQ(ctx().assets.get("index.html"), ctx().assets.get("/index.html"));
    EXPECT_THAT(*ctx().assets.get("index.html"), HasSubstr("<!doctype html>"));
    EXPECT_EQ(ctx().assets.get("/nope.html"), std::nullopt);
    EXPECT_EQ(ctx().assets.get(""), std::nullopt);
    // The table knows no default page: turning an empty path or a single slash into the main page
    // is left to serve.
    EXPECT_EQ(ctx().assets.get("/"), std::nullopt);
}

TEST(ContextAssets, OverlayStyleElementCarriesTheNoncePlaceholder) {
    std::string html = asset("/overlay.html");
    std::string tag = std::string("<style nonce=\"") + std::string(context::assets::kStyleNoncePlaceholder) + "\">";
    EXPECT_THAT(html, HasSubstr(tag));
    // First and last occurrence coincide only if there is just one, its presence being checked on
    // the line above.
    EXPECT_EQ(html.find("<style"), html.rfind("<style")) << "one inline style element";
    for (auto page : {"/index.html", "/helper.html"})
        EXPECT_THAT(asset(page), Not(HasSubstr(context::assets::kStyleNoncePlaceholder))) << page;
}

TEST(ContextAssets, ScriptHashesAreTheSha256OfEveryServedScript) {
    std::vector<std::string> expected;
    // Hashes the body as served, not as stored. A browser hashes what it receives, so a change on
    // the way out would make the hash in the policy useless.
    for (const auto& p : scripts()) expected.push_back(sha256_source(serve(p).body));
    std::vector<std::string> hashes = ctx().assets.csp_hashes("/index.html");
    std::sort(expected.begin(), expected.end());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, expected);
    EXPECT_GE(hashes.size(), 4u);
    // No page has hashes of its own.
    EXPECT_EQ(ctx().assets.csp_hashes("/overlay.html"), ctx().assets.csp_hashes("/index.html"));
}

// ---- Serving a request --------------------------------------------------

TEST(ContextServe, PathsResolveToTheirAssets) {
    struct Case {
        std::string path;
        std::string served;  // asset whose bytes come back
        std::string type;
    };
    std::string overlay_js = script("overlay");
    std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/overlay.html", "/overlay.html", "text/html"},
        {"/helper", "/helper.html", "text/html"},  // page route with ".html" added
        {overlay_js, overlay_js, "text/javascript"},
        {overlay_js + "/", overlay_js, "text/javascript"},  // one trailing slash dropped
        {overlay_js + "?v=2", overlay_js, "text/javascript"},
        {"/%69ndex.html", "/index.html", "text/html"},  // percent escapes decoded
        // Type follows the requested path even when a fallback answers.
        {"/settings/general", "/index.html", "text/html"},
        {"/missing.js", "/index.html", "text/javascript"},
        {"/missing.unknownext", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        AssetResponse r = serve(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, c.type);
        // The overlay is served with a new nonce each time, so its body equals the stored file
        // only once the placeholder is back. The other pages have no nonce and pass through
        // unchanged.
        EXPECT_EQ(without_nonces(r.body), asset(c.served));
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), std::string(kOrigin));
    }
}

// The asset server's own debug lines: the capture is process-wide, and work a
// previous test left running (a stream still being cancelled) may log beside.
std::vector<std::string> asset_lines(const testsupport::LogCapture& cap) {
    std::vector<std::string> out;
    for (auto& m : cap.messages(logging::Level::Debug))
        if (m.starts_with("Asset `")) out.push_back(m);
    return out;
}

TEST(ContextServe, UnknownRouteFallsBackToTheMainPageWithThreeDebugLines) {
    testsupport::LogCapture cap(logging::Level::Debug);
    AssetResponse r = serve("/settings/general");
    // The path is tried as written, then with .html added, then as a directory with index.html,
    // and last the main page answers. Each miss is logged with the next name to be tried, so four
    // names give three lines.
    EXPECT_THAT(asset_lines(cap),
                ElementsAre("Asset `settings/general` not found; fallback to settings/general.html",
                            "Asset `settings/general` not found; fallback to settings/general/index.html",
                            "Asset `settings/general` not found; fallback to index.html"));
    EXPECT_THAT(r.body, HasSubstr("<title>Tovira</title>"));
    EXPECT_TRUE(header(r, "Content-Security-Policy").has_value());
}

TEST(ContextServe, FallbackStopsAtTheFirstHit) {
    testsupport::LogCapture cap(logging::Level::Debug);
    // The trailing slash is dropped before the lookup, so the log says helper. The table has
    // helper.html, so the later candidates are not tried.
    serve("/helper/");
    EXPECT_THAT(asset_lines(cap), ElementsAre("Asset `helper` not found; fallback to helper.html"));
}

TEST(ContextServe, FallbackLinesNeedDebugLevel) {
    // The path has no asset, so at Debug there would be three fallback lines; at Info none may be
    // recorded.
    testsupport::LogCapture cap(logging::Level::Info);
    serve("/nowhere");
    EXPECT_TRUE(cap.records().empty());
}

TEST(ContextServe, PercentDecodingReplacesInvalidUtf8) {
    struct Case {
        std::string path, logged;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // None of these paths has an asset, so the first fallback line reveals the decoded text. Bytes
    // that can start no valid sequence are replaced one by one, two for C0 80 and three for ED A0
    // 80, but a valid start cut short, E2 82, gives just one. Only one leading slash is dropped,
    // so %2Fdeep keeps its decoded one.
    for (const Case& c : {
             Case{"/a%20b", "a b"},
             Case{"/%ff", fffd},
             Case{"/x%E2%82", "x" + fffd},               // truncated sequence: one replacement
             Case{"/%E2%82%AC", "\xE2\x82\xAC"},         // a whole euro sign
             Case{"/%C0%80", fffd + fffd},               // overlong form
             Case{"/%ED%A0%80", fffd + fffd + fffd},     // surrogate
             Case{"/%zz%4", "%zz%4"},                    // not escapes: kept as written
             Case{"/%2Fdeep", "/deep"},
         }) {
        SCOPED_TRACE(c.path);
        testsupport::LogCapture cap(logging::Level::Debug);
        serve(c.path);
        auto lines = asset_lines(cap);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Asset `" + c.logged + "` not found; fallback to " + c.logged + ".html");
    }
}

TEST(ContextServe, OnlyPagesCarryThePolicyHeader) {
    for (const auto& p : ctx().assets.paths()) {
        SCOPED_TRACE(p);
        EXPECT_EQ(header(serve(p), "Content-Security-Policy").has_value(), p.ends_with(".html"));
    }
}

TEST(ContextServe, PolicyHeaderOfThePlainPages) {
    std::vector<std::string> hashes = ctx().assets.csp_hashes("/index.html");
    // Compared as a whole string, so the order of directives and sources counts, and the hashes
    // must stand in the order csp_hashes returns them.
    std::string expected =
        "default-src 'self'; "
        "script-src 'self' " + join(hashes) + "; "
        "style-src 'self' 'unsafe-inline'; "
        "connect-src 'self' kelvor: http://kelvor.localhost; "
        "img-src 'self' data: asset: http://asset.localhost; "
        "font-src 'self' data:; "
        "media-src 'self' blob:; "
        "object-src 'none'; "
        "frame-ancestors 'none'; "
        "base-uri 'self'";
    EXPECT_EQ(header(serve("/"), "Content-Security-Policy"), expected);
    EXPECT_EQ(header(serve("/helper.html"), "Content-Security-Policy"), expected);
}

TEST(ContextServe, OverlayGetsAFreshStyleNonceOnEveryLoad) {
    std::regex in_header(R"re('nonce-(\d+)')re");
    std::regex in_body(R"re(<style nonce="(\d+)">)re");
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        AssetResponse r = serve("/overlay.html");
        auto policy = header(r, "Content-Security-Policy");
        ASSERT_TRUE(policy);
        auto d = directives(*policy);
        auto header_nonces = nonces_in(d["style-src"], in_header);
        auto body_nonces = nonces_in(r.body, in_body);
        ASSERT_EQ(header_nonces.size(), 1u);
        // Header and page must carry the same nonce. Once style-src names one, browsers that
        // support nonces ignore 'unsafe-inline' and apply the style element only if its nonce
        // matches.
        EXPECT_EQ(body_nonces, header_nonces);
        EXPECT_EQ(d["style-src"], "'self' 'unsafe-inline' 'nonce-" + header_nonces[0] + "'");
        // Scripts get hashes only: no page carries the script placeholder.
        EXPECT_EQ(d["script-src"], "'self' " + join(ctx().assets.csp_hashes("/overlay.html")));
        EXPECT_THAT(r.body, Not(HasSubstr(context::assets::kStyleNoncePlaceholder)));
        seen.push_back(header_nonces[0]);
    }
    EXPECT_NE(seen[0], seen[1]);
    // Eight random bytes written as an unsigned 64-bit decimal.
    for (const auto& n : seen) {
        // The largest such value, 18446744073709551615, has 20 digits, and stoull throws on a
        // larger one.
        EXPECT_LE(n.size(), 20u);
        EXPECT_NO_THROW((void)std::stoull(n));
    }
}

// ---- The context --------------------------------------------------------

TEST(ContextBuild, IdentityPackageAndMainWindow) {
    const auto& c = ctx();
    EXPECT_EQ(c.config.product_name, "Tovira");
    EXPECT_EQ(c.config.identifier, "com.kelvor.voice-agent");
    // The configuration leaves its version unset; the 1.0.0 checked next is held by the package
    // data.
    EXPECT_EQ(c.config.version, std::nullopt);
    EXPECT_EQ(c.package.version, (context::Version{1, 0, 0, "", ""}));
    EXPECT_EQ(c.package.package_name, "kelvor-voice-agent");
    EXPECT_EQ(c.package.description, "Voice dictation for macOS — speak anywhere, your words appear at the cursor");

    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Tovira");
    EXPECT_TRUE(w.title_hidden);
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(420.0, 640.0));
    EXPECT_EQ(w.min_width, 380.0);
    EXPECT_EQ(w.min_height, 520.0);
    EXPECT_FALSE(w.x || w.y || w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.maximized);
    EXPECT_FALSE(w.fullscreen);
    EXPECT_TRUE(w.resizable && w.decorations && w.shadow && w.focus);
    EXPECT_FALSE(w.transparent || w.always_on_top || w.content_protected || w.accept_first_mouse);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.zoom_hotkeys);

    const auto& s = c.config.security;
    EXPECT_FALSE(s.asset_protocol_enabled);
    EXPECT_TRUE(s.asset_protocol_scope.empty());
    EXPECT_TRUE(s.per_page_policy_changes);
    EXPECT_FALSE(s.freeze_prototype || s.isolation || s.has_dev_csp);
    EXPECT_TRUE(s.capabilities.empty());
}

TEST(ContextBuild, ParsesVersions) {
    // The pre-release and build parts are stored without the hyphen and plus sign that introduce
    // them.
    EXPECT_EQ(context::parse_version("2.10.3-beta.1+abc"), (context::Version{2, 10, 3, "beta.1", "abc"}));
    // Exactly three numeric parts are required: one too few, one too many, an empty part, a letter
    // and a leading zero as in 01 all throw.
    for (auto bad : {"1.0", "1.x.0", "01.0.0", "1.0.0.0", "", "1..0"})
        EXPECT_THROW(context::parse_version(bad), std::invalid_argument) << bad;
}

TEST(ContextBuild, BuilderRunsOnItsOwnThreadWithAnEightMebibyteStack) {
    pthread_t caller = pthread_self();
    size_t stack = 0;
    bool other_thread = false;
    std::string name;
    // The builder writes to locals of this test by reference. They can be read afterwards because
    // the call returns with the builder's own result, so the builder has finished by then.
    context::Context c = context::detail::build_on_large_stack([&] {
        other_thread = !pthread_equal(caller, pthread_self());
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so the size is the one really in use. The
        // call also initialises attr, which is why it is destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        name = logging::current_thread_name();
        return context::detail::build();
    });
    EXPECT_TRUE(other_thread);
    // A lower bound and not an exact size, since the system may give a thread more stack than was
    // asked for.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(name, "context");
    EXPECT_EQ(c.config.product_name, "Tovira");
}

TEST(ContextBuildDeathTest, BuilderFailureEndsTheProcessWithStatus101) {
    // The threadsafe style starts the test binary afresh for the child instead of going on from a
    // bare fork, so threads left by earlier tests cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception from the builder does not reach the caller: the process ends with status 101,
    // and the message is matched against what it wrote to stderr.
    EXPECT_EXIT(context::detail::build_on_large_stack([]() -> context::Context { throw std::bad_alloc(); }),
                ::testing::ExitedWithCode(101), "the generated application context panicked during creation");
}

TEST(ContextBuild, InnerAndTheFrameworkContextServeThePages) {
    auto shared = std::make_shared<const context::Context>(context::inner());
    // The serve and allowed functions called through the result below answer from the context
    // passed in here.
    auto fw = context::framework_context(shared);
    EXPECT_EQ(fw.product_name, "Tovira");
    EXPECT_EQ(fw.identifier, "com.kelvor.voice-agent");
    ASSERT_EQ(fw.windows.size(), 1u);
    EXPECT_EQ(fw.windows[0].label, "main");

    AssetResponse r = fw.serve("/", "kelvor://localhost");
    EXPECT_THAT(r.body, HasSubstr("<title>Tovira</title>"));
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "kelvor://localhost");
    // The two calls that follow each change one argument of this one: another window or another
    // origin alone is enough for a refusal.
    EXPECT_TRUE(fw.allowed("main", "get_config", "kelvor://localhost"));
    EXPECT_FALSE(fw.allowed("overlay", "get_config", "kelvor://localhost"));
    EXPECT_FALSE(fw.allowed("main", "get_config", "https://example.com"));
}

}  // namespace
