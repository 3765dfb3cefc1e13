#include "stt/stream.h"

#include <fmt/format.h>

#include "jsonutil.h"
#include "logging.h"

namespace stt::stream {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at `i`; a bad sequence gives U+FFFD and consumes its
// maximal valid prefix (at least one byte). `bad` tells whether it was bad.
char32_t decode_one(std::string_view s, std::size_t& i, bool& bad) {
    const auto b = static_cast<unsigned char>(s[i]);
    bad = false;
    if (b < 0x80) {
        ++i;
        return b;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++i;
        bad = true;
        return kReplacement;
    }
    ++i;
    for (std::size_t k = 0; k < need; ++k) {
        if (i >= s.size()) {
            bad = true;
            return kReplacement;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < lo || c > hi) {
            bad = true;
            return kReplacement;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
        ++i;
    }
    return cp;
}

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
        case Kind::Conflict: return "409: " + snippet(inner, false);
    }
    return inner;
}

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
        bool bad = false;
        char32_t cp = decode_one(bytes, i, bad);
        if (chars == kSnippetChars) {
            longer = true;
            break;
        }
        append_utf8(out, blanked(cp) ? U' ' : cp);
        ++chars;
    }
    if (cut || longer) out += "…";
    return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t at = i;
        bool bad = false;
        decode_one(bytes, i, bad);
        if (bad) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - at, at);
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

namespace {

std::string_view first_line(std::string_view body) {
    std::string_view line = body.substr(0, body.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return trim(line);
}

}  // namespace

std::expected<DictateReply, std::string> parse_dictate_body(std::string_view body, bool want_plain) {
    const std::string_view line = first_line(body);
    auto read = jsonutil::parse(line);
    if (!read)
        return std::unexpected(
            fmt::format("failed to parse response JSON ({}); first line was {} bytes", read.error(), line.size()));
    nlohmann::json value = std::move(*read);
    if (!value.is_object()) return std::unexpected("the result has no `text`");
    std::string type;
    if (auto it = value.find("type"); it != value.end()) {
        if (!it->is_string()) return std::unexpected("the first line has a non-string `type`");
        type = it->get<std::string>();
        if (type != "beautified" && type != "final")
            return std::unexpected(fmt::format("the first line is a {} event, not the result", type));
    }
    auto text = value.find("text");
    if (text == value.end() || !text->is_string()) return std::unexpected("the result has no `text`");

    DictateReply reply;
    reply.result.text = text->get<std::string>();
    if (want_plain && type == "beautified")
        if (auto it = value.find("plain"); it != value.end() && it->is_string()) reply.result.plain = it->get<std::string>();
    if (auto it = value.find("refine_key"); it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        reply.result.refine_key = it->get<std::string>();
    if (auto it = value.find("latency"); it != value.end() && it->is_object()) reply.latency = *it;
    if (auto it = value.find("fallback_reason"); it != value.end() && it->is_string()) {
        const std::string& reason = it->get_ref<const std::string&>();
        if (!is_blank(reason)) logging::info("[api] platform fell back: {}", snippet(trim(reason), false));
    }
    return reply;
}

std::optional<std::string> first_line_type(std::string_view body) {
    auto value = jsonutil::parse(first_line(body));
    if (value && value->is_object())
        if (auto it = value->find("type"); it != value->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::expected<Missing, std::string> parse_missing(std::string_view body) {
    auto read = jsonutil::parse(trim(body));
    if (!read) return std::unexpected(read.error());
    const nlohmann::json& value = *read;
    if (!value.is_object()) return std::unexpected("expected an object with `missing`");
    auto it = value.find("missing");
    if (it == value.end()) return std::unexpected("missing field `missing`");
    if (!it->is_array()) return std::unexpected("`missing` is not a list");
    Missing out;
    for (const auto& n : *it) {
        if (!n.is_number_unsigned() || n.get<std::uint64_t>() > UINT32_MAX)
            return std::unexpected("`missing` holds a value that is not a frame number");
        out.missing.insert(n.get<std::uint32_t>());
    }
    return out;
}

std::expected<http::Response, SessionError> send(const http::Client& client, auth::PlatformRequest& request,
                                                 const std::optional<secret::SecretString>& bearer,
                                                 std::optional<std::string_view> session) {
    auto& headers = request.edit().headers;
    headers.emplace_back("User-Agent", std::string(kUserAgent));
    if (bearer && !bearer->empty() && !request.authorize(*bearer))
        logging::debug("[api] the device token stays home: {} is not the platform", request.request().url);
    if (session) headers.emplace_back("X-Kelvor-Session", std::string(*session));

    auto response = client.send(request.request());
    if (!response) return std::unexpected(SessionError::transient("send: " + response.error().message));
    if (response->status >= 200 && response->status <= 299) return std::move(*response);
    if (response->status == 409) {
        auto body = DictateSession::body_of(*response);
        if (!body) return std::unexpected(std::move(body.error()));
        return std::unexpected(SessionError::conflict(std::move(*body)));
    }
    auto capped = read_capped(*response, kErrorBodyCap);
    const std::string excerpt = capped ? snippet(capped->bytes, capped->cut) : std::string();
    return std::unexpected(SessionError{classify_status(response->status), fmt::format("{}: {}", response->status, excerpt)});
}

std::expected<http::Response, SessionError> DictateSession::send(auth::PlatformRequest& request,
                                                                  const std::optional<secret::SecretString>& bearer,
                                                                  std::optional<std::string_view> session) const {
    return stream::send(*client, request, bearer, session);
}

std::expected<std::string, SessionError> DictateSession::body_of(const http::Response& response) {
    auto capped = read_capped(response, kBodyCap);
    if (!capped) return std::unexpected(SessionError::transient("read body: " + capped.error()));
    if (capped->cut) return std::unexpected(SessionError::fatal(fmt::format("response body larger than {} bytes", kBodyCap)));
    if (auto bad = utf8_error(capped->bytes))
        return std::unexpected(SessionError::fatal(fmt::format("response body is not valid UTF-8 ({})", *bad)));
    return std::move(capped->bytes);
}

}  // namespace stt::stream
