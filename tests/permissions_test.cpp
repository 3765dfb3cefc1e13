/*
 * Checks how microphone and accessibility permission states are worked out, how a microphone
 * request probes the device, and how settings panes are opened. Scripted hosts and devices stand
 * in for the audio library, and small shell scripts that log their arguments stand in for desktop
 * settings programs. The audio host and the settings programs directory are process-wide
 * overrides, so tests put them back when they finish. Two audio paths stay apart: the host
 * installed through the scope object answers status queries, while the audio handle in the app
 * state is the one a probe would open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "permissions.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"
#include "support/settings_env.h"

namespace fs = std::filesystem;
using testsupport::ScriptedDevice;
using testsupport::ScriptedHost;
using testsupport::SettingsEnv;

namespace {

// Installs a host for one block and clears it on exit, also when an ASSERT returns early, so a
// later test does not inherit it.
struct HostScope {
    explicit HostScope(std::shared_ptr<platform::audio_input::Host> h) { permissions::set_audio_host_for_tests(h); }
    ~HostScope() { permissions::set_audio_host_for_tests(nullptr); }
};

std::shared_ptr<ScriptedDevice> device() {
    return std::make_shared<ScriptedDevice>(testsupport::input_config(48000, 1));
}

}  // namespace

TEST(MicStatus, DeviceAnswersRefusalsAndAbsenceMapToTheirStates) {
    struct Case {
        bool has_device;
        std::optional<std::string> config_error;
        const char* expected;
    };
    // A missing device counts as undetermined, not refused. With a device, only the error text
    // separates a denial from other failures: "Permission denied" gives denied, "Device
    // unavailable" gives unsupported.
    const Case cases[] = {
        {false, std::nullopt, "undetermined"},
        {true, std::nullopt, "granted"},
        {true, "Permission denied", "denied"},
        {true, "Device unavailable", "unsupported"},
    };
    for (const auto& c : cases) {
        auto host = std::make_shared<ScriptedHost>();
        if (c.has_device) {
            auto d = device();
            // An empty optional means the config query succeeds, which is the granted case.
            d->fail_config(c.config_error);
            host->set_device(d);
        }
        HostScope scope(host);
        EXPECT_EQ(permissions::mac::mic_status(), c.expected);
    }
}

// A host whose library call does not return until it is let go, as the
// audio library does while a stream opens on a sound server that hangs.
class StuckHost : public platform::audio_input::Host {
public:
    explicit StuckHost(std::shared_ptr<ScriptedHost> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<platform::audio_input::Device> default_input_device() override {
        std::unique_lock l(m_);
        // The predicate makes this safe against spurious wakeups and against a release that came
        // before the call. The lock stays held through the inner query, so callers pass one at a
        // time.
        cv_.wait(l, [&] { return free_; });
        return inner_->default_input_device();
    }
    // The flag is never set back, so calling this twice is harmless; the test below does so, once
    // directly and once from its guard.
    void let_go() {
        std::lock_guard l(m_);
        free_ = true;
        cv_.notify_all();
    }

private:
    std::shared_ptr<ScriptedHost> inner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool free_ = false;
};

// The pages ask for the state on the main thread: while the audio library
// is held, the last known state answers at once, and the next answer after
// the library is free is the new one.
TEST(MicStatus, ABusyAudioLibraryNeverHoldsTheCallerTheLastStateStands) {
    {
        // Seeds the last known state with granted. That state must survive the change of host,
        // since the stuck host cannot answer yet.
        HostScope scope(std::make_shared<ScriptedHost>(device()));
        ASSERT_EQ(permissions::mac::mic_status(), "granted");
    }
    auto refused = device();
    refused->fail_config("Permission denied");
    auto stuck = std::make_shared<StuckHost>(std::make_shared<ScriptedHost>(refused));
    // A future from std::async blocks in its destructor until its task ends. Locals die in reverse
    // order, so on an early return the guard declared after this array frees the host first; the
    // other way round, a blocked caller would hang the test.
    std::future<std::string> answers[2];  // outlived by the let-go below
    struct LetGo {
        std::shared_ptr<StuckHost> h;
        ~LetGo() { h->let_go(); }
    } let_go{stuck};
    HostScope scope(stuck);
    // The second round asks while the host is still held, so an earlier unanswered query must not
    // block a later caller either.
    for (auto& answer : answers) {
        answer = std::async(std::launch::async, [] { return permissions::mac::mic_status(); });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the caller waited on the audio library";
        EXPECT_EQ(answer.get(), "granted");
    }
    stuck->let_go();
    // Polled because the first answers after the release may still be the old state.
    EXPECT_TRUE(testsupport::eventually([] { return permissions::mac::mic_status() == "denied"; }));
}

TEST(PermissionsStatus, TwoKeysInOrderWithAccessibilityFromTheDesktopLayer) {
    SettingsEnv env;
    HostScope scope(std::make_shared<ScriptedHost>(device()));
    // Comparing the serialized text, not parsed values, pins the key order as well.
    EXPECT_EQ(permissions::status().to_json().dump(), R"({"microphone":"granted","accessibility":"denied"})");
    // Only the flag changes, with no new setup, so the next status call has to read it afresh.
    env.ax_trusted = true;
    EXPECT_EQ(permissions::status().to_json().dump(), R"({"microphone":"granted","accessibility":"granted"})");
}

TEST(MicrophoneProbe, OpensNothingOnceTheAnswerIsKnownOrWhileADictationRecords) {
    SettingsEnv env;
    auto capture = device();
    // This device only counts opened streams; the status answers come from the hosts scoped below.
    env.state->audio_handle = audio::AudioHandle::make(std::make_shared<ScriptedHost>(capture));
    {
        HostScope scope(std::make_shared<ScriptedHost>(device()));
        EXPECT_EQ(permissions::request_microphone_access(env.app).microphone, "granted");
    }
    {
        HostScope scope(std::make_shared<ScriptedHost>());  // still undetermined, but recording
        env.state->recording->store(true);
        EXPECT_EQ(permissions::request_microphone_access(env.app).microphone, "undetermined");
        env.state->recording->store(false);
    }
    EXPECT_EQ(capture->streams_built(), 0);
}

TEST(MicrophoneProbe, TwoCallsOpenTheMicrophoneOnceAndBothReturnAfterTheStop) {
    SettingsEnv env;
    auto capture = device();
    capture->set_silence_after(true);
    capture->set_speed(1.0);
    // The device takes its time to open, so the first call's probe is still
    // running when the second call comes.
    capture->set_build_delay(std::chrono::milliseconds(1500));
    env.state->audio_handle = audio::AudioHandle::make(std::make_shared<ScriptedHost>(capture));
    HostScope scope(std::make_shared<ScriptedHost>());  // no device answers: undetermined
    auto a = std::async(std::launch::async, [&] { return permissions::request_microphone_access(env.app); });
    // Starting the second call only once the first probe is registered makes the overlap certain.
    // The field is written on another thread, hence the mutex.
    ASSERT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(env.state->mic_probe_mutex);
        return env.state->mic_probe.has_value();
    }));
    auto b = std::async(std::launch::async, [&] { return permissions::request_microphone_access(env.app); });
    EXPECT_EQ(a.get().microphone, "undetermined");
    EXPECT_EQ(b.get().microphone, "undetermined");
    EXPECT_EQ(capture->streams_built(), 1);
    // Both calls have returned, so the finished probe must already be cleared from the shared
    // state.
    std::lock_guard lock(env.state->mic_probe_mutex);
    EXPECT_FALSE(env.state->mic_probe);
}

TEST(SystemSettingsPanes, PaneNamesAreExactAndReachTheDesktopsSettingsProgram) {
    testsupport::TempDir bin;
    const fs::path log = bin.path() / "args";
    // Appends, because several launches below share one log.
    testsupport::write_file(bin.path() / "gnome-control-center", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(bin.path() / "gnome-control-center", fs::perms::owner_all);
    // A program of that name on PATH is never taken.
    testsupport::TempDir empty;
    // The program is reachable through PATH but absent from the configured directory, so the
    // lookup must fail.
    permissions::set_settings_programs_dir(empty.path());
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    EXPECT_EQ(permissions::open_system_settings("microphone").error(),
              "Tovira couldn’t find this desktop’s settings app. Open your sound settings and check that your "
              "microphone is chosen as the input and isn’t muted.");
    ::setenv("PATH", old_path.c_str(), 1);
    permissions::set_settings_programs_dir(bin.path());

    // Matching is exact: wrong case, a missing separator, a leading space and an empty name are
    // all refused.
    for (const char* bad : {"Microphone", "systemaudio", " accessibility", ""}) {
        auto r = permissions::open_system_settings(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("unknown settings pane \"") + bad + "\"");
    }
    // Quotes and backslashes in the name are escaped in the message, so a"b\c appears as a\"b\\c.
    EXPECT_EQ(permissions::open_system_settings("a\"b\\c").error(), "unknown settings pane \"a\\\"b\\\\c\"");
    for (const char* pane : {"microphone", "accessibility", "systemAudio", "system_audio", "inputMonitoring",
                             "input_monitoring"})
        EXPECT_TRUE(permissions::open_system_settings(pane)) << pane;
    // The launched scripts may finish after the calls return, so wait up to about two seconds. All
    // six lines make 57 bytes and the shortest is 6, so five lines reach at most 51 and 55 is
    // passed only when all are there.
    for (int i = 0; i < 100 && testsupport::read_file(log).size() < 55; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string args = testsupport::read_file(log);
    std::vector<std::string> lines;
    for (size_t p = 0, nl; (nl = args.find('\n', p)) != std::string::npos; p = nl + 1)
        lines.push_back(args.substr(p, nl - p));
    // The scripts may write in any order, so sort before comparing.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"keyboard", "keyboard", "privacy", "privacy", "sound",
                                               "universal-access"}));

    // Without a settings program the user reads, in a sentence, what to turn
    // on by hand.
    fs::remove(bin.path() / "gnome-control-center");
    EXPECT_EQ(permissions::open_system_settings("accessibility").error(),
              "Tovira couldn’t find this desktop’s settings app. Open your accessibility settings and turn on "
              "assistive technologies (the screen reader support), then come back here.");
    permissions::set_settings_programs_dir({});
}

// The accessibility step opens the accessibility page of whichever desktop's
// settings program is there.
TEST(SystemSettingsPanes, TheAccessibilityPageOfEachDesktopsSettingsProgram) {
    const std::pair<const char*, const char*> cases[] = {{"budgie-control-center", "universal-access"},
                                                         {"cinnamon-settings", "accessibility"},
                                                         {"systemsettings", "kcm_access"}};
    // A fresh directory per case leaves exactly one program to be found.
    for (const auto& [program, want] : cases) {
        SCOPED_TRACE(program);
        testsupport::TempDir bin;
        const fs::path log = bin.path() / "args";
        testsupport::write_file(bin.path() / program, "#!/bin/sh\necho \"$@\" > '" + log.string() + "'\n");
        fs::permissions(bin.path() / program, fs::perms::owner_all);
        permissions::set_settings_programs_dir(bin.path());
        ASSERT_TRUE(permissions::open_system_settings("accessibility"));
        // The log can be missing or empty just after the launch, so poll; echo adds the newline.
        EXPECT_TRUE(testsupport::eventually([&] { return testsupport::read_file(log) == std::string(want) + "\n"; }))
            << testsupport::read_file(log);
    }
    permissions::set_settings_programs_dir({});
}
