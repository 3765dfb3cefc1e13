// The meetings service of the platform as the upload worker, the meeting
// commands and the voice-profile commands see it: the client and its errors,
// what a failure means for the upload, the application services the worker
// uses, the merge of a finished meeting's result, and the worker itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting/session.h"
#include "meeting/upload.h"

namespace http {
class Client;
}
namespace platform::framework {
class AppHandle;
}
namespace meeting {
class MeetingStore;
}

namespace meeting::upload {

using Json = nlohmann::json;

// A failed request: no reply (Transport), a status outside 200..299 with the
// body's "error" text (else "http_error"), a request refused before it was
// sent (Unsent: a header it cannot carry; it never goes, however often tried),
// or a reply past the client's cap (TooLarge), never read to its end.
struct ApiError {
    enum class Kind { Transport, Http, Unsent, TooLarge };
    Kind kind = Kind::Transport;
    std::string text;     // Transport, TooLarge: the client's error text; Unsent: why
    uint16_t status = 0;  // Http
    std::string code;     // Http
    // Http: the body's "meeting_id" text, when the refusal names a meeting
    // (a create refused for its "client_ref" may name the meeting holding it).
    std::optional<std::string> meeting_id;
    static ApiError transport(std::string text) { return {Kind::Transport, std::move(text), 0, {}, {}}; }
    static ApiError unsent(std::string text) { return {Kind::Unsent, std::move(text), 0, {}, {}}; }
    static ApiError http(uint16_t status, std::string code, std::optional<std::string> meeting_id = std::nullopt) {
        return {Kind::Http, {}, status, std::move(code), std::move(meeting_id)};
    }
    static ApiError too_large(std::string text) { return {Kind::TooLarge, std::move(text), 0, {}, {}}; }
    // "no connection ({})" / "{code} ({status})" / "not sent ({})" /
    // "Tovira’s answer was too large to read. ({})".
    std::string display() const;
    bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The longest platform meeting id taken. The platform's are a few dozen
// bytes; an id goes into upload.json, the session, its events and every
// request's path.
inline constexpr std::size_t kMaxMeetingIdBytes = 256;
// Whether `id` can name a platform meeting: one path segment ("", "." and
// ".." are not) of at most kMaxMeetingIdBytes.
bool usable_meeting_id(std::string_view id);
// The refusal of an id that is not usable, Http(400, "bad_meeting_id"),
// logged with the id cut short; no request goes out with it.
ApiError bad_meeting_id(std::string_view id);

// What a failure means for the upload.
struct UploadFailure {
    enum class Kind { Retry, Gate, Refused, Gone };
    Kind kind = Kind::Retry;
    std::string text;                                           // Retry: message; Refused/Gone: code
    session::CloudState gate = session::CloudState::Unavailable;  // Gate
    bool operator==(const UploadFailure&) const = default;
};
UploadFailure classify(const ApiError& error);

// The "consent" of a voice-profile consent reply: "on", "off" or "unset",
// else Http(200, "bad_response").
ApiResult<std::string> consent_state(const Json& value);

class MeetingsApi {
public:
    virtual ~MeetingsApi() = default;
    virtual ApiResult<Json> create(const Json& body) = 0;
    virtual ApiResult<Json> put_chunk(const std::string& remote_id, session::Source source, uint32_t seq,
                                      uint64_t start_ms, uint64_t end_ms, const std::string& route,
                                      std::string wav_bytes) = 0;
    virtual ApiResult<Json> end(const std::string& remote_id) = 0;
    virtual ApiResult<Json> get(const std::string& remote_id) = 0;
    // A 404 counts as success.
    virtual ApiResult<void> delete_meeting(const std::string& remote_id) = 0;
};

// The client on the platform's built-in base + "/v1": 15 s to connect, 120 s
// a request, the platform's roots only. Ids go into paths as one
// percent-encoded segment; one that is not usable is refused unsent.
class HttpApi : public MeetingsApi {
public:
    HttpApi(std::string base, std::optional<std::string> credential, std::shared_ptr<http::Client> client);
    const std::string& base() const { return base_; }

    // Sends with the bearer credential; an empty or non-JSON body reads as
    // null; a status outside 2xx is ApiError::Http; a request whose own
    // headers cannot be sent is ApiError::Unsent, and nothing goes out. A
    // body nested deeper than the program's JSON reader takes, or with more
    // elements than any answer of the service holds, is never parsed: a 2xx with one is
    // ApiError::Http(status, "bad_response"), any other status "http_error".
    // A 2xx body past the client's cap is ApiError::TooLarge.
    struct Request {
        std::string method;  // "GET", "POST", "PUT", "DELETE"
        std::string path;    // below `base`, beginning with "/"
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> body;
        // This request's own total time limit (the client's when none).
        std::optional<std::chrono::nanoseconds> timeout;
    };
    ApiResult<Json> send(const Request& request);

    ApiResult<Json> create(const Json& body) override;
    ApiResult<Json> put_chunk(const std::string& remote_id, session::Source source, uint32_t seq, uint64_t start_ms,
                              uint64_t end_ms, const std::string& route, std::string wav_bytes) override;
    ApiResult<Json> end(const std::string& remote_id) override;
    ApiResult<Json> get(const std::string& remote_id) override;
    ApiResult<void> delete_meeting(const std::string& remote_id) override;

private:
    std::string base_;
    std::optional<std::string> credential_;
    std::shared_ptr<http::Client> client_;
};

// The application services of the upload worker.
class UploadEnv {
public:
    virtual ~UploadEnv() = default;
    // A client for one pass, or the gate that blocks it.
    virtual std::variant<std::unique_ptr<MeetingsApi>, session::CloudState> api() = 0;
    virtual bool is_live(const std::string& meeting_id) = 0;
    // "meeting-updated" with the session.
    virtual void publish(const session::MeetingSession& session) = 0;
};

class AppUploadEnv : public UploadEnv {
public:
    explicit AppUploadEnv(platform::framework::AppHandle& app) : app_(&app) {}
    // A new client on every call, or the gate: signedOut without a device
    // token, unavailable without a client ("[meeting-upload] no HTTP client: {}").
    std::variant<std::unique_ptr<HttpApi>, session::CloudState> platform();
    std::variant<std::unique_ptr<MeetingsApi>, session::CloudState> api() override;
    bool is_live(const std::string& meeting_id) override;
    void publish(const session::MeetingSession& session) override;

private:
    platform::framework::AppHandle* app_;
};

// Reads a finished meeting's reply into the record's transcript, speakers,
// primary speaker, notes and notes error; lenient, never fails.
void fill_result(session::CloudMeeting& record, const Json& reply);

// ---- the worker ------------------------------------------------------------

// Finished: the upload reached an end; the caller marks `finished` once the
// record is kept in the session. Held: the platform refused to create the
// remote meeting; not tried again until the next start or until the meetings
// are listed (`retry_refused_uploads`), and then at most once per step of
// the back-off.
enum class PassOutcome { Finished, WaitRecording, Poll, Backoff, Gated, RunAgain, Held };

struct PassResult {
    session::CloudMeeting record;
    PassOutcome outcome = PassOutcome::Finished;
    // What the meeting's status says of chunks that could not be sent (a
    // request refused before it left), when there are any.
    std::optional<std::string> unsent_notice;
};

// One pass over one meeting; `state` is changed and saved after every step,
// except `finished`, which is the caller's (see PassOutcome::Finished).
PassResult run_pass(MeetingsApi& api, const Spool& spool, UploadState& state);
// The record for a gate, from the chunk list and the state alone.
session::CloudMeeting gated_cloud(const Spool& spool, const UploadState& state, session::CloudState gate);

// The back-off delay after `failures` failures in a row: 5, 15, 60, 180, 600 s.
std::chrono::seconds backoff_delay(uint32_t failures);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The worker loop: for ever, unless `keep_going` says stop (tests). `now` is
// the clock of the due table and waits (tests move it by hand).
struct WorkerOptions {
    SteadyClock now = [] { return std::chrono::steady_clock::now(); };
    std::function<bool()> keep_going = [] { return true; };
    // Called with the wake mutex held just before a wait, with the instant it
    // waits until (tests).
    std::function<void(std::chrono::steady_clock::time_point)> on_wait;
};
void worker_loop(const MeetingStore& store, std::shared_ptr<UploadEnv> env, std::shared_ptr<WakeHandle> wake,
                 WorkerOptions options = {});

// Meetings held after a refused create are tried again at the upload
// thread's next turn, or when their step of the back-off ends (the meeting
// list asks for it, then wakes the thread).
void retry_refused_uploads();

// Starts "meeting-upload" once; the program stops with "spawn the meeting
// upload worker" when the thread cannot start.
struct Uploader {
    static void spawn(const MeetingStore& store, std::shared_ptr<UploadEnv> env, std::shared_ptr<WakeHandle> wake);
};

}  // namespace meeting::upload
