// The speaking-practice service of the platform, as the pages reach it: a
// generic JSON proxy for every resource under the practice root, the audio
// of one listening sample, and (below) the microphone recording of practice
// answers with its upload. The bearer, the URL and the error sentences are
// shared by both halves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "http.h"
#include "meeting/capture.h"
#include "secret.h"

namespace practice {

using Json = nlohmann::ordered_json;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// ---- Shared with the recorder ----------------------------------------------

// The time limit of one whole practice request (connect, send, wait, read).
inline constexpr std::chrono::seconds kRequestLimit{60};

// The sentence of every practice feature used while signed out.
inline constexpr std::string_view kSignInFirst = "Sign in to Tovira first.";

// The signed-in device token, or the error "Sign in to Tovira first." (no
// token, or an empty one).
std::expected<secret::SecretString, std::string> platform_bearer();

// `base` without its trailing "/"s, then "/v1/practice", then each element
// of `path` as exactly one segment ("." and ".." skipped, tab and line
// breaks removed, "/", "\" and "%" escaped with the path percent-encode
// set), then, when `query` is given, "?" and the pairs form-encoded (an
// empty list leaves a bare "?"). Errors: "not a practice API path: no
// resource" for an empty path, the parser's text or "bad platform URL" for
// an unusable base.
std::expected<http::Url, std::string> url(std::string_view base, const std::vector<std::string>& path,
                                          const std::optional<QueryPairs>& query);

// The sentence for an error reply: the platform's "error" code when it is
// one the practice pages know, else by status (404, 504, or "Couldn’t reach
// Tovira (<status> <reason>). Try again.").
std::string error_text(std::uint16_t status, std::string_view body);

// Each element of `path` as one more "/segment" ("." and ".." skipped, tab
// and line breaks removed, the rest escaped with the URL Standard's path
// percent-encode set plus "/", "\" and "%"). Shared with the writing proxy.
std::string segments(const std::vector<std::string>& path);

// A 2xx reply's body as the answer to `method`: one JSON value (at most
// kMaxJsonElements elements), or the reader's message. An empty body (white
// space only) answers a DELETE with null (204 No Content: done); to any
// other method it is a failure, since a page would read it as having no
// data and save that back.
std::expected<Json, std::string> reply_value(std::string_view method, std::string_view body);

// What an empty answer to a request that reads one says.
inline constexpr std::string_view kEmptyReply = "Tovira sent an empty answer. Try again.";

// The most bytes of a practice or writing reply a page is handed (lessons,
// scores, thoughts: JSON the pages show), and of a listening sample's audio
// (a spoken passage of a minute or two, even as plain WAV).
inline constexpr std::size_t kMaxJsonReply = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxSampleBytes = 32 * 1024 * 1024;
// The most elements (see jsonutil::too_many_elements_at) such a reply is
// read with: a lesson list or 200 thoughts hold a few thousand. Read whole,
// 4 MiB of `[{},…]` would take over 100 MB.
inline constexpr std::size_t kMaxJsonElements = 250000;

// A client for the platform under its trust policy, with `limit` for each
// whole request and reply bodies capped at `max_body` bytes, that hands
// every redirect back instead of following it, so a bearer never travels
// along one.
std::expected<http::Client, std::string> platform_client(const std::string& url, std::chrono::seconds limit,
                                                         std::size_t max_body = kMaxJsonReply);

// ---- The proxy ----------------------------------------------------------------

// One call of `practice_call`: the checks in order (method, sign-in, path),
// then the request with the bearer. A 2xx reply's body is the answer as one
// JSON value; an empty 2xx body (204 No Content) answers null.
std::expected<Json, std::string> call(std::string_view method, const std::vector<std::string>& path,
                                      const std::optional<QueryPairs>& query, const Json& body);

// The bytes of listening sample `sample_id`. A 3xx reply is followed by hand
// once, to a resolved Location, without the bearer; errors are sentences
// ("the platform redirected the sample nowhere" for an unusable Location).
std::expected<std::vector<std::uint8_t>, std::string> listening_audio(std::string_view sample_id);

// Commands: `practice_call` {method, path, query?, body?} and
// `practice_listening_audio` {sampleId} (a binary reply).
commands::Outcome cmd_call(commands::Call& c);
commands::Outcome cmd_listening_audio(commands::Call& c);

// ---- The practice recorder (owned by the recorder's module) -------------------
// Declarations of practice_recorder.cpp: the recording slot, the level
// events, the WAV encoding and the upload.

// The samples of one recording: 16 kHz mono floats, in arrival order.
struct SampleList {
    std::mutex mutex;
    std::vector<float> samples;
};
using SampleListRef = std::shared_ptr<SampleList>;
using Flag = meeting::capture::StopFlag;

// The one recording in progress or held. The stop flag is the capture's
// too, so one store ends both threads. Destroying it stops and joins them.
struct Recorder {
    Flag stop;
    Flag paused;
    SampleListRef samples;
    std::optional<meeting::capture::SystemAudioCapture> capture;  // present while capturing
    std::optional<std::thread> thread;                             // present until joined
    std::string window;  // the window whose page started it

    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();
};

// Raises the stop flag, stops the capture and joins the recorder thread;
// on a recorder already stopped it only raises the flag again.
void stop_capture(Recorder& recorder);

// One sample as a 16-bit value: clamped to -1..1, times 32767, rounded half
// away from zero; NaN is 0.
std::int16_t quantize(float sample);
// A 16 kHz mono 16-bit little-endian WAV (44-byte header) of `samples`.
std::string encode_wav(std::span<const float> samples);

// The recorder thread's loop: keeps the frames received while not paused,
// reports the level of the last frame (0 while paused) at most once per
// 100 ms of `now`, and a final 0 when the stop flag is raised or the
// channel closes.
using LevelSink = std::function<void(float level)>;
using Now = std::function<std::chrono::steady_clock::time_point()>;
void run_recorder(meeting::capture::FrameReceiver frames, Flag stop, Flag paused, SampleListRef samples,
                  const LevelSink& level, const Now& now);

// Commands: `practice_record_start`, `practice_record_pause` {paused},
// `practice_record_stop` (the length in seconds), `practice_record_discard`,
// `practice_record_upload` {path, headers} (the platform's JSON reply).
commands::Outcome cmd_record_start(commands::Call& c);
commands::Outcome cmd_record_pause(commands::Call& c);
commands::Outcome cmd_record_stop(commands::Call& c);
commands::Outcome cmd_record_discard(commands::Call& c);
commands::Outcome cmd_record_upload(commands::Call& c);

// The quit: a recording still capturing or held is dropped and its threads
// joined, before the application they report to goes away.
void discard_at_quit();
// A recording is the page's that started it: when that page is gone (given
// back while its window was hidden, reloaded, crashed) before it stopped or
// discarded it, it is discarded here and the microphone let go.
void watch_pages(platform::framework::AppHandle& app);

// ---- End of the recorder's section ------------------------------------------

}  // namespace practice
