// The chat-message drafting service of the platform: one POST per step of a
// message, read into a Turn. The client is this module's own, built on first
// use and kept (or its build error kept) for the life of the process.
#include "command/messaging/api.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "auth.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "secret.h"
#include "textunits.h"
#include "textutil.h"

namespace command::messaging::api {

namespace {

constexpr std::chrono::seconds kTimeLimit{120};
constexpr std::size_t kMaxResponseChars = 4000;
// A draft is a chat message: its reply is never near this.
constexpr std::size_t kMaxReply = 1024 * 1024;

constexpr std::string_view kUnreadable = "the platform's answer was unreadable";
constexpr std::string_view kTimedOut = "the platform timed out";
constexpr std::string_view kUnreachable = "the platform is unreachable";
constexpr std::string_view kTooLarge = "the platform's answer was too large";
constexpr std::string_view kRefused = "the platform refused the request";
constexpr std::string_view kNoMessage = "no message came back";

// The keys a Turn reads; each may appear once.
constexpr std::array<std::string_view, 3> kTurnKeys = {"session_id", "draft", "question"};

std::atomic<int64_t> g_test_limit_ms{0};  // 0: none

// Lives until the process ends: a draft still on its way at the quit uses
// it while the exit runs.
const std::expected<http::Client, std::string>& client() {
    static const auto* built = new std::expected<http::Client, std::string>([] {
        http::ClientBuilder builder;
        builder.timeout(kTimeLimit);
        builder.max_body(kMaxReply);
        if (http::is_loopback(auth::server_url())) builder.no_proxy();
        auto c = pinning::blocking(std::move(builder)).build();
        if (!c) logging::warn("[messaging] the drafting client could not be built: {}", c.error());
        return c;
    }());
    return *built;
}

// The reply body parsed; none when it is not JSON or names one of the Turn's
// keys twice at its top level (the parser would keep only the last), or
// holds more elements than a turn (a draft, a question of a few parts) ever
// does: the parser's watching mode looks through an array's elements each
// time one of them ends, so 1 MiB of `[{},{},…]` would take minutes.
std::optional<nlohmann::json> parse_body(const std::string& body) {
    constexpr std::size_t kMaxElements = 2000;
    if (jsonutil::too_deep_at(body) || jsonutil::too_many_elements_at(body, kMaxElements)) return std::nullopt;
    bool twice = false;
    std::set<std::string> seen;
    nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (std::string_view known : kTurnKeys)
                if (key == known && !seen.insert(key).second) twice = true;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(body, watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || twice) return std::nullopt;
    return value;
}

// The error code of a refusal, as short as a log line or a sentence takes.
std::string error_text(const std::string& body) {
    const auto value = jsonutil::parse(body);
    if (!value || !value->is_object()) return {};
    const auto it = value->find("error");
    if (it == value->end() || !it->is_string()) return {};
    return textutil::excerpt(it->get_ref<const std::string&>());
}

ApiError status_error(int status, const std::string& body) {
    switch (status) {
        case 400:
        case 413: {
            const std::string text = error_text(body);
            if (text.empty()) return ApiError::failed(std::string(kRefused));
            return ApiError::failed(fmt::format("{} ({})", kRefused, text));
        }
        case 401: return {ApiError::Kind::SignedOut, {}};
        case 404: return {ApiError::Kind::SessionExpired, {}};
        case 409:
            if (error_text(body).find("turn limit") != std::string::npos)
                return ApiError::failed("this message has had too many changes. Start a new one");
            return ApiError::failed("Tovira is still working on the last one");
        case 429: return {ApiError::Kind::Limited, {}};
        case 504: return ApiError::failed(std::string(kTimedOut));
        default: return ApiError::failed(fmt::format("the platform answered {}", status));
    }
}

}  // namespace

std::string ApiError::user_message() const {
    switch (kind) {
        case Kind::SignedOut: return "Sign in to Tovira to write messages.";
        case Kind::SessionExpired: return "That message timed out. Ask again to start over.";
        case Kind::Limited: return "Too many requests just now. Wait a minute, then ask again.";
        case Kind::Failed: return fmt::format("Couldn\u2019t write the message: {}. Try again.", detail);
    }
    return {};
}

std::string ApiError::debug() const {
    switch (kind) {
        case Kind::SignedOut: return "SignedOut";
        case Kind::SessionExpired: return "SessionExpired";
        case Kind::Limited: return "Limited";
        case Kind::Failed:
            return fmt::format("Failed({})",
                               nlohmann::json(detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return {};
}

Reply post(const std::string& url, std::optional<std::string_view> token, const nlohmann::json& body) {
    if (!token || token->empty()) return std::unexpected(ApiError{ApiError::Kind::SignedOut, {}});
    // The device token goes to the platform only.
    if (!pinning::is_platform(url)) {
        logging::warn("[messaging] {} is not the platform \u2014 not sent", url);
        return std::unexpected(ApiError::failed("the address is not the platform's"));
    }
    const auto& c = client();
    if (!c) return std::unexpected(ApiError::failed(c.error()));

    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"Content-Type", "application/json"}};
    // A chat window's text that is not UTF-8 goes with U+FFFD in its place.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const int64_t ms = g_test_limit_ms.load(); ms > 0) req.timeout = std::chrono::milliseconds(ms);
    auto res = c->send(req);
    secret::wipe(req.headers.front().second);
    if (!res) {
        logging::warn("[messaging] request failed: {}", res.error().with_causes());
        if (res.error().is_too_large()) return std::unexpected(ApiError::failed(std::string(kTooLarge)));
        return std::unexpected(ApiError::failed(std::string(res.error().is_timeout() ? kTimedOut : kUnreachable)));
    }
    if (res->status >= 200 && res->status <= 299) {
        auto value = parse_body(res->body);
        if (!value) return std::unexpected(ApiError::failed(std::string(kUnreadable)));
        return std::move(*value);
    }
    return std::unexpected(status_error(res->status, res->body));
}

Result turn(const Reply& reply) {
    if (!reply) return std::unexpected(reply.error());
    const nlohmann::json& v = *reply;
    const auto unreadable = [] { return std::unexpected(ApiError::failed(std::string(kUnreadable))); };
    if (!v.is_object()) return unreadable();

    Turn t;
    const auto id = v.find("session_id");
    if (id == v.end() || !id->is_string()) return unreadable();
    t.session_id = id->get<std::string>();
    // Controls of the service's text never reach the composer or the question.
    if (const auto draft = v.find("draft"); draft != v.end()) {
        if (!draft->is_string()) return unreadable();
        t.draft = textutil::writable_text(draft->get_ref<const std::string&>());
    }
    if (const auto question = v.find("question"); question != v.end() && !question->is_null()) {
        if (!question->is_array()) return unreadable();
        std::vector<std::string> parts;
        for (const auto& part : *question) {
            if (!part.is_string()) return unreadable();
            parts.push_back(textutil::writable_text(part.get_ref<const std::string&>()));
        }
        t.question = std::move(parts);
    }

    const bool has_draft = !textutil::trim_white_space(t.draft).empty();
    const bool has_question = t.question && !t.question->empty();
    if (!has_draft && !has_question) return std::unexpected(ApiError::failed(std::string(kNoMessage)));
    return t;
}

Result follow_up(const std::string& endpoint, std::optional<std::string_view> token, const std::string& session_id,
                 const std::string& response) {
    // The id is the platform's text: one path segment, never a way out of
    // the draft's path.
    const auto segment = http::path_segment(session_id);
    if (!segment) {
        logging::warn("[messaging] the session id {} cannot name a path \u2014 not sent",
                      nlohmann::json(textutil::excerpt(session_id)).dump());
        return std::unexpected(ApiError{ApiError::Kind::SessionExpired, {}});
    }
    const std::string url = fmt::format("{}/command/messaging/draft/{}", endpoint, *segment);
    const nlohmann::json body = {{"session_id", session_id},
                                 {"user_response", textunits::truncate_scalars(response, kMaxResponseChars)}};
    return turn(post(url, token, body));
}

void set_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
    g_test_limit_ms.store(limit ? std::max<int64_t>(1, limit->count()) : 0);
}

}  // namespace command::messaging::api
