/*
 * Turns exchanges with the dictation service into values a caller can branch on: a 2xx reply
 * passes through, and any other outcome becomes a SessionError whose kind tells a lost session, a
 * passing failure, a conflict and a final failure apart. A request goes out through send, which
 * adds headers and a body cap; body_of then checks size and encoding, and the parsers read the
 * text as JSON. The parsers report faults as plain strings, not as SessionErrors. No state is kept
 * between calls.
 */
#include "stt/stream.h"

#include <fmt/format.h>

#include "jsonutil.h"
#include "logging.h"
#include "textunits.h"
#include "textutil.h"

namespace stt::stream {

namespace {

// The first range holds line feed and carriage return, so neither can break a log line in two; the
// later ones hold zero-width characters, direction marks and the byte order mark.
bool blanked(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string SessionError::text() const {
    switch (kind) {
        case Kind::Gone: return "session gone: " + inner;
        case Kind::Transient: return "transient: " + inner;
        case Kind::Fatal: return inner;
        // A conflict carries a whole reply body, up to kBodyCap, so it is shortened here. The flag
        // is false because body_of refuses a body that was cut.
        case Kind::Conflict: return "409: " + snippet(inner, false);
    }
    return inner;
}

// Anything not listed is Fatal, redirects included: 503 gives Transient, 410 gives Gone, 401 and
// 302 give Fatal.
SessionError::Kind classify_status(int status) {
    if (status == 404 || status == 410) return SessionError::Kind::Gone;
    if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599))
        return SessionError::Kind::Transient;
    if (status == 409) return SessionError::Kind::Conflict;
    return SessionError::Kind::Fatal;
}

std::expected<Capped, std::string> read_capped(const http::Response& response, std::size_t cap) {
    // The client holds the whole (decoded) body already; only the cap applies.
    Capped out;
    // A body of exactly `cap` bytes is whole; one byte more sets the flag.
    out.cut = response.body.size() > cap;
    out.bytes = response.body.substr(0, cap);
    return out;
}

std::string snippet(std::string_view bytes, bool cut) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    bool longer = false;
    while (i < bytes.size()) {
        const textunits::Utf8Scalar c = textunits::utf8_scalar_at(bytes, i);
        // Tested before the character is added, so 200 characters exactly get no "…" and only a
        // 201st does.
        if (chars == kSnippetChars) {
            longer = true;
            break;
        }
        if (blanked(c.value)) out += ' ';
        else if (c.valid) out.append(bytes.substr(i, c.length));
        else out += "\xEF\xBF\xBD";
        // The index moves by bytes and the count by characters, so the limit does not depend on
        // how many bytes a character takes.
        i += c.length;
        ++chars;
    }
    if (cut || longer) out += "…";
    return out;
}

// A returned value means failure; nullopt means the bytes are valid.
std::optional<std::string> utf8_error(std::string_view bytes) {
    if (auto fault = textunits::first_utf8_fault(bytes))
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->offset);
    return std::nullopt;
}

// The result is a view into `text` and lives no longer than it. For "  ab " first is 2 and last is
// 3, which gives the two characters from index 2.
std::string_view trim(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

namespace {

// Without a line feed the whole body is the line. A body that starts with one yields an empty
// line; later lines are not tried.
std::string_view first_line(std::string_view body) {
    std::string_view line = body.substr(0, body.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return trim(line);
}

}  // namespace

// Only `text` is required. An absent `type` is accepted, and optional fields of the wrong kind are
// ignored instead of failing the reply.
std::expected<DictateReply, std::string> parse_dictate_body(std::string_view body, bool want_plain) {
    const std::string_view line = first_line(body);
    auto read = jsonutil::parse(line, jsonutil::kMaxDepth, kMaxElements);
    if (!read)
        return std::unexpected(
            fmt::format("failed to parse response JSON ({}); first line was {} bytes", read.error(), line.size()));
    nlohmann::json value = std::move(*read);
    if (!value.is_object()) return std::unexpected("the result has no `text`");
    std::string type;
    if (auto it = value.find("type"); it != value.end()) {
        if (!it->is_string()) return std::unexpected("the first line has a non-string `type`");
        type = it->get<std::string>();
        // Tested before `text`, so an event of another type is refused by its name even when it
        // carries a text.
        if (type != "beautified" && type != "final")
            return std::unexpected(fmt::format("the first line is a {} event, not the result", type));
    }
    auto text = value.find("text");
    if (text == value.end() || !text->is_string()) return std::unexpected("the result has no `text`");

    // The text is written into the user's field (or a transcript file): an
    // escape, a backspace or a direction override of the service never is.
    DictateReply reply;
    reply.result.text = textutil::writable_text(text->get_ref<const std::string&>());
    if (want_plain && type == "beautified")
        if (auto it = value.find("plain"); it != value.end() && it->is_string())
            reply.result.plain = textutil::writable_text(it->get_ref<const std::string&>());
    // An empty key counts as no key.
    if (auto it = value.find("refine_key"); it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        reply.result.refine_key = it->get<std::string>();
    if (auto it = value.find("latency"); it != value.end() && it->is_object()) reply.latency = *it;
    if (auto it = value.find("fallback_reason"); it != value.end() && it->is_string()) {
        const std::string& reason = it->get_ref<const std::string&>();
        // The reason only goes to the log, and as foreign text it passes through snippet first.
        if (!is_blank(reason)) logging::info("[api] platform fell back: {}", snippet(trim(reason), false));
    }
    return reply;
}

std::optional<std::string> first_line_type(std::string_view body) {
    auto value = jsonutil::parse(first_line(body), jsonutil::kMaxDepth, kMaxElements);
    if (value && value->is_object())
        if (auto it = value->find("type"); it != value->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Parses the whole trimmed body, not its first line, so the object may span lines. An empty list
// is a success with no frames.
std::expected<Missing, std::string> parse_missing(std::string_view body) {
    auto read = jsonutil::parse(trim(body), jsonutil::kMaxDepth, kMaxElements);
    if (!read) return std::unexpected(read.error());
    const nlohmann::json& value = *read;
    if (!value.is_object()) return std::unexpected("expected an object with `missing`");
    auto it = value.find("missing");
    if (it == value.end()) return std::unexpected("missing field `missing`");
    if (!it->is_array()) return std::unexpected("`missing` is not a list");
    Missing out;
    for (const auto& n : *it) {
        // Negative numbers and fractions are not unsigned and fail here; 4294967295 is the largest
        // value taken. One bad entry rejects the list, while duplicates merge in the set.
        if (!n.is_number_unsigned() || n.get<std::uint64_t>() > UINT32_MAX)
            return std::unexpected("`missing` holds a value that is not a frame number");
        out.missing.insert(n.get<std::uint32_t>());
    }
    return out;
}

std::expected<http::Response, SessionError> send(const http::Client& client, auth::PlatformRequest& request,
                                                 const std::optional<secret::SecretString>& bearer,
                                                 std::optional<std::string_view> session) {
    // The headers are appended to the caller's own request, so sending the same object twice would
    // repeat them.
    auto& headers = request.edit().headers;
    headers.emplace_back("User-Agent", std::string(kUserAgent));
    // A refused token does not stop the request: it goes out without one.
    if (bearer && !bearer->empty() && !request.authorize(*bearer))
        logging::debug("[api] the device token stays home: {} is not the platform", request.request().url);
    if (session) headers.emplace_back("X-Kelvor-Session", std::string(*session));
    // Never more than a result's cap is taken, whatever the client's own.
    if (!request.request().max_body) request.edit().max_body = kBodyCap;

    auto response = client.send(request.request());
    // Split from other send failures because asking again would not make the body smaller, so it
    // must not be Transient.
    if (!response && response.error().is_too_large())
        return std::unexpected(SessionError::fatal(fmt::format("response body larger than {} bytes", kBodyCap)));
    if (!response) return std::unexpected(SessionError::transient("send: " + response.error().message));
    if (response->status >= 200 && response->status <= 299) return std::move(*response);
    // The caller needs a conflict's body whole, so it goes through body_of instead of the short
    // excerpt. If that fails, its error replaces the conflict.
    if (response->status == 409) {
        auto body = DictateSession::body_of(*response);
        if (!body) return std::unexpected(std::move(body.error()));
        return std::unexpected(SessionError::conflict(std::move(*body)));
    }
    // 200 characters of at most four bytes need 800 bytes, so this cap leaves the snippet full
    // length.
    auto capped = read_capped(*response, kErrorBodyCap);
    const std::string excerpt = capped ? snippet(capped->bytes, capped->cut) : std::string();
    return std::unexpected(SessionError{classify_status(response->status), fmt::format("{}: {}", response->status, excerpt)});
}

std::expected<http::Response, SessionError> DictateSession::send(auth::PlatformRequest& request,
                                                                  const std::optional<secret::SecretString>& bearer,
                                                                  std::optional<std::string_view> session) const {
    // Qualified, since a bare `send` would find this member again. The token is the argument, not
    // the session's field of the same name, and `client` must be set.
    return stream::send(*client, request, bearer, session);
}

std::expected<std::string, SessionError> DictateSession::body_of(const http::Response& response) {
    auto capped = read_capped(response, kBodyCap);
    if (!capped) return std::unexpected(SessionError::transient("read body: " + capped.error()));
    // Size is tested before encoding: a cut can split a character, which would then be reported as
    // bad UTF-8.
    if (capped->cut) return std::unexpected(SessionError::fatal(fmt::format("response body larger than {} bytes", kBodyCap)));
    if (auto bad = utf8_error(capped->bytes))
        return std::unexpected(SessionError::fatal(fmt::format("response body is not valid UTF-8 ({})", *bad)));
    return std::move(capped->bytes);
}

}  // namespace stt::stream
