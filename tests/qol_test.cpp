/*
 * Tests what surrounds a dictation: the output is muted, a playing player paused, sounds mark
 * start and stop, and the stop or the quit puts things back. The fixture swaps in a shell script
 * for the mixer and recording fakes for the player and the sounds, through process-wide setters. A
 * start leaves its work to a worker, so tests call settle before they look, and stop_and_wait
 * joins the thread that restores. Small files in the temporary directory steer the script, and its
 * state and calls files show what ran and in which order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "qol.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using platform::media::Command;
using platform::media::ScriptedMedia;
using platform::sounds::RecordingLibrary;
using testsupport::read_file;
using testsupport::write_file;

namespace {

bool has(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// A fake mixer program with its mute state in a file, a scripted player and
// recorded sounds. Each program run has a limit of 10 s, which a run that
// must finish never reaches on a loaded machine; a test of a run that times
// out shortens it and makes the run sleep several times longer.
struct Qol : ::testing::Test {
    testsupport::TempDir dir;
    std::shared_ptr<ScriptedMedia> player = std::make_shared<ScriptedMedia>();
    // The library knows these names and misses on others. The third holds a space, a hyphen, a
    // digit and an underscore, which the name check must let through.
    std::shared_ptr<RecordingLibrary> sounds =
        std::make_shared<RecordingLibrary>(std::set<std::string>{"Tink", "Pop", "My Sound-2_b"});
    // Start, stop and quit get the same state, because it carries a pending unmute from one
    // dictation to the next.
    std::shared_ptr<qol::QolState> state = std::make_shared<qol::QolState>();
    testsupport::LogCapture logs{logging::Level::Info};
    config::AppConfig settings;

    Qol() {
        const auto d = dir.path().string();
        const auto mixer = dir.path() / "pactl";
        // The script notes its arguments before it sleeps and writes the new state after, so a
        // test can see a mute that has begun but not finished. The sleeps happen only while
        // mute_sleep or unmute_sleep exists, and the file's content is the number of seconds.
        // Reading the state has no delay.
        write_file(mixer, "#!/bin/sh\nd='" + d +
                              "'\necho \"$*\" >> \"$d/calls\"\n"
                              "case \"$1\" in\n"
                              "get-sink-mute) cat \"$d/state\" ;;\n"
                              "set-sink-mute)\n"
                              "  if [ \"$3\" = 1 ]; then [ -f \"$d/mute_sleep\" ] && sleep \"$(cat \"$d/mute_sleep\")\"; echo 'Mute: yes' > \"$d/state\";\n"
                              "  else [ -f \"$d/unmute_sleep\" ] && sleep \"$(cat \"$d/unmute_sleep\")\"; echo 'Mute: no' > \"$d/state\"; fi ;;\n"
                              "esac\n");
        ::chmod(mixer.c_str(), 0755);
        write_file(dir.path() / "state", "Mute: no\n");
        qol::set_mixer_program(mixer.string());
        qol::set_run_limit(10s);
        qol::set_sound_library(sounds);
        qol::media::set_media(player);
        settings.muteSystemAudio = true;
        settings.mediaAutoPause = true;
    }
    // The setters act on the whole process. Without this, a later test would run the script in
    // this fixture's directory and play through its fakes.
    ~Qol() override {
        qol::set_mixer_program("/usr/bin/pactl");
        qol::set_run_limit(2000ms);
        qol::set_sound_library(nullptr);
        qol::media::set_media(nullptr);
    }
    std::string mute_state() { return read_file(dir.path() / "state"); }
    std::string calls() {
        // A missing file means that the mixer was not run since the fixture was made, which reads
        // as no calls.
        std::error_code ec;
        return std::filesystem::exists(dir.path() / "calls", ec) ? read_file(dir.path() / "calls") : "";
    }
    // Waits for the start worker to finish its work.
    void settle() {
        // Gives up after 4000 waits of 5 ms, about 20 s. The failure ends this function but not
        // the test that called it.
        for (int i = 0; i < 4000; ++i) {
            {
                // The lock is held for the comparison alone and let go before the sleep, so that
                // the worker can take it to report its session done.
                std::lock_guard lock(state->state_lock);
                if (state->worked_session == state->session) return;
            }
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the start worker did not finish";
    }
    void stop_and_wait() {
        // An empty result means that nothing was recording. Otherwise the join makes sure that the
        // unmute, the resume and the stop sound are over before a test checks them.
        if (auto t = qol::recording_stopped(settings, state)) t->join();
    }
};

}  // namespace

TEST_F(Qol, RunToolTable) {
    auto script = [&](const std::string& name, const std::string& body) {
        const auto p = dir.path() / name;
        write_file(p, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
        return p.string();
    };
    qol::set_run_limit(5000ms);  // generous for the runs that must finish
    // One trailing newline of the output is cut off, so callers can compare the bare word.
    EXPECT_EQ(qol::run_tool(script("ok", "printf 'false\\n'"), {}), "false");
    // Arguments reach the tool as they are: the space does not split one, and $(x) is not run by a
    // shell.
    EXPECT_EQ(qol::run_tool(script("args", "printf '[%s]' \"$@\""), {"a b", "$(x)"}), "[a b][$(x)]");
    // The tool's messages are read untranslated, whatever our own language.
    {
        std::vector<std::pair<const char*, std::optional<std::string>>> saved;
        for (const char* name : {"LC_ALL", "LANGUAGE"}) {
            const char* v = std::getenv(name);
            // The value is copied, since the setenv below may invalidate the pointer from getenv.
            // An empty optional marks a variable that was not set and must be unset again, not
            // left as an empty string.
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        ::setenv("LANGUAGE", "de", 1);
        EXPECT_EQ(qol::run_tool(script("locale", "printf '%s|%s' \"$LC_ALL\" \"$LANGUAGE\""), {}), "C|");
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // A nonzero exit status is a failure even though the tool printed something; that output is
    // not returned.
    EXPECT_EQ(qol::run_tool(script("fails", "echo no; exit 3"), {}).error(), qol::RunError::Failed);
    EXPECT_EQ(qol::run_tool((dir.path() / "absent").string(), {}).error(), qol::RunError::Failed);
    // A bare name is refused although sh is on the PATH, so tools have to be named by their path.
    EXPECT_EQ(qol::run_tool("sh", {"-c", "echo found on PATH"}).error(), qol::RunError::Failed);
    // Output larger than a pipe's buffer does not stall the child.
    auto big = qol::run_tool(script("big", "head -c 200000 /dev/zero | tr '\\0' x"), {});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 200000u);
    qol::set_run_limit(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qol::run_tool(script("slow", "sleep 5"), {}).error(), qol::RunError::TimedOut);
    // The bound lies between the 300 ms limit and the script's 5 s sleep: a run that waited for
    // the script to end would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Qol, MuteReadsTheStateFirst) {
    // The result tells the caller whether there is a mute to undo later. It is false when the
    // output was muted already, and also when the answer cannot be read, as a later unmute might
    // then undo the user's own choice.
    struct Case {
        const char* state;
        bool muted;
        const char* log;
    } cases[] = {
        {"Mute: no\n", true, "[qol] system audio muted for dictation"},
        {"Mute: yes\n", false, "[qol] system already muted — leaving it alone"},
        {"Sink not found\n", false, "[qol] couldn't read mute state — not muting"},
    };
    for (auto c : cases) {
        // Written anew for each case, since the first one leaves the output muted.
        write_file(dir.path() / "state", c.state);
        EXPECT_EQ(qol::mute_system_audio(), c.muted) << c.state;
        EXPECT_TRUE(has(logs.messages(logging::Level::Info), c.log) || has(logs.messages(logging::Level::Warn), c.log))
            << c.log;
    }
    // A mute that times out counts as done: it is undone at the stop.
    write_file(dir.path() / "state", "Mute: no\n");
    // Only the mute sleeps, 2 s against a limit of 300 ms. The read before it still answers, so
    // the time-out falls on the mute itself, whose outcome is then unknown.
    write_file(dir.path() / "mute_sleep", "2");
    qol::set_run_limit(300ms);
    EXPECT_TRUE(qol::mute_system_audio());
    EXPECT_TRUE(has(logs.messages(logging::Level::Warn), "[qol] muting timed out — will unmute at the stop"));
}

TEST_F(Qol, ADictationPausesAndMutesThenPutsBothBack) {
    player->set_playing(true);
    qol::recording_started(settings, state);
    settle();
    EXPECT_EQ(mute_state(), "Mute: yes\n");
    EXPECT_EQ(player->commands(), (std::vector<Command>{Command::Pause}));
    stop_and_wait();
    EXPECT_EQ(mute_state(), "Mute: no\n");
    EXPECT_EQ(player->commands(), (std::vector<Command>{Command::Pause, Command::Play}));
    // The fixture sets no sound names or volume, so these are the defaults of AppConfig.
    EXPECT_EQ(sounds->plays(), (std::vector<RecordingLibrary::Play>{{"Tink", 0.5f}, {"Pop", 0.5f}}));
    // Nothing was recording: a second stop does nothing.
    EXPECT_FALSE(qol::recording_stopped(settings, state));
    EXPECT_EQ(sounds->plays().size(), 2u);
}

TEST_F(Qol, OutputTheUserMutedStaysMuted) {
    write_file(dir.path() / "state", "Mute: yes\n");
    qol::recording_started(settings, state);
    settle();
    stop_and_wait();
    EXPECT_EQ(mute_state(), "Mute: yes\n");
    // One read and no write: the stop sends no unmute, because the start did not mute.
    EXPECT_EQ(calls(), "get-sink-mute @DEFAULT_SINK@\n");
}

TEST_F(Qol, AStopDuringTheMuteWaitsAndUnmutes) {
    write_file(dir.path() / "mute_sleep", "0.5");
    qol::recording_started(settings, state);
    // The call is noted before the script's half second of sleep, so seeing it here means that the
    // stop below lands inside the mute.
    for (int i = 0; i < 4000 && calls().find("set-sink-mute @DEFAULT_SINK@ 1") == std::string::npos; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    stop_and_wait();  // while the worker is inside the mute
    EXPECT_EQ(mute_state(), "Mute: no\n");
    // The exact order matters: an unmute sent before the mute had finished would leave the output
    // silent.
    EXPECT_EQ(calls(),
              "get-sink-mute @DEFAULT_SINK@\nset-sink-mute @DEFAULT_SINK@ 1\nset-sink-mute @DEFAULT_SINK@ 0\n");
    // The stop sound comes after the unmute, so that it is heard.
    EXPECT_EQ(sounds->plays().back().name, "Pop");
}

TEST_F(Qol, AnUnmuteThatTimesOutIsRetriedByTheNextStop) {
    settings.mediaAutoPause = false;
    qol::recording_started(settings, state);
    settle();
    write_file(dir.path() / "unmute_sleep", "2");
    // The short limit covers this stop alone. It goes back to 10 s afterwards, so that the runs of
    // the second dictation can finish on a slow machine.
    qol::set_run_limit(300ms);
    stop_and_wait();
    qol::set_run_limit(10s);
    EXPECT_TRUE(has(logs.messages(logging::Level::Warn), "[qol] failed to unmute system audio (TimedOut)"));
    EXPECT_TRUE(has(logs.messages(logging::Level::Warn),
                    "[qol] the unmute did not confirm — kept for the next stop or the quit"));
    std::filesystem::remove(dir.path() / "unmute_sleep");
    // Emptied so that the checks below see the second dictation's calls and nothing older.
    write_file(dir.path() / "calls", "");
    // The next start counts the output as still muted by us: no second mute.
    qol::recording_started(settings, state);
    settle();
    // Not even the state is read, as the pending unmute already says that the mute is ours.
    EXPECT_EQ(calls(), "");
    stop_and_wait();
    EXPECT_EQ(calls(), "set-sink-mute @DEFAULT_SINK@ 0\n");
    EXPECT_EQ(mute_state(), "Mute: no\n");
}

TEST_F(Qol, SwitchedOffBetweenDictationsStillRestores) {
    settings.muteSystemAudio = false;
    player->set_playing(true);
    qol::recording_started(settings, state);
    settle();
    {
        // The worker shares this state, so the flag is set under its lock.
        std::lock_guard lock(state->state_lock);
        state->pending_unmute = true;  // left over from an earlier stop
    }
    // The stop restores what is pending even though muting is off now.
    stop_and_wait();
    // A single call proves both halves: the start left the mixer alone with muting off, and the
    // stop still sent the unmute that was owed.
    EXPECT_EQ(calls(), "set-sink-mute @DEFAULT_SINK@ 0\n");
    EXPECT_EQ(player->commands(), (std::vector<Command>{Command::Pause, Command::Play}));
}

TEST_F(Qol, SoundNamesAndVolumes) {
    // Volumes are clamped to the range 0 to 1: 1.7 plays at 1.0 and -1.0 at 0.0, which still
    // counts as a play.
    qol::play_sound("Tink", 1.7f);
    qol::play_sound("My Sound-2_b", -1.0f);
    qol::play_sound("", 0.5f);
    // A slash, a dot, a letter outside ASCII and a length of 65 are each refused before the
    // library is asked, so none of these names shows up in the lookups below.
    for (const std::string& bad : std::vector<std::string>{"a/b", "x.aiff", "Tïnk", std::string(65, 'a')}) {
        qol::play_sound(bad, 0.5f);
    }
    qol::play_sound("Missing", 0.5f);
    // Asked for twice but looked up once: the miss is remembered.
    qol::play_sound("Missing", 0.5f);
    EXPECT_EQ(sounds->plays(), (std::vector<RecordingLibrary::Play>{{"Tink", 1.0f}, {"My Sound-2_b", 0.0f}}));
    EXPECT_EQ(sounds->lookups(), (std::vector<std::string>{"Tink", "My Sound-2_b", "Missing"}));  // misses cached
    const auto warns = logs.messages(logging::Level::Warn);
    EXPECT_TRUE(has(warns, "[qol] invalid sound name \"a/b\" — skipped"));
    EXPECT_TRUE(has(warns, "[qol] invalid sound name \"Tïnk\" — skipped"));
    EXPECT_TRUE(has(warns, "[qol] invalid sound name \"" + std::string(65, 'a') + "\" — skipped"));
    EXPECT_TRUE(has(warns, "[qol] sound \"Missing\" not found in any Library/Sounds"));
    sounds->set_play_result(false);
    qol::play_sound("Pop", 0.5f);
    EXPECT_TRUE(has(logs.messages(logging::Level::Warn), "[qol] sound \"Pop\" failed to play"));
}

TEST_F(Qol, AnUnansweredPlayingQueryCountsAsNotPlaying) {
    player->set_playing(true);
    // The answer comes later than the query is willing to wait. Without an answer no Pause is
    // sent, and the false result leaves nothing to resume.
    player->set_answer_delay(700ms);
    EXPECT_FALSE(qol::media::pause_if_playing());
    EXPECT_TRUE(has(logs.messages(logging::Level::Warn), "[qol] MediaRemote is-playing query timed out"));
    EXPECT_TRUE(player->commands().empty());
}

TEST_F(Qol, QuitWhileRecordingPutsEverythingBackBeforeItReturns) {
    player->set_playing(true);
    qol::recording_started(settings, state);
    settle();
    // The test stops here if the mute did not happen, since the unmuted state checked below would
    // then prove nothing.
    ASSERT_EQ(mute_state(), "Mute: yes\n");
    // No join or settle follows: the quit itself has to wait for the work, as the checks come
    // right after it.
    qol::stop_at_quit(settings, state);
    EXPECT_EQ(mute_state(), "Mute: no\n");
    EXPECT_EQ(player->commands(), (std::vector<Command>{Command::Pause, Command::Play}));
    EXPECT_EQ(sounds->plays().back().name, "Pop");
    // Nothing left to do: a second quit returns at once and touches nothing.
    write_file(dir.path() / "calls", "");
    qol::stop_at_quit(settings, state);
    EXPECT_EQ(calls(), "");
}
