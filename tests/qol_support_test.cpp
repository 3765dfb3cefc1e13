/*
 * Checks that the support report and the log lines in it come out without credentials, keys or
 * quoted text. The tests go from the small helpers outward: URLs and record headers first, then
 * the log tail, then the whole report and its copy on the clipboard. The log tests write a file of
 * known content and compare the redacted lines exactly. The report tests take settings, home
 * folder, clipboard and captured log from a SettingsEnv.
 */
#include <gtest/gtest.h>

#include "qol_support.h"
#include "support/settings_env.h"
#include "tray.h"

using testsupport::SettingsEnv;

TEST(SupportRedaction, UrlsLoseCredentialsQueryAndFragment) {
    struct Case {
        const char* in;
        const char* out;
    };
    // User info runs to the last @ before the path, so a@b@host leaves host, while the @ in /x@y
    // stays. A dropped query or fragment gets no marker of its own. Text that is no URL is
    // replaced by its length, and blanks or control characters alone count as an empty setting.
    // The scheme may be missing after two leading slashes, but it may not start with a digit.
    const Case cases[] = {
        {"https://user:pw@api.example.com/v1/chat?key=abc#frag", "https://api.example.com/v1/chat (credentials removed)"},
        {"  https://api.example.com/v1  ", "https://api.example.com/v1"},
        {"//host.example/p?q", "//host.example/p"},
        {"api.example.com/v1", "not a URL (18 chars, redacted)"},
        {"", "not set"},
        {" \t\x01 ", "not set"},
        {"https://a@b@host/x@y", "https://host/x@y (credentials removed)"},
        {"1a://x", "not a URL (6 chars, redacted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(qol::sanitize_url(c.in), c.out) << c.in;

    // In running text a URL ends at the space, so the words after it survive. A piece with :// but
    // a bad scheme is replaced too, not left as it stands.
    EXPECT_EQ(qol::redact_urls("fetch https://u:p@h.example/a?t=1 failed; see 1a://x now"),
              "fetch https://h.example/a (credentials removed) failed; see not a URL (6 chars, redacted) now");
    EXPECT_EQ(qol::redact_urls("no urls here"), "no urls here");
    EXPECT_TRUE(qol::is_url_scheme("git+ssh"));
    EXPECT_FALSE(qol::is_url_scheme("1http"));
    EXPECT_FALSE(qol::is_url_scheme(""));
}

TEST(SupportRedaction, RecordStartsFollowTheLogStampShape) {
    EXPECT_TRUE(qol::is_record_start("12-14 09:06:49.123 INFO  x"));
    EXPECT_TRUE(qol::is_record_start("12-14 09:06:49.123"));
    // Two digits of milliseconds are too few, while a bare stamp with nothing after it still
    // counts.
    EXPECT_FALSE(qol::is_record_start("12-14 09:06:49.12"));
    EXPECT_FALSE(qol::is_record_start("    continued"));
    EXPECT_FALSE(qol::is_record_start("12/14 09:06:49.123 INFO"));
}

TEST(SupportLogTail, QuotedValuesAreRedactedAndRecordsJoinedUntilTheQuoteCloses) {
    testsupport::TempDir dir;
    const auto log = dir.path() / "app.log";
    testsupport::write_file(log,
                            "tail of an older record\n"
                            "12-14 09:00:00.000 INFO  said \"hello\" and `x` with key='abcd' end\n"
                            "12-14 09:00:01.000 INFO  escaped \"a\\\"b\" done\n"
                            "12-14 09:00:02.000 INFO  open \"starts here\n"
                            "12-14 09:00:03.000 INFO  still inside\" after https://u:p@h/x?y\n"
                            "12-14 09:00:04.000 INFO  plain\n");
    // The counts cover the characters as they stand in the file, so an escaped quote counts with
    // its backslash. The open quote swallows the next line, header included: 11 characters, the
    // newline, 18 of stamp, 7 of level and spaces and 12 more make 49. The first line has no
    // header, so nobody can tell whether it starts inside a quote, and it is replaced whole.
    EXPECT_EQ(qol::log_tail(log), (std::vector<std::string>{
                                      "[redacted: the rest of an earlier log record]",
                                      "12-14 09:00:00.000 INFO  said \"[redacted 5 chars]\" and `[redacted 1 chars]` "
                                      "with key='[redacted 4 chars]' end",
                                      "12-14 09:00:01.000 INFO  escaped \"[redacted 4 chars]\" done",
                                      "12-14 09:00:02.000 INFO  open \"[redacted 49 chars]\" after https://h/x "
                                      "(credentials removed)",
                                      "12-14 09:00:04.000 INFO  plain",
                                  }));
}

TEST(SupportLogTail, KeepsTheLastThirtyLinesOfTheLastSixtyFourKiB) {
    testsupport::TempDir dir;
    const auto log = dir.path() / "app.log";
    std::string text;
    for (int i = 0; i < 200; ++i) text += fmt::format("12-14 09:00:00.{:03} INFO  line {}\n", i % 1000, i);
    testsupport::write_file(log, text);
    auto tail = qol::log_tail(log);
    ASSERT_EQ(tail.size(), 30u);
    EXPECT_EQ(tail.front(), "12-14 09:00:00.170 INFO  line 170");
    EXPECT_EQ(tail.back(), "12-14 09:00:00.199 INFO  line 199");

    // A file over 64 KiB: the partial first line of the window is dropped.
    std::string big(70000, 'x');
    // The window starts inside the run of x, and the rest of that run goes without the marker that
    // a headerless first line gets in a small file.
    big += "\n12-14 09:00:00.000 INFO  last\n";
    testsupport::write_file(log, big);
    EXPECT_EQ(qol::log_tail(log), std::vector<std::string>{"12-14 09:00:00.000 INFO  last"});

    testsupport::write_file(log, "no header at all\n");
    testsupport::LogCapture cap;
    EXPECT_TRUE(qol::log_tail(log).empty());
    EXPECT_TRUE(cap.contains(logging::Level::Warn, "[qol] no log record header in the app.log tail"));
    EXPECT_TRUE(qol::log_tail(dir.path() / "missing.log").empty());
}

TEST(SupportInfo, TheReportNeverHoldsTheKeyOrTheDeviceTokenOnAnyLine) {
    SettingsEnv env(/*signed_in=*/true);
    auto token = auth::current_device_token();
    ASSERT_TRUE(token);
    const std::string tok(token->view());
    config::AppConfig c = env.state->settings;
    c.openaiApiKey = "sk-very-secret-key";
    // The token can reach the report through this query or the log, the key through its setting or
    // the log.
    c.openaiEndpoint = "https://user:pw@api.example.com/v1?token=" + tok;
    // Secrets that slipped into the log unquoted are taken out as well.
    testsupport::write_file(env.home.data() / "app.log",
                            "12-14 09:00:00.000 INFO  key sk-very-secret-key token " + tok + "\n");
    const std::string report = qol::build_support_info(c, false);
    size_t lines = 0;
    // The step goes past the newline just found, so the final count is the number of newlines in
    // the report.
    for (size_t p = 0, nl; (nl = report.find('\n', p)) != std::string::npos; p = nl + 1, ++lines) {
        const std::string line = report.substr(p, nl - p);
        EXPECT_EQ(line.find("sk-very-secret-key"), std::string::npos) << line;
        EXPECT_EQ(line.find(tok), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 15u);
    EXPECT_NE(report.find("\nAPI endpoint: https://api.example.com/v1 (credentials removed) · key: set (redacted)\n"),
              std::string::npos)
        << report;
    EXPECT_TRUE(report.starts_with("Tovira 1.0.0 (release)\nSystem: "));
}

TEST(SupportInfo, SettingsLinesInTheirFixedWording) {
    SettingsEnv env;
    config::AppConfig c = env.state->settings;
    // 0.355 must round to 36%, not be cut to 35, the quote in the sound name must come out
    // escaped, and an empty model must read as the platform default.
    c.micGain = 2.0f;
    c.vadSensitivity = 0.355f;
    c.vadTimeoutSecs = 3.0f;
    c.soundVolume = 0.5f;
    c.startSound = "Ti\"nk";
    c.assistantModel.clear();
    const std::string report = qol::build_support_info(c, true);
    // These strings end in a newline, so words added at the end of a line fail the test; the order
    // of the lines is not checked.
    for (const std::string& expected : std::vector<std::string>{
             fmt::format("Backend: OpenAiCompatible · model: {} · streaming: true ({})\n", c.model, c.streamingModel),
             "Capture: hotkey double-control · mic gain 2.00× · noise 36% · silence timeout 3.0s · auto-stop true\n",
             "QoL: sounds true (start \"Ti\\\"nk\" / stop \"Pop\" @ 50%) · mute while recording false · media "
             "auto-pause true\n",
             std::string("Rewrite model: \"platform default\"\n"),
             std::string("Launch at login: true · Accessibility trusted: false · media now-playing: false\n"),
             std::string("Dictionary entries: 0\n"),
             std::string("Selected model files: MISSING\n"),
             "Config: " + config::config_path().string() + "\n",
             "--- app.log (last 30 lines: " + (env.home.data() / "app.log").string() + ") ---\n",
         })
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n---\n" << report;
}

TEST(CopySupportInfo, PutsTheReportOnTheClipboardAndCountsCharacters) {
    SettingsEnv env;
    auto r = qol::copy_support_info(env.state->settings);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "✓ Support info copied — paste it anywhere");
    ASSERT_FALSE(env.clipboard.empty());
    size_t chars = 0;
    // Counts code points by skipping UTF-8 continuation bytes, whose top bits are 10. The middle
    // dot, C2 B7, counts once.
    for (unsigned char ch : env.clipboard)
        if ((ch & 0xC0) != 0x80) ++chars;
    EXPECT_TRUE(env.logs.contains(logging::Level::Info,
                                  fmt::format("[qol] support info copied to clipboard ({} chars)", chars)));

    env.clipboard_works = false;
    // The first copy has already logged its success, so the search below must start after the
    // records present now.
    const size_t before = env.logs.records().size();
    auto failed = qol::copy_support_info(env.state->settings);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The clipboard couldn’t be written. Try again.");
    for (size_t i = before; i < env.logs.records().size(); ++i)
        EXPECT_EQ(env.logs.records()[i].message.find("support info copied"), std::string::npos);
}
