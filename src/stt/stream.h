// The wire layer of the platform's dictation service, shared by the
// one-shot upload and the streamed session: request headers, how a reply
// becomes an error value, the result body, and the small text helpers used
// in logs and error messages.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "auth.h"
#include "http.h"
#include "secret.h"
#include "stt/engine.h"

namespace stt::stream {

inline constexpr std::string_view kUserAgent = "Kelvor-Voice-Agent/0.1";
inline constexpr std::size_t kBodyCap = 4194304;      // 4 MiB
inline constexpr std::size_t kErrorBodyCap = 4096;    // read from a failed reply
inline constexpr std::size_t kSnippetChars = 200;
// The most elements (see jsonutil::too_many_elements_at) a reply of the
// dictation service is read with. A result with its timing report holds a
// few dozen, a list of missing frames at most one per frame of a 600-second
// dictation (6 000 at the shortest frames); read whole, 4 MiB of `[{},…]`
// would take over 100 MB.
inline constexpr std::size_t kMaxElements = 100000;

// ---- Errors -------------------------------------------------------------------

struct SessionError {
    enum class Kind { Gone, Transient, Fatal, Conflict };
    Kind kind = Kind::Fatal;
    std::string inner;  // for Conflict: the reply body

    static SessionError gone(std::string t) { return {Kind::Gone, std::move(t)}; }
    static SessionError transient(std::string t) { return {Kind::Transient, std::move(t)}; }
    static SessionError fatal(std::string t) { return {Kind::Fatal, std::move(t)}; }
    static SessionError conflict(std::string body) { return {Kind::Conflict, std::move(body)}; }

    // "session gone: {}", "transient: {}", "{}", "409: {snippet of the body}".
    std::string text() const;
};

// The class of a status that is neither 2xx nor 409.
SessionError::Kind classify_status(int status);

// ---- Text helpers --------------------------------------------------------------

struct Capped {
    std::string bytes;
    bool cut = false;  // more than the cap arrived
};

// At most `cap` bytes of the reply's body, and whether there was more.
std::expected<Capped, std::string> read_capped(const http::Response& response, std::size_t cap);

// A one-line printable excerpt: UTF-8 decoded with U+FFFD for bad sequences,
// at most 200 characters with controls and invisible format characters as
// spaces, "…" appended when cut or longer.
std::string snippet(std::string_view bytes, bool cut);

// Whether `bytes` is valid UTF-8; otherwise the description of the first
// bad sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// ---- Replies ---------------------------------------------------------------------

struct DictateReply {
    TranscriptionResult result;
    std::optional<nlohmann::json> latency;
};

// Reads the first line of an NDJSON result body. The text (and the plain
// text) come without controls: they go into the user's field or a file.
std::expected<DictateReply, std::string> parse_dictate_body(std::string_view body, bool want_plain);

// The "type" of the body's first line, when that line is an object with a
// string "type".
std::optional<std::string> first_line_type(std::string_view body);

// The frames a finalize reply says are missing.
struct Missing {
    std::set<std::uint32_t> missing;
};
std::expected<Missing, std::string> parse_missing(std::string_view body);

// ---- Sending -------------------------------------------------------------------------

// Sends `request` with the user agent, the bearer (only to the platform:
// `auth::PlatformRequest` refuses any other address) and the session header;
// 2xx replies come back, everything else as a SessionError. A reply body is
// read to kBodyCap at most: a longer one is the Fatal "response body larger
// than {} bytes".
std::expected<http::Response, SessionError> send(const http::Client& client, auth::PlatformRequest& request,
                                                 const std::optional<secret::SecretString>& bearer,
                                                 std::optional<std::string_view> session);

// One open streaming session, read-only once built and shared by the stream
// thread and its request threads.
struct DictateSession {
    std::string base_url;  // "{endpoint}/dictate"
    std::optional<secret::SecretString> bearer;
    std::string session_id;
    std::chrono::milliseconds frame_limit{15000};
    std::chrono::milliseconds finalize_budget{60000};
    std::shared_ptr<const http::Client> client;
    std::uint32_t finalize_frames = 0;  // 0 to 16
    std::uint32_t frame_ms = 1000;      // 100 to 10000

    // `send` above, through this session's client.
    std::expected<http::Response, SessionError> send(auth::PlatformRequest& request,
                                                     const std::optional<secret::SecretString>& bearer,
                                                     std::optional<std::string_view> session) const;
    // The whole body as text (4 MiB cap, UTF-8).
    static std::expected<std::string, SessionError> body_of(const http::Response& response);
};

}  // namespace stt::stream
