// The writing service proxy: app groups and thoughts, the bearer added, the
// reply passed on unchanged or turned into one sentence.
#include "writing.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "auth.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "practice.h"
#include "textutil.h"
#include "transcribe.h"

namespace writing {

namespace {

using namespace std::string_view_literals;

// Sends one JSON request to the writing service under the user's sign-in and gives back either the
// reply's value or one sentence fit to show. cmd_call unpacks the command's arguments for call,
// which checks the method, the sign-in and the path, builds the address and makes sure it is the
// platform's before the token is attached. A reply outside 2xx goes through error_text, which
// prefers a known error code from this table to the bare status. Nothing is kept between calls.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCodes{{
    {"not_found", "That thought was already deleted."},
    {"bad_language", "Tovira can\u2019t write in that language."},
    {"text_too_long", "That\u2019s too much for one go. Add it in parts."},
    {"content_too_long", "This thought is too long to save."},
    {"too_many_thoughts", "You have 200 thoughts, the most Tovira keeps. Delete one to start another."},
    {"account_required", "Sign in to Tovira first."},
}};

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// A body that isn't a JSON object, has no string "error" or carries an unknown code falls through
// to the status, so there is a sentence for every reply. A known code wins over the status:
// "not_found" gives the deleted-thought sentence whatever the number.
std::string error_text(std::uint16_t status, std::string_view body) {
    auto doc = jsonutil::parse<nlohmann::json>(body);
    if (doc && doc->is_object()) {
        const auto it = doc->find("error");
        if (it != doc->end() && it->is_string()) {
            const auto& code = it->get_ref<const std::string&>();
            if (code == "invalid_app_groups") {
                const auto detail = doc->find("detail");
                std::string sentence = fmt::format(
                    "Couldn\u2019t save your app groups. {}",
                    detail != doc->end() && detail->is_string() ? textutil::excerpt(detail->get_ref<const std::string&>())
                                                                : std::string());
                // With no detail the format leaves "Couldn’t save your app groups. " with a blank
                // at its end; this trims it and any white space the excerpt ends in.
                while (!sentence.empty() && std::string_view(" \t\r\n\f\v").find(sentence.back()) != std::string::npos)
                    sentence.pop_back();
                return sentence;
            }
            for (const auto& [known, sentence] : kCodes)
                if (code == known) return std::string(sentence);
        }
    }
    if (status == 504) return "Tovira took too long. Try again.";
    const std::string_view reason = http::reason_phrase(status);
    return fmt::format("Couldn\u2019t reach Tovira ({} {}). Try again.", status,
                       reason.empty() ? "<unknown status code>"sv : reason);
}

// Used only for the message about a refused path. Quotes and escapes keep odd elements readable:
// the elements thoughts and a"b give ["thoughts", "a\"b"].
std::string path_list(const std::vector<std::string>& path) {
    std::string out = "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : path[i]) {
            const auto b = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (b < 0x20 || b == 0x7F) out += fmt::format("\\u{{{:x}}}", b);
                    else out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::expected<Json, std::string> call(std::string_view method, const std::vector<std::string>& path,
                                      const Json& body) {
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
        return std::unexpected(fmt::format("unsupported method {}", method));
    // Comes before the path check, so a signed-out caller hears about the sign-in even when the
    // path is wrong too.
    auto token = practice::platform_bearer();
    if (!token) return std::unexpected(token.error());
    if (path.empty() || (path.front() != "thoughts" && path.front() != "app-groups"))
        return std::unexpected(fmt::format("not a writing API path: {}", path_list(path)));

    // Trailing slashes are cut here and again after parsing, so a server address with or without
    // one leads to the same "/v1/thoughts".
    std::string base_text = auth::server_url();
    while (!base_text.empty() && base_text.back() == '/') base_text.pop_back();
    auto root = http::parse_url(base_text + "/v1");
    if (!root) return std::unexpected(root.error());
    if (!root->host) return std::unexpected(std::string("bad platform URL"));
    std::string path_text = root->path;
    while (!path_text.empty() && path_text.back() == '/') path_text.pop_back();
    path_text += practice::segments(path);
    // The address is put together from its parsed parts alone; anything else in the configured
    // server URL, such as a query, is left behind.
    std::string url = fmt::format("{}://{}", root->scheme, *root->host);
    if (root->port) url += fmt::format(":{}", *root->port);
    url += path_text;

    // The token goes to the platform and nowhere else.
    if (!pinning::is_platform(url))
        return std::unexpected(fmt::format("{} is not Tovira's address; your sign-in was not sent there.", url));
    auto client = practice::platform_client(url, kRequestLimit);
    if (!client) return std::unexpected(client.error());

    http::Request request;
    request.method = std::string(method);
    request.url = url;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token->view()));
    // A null body means no body and no Content-Type. An empty object is not null and is sent as
    // {}.
    if (!body.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        // The replace handler swaps invalid UTF-8 for the replacement character, where the default
        // would throw.
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto reply = client->send(request);
    // Relies on Authorization being the first header added. It runs before the reply is looked at,
    // so the failure path wipes the bearer text as well.
    secret::wipe(request.headers.front().second);
    if (!reply) {
        logging::warn("[writing] {} {} failed: {}", method, path_text, reply.error().with_causes());
        return std::unexpected(transcribe::no_answer(reply.error()));
    }
    if (is_2xx(reply->status)) return practice::reply_value(method, reply->body);
    // Only the method, path and status are logged; the body may hold the user's own text.
    logging::info("[writing] {} {} answered {}", method, path_text, reply->status);
    return std::unexpected(error_text(static_cast<std::uint16_t>(reply->status), reply->body));
}

commands::Outcome cmd_call(commands::Call& c) {
    std::vector<std::string> path;
    // get throws for an element that isn't a string, so such a call ends before anything is sent.
    // An empty list passes here and is refused in call.
    for (const auto& element : c.args.value("path")) path.push_back(element.get<std::string>());
    auto answer = call(c.args.str("method"), path, c.args.value("body"));
    if (!answer) return std::unexpected(commands::Json(answer.error()));
    return commands::Reply(std::move(*answer));
}

}  // namespace writing
