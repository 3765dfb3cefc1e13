// Transcribing a whole file: one request up to ten minutes, else chunks of
// about ten minutes cut at the quietest tenth of a second near each ten-minute
// mark. A request goes to the platform's dictation endpoint, or to the local
// speech sidecar when the settings pick the on-device MLX backend.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "app.h"
#include "auth.h"
#include "finalize/pipeline_stage_calls.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "stt/mlx.h"
#include "stt/whisper_local.h"
#include "stt/openai.h"
#include "stt/stream.h"
#include "stt/whisper.h"
#include "textunits.h"
#include "textutil.h"
#include "transcribe.h"

namespace fs = std::filesystem;

namespace transcribe {

namespace {

// Returned by live_check, which upload calls for each chunk, so a switch of the settings between
// two chunks ends a job whose earlier parts were already sent.
constexpr std::string_view kNowLocal = "the settings now keep audio on this Mac, so the rest of this file was not uploaded";
constexpr std::string_view kSignInCloud = "Sign in to use Cloud.";
// The two failures of an upload that a later try may not have.
constexpr std::string_view kUnreachable = "Couldn’t reach Tovira. Check your internet connection.";
// Ends in an open bracket on purpose: upload puts status_text right behind it, and worth_retrying
// reads the three characters at that place as the status code. Changing this text or kUnreachable
// in one place only would change which failures are sent again.
constexpr std::string_view kPlatformFailed = "Tovira couldn’t transcribe it (";

// Puts a blank line between texts, so each chunk becomes a paragraph of its own; no texts give an
// empty string.
std::string join_texts(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n\n" : "") + texts[i];
    return out;
}

// 960000 is one minute of samples at 16 kHz. Minutes run on past the hour and part seconds are
// dropped: 120,112,000 samples are 7507 seconds, shown as "125:07".
std::string mm_ss(std::size_t pos) { return fmt::format("{}:{:02}", pos / 960000, (pos / 16000) % 60); }

// Sends one chunk to the platform and returns its text. Settings and account are read afresh by
// live_check, while the endpoint, language and cleanup level come from the job's own settings.
// Error sentences matter beyond display: transcribe_all hands them to worth_retrying, which knows
// a passing failure by how its sentence begins.
Result<std::string> upload(platform::framework::AppHandle& app, const config::AppConfig& settings,
                           std::span<const float> samples) {
    if (auto no = live_check(app)) return std::unexpected(*no);
    const std::string endpoint = endpoint_of(settings);
    auto token = credential_for(endpoint);
    // No token comes back when the device has none, and also when the endpoint is of another
    // origin than the platform's, so no request leaves without a bearer.
    if (!token) return std::unexpected(fmt::format("not signed in — sign in to {} on the platform", "transcribe files"));
    auto client = http::client_for(endpoint, 600);
    if (!client) return std::unexpected(client.error());
    const auto meta = stt::openai::request_meta(settings.language, true, settings.cleanupLevel, stt::StyleContext{});
    auto body = stt::openai::dictate_body(meta, samples);
    http::Request req;
    req.method = "POST";
    req.url = endpoint + "/dictate";
    req.headers = {{"User-Agent", std::string(stt::stream::kUserAgent)},
                   {"Authorization", "Bearer " + std::string(token->view())},
                   {"Content-Type", "multipart/form-data; boundary=" + body.boundary}};
    req.body = std::move(body.body);
    // A chunk's transcript is read to the dictation result's cap at most.
    req.max_body = stt::stream::kBodyCap;
    // The quit drops a request under way.
    req.cancelled = job_cancelled;
    // Asked a second time because building the body takes a while for ten minutes of audio; a
    // switch to on-device mode or a sign-out in that time still stops the upload.
    if (auto no = live_check(app)) return std::unexpected(*no);
    auto res = client->send(req);
    // Too large is no passing failure: not sent again.
    if (!res) return std::unexpected(no_answer(res.error()));
    // Any status outside 200 to 299 fails, redirects included. The body goes to the log as an
    // excerpt only; the returned sentence carries just the status.
    if (res->status < 200 || res->status > 299) {
        logging::warn("[transcribe] platform {}: {}", status_text(res->status), textutil::excerpt(res->body));
        return std::unexpected(
            fmt::format("{}{}). Try again in a minute.", kPlatformFailed, status_text(res->status)));
    }
    auto capped = stt::stream::read_capped(*res, stt::stream::kBodyCap);
    if (!capped) return std::unexpected(capped.error());
    if (capped->cut)
        return std::unexpected(answer_too_large(fmt::format("the reply is larger than {} bytes", stt::stream::kBodyCap)));
    // Checked on the raw bytes before parsing, so text that is not UTF-8 ends here with its own
    // error and never reaches the transcript.
    if (auto bad = stt::stream::utf8_error(capped->bytes)) return std::unexpected(*bad);
    auto reply = stt::stream::parse_dictate_body(capped->bytes, false);
    if (!reply) return std::unexpected(reply.error());
    // A blank text counts as a failure here, and a final one: its sentence has neither of the
    // beginnings worth_retrying looks for.
    if (stt::stream::is_blank(reply->result.text))
        return std::unexpected(std::string("the platform returned no transcript (empty audio?)"));
    return reply->result.text;
}

}  // namespace

// The number must come first, since worth_retrying reads it back out of upload's sentence. A
// status without a known reason phrase gives the number alone.
std::string status_text(int status) {
    auto reason = http::reason_phrase(status);
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string answer_too_large(std::string_view cause) {
    return fmt::format("Tovira\u2019s answer was too large to read. ({})", cause);
}

// The two branches also decide about retries: the kUnreachable beginning makes a failure worth
// sending again, while an answer past the cap would be just as large next time and is final.
std::string no_answer(const http::Error& error) {
    if (error.is_too_large()) return answer_too_large(error.message);
    return fmt::format("{} ({})", kUnreachable, error.with_causes());
}

// Window w covers the samples from w * 1600 on, the numbering plan_cuts relies on to turn a
// position into an index. No samples give no levels.
std::vector<float> window_levels(std::span<const float> samples) {
    std::vector<float> out;
    out.reserve(samples.size() / kWindow + 1);
    for (std::size_t at = 0; at < samples.size(); at += kWindow) {
        const std::size_t end = std::min(at + kWindow, samples.size());
        // Summed in double because 1600 small squares added up in a float would lose precision in
        // quiet passages, the very ones plan_cuts compares.
        double sum = 0;
        for (std::size_t i = at; i < end; ++i) {
            const float sq = samples[i] * samples[i];
            sum += sq;
        }
        // Divides by the real length of the window, so a short last one is not made to look
        // quieter than it is. A steady 0.5 gives 0.5 whether the window has 1600 samples or 10.
        out.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(end - at))));
    }
    return out;
}

// Looks for each cut within 30 seconds either side of a ten-minute mark and takes the start of the
// quietest window there. Marks are fixed multiples of kStep, so an early or late cut does not
// shift the next ones. A chunk other than the last is therefore 9 to 11 minutes long, from
// 8,640,000 to 10,560,000 samples.
std::vector<std::size_t> plan_cuts(std::size_t n, std::span<const float> levels) {
    std::vector<std::size_t> cuts;
    if (n <= kOneRequest) return cuts;
    // One cut for each full ten minutes that still has samples after it. 19,200,000 samples give
    // 9,599,999 / 9,600,000 + 1 = 1 cut, one sample more gives 2; 25 minutes (24,000,000) give 2
    // cuts and so 3 parts.
    const std::size_t count = (n - (kOneRequest + 1)) / kStep + 1;
    std::size_t prev = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // For k = 0 this is 9,120,000 (9:30), for k = 1 it is 18,720,000 (19:30). The first term
        // keeps cuts rising by at least a window should the constants ever change.
        const std::size_t lower = std::max(prev + kWindow, kFirstLow + k * kStep);
        // Leaves at least one window after the last cut, so the final chunk is never empty: with n
        // = 9,600,001 the search ends at 9,598,401 instead of 10,080,000. The subtraction can't
        // wrap, as n is above kOneRequest here.
        const std::size_t upper = std::min(kFirstHigh + k * kStep, n - kWindow);
        const std::size_t start = std::min(lower, upper);
        std::size_t best = start;
        float best_score = std::numeric_limits<float>::infinity();
        // Exact, because kFirstLow and kStep are multiples of kWindow: 9,120,000 / 1600 = 5700.
        // Other constants must keep this, or levels and positions drift apart.
        const std::size_t first_window = start / kWindow;
        // The first position is looked at whatever the upper bound, so a cut is always found; a
        // full range holds 601 windows.
        for (std::size_t j = 0, pos = start; j == 0 || pos <= upper; ++j, pos += kWindow) {
            const std::size_t w = first_window + j;
            const float score = w < levels.size() ? levels[w] : std::numeric_limits<float>::infinity();
            // Strictly less, so of equally quiet windows the earliest wins. A window without a
            // level scores infinity and is never chosen; if none has one, the cut stays at the
            // start of the range.
            if (score < best_score) {
                best_score = score;
                best = pos;
            }
        }
        cuts.push_back(best);
        prev = best;
    }
    return cuts;
}

std::string clock_text(std::size_t pos) { return mm_ss(pos); }

std::string part_detail(std::size_t i, std::size_t n, std::size_t start, std::size_t end) {
    return fmt::format("part {} of {}, {}\u2013{}", i, n, mm_ss(start), mm_ss(end));
}

// One decimal: 1,440,000 samples are 90 seconds, written "1.5 min of audio".
std::string minutes_of(std::size_t samples) {
    return fmt::format("{:.1f} min of audio", static_cast<double>(samples) / 16000.0 / 60.0);
}

// Works on the bare sentence of upload, so it has to be asked before transcribe_all puts "chunk
// 2/3 failed: " in front. On-device failures begin differently and are not sent again.
bool worth_retrying(std::string_view error) {
    if (error.starts_with(kUnreachable)) return true;
    if (!error.starts_with(kPlatformFailed)) return false;
    // In "Tovira couldn’t transcribe it (503 Service Unavailable). …" this is "503", which is
    // retried; "404" is not. A shorter rest or anything but three digits is taken as final.
    const std::string_view code = error.substr(kPlatformFailed.size(), 3);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return code[0] == '5' || code == "408" || code == "425" || code == "429";
}

// Runs the chunks strictly in order and stops at the first that fails for good. `partial` is
// written only when a chunk fails after an earlier one gave text; otherwise it keeps what the
// caller put in, as it does for a file that fits one request.
Result<std::string> transcribe_all(std::span<const float> samples, const ChunkFn& chunk, const ProgressFn& progress,
                                   const Retry& retry, Partial* partial) {
    // One request, sent again after a pause while its failure may pass.
    auto request = [&](std::span<const float> part, std::string_view which) -> Result<std::string> {
        for (int attempt = 1;; ++attempt) {
            auto text = chunk(part);
            // Hands back the last result as it is, success or failure. An `attempts` of 1 or less
            // still means one try, and an empty `retryable` means no retry.
            if (text || attempt >= retry.attempts || !retry.retryable || !retry.retryable(text.error())) return text;
            // The pause after try 1 is the first entry, and tries beyond the list repeat its last
            // one: with the defaults 2, 6 and 18 seconds, and a fifth or later retry would wait 18
            // again.
            const auto pause = retry.backoff.empty()
                                   ? std::chrono::milliseconds(0)
                                   : retry.backoff[std::min<std::size_t>(attempt - 1, retry.backoff.size() - 1)];
            logging::warn("[transcribe] {} failed (try {} of {}), trying again in {} ms: {}", which, attempt,
                          retry.attempts, pause.count(), text.error());
            if (retry.wait) retry.wait(pause);
            else std::this_thread::sleep_for(pause);
        }
    };
    const std::size_t n = samples.size();
    // The short way reports no progress and returns the text untrimmed, even when it is blank.
    if (n <= kOneRequest) return request(samples, "the upload");
    const auto levels = window_levels(samples);
    auto cuts = plan_cuts(n, levels);
    // Cuts framed by 0 and n, so part i runs from bounds[i] up to, not including, bounds[i + 1]:
    // the parts neither overlap nor leave a gap.
    std::vector<std::size_t> bounds{0};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(n);
    const std::size_t total = bounds.size() - 1;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < total; ++i) {
        progress("transcribing", part_detail(i + 1, total, bounds[i], bounds[i + 1]));
        auto text = request(samples.subspan(bounds[i], bounds[i + 1] - bounds[i]),
                            fmt::format("part {} of {}", i + 1, total));
        if (!text) {
            if (partial && !kept.empty()) {
                partial->text = join_texts(kept);
                // The start of the failed chunk. Blank chunks before it added no text but count as
                // covered.
                partial->end = bounds[i];
            }
            return std::unexpected(fmt::format("chunk {}/{} failed: {}", i + 1, total, text.error()));
        }
        // A view into `text`, which dies with this round of the loop, so the line below has to
        // store a copy. Silent chunks are left out and make no empty paragraphs.
        std::string_view t = textutil::trim_white_space(*text);
        if (!t.empty()) kept.emplace_back(t);
    }
    if (kept.empty()) return std::unexpected(std::string("no speech was recognized in any chunk"));
    return join_texts(kept);
}

// Lets callers append "/dictate" without a double slash: " host/v1// " becomes "host/v1". Blanks
// go first, since one at the end would hide the slashes.
std::string endpoint_of(const config::AppConfig& settings) {
    std::string e(textutil::trim_white_space(settings.openaiEndpoint));
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e;
}

// Same origin means equal scheme, host and port; the path plays no part. An address that names its
// scheme's default port matches one that leaves it out. An address that can't be parsed or has no
// host gets no token.
std::optional<secret::SecretString> credential_for(std::string_view endpoint) {
    auto a = http::parse_url(endpoint);
    auto b = http::parse_url(auth::server_url() + "/v1");
    if (!a || !b || !a->host || !b->host) return std::nullopt;
    auto port = [](const http::Url& u) { return u.port ? u.port : http::default_port(u.scheme); };
    if (a->scheme != b->scheme || *a->host != *b->host || port(*a) != port(*b)) return std::nullopt;
    return auth::current_device_token();
}

// Uses a fresh copy of the settings, not the job's, so a change made while a file is being
// transcribed counts from the next chunk on. The settings are judged before the account.
std::optional<std::string> live_check(platform::framework::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    if (!state) return std::string(kSignInCloud);
    const auto now = state->settings_copy();
    if (now.mode == config::AppMode::Local || now.sttBackend != config::SttBackend::OpenAiCompatible)
        return std::string(kNowLocal);
    if (!state->auth || !state->auth->status().signed_in) return std::string(kSignInCloud);
    return std::nullopt;
}

// The caller's two flags and the current settings must all permit the upload. The flags come
// first, so a meeting begun on-device stays so even if the settings have since moved to the cloud.
std::optional<std::string> upload_refusal_now(platform::framework::AppHandle& app, bool on_device,
                                              bool platform_backend) {
    constexpr std::string_view kOnDevice = "On-device mode keeps your words on this Mac";
    constexpr std::string_view kEngine = "an on-device speech engine is selected, so your words stay on this Mac";
    if (on_device) return std::string(kOnDevice);
    if (!platform_backend) return std::string(kEngine);
    auto state = app.try_state<app::AppState>();
    if (!state) return std::string(kSignInCloud);
    const auto now = state->settings_copy();
    if (now.mode == config::AppMode::Local) return std::string(kOnDevice);
    if (now.sttBackend != config::SttBackend::OpenAiCompatible) return std::string(kEngine);
    if (!state->auth || !state->auth->status().signed_in) return std::string(kSignInCloud);
    return std::nullopt;
}

// The order of the tests matters: the MLX backend is served on this machine before the mode is
// looked at, so it also works in Local mode. Only what passes all three tests reaches upload.
Result<std::string> transcribe_pcm(platform::framework::AppHandle& app, const config::AppConfig& settings,
                                   std::span<const float> samples) {
    if (settings.sttBackend == config::SttBackend::Mlx) {
        // Where no interpreter runs the sidecars, the on-device preset is
        // served by whisper.cpp on a downloaded model; files go the same way.
        auto text = stt::whisper::mlx_python_available()
                        ? mlx_sidecar_transcribe(settings, samples)
                        : transcribe_pcm_on_device(settings, samples,
                                                   "The speech model isn’t installed on this Mac. Download it in "
                                                   "Settings › Advanced › Where dictation runs.");
        if (!text) return std::unexpected(fmt::format("Couldn’t transcribe it on this Mac. ({})", text.error()));
        return finalize::pipeline::clean_transcription(*text);
    }
    if (settings.mode == config::AppMode::Local)
        return std::unexpected(std::string(
            "Files can’t be transcribed on this Mac yet. Switch to Cloud in Settings › Advanced › Where dictation runs "
            "to transcribe them."));
    if (settings.sttBackend == config::SttBackend::Whisper)
        return std::unexpected(std::string(
            "Files can’t be transcribed with the speech model picked for this Mac, and Tovira won’t upload them while "
            "it is picked. Pick the Cloud model to transcribe files."));
    return upload(app, settings, samples);
}

// The plan's final role on the local speech sidecar: started when it does
// not answer yet, then waited for (at most 120 s).
Result<std::string> mlx_sidecar_transcribe(const config::AppConfig& settings, std::span<const float> samples) {
    auto plan = stt::mlx::MlxLazy::from_config(settings);
    if (!plan) return std::unexpected(fmt::format("This speech model can’t run on this Mac. ({})", plan.error()));
    // When both roles use the same repository, the streaming sidecar also does the final work, so
    // no second copy of the model is started on the other port.
    const bool streaming = plan->final_repo == plan->streaming_repo;
    const std::string role = streaming ? "streaming" : "final";
    const uint16_t port = streaming ? stt::mlx::kStreamingPort : stt::mlx::kFinalPort;
    const std::string& repo = plan->final_repo;
    auto client = http::build_blocking_client(std::chrono::seconds(600), true, false);
    if (!client) return std::unexpected(client.error());

    // Healthy: a sidecar of ours on the port answers for this repository and
    // role (a process we did not start is never asked).
    auto healthy = [&]() -> std::optional<stt::mlx::Endpoint> {
        auto at = stt::mlx::endpoint(port);
        if (!at) return std::nullopt;
        auto r = stt::mlx::ask_health(*client, *at, std::chrono::seconds(2));
        if (r && stt::mlx::health_serves(r->status, r->body, repo, role)) return at;
        return std::nullopt;
    };
    auto at = healthy();
    if (!at) {
        if (!stt::mlx::find_python() || !stt::mlx::find_sidecar_script())
            return std::unexpected(std::string(
                "The speech model isn’t installed on this Mac. Download it in Settings › Advanced › Where dictation runs."));
        stt::mlx::MlxLazy::spawn_role(repo, role, port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Polls every half second. A reported launch failure ends the wait at once instead of
        // using up the 120 seconds.
        while (!(at = healthy())) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::unexpected(std::string("The speech model on this Mac took too long to start. Try again."));
            if (auto failure = stt::mlx::launch_failure(port))
                return std::unexpected(fmt::format("The speech model on this Mac couldn’t start. ({})", *failure));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    http::Request req;
    req.method = "POST";
    req.url = at->url("/transcribe");
    req.headers = {{"Content-Type", "application/octet-stream"}, at->auth_header()};
    // Without the header no language is named, which is what an empty setting and "auto" both mean
    // here.
    if (!settings.language.empty() && settings.language != "auto")
        req.headers.emplace_back("X-Language", app::sidecar_header_value(settings.language));
    req.body = app::sidecar_body(samples);
    auto res = client->send(req);
    if (!res) return std::unexpected(res.error().with_causes());
    if (res->status < 200 || res->status > 299) {
        logging::warn("[transcribe] speech server answered {}: {}", status_text(res->status), textutil::excerpt(res->body));
        return std::unexpected(fmt::format("the speech model on this Mac failed ({})", status_text(res->status)));
    }
    auto parsed = jsonutil::parse(res->body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const nlohmann::json& j = *parsed;
    // A good status whose JSON has no "text" string gives an empty text, not an error.
    if (j.is_object() && j.contains("text") && j["text"].is_string())
        return std::string(textutil::trim_white_space(j["text"].get<std::string>()));
    return std::string();
}

std::vector<fs::path> ggml_models(const fs::path& models_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing or unreadable folder gives an empty list; an error part-way ends the loop and
    // keeps the names found so far.
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 9 && name.starts_with("ggml-") && name.ends_with(".bin") && textunits::is_utf8(name))
            out.push_back(it->path());
    }
    return out;
}

namespace {

// The on-device engine of files and meetings: the one kept after the last
// request, held until the program ends (or it is dropped at quit).
struct OnDeviceSlot {
    // Held while an engine is looked up or started, so two requests can't start servers side by
    // side. It is a timed mutex because the quit must be able to give up waiting for a slow start.
    std::timed_mutex mutex;
    std::shared_ptr<stt::whisper::WhisperEngine> engine;
};

OnDeviceSlot& on_device_slot() {
    static auto* slot = new OnDeviceSlot;  // outlives every thread that may use it
    return *slot;
}

// Compares paths as written, without resolving links, so both sides have to be built from the same
// folder.
bool listed(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Each request may take as long as an upload of a chunk of up to ten
// minutes may: far longer than a dictation's.
constexpr std::chrono::seconds kOnDeviceRequestLimit{600};

}  // namespace

Result<std::string> transcribe_pcm_on_device(const config::AppConfig& settings, std::span<const float> samples,
                                             std::string last_error) {
    const fs::path dir = config::models_dir();
    // The selected model first, then the model files by name; names that
    // are not UTF-8 are passed over.
    std::vector<fs::path> candidates;
    {
        const auto named = ggml_models(dir);
        for (auto& path : stt::whisper::local_models(settings, dir))
            if (listed(named, path)) candidates.push_back(std::move(path));
    }
    const auto selected = stt::whisper::selected_model_file(settings, dir);
    // False also when the selected file was filtered out above; then an engine that is already
    // running may serve.
    const bool selected_first = selected && !candidates.empty() && candidates.front() == *selected;

    std::shared_ptr<stt::whisper::WhisperEngine> engine;
    {
        auto& slot = on_device_slot();
        std::unique_lock lock(slot.mutex);
        // With no whisper.cpp model selected, the server already running on a
        // model of the folder serves: this slot's, or the dictation's.
        if (!selected_first) {
            // The kept engine is reused only while its model is still among the candidates. Its
            // own slot is asked before the dictation's engines, tried in candidate order.
            if (slot.engine && listed(candidates, slot.engine->model_path())) engine = slot.engine;
            for (size_t i = 0; !engine && i < candidates.size(); ++i) engine = stt::whisper::running_engine(candidates[i]);
        }
        // Else the first model whose server runs or starts (the selected
        // model's is the dictation's kept engine when there is one).
        for (size_t i = 0; !engine && i < candidates.size(); ++i) {
            auto started = stt::whisper::shared_engine(candidates[i]);
            if (started) engine = std::move(*started);
            else last_error = started.error().full();
        }
        if (!engine) return std::unexpected(std::move(last_error));
        // Replacing the kept engine does not cut off a request still running on the old one, since
        // that request holds its own reference.
        slot.engine = engine;
    }
    // The request runs without the slot's lock: the server takes requests
    // one after the other, and the quit never waits for one.
    auto result = engine->transcribe_within(samples, settings.language, stt::StyleContext{}, kOnDeviceRequestLimit);
    if (!result) return std::unexpected(result.error().full());
    return std::move(result->text);
}

bool drop_on_device_engine(std::chrono::milliseconds limit) {
    std::shared_ptr<stt::whisper::WhisperEngine> engine;
    {
        std::unique_lock lock(on_device_slot().mutex, std::defer_lock);
        if (!lock.try_lock_for(limit)) return false;
        // Leaves the slot empty. A request under way has its own reference, so the engine lives
        // until that request ends too.
        engine = std::move(on_device_slot().engine);
    }
    engine.reset();  // stops its server unless the dictation's engine shares it, outside the lock
    return true;
}

}  // namespace transcribe
