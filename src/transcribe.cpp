// Transcription jobs: the three commands, the one-job reservation, the job
// thread, the link download with yt-dlp and the file part every job ends in.
#include "transcribe.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app.h"
#include "auth.h"
#include "http.h"
#include "logging.h"
#include "platform/file_chooser.h"
#include "platform/launcher.h"
#include "textutil.h"
#include "tray.h"

namespace fs = std::filesystem;

namespace transcribe {

std::atomic<bool> JOB_RUNNING{false};

namespace {

constexpr std::string_view kNotALink = "That isn’t a link. Paste one that starts with https://.";
constexpr std::string_view kNoYtDlp =
    "Transcribing links needs the free tool yt-dlp. Install it with Homebrew: brew install yt-dlp.";
constexpr std::string_view kDownloadFailed = "Couldn’t download that video. Check the link, then try again.";
constexpr std::string_view kNoAudio = "The video downloaded, but it had no sound to transcribe.";
constexpr std::string_view kChooserPrompt = "Choose an audio or video file to transcribe";

// Lossy UTF-8: every byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The account check in front of the three commands.
std::optional<std::string> sign_in_gate(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (state && state->auth && state->auth->status().signed_in) return std::nullopt;
    app.emit("auth-status-changed", nlohmann::json(auth::AuthStatus::logged_out().to_json()));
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

void emit_progress(platform::framework::AppHandle& app, std::string_view stage, std::string_view detail) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["detail"] = std::string(detail);
    payload["stage"] = std::string(stage);
    try {
        app.emit("transcribe-progress", nlohmann::json(payload));
    } catch (...) {
    }
}

void fail(platform::framework::AppHandle& app, const std::string& message) {
    logging::error("[transcribe] {}", message);
    emit_progress(app, "error", message);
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
    return url->href;
}

std::string title_of(const fs::path& path) {
    if (path.filename().empty()) return "transcription";
    return lossy_utf8(path.stem().string());
}

void run_file_job(platform::framework::AppHandle& app, const config::AppConfig& settings, const fs::path& path,
                  const std::string& title) {
    emit_progress(app, "decoding", title);
    auto samples = decode_file(path);
    if (!samples) return fail(app, samples.error());
    emit_progress(app, "transcribing", minutes_of(samples->size()));
    Partial partial;
    auto text = transcribe_all(
        *samples, [&](std::span<const float> chunk) { return transcribe_pcm(app, settings, chunk); },
        [&](std::string_view stage, std::string_view detail) { emit_progress(app, stage, detail); }, Retry{},
        &partial);
    // What came back before a chunk failed for good is saved all the same.
    if (!text) return fail(app, keep_partial(title, samples->size(), partial, text.error()));
    emit_progress(app, "notes", "");
    std::string notes;
    if (auto made = generate_notes(app, settings, *text)) notes = std::move(*made);
    else emit_progress(app, "notes-skipped", made.error());
    auto saved = save_transcript(title, samples->size(), notes, *text);
    if (!saved) return fail(app, saved.error());
    const std::string shown = lossy_utf8(saved->string());
    emit_progress(app, "done", shown);
    app.emit("toast", nlohmann::json(fmt::format("✓ Transcript saved: {}", shown)));
    reveal(*saved);
}

void transcribe_url_job(platform::framework::AppHandle& app, const std::string& link,
                        const config::AppConfig& settings) {
    emit_progress(app, "downloading", link);
    auto checked = validate_media_url(link);
    if (!checked) return fail(app, checked.error());
    auto tool = find_tool("yt-dlp");
    if (!tool) return fail(app, std::string(kNoYtDlp));
    ScratchDir scratch = private_tmp_dir();
    const std::string output = (scratch.path() / "audio.%(ext)s").string();
    auto run = platform::launcher::run_capture(fs::absolute(*tool).string(),
                                               {"-f", "bestaudio/best", "-o", output, "--no-playlist", "--", *checked});
    if (!run) return fail(app, run.error());
    if (run->exit_status != 0) return fail(app, std::string(kDownloadFailed));
    std::optional<fs::path> candidate;
    std::error_code ec;
    for (fs::directory_iterator it(scratch.path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = lossy_utf8(it->path().filename().string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.size() > 6 && name.starts_with("audio.")) candidate = it->path();
    }
    if (!candidate) return fail(app, std::string(kNoAudio));
    // The transcript is named after the link without what may be secret in it.
    run_file_job(app, settings, *candidate, link_title(*checked));
}

void spawn_job(platform::framework::AppHandle& app, std::function<void()> body) {
    // The guard travels with the job: whatever ends it (its end, an
    // exception, a thread that never started) releases the reservation.
    auto guard = std::make_shared<JobGuard>();
    try {
        std::thread([guard, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), "kelvor-transcri");
            try {
                body();
            } catch (...) {
                logging::report_panic(std::current_exception());
            }
            body = nullptr;
            JOB_RUNNING.store(false);
        }).detach();
    } catch (const std::system_error& e) {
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
