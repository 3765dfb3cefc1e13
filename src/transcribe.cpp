// Transcription jobs: the three commands, the one-job reservation, the job
// thread, the link download with yt-dlp and the file part every job ends in.
#include "transcribe.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app.h"
#include "desktop_words.h"
#include "auth.h"
#include "http.h"
#include "logging.h"
#include "platform/file_chooser.h"
#include "platform/launcher.h"
#include "textunits.h"
#include "textutil.h"
#include "tray.h"

namespace fs = std::filesystem;

namespace transcribe {

std::atomic<bool> JOB_RUNNING{false};

namespace {

// The job threads and the quit. Never destroyed: a job thread that outlives
// the quit's wait may still be running while the process's statics go.
struct Jobs {
    std::mutex mutex;
    std::condition_variable changed;
    int threads = 0;       // job threads that have not finished
    bool closed = false;   // the quit is done: nothing reaches the application
    std::atomic<bool> cancelled{false};
    std::string stage;     // the running job's last progress, for the quit's log
};
Jobs& jobs() {
    static auto* j = new Jobs;
    return *j;
}

constexpr std::string_view kNotALink = "That isn’t a link. Paste one that starts with https://.";
constexpr std::string_view kNoYtDlp =
    "Transcribing links needs the free tool yt-dlp. Install it with Homebrew: brew install yt-dlp.";
constexpr std::string_view kDownloadFailed = "Couldn’t download that video. Check the link, then try again.";
constexpr std::string_view kNoAudio = "The video downloaded, but it had no sound to transcribe.";
constexpr std::string_view kChooserPrompt = "Choose an audio or video file to transcribe";

// The account check in front of the three commands.
std::optional<std::string> sign_in_gate(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (state && state->auth && state->auth->status().signed_in) return std::nullopt;
    app.emit("sign-in-required", nlohmann::json(auth::AuthStatus::logged_out().to_json()));
    tray::present_window(app);
    return std::string("Sign in to use Tovira.");
}

bool reserve() {
    bool expected = false;
    return JOB_RUNNING.compare_exchange_strong(expected, true);
}

config::AppConfig settings_now(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    return state ? state->settings_copy() : config::AppConfig{};
}

// Shows the saved file selected in the file manager (or its folder where no
// file manager answers); not waited for, a failure is only logged.
void reveal(const fs::path& file) {
    if (auto launcher = platform::launcher::system()) launcher->reveal(file.string());
}

}  // namespace

bool job_cancelled() { return jobs().cancelled.load(); }

void job_pause(std::chrono::milliseconds d) {
    auto& j = jobs();
    std::unique_lock lock(j.mutex);
    j.changed.wait_for(lock, d, [&] { return j.cancelled.load(); });
}

void cancel_jobs() {
    auto& j = jobs();
    std::lock_guard lock(j.mutex);
    j.cancelled = true;
    if (j.threads > 0)
        logging::info("[transcribe] quitting: the transcription under way is stopped (it was at \"{}\")", j.stage);
    j.changed.notify_all();
}

bool finish_jobs(std::chrono::milliseconds limit) {
    auto& j = jobs();
    std::unique_lock lock(j.mutex);
    j.cancelled = true;
    j.changed.notify_all();
    const bool ended = j.changed.wait_for(lock, limit, [&] { return j.threads == 0; });
    // From here on a job that is still running talks to nobody.
    j.closed = true;
    lock.unlock();
    if (!ended) {
        logging::warn("[transcribe] the transcription job did not stop within {} ms of the quit; its scratch "
                      "folders are removed without it",
                      limit.count());
        remove_live_scratch_dirs();
    }
    return ended;
}

void emit_progress(platform::framework::AppHandle& app, std::string_view stage, std::string_view detail) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["detail"] = std::string(detail);
    payload["stage"] = std::string(stage);
    auto& j = jobs();
    // Held while emitting: the quit's close waits for an emit under way.
    std::lock_guard lock(j.mutex);
    j.stage = std::string(stage);
    if (j.closed) return;
    try {
        app.emit("transcribe-progress", nlohmann::json(payload));
    } catch (...) {
    }
}

void fail(platform::framework::AppHandle& app, const std::string& why) {
    logging::error("[transcribe] {}", why);
    const std::string message = desktop_words::say(why);
    emit_progress(app, "error", message);
    auto& j = jobs();
    std::lock_guard lock(j.mutex);
    if (j.closed) return;
    app.emit("toast", nlohmann::json(fmt::format("⚠ Couldn’t transcribe that file. {}", message)));
}

Result<std::string> validate_media_url(std::string_view text) {
    const std::string_view t = textutil::trim_white_space(text);
    if (t.empty()) return std::unexpected(std::string("Paste a link first."));
    if (t.front() == '-') return std::unexpected(std::string(kNotALink));
    auto url = http::parse_url(t);
    if (!url) {
        // Any "scheme:" text is a URL to a browser; only web links are
        // fetched, so another scheme is told as such.
        const auto colon = t.find(':');
        const std::string_view scheme = t.substr(0, colon == std::string_view::npos ? 0 : colon);
        const bool has_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                                std::all_of(scheme.begin(), scheme.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                                });
        std::string lower(scheme);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (has_scheme && lower != "http" && lower != "https")
            return std::unexpected(std::string("Only web links (https://) can be transcribed."));
        return std::unexpected(std::string(kNotALink));
    }
    if ((url->scheme != "https" && url->scheme != "http") || !url->host || url->host->empty())
        return std::unexpected(std::string("Only web links (https://) can be transcribed."));
    // A program's argument has a size limit; a link past it would only fail
    // to start the download with the system's terse words.
    if (url->href.size() > kMaxLinkBytes)
        return std::unexpected(fmt::format("That link is too long to download: {} characters, where at most {} can "
                                           "be handed to yt-dlp. Paste the address of the video’s page.",
                                           url->href.size(), kMaxLinkBytes));
    return url->href;
}

std::string title_of(const fs::path& path) {
    if (path.filename().empty()) return "transcription";
    return textunits::lossy_utf8(path.stem().string());
}

void run_file_job(platform::framework::AppHandle& app, const config::AppConfig& settings, const fs::path& path,
                  const std::string& title) {
    emit_progress(app, "decoding", title);
    auto samples = decode_file(path);
    if (!samples) return fail(app, samples.error());
    emit_progress(app, "transcribing", minutes_of(samples->size()));
    Partial partial;
    // The quit stops the job between requests and in the pauses before a
    // retry; an upload under way is dropped by its own request.
    Retry retry;
    retry.wait = job_pause;
    auto text = transcribe_all(
        *samples,
        [&](std::span<const float> chunk) -> Result<std::string> {
            if (job_cancelled()) return std::unexpected(std::string(kQuitStopped));
            auto got = transcribe_pcm(app, settings, chunk);
            // An upload the quit dropped is not a network failure to retry.
            if (!got && job_cancelled()) return std::unexpected(std::string(kQuitStopped));
            return got;
        },
        [&](std::string_view stage, std::string_view detail) { emit_progress(app, stage, detail); }, retry,
        &partial);
    // What came back before a chunk failed for good is saved all the same.
    if (!text) return fail(app, keep_partial(title, samples->size(), partial, text.error()));
    emit_progress(app, "notes", "");
    std::string notes;
    if (job_cancelled()) emit_progress(app, "notes-skipped", kQuitStopped);
    else if (auto made = generate_notes(app, settings, *text)) notes = std::move(*made);
    else emit_progress(app, "notes-skipped", desktop_words::say(made.error()));
    auto saved = save_transcript(title, samples->size(), notes, *text);
    if (!saved) return fail(app, saved.error());
    const std::string shown = textunits::lossy_utf8(saved->string());
    emit_progress(app, "done", shown);
    app.emit("toast", nlohmann::json(fmt::format("✓ Transcript saved: {}", shown)));
    if (!job_cancelled()) reveal(*saved);
}

void transcribe_url_job(platform::framework::AppHandle& app, const std::string& link,
                        const config::AppConfig& settings) {
    emit_progress(app, "downloading", link);
    auto checked = validate_media_url(link);
    if (!checked) return fail(app, checked.error());
    auto tool = find_tool("yt-dlp");
    if (!tool) return fail(app, std::string(kNoYtDlp));
    ScratchDir scratch = private_tmp_dir();
    if (!scratch.failure().empty())
        return fail(app, scratch.failure() == std::strerror(ENOSPC)
                             ? full_temp_sentence("download this video")
                             : fmt::format("Couldn’t make a working folder in the temporary folder ({}): {}",
                                           temp_root().string(), scratch.failure()));
    const std::string output = (scratch.path() / "audio.%(ext)s").string();
    ToolLimits limits;
    limits.deadline = kDownloadDeadline;
    auto run = run_tool(fs::absolute(*tool), {"-f", "bestaudio/best", "-o", output, "--no-playlist", "--", *checked},
                        limits);
    if (!run) return fail(app, fmt::format("Couldn’t start yt-dlp: {}", run.error()));
    switch (run->end) {
        case ToolRun::End::Cancelled:
            return fail(app, std::string(kQuitStopped));
        case ToolRun::End::TimedOut:
        case ToolRun::End::TooMuchOutput:
            return fail(app, fmt::format("The download was still running after {}, so it was stopped. A live stream "
                                         "can’t be transcribed; a recording of it can.",
                                         duration_text(limits.deadline)));
        case ToolRun::End::Exited:
            break;
    }
    if (run->disk_full) return fail(app, full_temp_sentence("download this video"));
    if (run->exit_code != 0) {
        logging::info("[transcribe] yt-dlp failed ({}): {}",
                      run->exit_code ? fmt::format("exit status {}", *run->exit_code) : std::string("ended by a signal"),
                      run->last_words);
        return fail(app, std::string(kDownloadFailed));
    }
    std::optional<fs::path> candidate;
    std::error_code ec;
    for (fs::directory_iterator it(scratch.path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = textunits::lossy_utf8(it->path().filename().string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.size() > 6 && name.starts_with("audio.")) candidate = it->path();
    }
    if (!candidate) return fail(app, std::string(kNoAudio));
    // The transcript is named after the link without what may be secret in it.
    run_file_job(app, settings, *candidate, link_title(*checked));
}

void spawn_job(platform::framework::AppHandle& app, std::function<void()> body) {
    // The guard travels with the job: whatever ends it (its end, an
    // exception, a thread that never started) releases the reservation, and
    // it alone does.
    auto guard = std::make_shared<JobGuard>();
    auto& j = jobs();
    {
        std::lock_guard lock(j.mutex);
        if (j.cancelled) {
            logging::info("[transcribe] not starting a transcription: Tovira is quitting");
            return;
        }
        ++j.threads;
        j.stage = "starting";
    }
    try {
        std::thread([guard, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), "kelvor-transcri");
            try {
                body();
            } catch (...) {
                logging::report_panic(std::current_exception());
            }
            // What the job holds goes before the reservation does, and both
            // before the quit hears that the thread is done.
            body = nullptr;
            guard.reset();
            auto& jj = jobs();
            std::lock_guard lock(jj.mutex);
            --jj.threads;
            jj.changed.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(j.mutex);
            --j.threads;
            j.changed.notify_all();
        }
        logging::error("[transcribe] could not spawn the job thread: {}", e.what());
        fail(app, fmt::format("the transcription could not start: {}", e.what()));
    }
}

void transcribe_file_job(platform::framework::AppHandle& app, fs::path path, std::string title) {
    auto settings = settings_now(app);
    spawn_job(app, [&app, settings = std::move(settings), path = std::move(path), title = std::move(title)] {
        run_file_job(app, settings, path, title);
    });
}

std::optional<std::string> cmd_transcribe_file(platform::framework::AppHandle& app, const std::string& path) {
    if (auto no = sign_in_gate(app)) return no;
    if (!reserve()) return std::string(kBusy);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        const std::string why = std::strerror(errno);
        JOB_RUNNING.store(false);
        return fmt::format("Couldn’t find that file. ({})", why);
    }
    transcribe_file_job(app, path, title_of(path));
    return std::nullopt;
}

std::optional<std::string> cmd_transcribe_url(platform::framework::AppHandle& app, const std::string& url) {
    if (auto no = sign_in_gate(app)) return no;
    auto checked = validate_media_url(url);
    if (!checked) return checked.error();
    if (!reserve()) return std::string(kBusy);
    auto settings = settings_now(app);
    spawn_job(app, [&app, link = std::move(*checked), settings = std::move(settings)] {
        transcribe_url_job(app, link, settings);
    });
    return std::nullopt;
}

std::optional<std::string> cmd_pick_and_transcribe_file(platform::framework::AppHandle& app) {
    if (auto no = sign_in_gate(app)) return no;
    if (!reserve()) return std::string(kBusy);
    auto chooser = platform::file_chooser::system();
    auto picked = chooser ? chooser->pick(std::string(kChooserPrompt))
                          : platform::file_chooser::Picked(std::unexpected(std::string("no file chooser")));
    if (!picked) {
        JOB_RUNNING.store(false);
        return picked.error();
    }
    const std::string path(picked->has_value() ? textutil::trim_white_space(**picked) : std::string_view());
    if (path.empty()) {
        JOB_RUNNING.store(false);
        return std::nullopt;
    }
    transcribe_file_job(app, path, title_of(path));
    return std::nullopt;
}

}  // namespace transcribe
