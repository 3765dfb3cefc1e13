// The e-mail drafting service of the platform: one blocking client per
// process, the request with the device token, and the reply read as a Turn
// or as the error the user is told about.
#include "command/email/api.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>

#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "textutil.h"

namespace command::email::api {

namespace {

constexpr std::chrono::seconds kRequestLimit{120};
// A draft is one e-mail: its reply is never near this.
constexpr std::size_t kMaxReply = 1024 * 1024;
// Nor near this many elements (see jsonutil::too_many_elements_at): a reply
// holds a subject, a body and a question of a few parts. The reader watches
// every value, and the parser's watching mode looks through an array's
// elements each time one of them ends: 1 MiB of `[{},{},…]` would take
// minutes.
constexpr std::size_t kMaxElements = 2000;

std::mutex g_test_timeout_mutex;
std::optional<std::chrono::nanoseconds> g_test_timeout;

// The module's client, built on first use; a build failure is kept as text.
// It lives until the process ends: a draft still on its way at the quit
// uses it while the exit runs.
const std::expected<http::Client, std::string>& drafting_client() {
    static const auto* client = new std::expected<http::Client, std::string>([] {
        http::ClientBuilder builder;
        builder.timeout(kRequestLimit);
        builder.max_body(kMaxReply);
        auto built = pinning::blocking(std::move(builder)).build();
        if (!built) logging::warn("[email] the drafting client could not be built: {}", built.error());
        return built;
    }());
    return *client;
}

std::optional<std::chrono::nanoseconds> test_timeout() {
    std::lock_guard lock(g_test_timeout_mutex);
    return g_test_timeout;
}

std::string status_text(int status) {
    const std::string_view reason = http::reason_phrase(status);
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string ApiError::user_message() const {
    switch (kind) {
        case Kind::SignedOut: return "Sign in to Tovira to write emails.";
        case Kind::SessionExpired: return "That draft timed out. Ask again to start over.";
        case Kind::Limited: return "Too many requests just now. Wait a minute, then ask again.";
        case Kind::Failed: return fmt::format("Couldn\u2019t write the email. Try again. ({})", detail);
    }
    return fmt::format("Couldn\u2019t write the email. Try again. ({})", detail);
}

std::string ApiError::debug() const {
    switch (kind) {
        case Kind::SignedOut: return "SignedOut";
        case Kind::SessionExpired: return "SessionExpired";
        case Kind::Limited: return "Limited";
        case Kind::Failed: return fmt::format("Failed({})", debug_quoted(detail));
    }
    return "Failed";
}

std::optional<Turn> parse_turn(std::string_view body) {
    using Json = nlohmann::json;
    if (jsonutil::too_deep_at(body) || jsonutil::too_many_elements_at(body, kMaxElements)) return std::nullopt;
    // Keys seen in each object being read, innermost last: a key given twice
    // in any object makes the whole reply unreadable.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && parsed.is_string() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    Json reply;
    try {
        reply = Json::parse(body.begin(), body.end(), watch);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (duplicate || !reply.is_object()) return std::nullopt;

    Turn turn;
    const auto id = reply.find("session_id");
    if (id == reply.end() || !id->is_string()) return std::nullopt;
    turn.session_id = id->get<std::string>();

    // Controls of the service's text never reach the compose form or the question.
    if (const auto subject = reply.find("subject"); subject != reply.end() && !subject->is_null()) {
        if (!subject->is_string()) return std::nullopt;
        turn.subject = textutil::writable_text(subject->get_ref<const std::string&>());
    }
    if (const auto text = reply.find("body"); text != reply.end()) {
        if (!text->is_string()) return std::nullopt;
        turn.body = textutil::writable_text(text->get_ref<const std::string&>());
    }
    if (const auto question = reply.find("question"); question != reply.end() && !question->is_null()) {
        if (!question->is_array()) return std::nullopt;
        std::vector<std::string> parts;
        for (const auto& part : *question) {
            if (!part.is_string()) return std::nullopt;
            parts.push_back(textutil::writable_text(part.get_ref<const std::string&>()));
        }
        turn.question = std::move(parts);
    }
    return turn;
}

Result post(const std::string& url, std::string_view token, const nlohmann::json& body) {
    if (token.empty()) return std::unexpected(ApiError{ApiError::Kind::SignedOut, {}});
    const auto& client = drafting_client();
    if (!client) return std::unexpected(ApiError::failed(client.error()));
    // The device token goes to the platform and nowhere else.
    if (!pinning::is_platform(url)) return std::unexpected(ApiError::failed(fmt::format("{} is not the platform", url)));

    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = test_timeout();
    auto response = client->send(request);
    if (!response) {
        logging::warn("[email] request failed: {}", response.error().with_causes());
        if (response.error().is_too_large()) return std::unexpected(ApiError::failed("the platform's answer was too large"));
        return std::unexpected(ApiError::failed(response.error().is_timeout() ? "the platform timed out"
                                                                              : "the platform is unreachable"));
    }
    const int status = response->status;
    if (status >= 200 && status <= 299) {
        auto turn = parse_turn(response->body);
        if (!turn) return std::unexpected(ApiError::failed("the platform's answer was unreadable"));
        const bool asks = turn->question && !turn->question->empty();
        if (!asks && textutil::trim_white_space(turn->body).empty())
            return std::unexpected(ApiError::failed("no email came back"));
        return std::move(*turn);
    }
    switch (status) {
        case 401: return std::unexpected(ApiError{ApiError::Kind::SignedOut, {}});
        case 404: return std::unexpected(ApiError{ApiError::Kind::SessionExpired, {}});
        case 429: return std::unexpected(ApiError{ApiError::Kind::Limited, {}});
        default: return std::unexpected(ApiError::failed(fmt::format("the platform answered {}", status_text(status))));
    }
}

Result follow_up(const std::string& endpoint, std::string_view token, const std::string& session_id,
                 const std::string& response) {
    if (token.empty()) return std::unexpected(ApiError{ApiError::Kind::SignedOut, {}});
    // The id is one segment of the path, whatever it holds.
    const auto segment = http::path_segment(session_id);
    if (!segment) return std::unexpected(ApiError::failed("the platform gave no usable draft id"));
    const nlohmann::json body = {{"session_id", session_id}, {"user_response", response}};
    return post(fmt::format("{}/command/email/generate/{}", endpoint, *segment), token, body);
}

void set_request_timeout_for_tests(std::optional<std::chrono::nanoseconds> limit) {
    std::lock_guard lock(g_test_timeout_mutex);
    g_test_timeout = limit;
}

}  // namespace command::email::api
