// The quit path gives back what a dictation still holds: output it muted
// and media it paused come back before the program goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "app.h"
#include "platform/media.h"
#include "platform/sounds.h"
#include "qol.h"
#include "support/settings_env.h"
#include "support/temp_home.h"
#include "tray.h"

namespace fw = platform::framework;

namespace {

// Runs in the death test's child: the quit flag, once set, stays set for the
// process. Exits 0 when the quit put the mute and the player back.
[[noreturn]] void quit_while_a_dictation_holds_mute_and_media() {
    testsupport::TempDir dir;
    const auto d = dir.path().string();
    const auto mixer = dir.path() / "pactl";
    testsupport::write_file(mixer, "#!/bin/sh\nd='" + d +
                                       "'\ncase \"$1\" in\n"
                                       "get-sink-mute) cat \"$d/state\" ;;\n"
                                       "set-sink-mute) if [ \"$3\" = 1 ]; then echo 'Mute: yes'; else echo 'Mute: no'; "
                                       "fi > \"$d/state\" ;;\nesac\n");
    ::chmod(mixer.c_str(), 0755);
    testsupport::write_file(dir.path() / "state", "Mute: no\n");
    qol::set_mixer_program(mixer.string());
    auto player = std::make_shared<platform::media::ScriptedMedia>();
    player->set_playing(true);
    qol::media::set_media(player);
    qol::set_sound_library(std::make_shared<platform::sounds::RecordingLibrary>(std::set<std::string>{"Pop"}));

    testsupport::SettingsEnv env;
    env.state->settings.muteSystemAudio = true;
    env.state->settings.mediaAutoPause = true;
    qol::recording_started(env.state->settings_copy(), env.state->qol);
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(env.state->qol->state_lock);
            if (env.state->qol->worked_session == env.state->qol->session) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (testsupport::read_file(dir.path() / "state") != "Mute: yes\n") std::_Exit(2);

    tray::request_quit(env.app);
    fw::ExitRequest exit{0};
    fw::RunEvent event{fw::RunEventKind::ExitRequested, &exit};
    app::on_run_event(env.app, event);

    const bool unmuted = testsupport::read_file(dir.path() / "state") == "Mute: no\n";
    const bool resumed = player->commands() == std::vector<platform::media::Command>{
                                                   platform::media::Command::Pause, platform::media::Command::Play};
    std::_Exit(unmuted && resumed && !exit.prevented ? 0 : 1);
}

}  // namespace

TEST(QuitPathDeathTest, MuteAndMediaADictationHoldsAreGivenBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_while_a_dictation_holds_mute_and_media(), ::testing::ExitedWithCode(0), "");
}
