// The speech profile builder against a stand-in interpreter (a shell script
// that plays the sidecar script's profile and pattern runs): what a good run
// installs, what a failed or damaged run leaves alone, the back-off and the
// checks that run nothing; then the shipped script's own runs on the
// dictation log as the program writes it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "app.h"
#include "dictationlog.h"
#include "stt/mlx.h"
#include "support/fake_sidecar.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProfileBuilder : public ::testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<app::AppState>();
        files = app::profile_files();
        testsupport::write_file(script, "# the sidecar script\n");
        auto& n = app::profile_neighbours();
        n.find_python = [this] { return std::optional<fs::path>(python); };
        n.find_sidecar_script = [this] { return std::optional<fs::path>(script); };
        n.reload_cleanup_profile = [this] { ++reloads; };
        testsupport::write_file(files.dictation_log, R"({"raw":"hello","typed":"Hello."})" "\n");
        testsupport::write_file(files.evidence, R"({"heard":"cubernetes","meant":"Kubernetes"})" "\n");
        testsupport::write_file(files.profile, "old profile");
        testsupport::write_file(files.patterns, "old patterns");
        testsupport::write_file(files.confusions, R"({"old":true})");
    }
    void TearDown() override { app::profile_neighbours() = {}; }

    // The interpreter: logs its arguments, then runs `profile` for a
    // profile run and `patterns` for a pattern run ($4 evidence, $6 and $8
    // the two outputs).
    void interpreter(const std::string& profile, const std::string& patterns = kGoodPatterns) {
        testsupport::write_file(python, "#!/bin/sh\n"
                                        "printf '%s\\n' \"$*\" >> '" + calls.string() + "'\n"
                                        "case \"$2\" in\n"
                                        "--profile) " + profile + " ;;\n"
                                        "--build-confusions) " + patterns + " ;;\n"
                                        "esac\n");
        ::chmod(python.c_str(), 0755);
    }
    std::vector<std::string> call_lines() {
        std::ifstream in(calls);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::chrono::seconds check(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
        return app::profile_check(*state, failures, now);
    }
    std::string repo() {
        return stt::mlx::cleanup_repo_for(state->settings.cleanupModel).value_or(app::kDefaultProfileRepo);
    }
    bool no_scratch_left() {
        for (auto& e : fs::directory_iterator(files.profile.parent_path()))
            if (e.path().extension() == ".run") return false;
        return true;
    }

    static inline const std::string kGoodProfile = "printf ' + new' >> \"$KELVOR_PROFILE_PATH\"";
    static inline const std::string kGoodPatterns = "printf 'new patterns' > \"$6\"; printf '{\"new\":1}' > \"$8\"";

    testsupport::TempHome home;
    testsupport::TempDir tools;
    testsupport::LogCapture logs;
    fs::path python = tools.path() / "python3";
    fs::path script = tools.path() / "mlx_stt_server.py";
    fs::path calls = tools.path() / "calls.log";
    std::shared_ptr<app::AppState> state;
    app::ProfileFiles files;
    uint32_t failures = 0;
    int reloads = 0;
};

}  // namespace

// A due check runs the profile from the current one and the patterns, puts
// each result in place, stamps the success and asks the clean-up server to
// reload twice; the next check within the day runs nothing.
TEST_F(ProfileBuilder, ADueCheckBuildsTheProfileAndThePatterns) {
    interpreter(kGoodProfile);
    EXPECT_EQ(check(), 3600s);
    EXPECT_EQ(read(files.profile), "old profile + new");
    EXPECT_EQ(read(files.patterns), "new patterns");
    EXPECT_EQ(read(files.confusions), R"({"new":1})");
    EXPECT_TRUE(fs::exists(files.stamp));
    EXPECT_EQ(files.stamp.filename(), "profile.last");
    EXPECT_EQ(reloads, 2);
    EXPECT_EQ(failures, 0u);
    EXPECT_TRUE(no_scratch_left());
    const auto lines = call_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], script.string() + " --profile --llm-model " + repo() + " --log " + files.dictation_log.string());
    EXPECT_EQ(lines[1], script.string() + " --build-confusions --evidence " + files.evidence.string() +
                            " --patterns-out " + files.patterns.string() + ".run --confusions-out " +
                            files.confusions.string() + ".run");
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[profile] generating user profile from " +
                                                        files.dictation_log.string() + " (LLM: " + repo() + ")"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[profile] user profile updated"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[patterns] speech patterns rebuilt"));

    EXPECT_EQ(check(), 3600s);
    EXPECT_EQ(call_lines().size(), 2u);
}

// A run that fails, dies or leaves damaged output counts as a failure and
// leaves the previous profile exactly as it was, unstamped.
TEST_F(ProfileBuilder, AFailedOrDamagedRunKeepsTheOldProfile) {
    struct Row {
        const char* name;
        std::string profile;
    };
    const Row rows[] = {
        {"a write cut short by an error", "printf 'half a prof' > \"$KELVOR_PROFILE_PATH\"; exit 3"},
        {"killed mid-run", "printf 'half' > \"$KELVOR_PROFILE_PATH\"; kill -9 $$"},
        {"output that is not text", "printf '\\377\\376' > \"$KELVOR_PROFILE_PATH\"; exit 0"},
        {"no output left behind", "rm -f \"$KELVOR_PROFILE_PATH\"; exit 0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        failures = 0;
        reloads = 0;
        interpreter(r.profile);
        EXPECT_EQ(check(), 7200s);
        EXPECT_EQ(failures, 1u);
        EXPECT_EQ(read(files.profile), "old profile");
        EXPECT_FALSE(fs::exists(files.stamp));
        EXPECT_EQ(reloads, 1);  // the pattern run still ran and succeeded
        EXPECT_TRUE(no_scratch_left());
        EXPECT_TRUE(logs.contains(logging::Level::Warn, "[profile] profile generation failed (attempt 1)"));
    }

    // An interpreter that cannot be started fails the same way.
    python = tools.path() / "missing-python3";
    failures = 0;
    EXPECT_EQ(check(), 7200s);
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(read(files.profile), "old profile");
}

// Failed runs back off 2, 4 and then 6 hours; a success brings the hour
// back, and the next run a day after the stamp. A stamp from the future is
// due at once.
TEST_F(ProfileBuilder, FailuresBackOffAndASuccessResetsTheDay) {
    interpreter("exit 1");
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 4; ++i) waits.push_back(check());
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{7200s, 14400s, 21600s, 21600s}));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[profile] profile generation failed (attempt 4)"));

    interpreter(kGoodProfile);
    EXPECT_EQ(check(), 3600s);
    EXPECT_EQ(failures, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(files.stamp.c_str(), &st), 0);
    const auto stamped = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    EXPECT_FALSE(app::profile_due(files.stamp, stamped + 23h + 59min));
    EXPECT_TRUE(app::profile_due(files.stamp, stamped + 24h + 1s));
    EXPECT_TRUE(app::profile_due(files.stamp, stamped - 1h));
    EXPECT_TRUE(app::profile_due(files.stamp.parent_path() / "no-stamp", stamped));

    const size_t runs = call_lines().size();
    EXPECT_EQ(check(stamped + 23h + 59min), 3600s);
    EXPECT_EQ(call_lines().size(), runs);
    check(stamped - 1h);
    EXPECT_EQ(call_lines().size(), runs + 2);
}

// Checks that run nothing: while a dictation records (a minute later
// again), without an interpreter or script (silently, uncounted), and
// without a dictation log worth reading (the profile would come out empty).
TEST_F(ProfileBuilder, ChecksThatRunNothing) {
    interpreter(kGoodProfile);
    state->recording->store(true);
    EXPECT_EQ(check(), 60s);
    state->recording->store(false);

    app::profile_neighbours().find_python = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(check(), 3600s);
    app::profile_neighbours().find_python = [this] { return std::optional<fs::path>(python); };
    app::profile_neighbours().find_sidecar_script = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(check(), 3600s);
    EXPECT_TRUE(call_lines().empty());
    EXPECT_TRUE(logs.messages(logging::Level::Warn).empty());
    app::profile_neighbours().find_sidecar_script = [this] { return std::optional<fs::path>(script); };

    struct Row {
        const char* name;
        std::optional<std::string> log;  // none: no file
        const char* why;
    };
    const Row rows[] = {
        {"no log", std::nullopt, "[profile] there is no dictation log yet — the profile is left as it is"},
        {"an empty log", "", "[profile] the dictation log holds no readable entry — the profile is left as it is"},
        {"only damaged lines", "{\"raw\":\"cut off\n\xff\xfe\n[1,2]\n",
         "[profile] the dictation log holds no readable entry — the profile is left as it is"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(files.dictation_log);
        if (r.log) testsupport::write_file(files.dictation_log, *r.log);
        EXPECT_EQ(check(), 3600s);
        EXPECT_EQ(failures, 0u);
        EXPECT_EQ(read(files.profile), "old profile");
        EXPECT_FALSE(fs::exists(files.stamp));
        EXPECT_TRUE(logs.contains(logging::Level::Info, r.why));
    }
    // The pattern runs went on meanwhile; the profile run never started.
    for (const auto& l : call_lines()) EXPECT_EQ(l.find("--profile"), std::string::npos) << l;
}

// The pattern run replaces neither file unless both outputs are good, and
// does not run without evidence; the profile run is not undone by it.
TEST_F(ProfileBuilder, APatternRunReplacesBothFilesOrNeither) {
    struct Row {
        const char* name;
        std::string patterns;
    };
    const Row rows[] = {
        {"confusions that are not JSON", "printf 'new patterns' > \"$6\"; printf '{\"new\":' > \"$8\""},
        {"no confusions written", "printf 'new patterns' > \"$6\""},
        {"patterns that are not text", "printf '\\377' > \"$6\"; printf '{}' > \"$8\""},
        {"a failed run", "printf 'new patterns' > \"$6\"; printf '{}' > \"$8\"; exit 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(files.stamp);
        reloads = 0;
        interpreter(kGoodProfile, r.patterns);
        EXPECT_EQ(check(), 3600s);
        EXPECT_EQ(read(files.patterns), "old patterns");
        EXPECT_EQ(read(files.confusions), R"({"old":true})");
        EXPECT_TRUE(fs::exists(files.stamp));
        EXPECT_EQ(reloads, 1);  // the profile's
        EXPECT_TRUE(no_scratch_left());
        EXPECT_TRUE(logs.contains(logging::Level::Warn, "[patterns] confusion aggregation failed"));
    }

    fs::remove(files.stamp);
    fs::remove(files.evidence);
    interpreter(kGoodProfile);
    const size_t before = call_lines().size();
    check();
    EXPECT_EQ(call_lines().size(), before + 1);  // the profile run alone
    EXPECT_EQ(read(files.patterns), "old patterns");
}

namespace app_profile_test {
namespace {

// The shipped script's profile and pattern runs under Debian's python3 with
// stand-ins for the model packages (the stand-in writing model answers with
// the prompt it was given), found as the program finds them, with the real
// clean-up server beside them.
class ProfileWithTheScript : public testsupport::SidecarFixture {
protected:
    void SetUp() override {
        SidecarFixture::SetUp();
        testsupport::write_fake_python(home.home(), {{"FAKE_MLX_ECHO_PROMPT", "1"}});
        auto& n = app::profile_neighbours();
        n.find_python = [] { return stt::mlx::find_python(); };
        n.find_sidecar_script = [] { return stt::mlx::find_sidecar_script(); };
        n.reload_cleanup_profile = [this] {
            ++reloads;
            app::reload_cleanup_profile();
        };
        state = std::make_shared<app::AppState>();
        files = app::profile_files();
    }
    void TearDown() override {
        app::profile_neighbours() = {};
        SidecarFixture::TearDown();
    }
    std::chrono::seconds check() {
        std::filesystem::remove(files.stamp);
        return app::profile_check(*state, failures, std::chrono::system_clock::now());
    }
    // Dictation log records as the finalization writes them.
    static dictationlog::DictationEntry dictated(std::string corrected, std::string raw, std::string style = "") {
        dictationlog::DictationEntry e = blank();
        e.duration_ms = 2100;
        e.stt_engine = "mlx-community/whisper-large-v3-turbo";
        e.style = std::move(style);
        e.raw = std::move(raw);
        e.corrected = corrected;
        e.typed = std::move(corrected);
        return e;
    }
    static dictationlog::DictationEntry blank() {
        dictationlog::DictationEntry e;
        e.ts = "2026-03-04T10:20:30.123+01:00";
        e.backend = "Mlx";
        e.model = "whisper-large-v3-turbo";
        e.app = "Mousepad";
        return e;
    }
    void log(const std::vector<dictationlog::DictationEntry>& entries) {
        std::filesystem::remove(files.dictation_log);
        for (const auto& e : entries) ASSERT_TRUE(dictationlog::log_dictation(e));
    }

    std::shared_ptr<app::AppState> state;
    app::ProfileFiles files;
    uint32_t failures = 0;
    int reloads = 0;
};

// The profile is written from what the user dictated, as the log records
// it; a log of blank dictations gives no profile at all (the old one stays).
TEST_F(ProfileWithTheScript, TheProfileIsWrittenFromWhatTheUserDictated) {
    auto landed_nowhere = dictated("Ship it on Friday.", "ship it on friday");
    landed_nowhere.typed = "";
    auto raw_only = blank();
    raw_only.raw = "call the cooper netties team";
    struct Row {
        const char* name;
        std::vector<dictationlog::DictationEntry> log;
        bool built;
        std::vector<std::string> in_profile;
        std::vector<std::string> not_in_profile;
    };
    const std::vector<Row> rows = {
        {"dictations",
         {dictated("Deploy the Kubernetes cluster.", "deploy the cooper netties cluster"), blank(), landed_nowhere,
          dictated("Rewritten by the model.", "make this formal", "selection-edit"), raw_only},
         true,
         {"Deploy the Kubernetes cluster.", "Ship it on Friday.", "call the cooper netties team"},
         {"Rewritten by the model.", "old profile"}},
        {"only blank dictations", {blank(), blank()}, false, {"old profile"}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testsupport::write_file(files.profile, "old profile");
        log(r.log);
        failures = 0;
        check();
        const std::string profile = testsupport::read_file(files.profile);
        for (const auto& text : r.in_profile) EXPECT_NE(profile.find(text), std::string::npos) << text << "\n" << profile;
        for (const auto& text : r.not_in_profile) EXPECT_EQ(profile.find(text), std::string::npos) << text;
        EXPECT_EQ(failures, r.built ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(files.stamp), r.built);
        if (!r.built) EXPECT_EQ(profile, "old profile");
    }
}

// A rebuilt profile reaches the running clean-up server.
TEST_F(ProfileWithTheScript, ARebuiltProfileReachesTheRunningCleanupServer) {
    testsupport::write_file(files.profile, "old profile");
    ASSERT_TRUE(stt::mlx::spawn_sidecar("repo/writer", "cleanup", stt::mlx::kCleanupPort));
    ASSERT_TRUE(ready(stt::mlx::kCleanupPort)) << "the clean-up server never answered";
    auto prompt = [] { return app::mlx_lazy_cleanup(4, "hello", "medium", std::nullopt, std::nullopt).value_or(""); };
    EXPECT_NE(prompt().find("About the speaker:\nold profile"), std::string::npos) << prompt();

    log({dictated("Deploy the Kubernetes cluster.", "deploy the cooper netties cluster")});
    check();
    EXPECT_EQ(failures, 0u);
    EXPECT_GE(reloads, 1);
    const std::string now = prompt();
    const auto about = now.find("About the speaker:");
    ASSERT_NE(about, std::string::npos) << now;
    EXPECT_NE(now.find("Deploy the Kubernetes cluster.", about), std::string::npos) << now;
    EXPECT_EQ(now.find("old profile"), std::string::npos) << now;
}

// The pattern run counts the confusion evidence into both files.
TEST_F(ProfileWithTheScript, ThePatternRunBuildsBothFilesFromTheEvidence) {
    log({dictated("Deploy the Kubernetes cluster.", "deploy the cooper netties cluster")});
    testsupport::write_file(files.evidence, R"({"heard":"cooper netties","meant":"Kubernetes"})" "\n"
                                            "not json\n"
                                            R"({"heard":"cooper netties","meant":"Kubernetes"})" "\n"
                                            R"({"heard":"once","meant":"only"})" "\n");
    check();
    EXPECT_EQ(testsupport::read_file(files.patterns), "cooper netties -> Kubernetes\n");
    auto confusions = nlohmann::json::parse(testsupport::read_file(files.confusions));
    EXPECT_EQ(confusions, nlohmann::json::parse(R"([{"heard":"cooper netties","meant":"Kubernetes","count":2}])"));
    EXPECT_EQ(reloads, 2);  // the profile's and the patterns'
}

}  // namespace
}  // namespace app_profile_test
