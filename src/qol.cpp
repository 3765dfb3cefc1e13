/*
 * Plays sounds, pauses media and mutes the output around a dictation, then undoes what it did.
 * recording_started opens a numbered session and hands the slow calls to a detached worker;
 * recording_stopped closes it, turns what was muted or paused into pending flags and returns a
 * worker that works them off. Workers run one at a time under work_lock, while state_lock guards
 * the flags and is not held across a system call, so starting or stopping does not wait on the
 * mixer. The mixer is reached through run_tool, media and sounds through replaceable backends.
 */
#include "qol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>

#include "logging.h"

extern char** environ;

namespace qol {

namespace {

using Clock = std::chrono::steady_clock;

// Readers copy the value out and let go of this lock before a tool runs.
std::mutex g_config_mutex;
std::string g_mixer = "/usr/bin/pactl";
std::chrono::milliseconds g_run_limit{2000};

// The sound cache: name → sound or null (a miss is cached too).
std::mutex g_sound_mutex;
std::shared_ptr<platform::sounds::Library> g_library;
std::map<std::string, std::shared_ptr<platform::sounds::Sound>, std::less<>> g_sounds;

std::mutex g_media_mutex;
// Kept apart from g_media because null is also the result of a failed load, which is not tried
// again.
bool g_media_loaded = false;
std::shared_ptr<platform::media::Media> g_media;

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(first, last - first + 1);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// With neither slash nor dot allowed, a name that passes cannot form a path to another directory.
bool valid_sound_name(std::string_view name) {
    if (name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
               c == '_';
    });
}

// The mixer's mute state: "yes"/"no" as it prints it.
std::expected<std::string, RunError> mixer(const std::vector<std::string>& args) {
    return run_tool(mixer_program(), args);
}

// Sets the state rather than toggling it, so an unmute that may already have taken effect can be
// repeated.
std::expected<std::string, RunError> set_mute(bool on) {
    return mixer({"set-sink-mute", "@DEFAULT_SINK@", on ? "1" : "0"});
}

// Start worker of one dictation.
void start_worker(std::shared_ptr<QolState> st, uint64_t session, bool mute_on, bool pause_on) {
    // Held to the end, so a stop worker started meanwhile waits and then finds the flags this one
    // leaves. Both workers take work_lock before state_lock; keep that order.
    std::lock_guard work(st->work_lock);
    bool U = false, R = false;
    {
        std::lock_guard lock(st->state_lock);
        // The stop can come before this thread gets going. Nothing has been touched by then, so
        // the pending flags stay as they are.
        if (!st->active || st->session != session) {
            st->worked_session = session;
            return;
        }
        // Set in the same locked step that clears the pending flags: a stop arriving during the
        // calls below sees it and still launches a worker.
        st->starting = true;
        U = st->pending_unmute;
        R = st->pending_resume;
        st->pending_unmute = false;
        st->pending_resume = false;
    }
    bool paused = false, muted = false, resume_now = false, unmute_now = false;
    if (pause_on) {
        // A pending resume means an earlier dictation's pause is not undone yet. This session
        // takes it over, because a player that is already paused would not report playing and the
        // resume would be lost.
        paused = R ? true : media::pause_if_playing();
    } else {
        resume_now = R;
    }
    if (mute_on) {
        // The same for the mute: the mixer would answer "Mute: yes", which mute_system_audio takes
        // for the user's own mute, and nothing would lift it later.
        muted = U ? true : mute_system_audio();
    } else {
        unmute_now = U;
    }
    bool unconfirmed = false;
    if (resume_now || unmute_now) unconfirmed = !restore_system(resume_now, unmute_now);
    std::lock_guard lock(st->state_lock);
    st->starting = false;
    st->worked_session = session;
    st->pending_unmute = st->pending_unmute || unconfirmed;
    if (st->active && st->session == session) {
        st->muted = muted;
        st->paused = paused;
    } else {
        // The session ended during the calls, when recording_stopped still saw muted and paused as
        // false. The results go to the pending flags instead: if session 4 is stopped while its
        // mute runs, pending_unmute is set here and the stop worker waiting on work_lock unmutes.
        st->pending_resume = st->pending_resume || paused;
        st->pending_unmute = st->pending_unmute || muted;
    }
}

void stop_worker(std::shared_ptr<QolState> st, std::optional<std::pair<std::string, float>> sound) {
    {
        std::lock_guard work(st->work_lock);
        bool U = false, R = false;
        {
            std::lock_guard lock(st->state_lock);
            // A start worker that got work_lock first may have claimed these flags. Both are then
            // false and only the sound is left to do.
            U = st->pending_unmute;
            R = st->pending_resume;
            st->pending_unmute = false;
            st->pending_resume = false;
        }
        if (U || R) {
            {
                std::lock_guard lock(st->state_lock);
                st->stopping = true;
            }
            const bool ok = restore_system(R, U);
            std::lock_guard lock(st->state_lock);
            st->stopping = false;
            // Only the unmute is kept for another try; restore_system does not report a failed
            // resume.
            if (U && !ok) {
                logging::warn("[qol] the unmute did not confirm — kept for the next stop or the quit");
                st->pending_unmute = true;
            }
        }
    }
    // Comes after the unmute, so the sound is not swallowed by our own mute, and outside
    // work_lock, so the next worker need not wait for it.
    if (sound) play_sound(sound->first, sound->second);
}

}  // namespace

std::string_view run_error_name(RunError e) { return e == RunError::Failed ? "Failed" : "TimedOut"; }

std::string mixer_program() {
    std::lock_guard lock(g_config_mutex);
    return g_mixer;
}

void set_mixer_program(std::string path) {
    std::lock_guard lock(g_config_mutex);
    g_mixer = std::move(path);
}

// Applies to runs that begin afterwards, since run_tool copies the limit at its start.
void set_run_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(g_config_mutex);
    g_run_limit = limit;
}

void set_sound_library(std::shared_ptr<platform::sounds::Library> library) {
    std::lock_guard lock(g_sound_mutex);
    g_library = std::move(library);
    // Cached sounds and cached misses both came from the previous library.
    g_sounds.clear();
}

std::expected<std::string, RunError> run_tool(const std::string& program, const std::vector<std::string>& args) {
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(g_config_mutex);
        limit = g_run_limit;
    }
    // System programs are named by absolute path only.
    if (program.empty() || program.front() != '/') return std::unexpected(RunError::Failed);
    int out[2];
    // O_CLOEXEC keeps both ends out of other programs started at the same moment. The duplicate on
    // descriptor 1 does not carry the flag, so the tool keeps its output.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(RunError::Failed);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // We read what the tool prints: its messages untranslated ("Mute: no"
    // reads differently in another language).
    static char kPlainLocale[] = "LC_ALL=C";
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view var(*e);
        // LANG and the other LC_ variables can stay, because LC_ALL outranks them.
        if (var.starts_with("LC_ALL=") || var.starts_with("LANGUAGE=")) continue;
        envp.push_back(*e);
    }
    envp.push_back(kPlainLocale);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::unexpected(RunError::Failed);
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string output;
    // The descriptor is non-blocking, so an empty pipe ends the loop just as end of file does.
    // Draining on each round keeps a tool with much output from stalling on a full pipe.
    auto drain = [&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) {
                output.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    };
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        drain();
        int status = 0;
        // The exit ends the wait, not end of file, so a descendant that keeps the pipe open does
        // not hold us up. It is checked before the deadline: a tool found finished counts even
        // when the time is up.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            // Picks up what was written between the last read and the exit.
            drain();
            ::close(out[0]);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return trim(output);
            return std::unexpected(RunError::Failed);
        }
        if (w < 0 && errno != EINTR) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(out[0]);
            return std::unexpected(RunError::Failed);
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child, which would otherwise remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ::close(out[0]);
            return std::unexpected(RunError::TimedOut);
        }
        std::this_thread::sleep_for(pause);
        // Sleeps 1, 2, 4, 8 and 16 ms, then 20 ms each time, so a quick tool is noticed early and
        // a slow one costs few wakeups.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// True means that the stop has to unmute, not that the output is muted: a mute found already in
// place gives false and is left alone afterwards.
bool mute_system_audio() {
    auto state = mixer({"get-sink-mute", "@DEFAULT_SINK@"});
    const std::string s = state ? *state : "";
    if (s == "Mute: no") {
        auto r = set_mute(true);
        if (r) {
            logging::info("[qol] system audio muted for dictation");
            return true;
        }
        // The killed tool may already have passed the request on. Claiming the mute makes the stop
        // unmute in either case.
        if (r.error() == RunError::TimedOut) {
            logging::warn("[qol] muting timed out — will unmute at the stop");
            return true;
        }
        return false;
    }
    if (s == "Mute: yes") {
        logging::info("[qol] system already muted — leaving it alone");
        return false;
    }
    logging::warn("[qol] couldn't read mute state — not muting");
    return false;
}

bool restore_system(bool resume, bool unmute) {
    if (resume) {
        if (auto m = media::media_remote(); m && m->send(platform::media::Command::Play)) {
            logging::info("[qol] media resumed");
        }
    }
    if (!unmute) return true;
    auto r = set_mute(false);
    if (r) {
        logging::info("[qol] system audio unmuted");
        return true;
    }
    logging::warn("[qol] failed to unmute system audio ({})", run_error_name(r.error()));
    return false;
}

void play_sound(std::string_view name, float volume) {
    if (name.empty()) return;
    if (!valid_sound_name(name)) {
        logging::warn("[qol] invalid sound name {} — skipped", quoted(name));
        return;
    }
    // Held through the play call, so two threads cannot mix their stop, volume and play steps on
    // one cached sound.
    std::lock_guard lock(g_sound_mutex);
    auto it = g_sounds.find(name);
    if (it == g_sounds.end()) {
        if (!g_library) g_library = platform::sounds::make_canberra();
        // A null result is stored as well: a missing sound is looked up once, but warned about on
        // each request.
        it = g_sounds.emplace(std::string(name), g_library->named(std::string(name))).first;
    }
    const auto& sound = it->second;
    if (!sound) {
        logging::warn("[qol] sound {} not found in any Library/Sounds", quoted(name));
        return;
    }
    sound->stop();
    // clamp would let NaN through, as its comparisons are then false. A volume of 1.5 becomes 1.
    sound->set_volume(std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f));
    if (!sound->play()) logging::warn("[qol] sound {} failed to play", quoted(name));
}

void recording_started(const config::AppConfig& settings, const std::shared_ptr<QolState>& state) {
    uint64_t session = 0;
    {
        std::lock_guard lock(state->state_lock);
        state->active = true;
        session = ++state->session;
    }
    if (settings.soundsEnabled) play_sound(settings.startSound, settings.soundVolume);
    if (!settings.muteSystemAudio && !settings.mediaAutoPause) return;
    // The worker gets its own shared_ptr and copies of the two switches, so it can outlive this
    // call and the settings object.
    std::thread(start_worker, state, session, settings.muteSystemAudio, settings.mediaAutoPause).detach();
}

std::optional<std::thread> recording_stopped(const config::AppConfig& settings,
                                             const std::shared_ptr<QolState>& state) {
    bool was_active = false;
    bool worker = false;
    {
        std::lock_guard lock(state->state_lock);
        was_active = state->active;
        state->active = false;
        if (was_active) {
            // What was really done decides, not the current settings: switching the mute option
            // off during a dictation still leads to the unmute.
            state->pending_unmute = state->pending_unmute || state->muted;
            state->pending_resume = state->pending_resume || state->paused;
            state->muted = false;
            state->paused = false;
        }
        // A running worker has cleared the pending flags it took, so starting and stopping count
        // as work too. The new worker waits for it on work_lock and handles what it leaves.
        worker = state->pending_unmute || state->pending_resume || state->starting || state->stopping;
        // A repeated stop does nothing, but when a restore is still owed it goes on and starts a
        // worker without a sound.
        if (!worker && !was_active) return std::nullopt;
    }
    std::optional<std::pair<std::string, float>> sound;
    if (was_active && settings.soundsEnabled) sound = std::make_pair(settings.stopSound, settings.soundVolume);
    if (!worker) {
        if (sound) play_sound(sound->first, sound->second);
        return std::nullopt;
    }
    return std::thread(stop_worker, state, sound);
}

void stop_at_quit(const config::AppConfig& settings, const std::shared_ptr<QolState>& state) {
    // The join is also required by std::thread, whose destructor terminates the process while the
    // thread is joinable.
    if (auto worker = recording_stopped(settings, state)) worker->join();
}

namespace media {

std::shared_ptr<platform::media::Media> media_remote() {
    std::lock_guard lock(g_media_mutex);
    if (!g_media_loaded) {
        g_media_loaded = true;
        g_media = platform::media::make_mpris();
        if (!g_media) logging::warn("[qol] MediaRemote dlopen failed — media auto-pause unavailable");
    }
    // Callers get their own reference, so a slow query runs without the lock and set_media can
    // swap the backend meanwhile.
    return g_media;
}

void set_media(std::shared_ptr<platform::media::Media> m) {
    std::lock_guard lock(g_media_mutex);
    g_media_loaded = true;
    g_media = std::move(m);
}

bool is_playing() {
    auto m = media_remote();
    if (!m) return false;
    // No answer within 500 ms counts as not playing, so the media is left alone.
    auto answer = m->is_playing(std::chrono::milliseconds(500));
    if (!answer) {
        logging::warn("[qol] MediaRemote is-playing query timed out");
        return false;
    }
    return *answer;
}

// True only when the pause was sent, so the stop resumes nothing that was already silent.
bool pause_if_playing() {
    auto m = media_remote();
    if (!m) return false;
    if (!is_playing()) return false;
    if (!m->send(platform::media::Command::Pause)) return false;
    logging::info("[qol] media paused for dictation");
    return true;
}

}  // namespace media
}  // namespace qol
