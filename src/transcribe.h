// File and link transcription: a picked audio or video file, a given path or
// a web link becomes a Markdown transcript in the transcriptions folder.
// A job decodes the media to 16 kHz mono samples with ffmpeg (into a private
// scratch folder), transcribes them in one request or in chunks of about ten
// minutes cut at quiet moments, asks the platform for study notes and writes
// the transcript file. At most one job runs in the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "platform/framework.h"
#include "secret.h"

namespace http {
struct Error;
}

namespace transcribe {

using Samples = std::vector<float>;
template <class T>
using Result = std::expected<T, std::string>;

// ---- Decoding and scratch folders (transcribe_decode.cpp) -----------------

inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::uint64_t kMaxSeconds = 14400;
inline constexpr std::uint64_t kMaxSamples = kMaxSeconds * kSampleRate;  // 230,400,000

inline constexpr std::string_view kNoSound = "That file has no sound in it.";
inline constexpr std::string_view kUnreadable = "Couldn’t read that file. Try an MP3, M4A, WAV or MP4.";
inline constexpr std::string_view kNoDecoder = "neither ffmpeg nor afconvert found — install ffmpeg (brew install ffmpeg)";
// A job the quit stopped.
inline constexpr std::string_view kQuitStopped = "Tovira quit before the transcription finished, so it was stopped.";

// A private folder of one job step: "<tmp>/kelvor-<32 hex digits>", mode
// 0700; removed with its contents when destroyed. It holds the file
// "owner" naming the process that made it, so that the next start can tell
// the folders of a run that died (and the programs still writing into them).
class ScratchDir {
public:
    explicit ScratchDir(std::filesystem::path path, std::string failure = {});
    ~ScratchDir();
    ScratchDir(ScratchDir&& other) noexcept
        : path_(std::move(other.path_)), failure_(std::move(other.failure_)) {
        other.path_.clear();
    }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Why the folder could not be made (the system's text); empty when it was.
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path path_;
    std::string failure_;
};

// The system temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_root();
// Sweeps scratch folders older than a day, then makes a new one.
ScratchDir private_tmp_dir();
// Removes the scratch folders of runs that ended (their "owner" is no longer
// running), after ending the programs that still name them on their command
// line (a decoder or download the dead run left behind, with its process
// group); and those older than a day. The start-up calls it; so does every
// new scratch folder.
void sweep_scratch_dirs();
// Removes the scratch folders this process still has (the quit's last word
// on a job that did not end in time).
void remove_live_scratch_dirs();
// Whether `name` is a scratch folder's name ("kelvor-" + 32 lowercase hex).
bool is_scratch_name(std::string_view name);

// An executable on PATH, else the first regular file among the usual
// install folders; none otherwise.
std::optional<std::filesystem::path> find_tool(std::string_view name);

// The length sentence for more than four hours of samples, else none.
std::optional<std::string> length_refusal(std::size_t samples);
// Raw little-endian floats of the ffmpeg route; removes `temp` first.
Result<Samples> finalize_samples(std::string_view bytes, const std::filesystem::path& temp);
Result<Samples> finalize_samples_f32(Samples samples, const std::filesystem::path& temp);
// A 16-bit mono RIFF/WAVE file (the "fmt " chunk is not read).
Result<Samples> parse_wav_i16_mono(std::string_view bytes);

// How long a decoder may run before its input is taken to never end (a pipe,
// a device, a stream), and how much ffmpeg may write before the same.
inline constexpr std::chrono::milliseconds kDecodeDeadline = std::chrono::minutes(20);
inline constexpr std::uint64_t kDecodeOutputCap = 2 * kMaxSamples * 4;
// How long a link's download may run.
inline constexpr std::chrono::milliseconds kDownloadDeadline = std::chrono::minutes(90);

// The decoders, found with find_tool unless given (tests), and their limits.
struct Decoders {
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> afconvert;
    std::chrono::milliseconds deadline = kDecodeDeadline;
    std::uint64_t output_cap = kDecodeOutputCap;
    static Decoders found();
};

// How an outside program (a decoder, the downloader) ended.
struct ToolRun {
    enum class End { Exited, Cancelled, TimedOut, TooMuchOutput };
    End end = End::Exited;
    std::optional<int> exit_code;  // none when a signal ended it
    bool disk_full = false;        // it said the disk was full
    std::string last_words;        // the end of what it wrote to its standard error
};
struct ToolLimits {
    std::chrono::milliseconds deadline = kDecodeDeadline;
    // A file the program writes, and the size at which it is stopped.
    std::optional<std::filesystem::path> output;
    std::uint64_t output_cap = 0;
};
// Runs `program` in a process group of its own, standard input and output on
// the null device, its standard error read; waits for it while the limits
// hold and the job is not cancelled, else ends the whole group. The error
// says why it could not be started.
Result<ToolRun> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const ToolLimits& limits);
// "20 minutes", "1 minute", "3 seconds", "250 ms".
std::string duration_text(std::chrono::milliseconds d);
// The temporary folder is full: "There isn’t enough free space in the
// temporary folder ({root}) to {what}. …"
std::string full_temp_sentence(std::string_view what);

// A media file to 16 kHz mono samples. Relative paths are made absolute, so
// a name beginning with "-" never reaches a decoder as an option. A file
// gone before or while it is read, a full temporary folder, a decoder that
// runs past its deadline or the job's cancel each have a sentence of their own.
Result<Samples> decode_file(const std::filesystem::path& input, const Decoders& decoders = Decoders::found());

// ---- Chunked transcription (transcribe_chunks.cpp) ------------------------

inline constexpr std::size_t kWindow = 1600;
inline constexpr std::size_t kOneRequest = 9600000;
inline constexpr std::size_t kStep = 9600000;
inline constexpr std::size_t kFirstLow = 9120000;
inline constexpr std::size_t kFirstHigh = 10080000;

// "503 Service Unavailable"
std::string status_text(int status);

// The most bytes of an answer of the platform's agent chat (a transcript's
// notes, a meeting's summary): a few pages of Markdown at most.
inline constexpr std::size_t kMaxAgentReply = 1024 * 1024;
// An answer of the platform past its cap: "Tovira’s answer was too large to
// read. ({cause})".
std::string answer_too_large(std::string_view cause);
// A request that brought no answer to read: answer_too_large past the cap,
// else "Couldn’t reach Tovira. Check your internet connection. ({})", with
// the client's error text.
std::string no_answer(const http::Error& error);

// One RMS value per 0.1 s window.
std::vector<float> window_levels(std::span<const float> samples);
// The cut positions of n samples (empty when n fits in one request).
std::vector<std::size_t> plan_cuts(std::size_t n, std::span<const float> levels);
// A sample position as "{minutes}:{seconds}" ("40:00", "125:07").
std::string clock_text(std::size_t pos);
// "part {i} of {n}, {m1}:{s1}–{m2}:{s2}"
std::string part_detail(std::size_t i, std::size_t n, std::size_t start, std::size_t end);
// "{minutes} min of audio", one decimal.
std::string minutes_of(std::size_t samples);

// The bearer for a request to `endpoint`: the device token when the
// endpoint's origin is the platform's, none otherwise.
std::optional<secret::SecretString> credential_for(std::string_view endpoint);
// The same for callers holding a configured API key: the key is never
// returned, only the device token to the platform's own origin.
inline std::optional<secret::SecretString> credential_for(std::string_view /*configured_key*/,
                                                          std::string_view endpoint) {
    return credential_for(endpoint);
}
// `openaiEndpoint` trimmed, every trailing "/" removed.
std::string endpoint_of(const config::AppConfig& settings);

// Reads the current settings and account: the reason an upload must not
// happen now, or none.
std::optional<std::string> live_check(platform::framework::AppHandle& app);
// Meetings: why nothing may be uploaded now, or none.
std::optional<std::string> upload_refusal_now(platform::framework::AppHandle& app, bool on_device,
                                              bool platform_backend);

// One request's worth of samples to text, by the job's settings.
Result<std::string> transcribe_pcm(platform::framework::AppHandle& app, const config::AppConfig& settings,
                                   std::span<const float> samples);
// The local speech sidecar (the MLX backend): the plan's final role, started
// when it does not answer yet and waited for (at most 120 s).
Result<std::string> mlx_sidecar_transcribe(const config::AppConfig& settings, std::span<const float> samples);
// The whisper models of the models folder ("ggml-*.bin" with a UTF-8 name),
// in listing order.
std::vector<std::filesystem::path> ggml_models(const std::filesystem::path& models_dir);

// Files and meetings: samples to text on this machine with a whisper model
// of the models folder: the selected model when it is a downloaded whisper
// model, else the model a server already runs on (the dictation's kept
// engine, or the one of an earlier request), else the first model by name
// whose server starts. The engine is shared with the dictation's when both
// use one model, and kept for the rest of the run. Each request may take up
// to ten minutes (a file's chunk). Without an engine the error is the last
// start failure, or `last_error` (the caller's own, such as the sidecar's)
// when the folder has no model. The text comes back as the engine gave it.
Result<std::string> transcribe_pcm_on_device(const config::AppConfig& settings, std::span<const float> samples,
                                             std::string last_error = "no local model is downloaded");
// Lets the on-device engine go (at quit), stopping its server unless the
// dictation's engine shares it; false when a start under way kept its lock
// for all of `limit` (the engine is then left).
bool drop_on_device_engine(std::chrono::milliseconds limit = std::chrono::seconds(1));

// What one request does with a chunk (replaced in tests).
using ChunkFn = std::function<Result<std::string>(std::span<const float>)>;
using ProgressFn = std::function<void(std::string_view stage, std::string_view detail)>;

// Whether a failed request may succeed when sent again a little later: the
// platform was not reached, or it answered that it is busy or failed itself
// (408, 425, 429, 5xx). Refusals of the settings or the account, answers about
// the audio and errors of this machine are final.
bool worth_retrying(std::string_view error);

// How often a failed request is sent again, and how the pause before each
// retry is spent (a real sleep unless replaced, as tests do).
struct Retry {
    int attempts = 4;  // in all, the first included
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(2), std::chrono::seconds(6),
                                                  std::chrono::seconds(18)};
    std::function<void(std::chrono::milliseconds)> wait;
    std::function<bool(std::string_view)> retryable = worth_retrying;
};

// What a transcription that failed part-way had: the text of the chunks
// before the failed one and the sample position where that text ends.
struct Partial {
    std::string text;
    std::size_t end = 0;
};

// The whole file in one request or in planned chunks; each request is tried
// again as `retry` says. When it still fails after some chunks, `partial`
// (when given) receives what was transcribed before it.
Result<std::string> transcribe_all(std::span<const float> samples, const ChunkFn& chunk, const ProgressFn& progress,
                                   const Retry& retry = {}, Partial* partial = nullptr);

// ---- Notes and transcript files (transcribe_files.cpp) --------------------

extern const std::string_view NOTES_PROMPT;

std::filesystem::path transcriptions_dir();
std::string slug_of(std::string_view title);
// The title of a link's transcript: the link without its user name,
// password, query and fragment, which may carry credentials.
std::string link_title(std::string_view link);
// "{stamp}-{slug}.md", or "{stamp}-{slug}-{copy}.md" from the second copy on;
// the slug is cut (at a character boundary) so the name fits in `max_bytes`.
std::string file_name(std::string_view stamp, std::string_view title, unsigned copy = 1, std::size_t max_bytes = 255);
// The Markdown document; `stop`, when not empty, is why the transcript ends
// early and closes it in a line of its own.
std::string document(std::string_view title, std::string_view stamp, std::size_t samples, std::string_view notes,
                     std::string_view transcript, std::string_view stop = {});
// The closing line of a transcript that ends early.
std::string stop_line(std::size_t end, std::size_t samples, std::string_view error);
// Notes text, or the reason there are none.
std::expected<std::string, std::string> generate_notes(platform::framework::AppHandle& app,
                                                       const config::AppConfig& settings,
                                                       const std::string& transcript);
// POST {endpoint}/agent: the reply's "/message/content", trimmed.
Result<std::string> agent_chat(platform::framework::AppHandle& app, const config::AppConfig& settings,
                               const std::string& system, const std::string& user);
// Writes `doc` into `dir` as a new file named after the stamp and the title,
// never replacing one: the second of a name gets "-2", and so on. The name
// is shortened to what the folder's file system takes; readers never see a
// half-written file. The saved path, or "saving failed: {error}".
Result<std::filesystem::path> write_new_transcript(const std::filesystem::path& dir, std::string_view stamp,
                                                   std::string_view title, std::string_view doc);
// Writes the transcript; the saved path or "saving failed: {error}". `stop`
// as for `document`.
Result<std::filesystem::path> save_transcript(std::string_view title, std::size_t samples, std::string_view notes,
                                              std::string_view transcript, std::string_view stop = {});
// A transcription failed with `error`: saves what `partial` holds (no notes),
// closed by the line that says where it stops. The sentence to fail the job
// with: `error`, followed by where the saved part is when there was one.
std::string keep_partial(std::string_view title, std::size_t samples, const Partial& partial,
                         const std::string& error);

// ---- Jobs (transcribe.cpp) --------------------------------------------------

extern std::atomic<bool> JOB_RUNNING;

inline constexpr std::string_view kBusy = "a transcription is already running — wait for it to finish";
// The longest link handed to the downloader (a program's argument is limited
// to 128 KiB; no page's address comes near this).
inline constexpr std::size_t kMaxLinkBytes = 32768;

// Whether the quit has stopped the jobs: every wait of a job (a decoder, the
// download, an upload, a pause between tries) ends soon after it turns true.
bool job_cancelled();
// A pause of a job: `d`, cut short when the quit stops the job.
void job_pause(std::chrono::milliseconds d);
// The quit, first: the job under way is told to stop (its programs end, its
// upload is dropped) and no job starts any more.
void cancel_jobs();
// The quit, last: waits at most `limit` for the job's thread to end, removes
// the scratch folders still there, and from then on nothing a job does
// reaches the application. False when the thread was still running.
bool finish_jobs(std::chrono::milliseconds limit);

// Releases JOB_RUNNING when destroyed.
struct JobGuard {
    JobGuard() = default;
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;
    ~JobGuard() { JOB_RUNNING.store(false); }
};

void emit_progress(platform::framework::AppHandle& app, std::string_view stage, std::string_view detail);
void fail(platform::framework::AppHandle& app, const std::string& message);
Result<std::string> validate_media_url(std::string_view text);
// The file stem of `path` ("transcription" when it has no file name).
std::string title_of(const std::filesystem::path& path);

void run_file_job(platform::framework::AppHandle& app, const config::AppConfig& settings,
                  const std::filesystem::path& path, const std::string& title);
void transcribe_url_job(platform::framework::AppHandle& app, const std::string& link,
                        const config::AppConfig& settings);
// Starts `body` on the job thread "kelvor-transcribe-job" (named within the
// system's 15-character limit); JOB_RUNNING is released when it ends, however.
void spawn_job(platform::framework::AppHandle& app, std::function<void()> body);
void transcribe_file_job(platform::framework::AppHandle& app, std::filesystem::path path, std::string title);

// The three commands: none when a job started (or the user cancelled), else
// the error sentence.
std::optional<std::string> cmd_transcribe_file(platform::framework::AppHandle& app, const std::string& path);
std::optional<std::string> cmd_transcribe_url(platform::framework::AppHandle& app, const std::string& url);
std::optional<std::string> cmd_pick_and_transcribe_file(platform::framework::AppHandle& app);

}  // namespace transcribe
