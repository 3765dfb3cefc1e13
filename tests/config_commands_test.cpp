/*
 * Runs the save, onboarding and mode commands against a SettingsEnv and checks that memory,
 * config.json and the key store agree afterwards. The usual path is to store a starting record,
 * change a copy, send it through a command and compare. The environment also records calls,
 * events, shortcuts and log lines, which shows what a command set off and in which order. Failures
 * come from a config.json that cannot be written or from `engine_error`; the first must leave
 * everything as it was, the second must not undo the change.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "auth.h"
#include "config_commands.h"
#include "mode.h"
#include "platform_url.h"
#include "support/settings_env.h"

namespace fs = std::filesystem;
using config::AppConfig;
using config::AppMode;
using testsupport::SettingsEnv;

namespace {

// Eight bullets, the text that stands for a stored key in replies. The match is on the whole
// string, so one more character makes it a new key.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

config::OrderedJson file_json(const SettingsEnv& env) {
    return config::OrderedJson::parse(testsupport::read_file(env.home.settings() / "config.json"));
}

// Puts the same record on disk and in memory, so a test starts with both in step. A failed ASSERT
// leaves this helper before memory is changed, but does not end the calling test.
void store(SettingsEnv& env, const AppConfig& c) {
    ASSERT_TRUE(config::save_config(c));
    env.state->settings = c;
}

}  // namespace

TEST(SaveConfig, TheKeyMaskKeepsTheStoredKeyAndANewKeyGoesToTheKeyStoreOnly) {
    struct Case {
        std::string sent;
        std::string stored_after;
    };
    // The mask alone keeps the old key, an empty string deletes it, and anything else replaces it,
    // including the mask followed by "x".
    const Case cases[] = {
        {kMask, "sk-old-secret"},
        {"", ""},
        {kMask + "x", kMask + "x"},
        {"sk-brand-new", "sk-brand-new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        SettingsEnv env;
        AppConfig stored = env.state->settings;
        stored.openaiApiKey = "sk-old-secret";
        store(env, stored);

        AppConfig sent = stored;
        sent.openaiApiKey = c.sent;
        auto saved = config::save_config_command(env.app, sent);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(env.state->settings.openaiApiKey, c.stored_after);
        // The reply shows whether there is a key, never the key itself: the mask if one is stored,
        // otherwise an empty string.
        EXPECT_EQ((*saved)["openaiApiKey"], c.stored_after.empty() ? "" : kMask);
        EXPECT_EQ(file_json(env)["openaiApiKey"], "");
        // With value_or, a missing item and an empty one both count as no key.
        EXPECT_EQ(env.keystore->item(config::kKeyStoreService, config::kApiKeyAccount).value_or(""),
                  c.stored_after);
        // Searches the raw text, so a key written under some other field would be found too.
        EXPECT_EQ(testsupport::read_file(env.home.settings() / "config.json").find("sk-"), std::string::npos);
    }
}

TEST(SaveConfig, ModeOnboardingAndPresetAreNeverTakenFromThePage) {
    SettingsEnv env;
    AppConfig stored = env.state->settings;
    stored.mode = AppMode::Local;
    // Fills in the preset keys that belong to Local, so the stored record already has the values
    // the save is expected to keep.
    mode::apply(stored);
    stored.onboarding.completed = true;
    stored.onboarding.lastStep = "done";
    store(env, stored);

    AppConfig sent = stored;
    // Everything changed from here down to `cleanupEnabled` must be dropped by the save. Mode and
    // onboarding have their own commands, and the other keys follow from the mode.
    sent.mode = AppMode::Cloud;
    sent.onboarding = {};
    sent.model = "ggml-tiny.bin";
    sent.sttBackend = config::SttBackend::Whisper;
    sent.openaiEndpoint = "https://elsewhere.example/v1";
    sent.streamingModel = "other";
    sent.cleanupModel = "other";
    sent.cleanupEnabled = true;
    sent.hotkey = "hold-option";  // an ordinary key is taken as sent
    auto saved = config::save_config_command(env.app, sent);
    ASSERT_TRUE(saved) << saved.error();

    // Compares the whole record rather than single fields, so any further value let through from
    // the page would fail as well.
    AppConfig expected = stored;
    expected.hotkey = "hold-option";
    EXPECT_EQ(env.state->settings, expected);
    // Reads the record back from disk, because a correct copy in memory would not prove that the
    // file was written with the same values.
    EXPECT_EQ(config::read_record(config::Json::parse(testsupport::read_file(env.home.settings() / "config.json")))
                  .value_or(AppConfig{}),
              expected);
    EXPECT_EQ((*saved)["mode"], "local");
    EXPECT_EQ((*saved)["model"], "whisper-large-v3-turbo");
    // save_config tells no one; the engines are brought in line.
    EXPECT_TRUE(env.events_named("config-changed").empty());
    EXPECT_EQ(env.count("reconcile_engine"), 1);
    EXPECT_EQ(env.count("ensure_streaming_model"), 1);
    EXPECT_EQ(env.count("refresh_bar"), 1);
}

TEST(SaveConfig, AOneLanguageChoiceTheModelCannotDoBecomesEnglish) {
    SettingsEnv env;
    AppConfig sent = env.state->settings;
    // The choice is sent as the list `languages` and read back from the single `language`. Reply
    // and memory must both show the replacement.
    sent.languages = {"tlh"};
    auto saved = config::save_config_command(env.app, sent);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["language"], "en");
    EXPECT_EQ(env.state->settings.language, "en");
}

TEST(SaveConfig, AFailedWriteLeavesSettingsCaptureAndShortcutsAsTheyWere) {
    SettingsEnv env;
    const AppConfig before = env.state->settings;
    // Brings capture in line with the current settings first, so the threshold noted next is the
    // one that belongs to `before`.
    env.state->audio_handle.state().apply_settings(before.vadSensitivity, before.micGain, before.vadTimeoutSecs);
    const float threshold = env.state->audio_handle.state().vad.lock()->threshold;
    fs::remove(env.home.settings() / "config.json");
    // A file cannot replace a folder that has something in it. Unlike removed write permission,
    // this also makes the save fail for a root user.
    fs::create_directories(env.home.settings() / "config.json" / "blocker");

    AppConfig sent = before;
    // One change that would show in capture and one that would show in the shortcuts, if either
    // were applied before the write had succeeded.
    sent.vadSensitivity = 1.0f;
    sent.hotkey = "hold-option";
    auto saved = config::save_config_command(env.app, sent);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(env.state->settings, before);
    EXPECT_EQ(env.state->audio_handle.state().vad.lock()->threshold, threshold);
    EXPECT_TRUE(env.hotkeys.empty());
    EXPECT_EQ(env.count("reconcile_engine"), 0);
}

TEST(SaveConfig, CaptureSettingsFollowAndShortcutsAreReconfiguredOnlyOnChange) {
    SettingsEnv env;
    AppConfig sent = env.state->settings;
    sent.vadSensitivity = 1.0f;
    // Sent as 20 but expected as 8 in capture, so the gain is limited on the way there.
    sent.micGain = 20.0f;
    sent.vadTimeoutSecs = 0.1f;
    ASSERT_TRUE(config::save_config_command(env.app, sent));
    {
        // The inner block releases this lock before the next save, which runs the command that
        // sets these same values.
        auto vad = env.state->audio_handle.state().vad.lock();
        EXPECT_FLOAT_EQ(vad->threshold, 0.026f);
        EXPECT_FLOAT_EQ(vad->gain, 8.0f);
        EXPECT_EQ(vad->hangover, 8000u);
    }
    EXPECT_TRUE(env.hotkeys.empty());

    // Starts from the saved record, so the one shortcut changed below is the only difference.
    sent = env.state->settings;
    sent.meetingHelperHotkey = "combo:Control+Option+H";
    ASSERT_TRUE(config::save_config_command(env.app, sent));
    ASSERT_EQ(env.hotkeys.size(), 1u);
    // All six shortcuts are handed over together and in this order, even though just the last one
    // changed.
    const std::array<std::string, 6> expected{sent.hotkey,       sent.commandModeHotkey, sent.assistantHotkey,
                                              sent.polishHotkey, sent.summarizeHotkey,   "combo:Control+Option+H"};
    EXPECT_EQ(env.hotkeys[0], expected);
}

TEST(SaveConfig, LeavingTheCloudBackendDropsTheEagerEngineBeforeTheReconcile) {
    SettingsEnv env;
    AppConfig stored = env.state->settings;
    stored.mode = AppMode::Local;  // a record whose backend does not match its mode
    stored.sttBackend = config::SttBackend::OpenAiCompatible;
    store(env, stored);
    // Sends back the stored record unchanged. The save itself puts the Local backend in place, and
    // that alone counts as leaving the cloud.
    ASSERT_TRUE(config::save_config_command(env.app, stored));
    // Both searches need iterators into one and the same list, hence the local copy.
    const auto calls = env.calls();
    auto drop = std::find(calls.begin(), calls.end(), "drop_engine");
    auto reconcile = std::find(calls.begin(), calls.end(), "reconcile_engine");
    ASSERT_NE(drop, calls.end());
    // Iterators into a vector compare by position, so this reads as "dropped earlier than
    // reconciled".
    EXPECT_LT(drop, reconcile);

    env.clear_calls();
    // The backend is on-device by now, so saving again has nothing to drop.
    ASSERT_TRUE(config::save_config_command(env.app, env.state->settings));
    EXPECT_EQ(env.count("drop_engine"), 0);
}

TEST(SaveConfig, AnEngineThatCannotBeBuiltStillSavesAndToasts) {
    SettingsEnv env;
    // Makes the engine build fail with this text. The settings are saved by then, so the command
    // still succeeds and the error goes to a toast and a log line.
    env.engine_error = "no model";
    AppConfig sent = env.state->settings;
    sent.hotkey = "hold-option";
    auto saved = config::save_config_command(env.app, sent);
    ASSERT_TRUE(saved);
    EXPECT_EQ(env.state->settings.hotkey, "hold-option");
    auto toasts = env.events_named("toast");
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].payload,
              "⚠ Your settings are saved, but dictation couldn’t start. Quit and reopen Tovira. (no model)");
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn,
                                  "[engine] saved the config but the engine failed to build: no model"));
}

TEST(SetOnboardingState, RefreshesTheIdleBarAlsoWhenTheSaveFails) {
    SettingsEnv env;
    config::OnboardingState done;
    done.completed = true;
    ASSERT_TRUE(config::set_onboarding_command(env.app, done));
    EXPECT_TRUE(env.state->settings.onboarding.completed);
    EXPECT_EQ(env.count("refresh_bar"), 1);

    fs::remove(env.home.settings() / "config.json");
    fs::create_directories(env.home.settings() / "config.json" / "blocker");
    done.lastStep = "later";
    EXPECT_FALSE(config::set_onboarding_command(env.app, done));
    // Still the value from before the failed save: "later" must not stay in memory when it did not
    // reach the disk.
    EXPECT_EQ(env.state->settings.onboarding.lastStep, "welcome");
    EXPECT_EQ(env.count("refresh_bar"), 2);
}

// ---- Mode switching --------------------------------------------------------

TEST(SetMode, OnlyTheExactModeKeysAreAccepted) {
    SettingsEnv env;
    // Case, surrounding spaces and the empty string all count. The error repeats the input
    // unchanged, so for "" it ends right after the colon and space.
    for (const char* bad : {"Cloud", "LOCAL", " local", "local ", "", "on-device"}) {
        auto r = config::set_mode_command(env.app, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("unknown mode: ") + bad);
    }
    EXPECT_TRUE(env.calls().empty());
}

TEST(SetMode, CloudIsRefusedWhenSignedOut) {
    // Without the `signed_in` argument the environment has no account.
    SettingsEnv env;
    AppConfig local = env.state->settings;
    local.mode = AppMode::Local;
    mode::apply(local);
    store(env, local);
    // Keeps the raw text, so even a rewrite with equal values but other formatting would be
    // noticed.
    const std::string file = testsupport::read_file(env.home.settings() / "config.json");

    auto r = config::set_mode_command(env.app, "cloud");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign in to use Cloud.");
    EXPECT_EQ(env.state->settings.mode, AppMode::Local);
    EXPECT_EQ(testsupport::read_file(env.home.settings() / "config.json"), file);
    EXPECT_TRUE(env.events().empty());
    EXPECT_TRUE(env.calls().empty());
}

TEST(SetMode, TheSameModeWithItsPresetIntactSavesNothing) {
    SettingsEnv env;
    AppConfig local = env.state->settings;
    local.mode = AppMode::Local;
    mode::apply(local);
    store(env, local);
    // With the file gone, any save would create it again; its absence afterwards proves that none
    // took place.
    fs::remove(env.home.settings() / "config.json");

    ASSERT_TRUE(mode::set_mode(env.app, AppMode::Local));
    EXPECT_FALSE(fs::exists(env.home.settings() / "config.json"));
    EXPECT_TRUE(env.events_named("mode-changed").empty());
    // The menu is refreshed even when nothing changed, but no engine is touched.
    EXPECT_EQ(env.calls(), std::vector<std::string>{"refresh_menu"});

    // A preset key the user changed is put back, saved and announced.
    env.state->settings.cleanupEnabled = true;
    env.clear_calls();
    ASSERT_TRUE(mode::set_mode(env.app, AppMode::Local));
    EXPECT_FALSE(env.state->settings.cleanupEnabled);
    EXPECT_FALSE(file_json(env)["cleanupEnabled"].get<bool>());
    // Events were not cleared in between. One is still the right count, because the first call
    // announced nothing.
    ASSERT_EQ(env.events_named("mode-changed").size(), 1u);
    EXPECT_EQ(env.events_named("mode-changed")[0].payload, "local");
    // From an on-device backend the eager engine stays.
    EXPECT_EQ(env.count("drop_engine"), 0);
}

TEST(SetMode, CloudToLocalCancelsTheStreamAndDropsTheEngineBeforeTheReconcile) {
    SettingsEnv env(/*signed_in=*/true);
    ASSERT_EQ(env.state->settings.mode, AppMode::Cloud);
    env.live_stream = true;
    ASSERT_TRUE(config::set_mode_command(env.app, "local"));
    EXPECT_EQ(env.state->settings.mode, AppMode::Local);
    EXPECT_EQ(env.state->settings.sttBackend, config::SttBackend::Mlx);
    EXPECT_EQ(file_json(env)["mode"], "local");
    // The complete list in order: the stream is cancelled before its engine is dropped, and the
    // new engine is built only after that.
    EXPECT_EQ(env.calls(), (std::vector<std::string>{"drop_preview_engine", "cancel_live_stream", "drop_engine",
                                                     "reconcile_engine", "refresh_menu"}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[mode] cancelled the in-flight stream — this dictation "
                                                        "finishes on the local engine"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[mode] switched to local"));

    // And back, signed in, with the engine failing to build.
    env.engine_error = "boom";
    env.clear_calls();
    ASSERT_TRUE(config::set_mode_command(env.app, "cloud"));
    // The platform the account signed in to (the test's own server here).
    EXPECT_EQ(env.state->settings.openaiEndpoint, auth::server_url() + "/v1");
    // Makes sure the two addresses differ in this environment; if they were equal, the check above
    // could not tell which one was used.
    EXPECT_NE(auth::server_url(), platform_url::base_url());
    // Dropping belongs to leaving the cloud backend, so the way back to Cloud does without it.
    EXPECT_EQ(env.count("drop_engine"), 0);
    auto toasts = env.events_named("toast");
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].payload, "⚠ Switched to Cloud, but dictation couldn’t start. Quit and reopen Tovira. (boom)");
    // Takes the last event, since the switch to Local earlier in this test sent one too.
    EXPECT_EQ(env.events_named("mode-changed").back().payload, "cloud");
}

TEST(SetMode, AFailedEngineAfterSwitchingToLocalNamesOnThisMac) {
    SettingsEnv env(/*signed_in=*/true);
    env.engine_error = "no sidecar";
    // The switch counts as done although the engine failed, because the mode is already saved at
    // that point.
    ASSERT_TRUE(mode::set_mode(env.app, AppMode::Local));
    auto toasts = env.events_named("toast");
    ASSERT_EQ(toasts.size(), 1u);
    // The toast uses the label people see for the mode, whereas the log line below uses the key
    // `local`.
    EXPECT_EQ(toasts[0].payload,
              "⚠ Switched to On this computer, but dictation couldn’t start. Quit and reopen Tovira. (no sidecar)");
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[mode] switched to local but the engine failed: no sidecar"));
}

TEST(SetMode, ASaveFailureChangesNothing) {
    SettingsEnv env(/*signed_in=*/true);
    fs::remove(env.home.settings() / "config.json");
    fs::create_directories(env.home.settings() / "config.json" / "blocker");
    const AppConfig before = env.state->settings;
    auto r = mode::set_mode(env.app, AppMode::Local);
    ASSERT_FALSE(r);
    EXPECT_EQ(env.state->settings, before);
    // Not even the menu refresh runs, so the write has to come before every recorded side effect.
    EXPECT_TRUE(env.calls().empty());
    EXPECT_TRUE(env.events().empty());
}
