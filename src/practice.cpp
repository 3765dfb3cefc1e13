// The practice service proxy: one generic JSON call for every resource under
// the practice root, and the audio of one listening sample, which the
// platform may hand over through a redirect to another host. The device
// token goes to the platform only: never along a redirect.
#include "practice.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "auth.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "transcribe.h"

namespace practice {

namespace {

using namespace std::string_view_literals;

// The WHATWG path percent-encode set, with "/", "\" and "%" added so that an
// element stays exactly one segment.
bool escaped_in_segment(unsigned char b) {
    // Control bytes, space, DEL and everything from 0x80 up are escaped byte by byte, so the UTF-8
    // "é" (C3 A9) becomes "%C3%A9". The parameter is unsigned because a plain char may be negative
    // there and would miss the upper test.
    if (b <= 0x20 || b >= 0x7F) return true;
    switch (b) {
        case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
        case '/': case '\\': case '%': return true;
        default: return false;
    }
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the high four bits, then the low four, in upper case: "/" is 0x2F and becomes "%2F".
void percent(std::string& out, unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

// application/x-www-form-urlencoded, as the URL Standard serialises it.
void form_encode(std::string& out, std::string_view text) {
    // Works on bytes. "&", "=" and "+" inside a key or value are escaped, so they cannot split a
    // pair or read back as a space: "a b&c" becomes "a+b%26c".
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_')
            out += c;
        else if (b == ' ')
            out += '+';
        else
            percent(out, b);
    }
}

// The result is a view into the caller's text, which has to outlive it. The empty test guards
// back(): a base of slashes only ends as an empty view.
std::string_view trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

// The practice codes the pages know, and what the user reads for each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kCodes{{
    {"busy", "You\u2019ve practised a lot today. Try again later."},
    {"rate_limit", "You\u2019ve practised a lot today. Try again later."},
    {"daily_limit", "You\u2019ve practised a lot today. Try again later."},
    {"too_many_queued", "You\u2019ve practised a lot today. Try again later."},
    {"too_long", "That recording is too long."},
    {"too_large", "That recording is too long."},
    {"too_short", "That recording is too short. Speak for at least a second."},
    {"llm_failed", "Tovira couldn\u2019t prepare that. Try again."},
    {"stt_failed", "Tovira couldn\u2019t hear that answer. Try again."},
    {"no_answers", "Answer at least one question first."},
    {"bad_fillers", "Filler words can be up to 40 characters, 50 per language."},
    {"unauthorized", "Sign in to Tovira again."},
    {"level_locked", "Finish more of the level before this one first."},
    {"email_unverified", "Verify your email to use scored sessions."},
    {"profiler disabled", "Scored speech isn\u2019t available on this server yet."},
    {"interview_finished", "This interview is already finished."},
    {"sample_not_found", "That isn\u2019t there any more."},
    {"content_not_found", "That isn\u2019t there any more."},
    {"interview_not_found", "That isn\u2019t there any more."},
}};

std::string status_text(int status) {
    // An empty reason phrase gets a placeholder, so the text after the number is never blank.
    const std::string_view reason = http::reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>"sv : reason);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }


// Vets a Location value before it is resolved. Tab is let through; the unsigned cast makes bytes
// from 0x80 up compare as large numbers, so they fail here. An empty value passes.
bool visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace

// Every kept element adds its own leading "/", so {"a/b", "..", "c d"} becomes "/a%2Fb/c%20d". An
// empty element still adds a lone "/". A "%" is escaped too, so "%2e" goes out as "%252e" and
// cannot turn back into a dot.
std::string segments(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& element : path) {
        std::string cleaned;
        // Tab and line breaks go first, since URL parsers drop them: tested before this, ".\t."
        // would pass as an ordinary name and be read as ".." later.
        for (char c : element)
            if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
        if (cleaned == "." || cleaned == "..") continue;
        out += '/';
        for (char c : cleaned) {
            const auto b = static_cast<unsigned char>(c);
            if (escaped_in_segment(b)) percent(out, b);
            else out += c;
        }
    }
    return out;
}

std::expected<Json, std::string> reply_value(std::string_view method, std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        // The comparison is exact, so the method has to arrive in upper case, which call() has
        // already checked.
        if (method == "DELETE") return Json(nullptr);
        return std::unexpected(std::string(kEmptyReply));
    }
    return jsonutil::parse<Json>(body, jsonutil::kMaxDepth, kMaxJsonElements);
}

std::expected<http::Client, std::string> platform_client(const std::string& url, std::chrono::seconds limit,
                                                         std::size_t max_body) {
    http::ClientBuilder builder;
    builder.timeout(limit);
    builder.max_body(max_body);
    // A proxy would take a loopback address for its own machine, so requests to this one go out
    // directly.
    if (http::is_loopback(url)) builder.no_proxy();
    // The builder is moved in and handed back, so the result must be assigned. The redirect rule
    // is set after this step and is the last one the builder receives.
    builder = pinning::blocking(std::move(builder));
    // Redirects come back to the caller: the bearer never rides along one,
    // not even to the same host.
    builder.redirect([](const std::vector<std::string>&, const http::Url&) {
        return http::RedirectDecision::return_redirect();
    });
    return builder.build();
}

std::expected<secret::SecretString, std::string> platform_bearer() {
    auto token = auth::current_device_token();
    if (!token || token->empty()) return std::unexpected(std::string(kSignInFirst));
    return std::move(*token);
}

std::expected<http::Url, std::string> url(std::string_view base, const std::vector<std::string>& path,
                                          const std::optional<QueryPairs>& query) {
    if (path.empty()) return std::unexpected(std::string("not a practice API path: no resource"));
    // The base and the root are parsed together, which checks scheme and host before any caller's
    // element is added. Those elements never pass through the parser; segments() alone escapes
    // them.
    auto root = http::parse_url(fmt::format("{}/v1/practice", trim_trailing_slashes(base)));
    if (!root) return std::unexpected(root.error());
    if (!root->host || root->path.empty() || root->path.front() != '/')
        return std::unexpected(std::string("bad platform URL"));

    std::string path_text = root->path;
    while (!path_text.empty() && path_text.back() == '/') path_text.pop_back();
    path_text += segments(path);
    std::string href = fmt::format("{}://{}", root->scheme, *root->host);
    if (root->port) href += fmt::format(":{}", *root->port);
    href += path_text;
    std::optional<std::string> query_text;
    if (query) {
        std::string q;
        for (const auto& [key, value] : *query) {
            // After the first pair q holds at least "=", so this test separates pairs correctly
            // even when a key and its value are both empty: {"", ""}, {"a", "1"} gives "=&a=1".
            if (!q.empty()) q += '&';
            form_encode(q, key);
            q += '=';
            form_encode(q, value);
        }
        href += '?';
        href += q;
        query_text = std::move(q);
    }
    // The address, path and query are replaced together so they keep agreeing: call() sends to
    // href but logs path.
    http::Url out = *root;
    out.href = std::move(href);
    out.path = std::move(path_text);
    out.query = std::move(query_text);
    return out;
}

std::string error_text(std::uint16_t status, std::string_view body) {
    // A body that is no JSON, such as a gateway's HTML page, is not reported as such; the sentence
    // then comes from the status.
    auto doc = jsonutil::parse<nlohmann::json>(body);
    if (doc && doc->is_object()) {
        const auto it = doc->find("error");
        if (it != doc->end() && it->is_string()) {
            // A known code wins over the status: a 404 carrying "busy" reads as the busy sentence.
            // The match is exact, and an unknown code falls through to the status below.
            const auto& code = it->get_ref<const std::string&>();
            for (const auto& [known, sentence] : kCodes)
                if (code == known) return std::string(sentence);
        }
    }
    if (status == 404) return "That isn\u2019t there any more.";
    if (status == 504) return "Tovira took too long. Try again.";
    return fmt::format("Couldn\u2019t reach Tovira ({}). Try again.", status_text(status));
}

std::expected<Json, std::string> call(std::string_view method, const std::vector<std::string>& path,
                                      const std::optional<QueryPairs>& query, const Json& body) {
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
        return std::unexpected(fmt::format("unsupported method {}", method));
    // Nothing is sent until the method, the token, the URL and the platform check have all passed;
    // each failure returns its own sentence.
    auto token = platform_bearer();
    if (!token) return std::unexpected(token.error());
    auto target = url(auth::server_url(), path, query);
    if (!target) return std::unexpected(target.error());
    // The token goes to the platform and nowhere else.
    if (!pinning::is_platform(target->href))
        return std::unexpected(fmt::format("{} is not Tovira's address; your sign-in was not sent there.",
                                           target->href));
    auto client = platform_client(target->href, kRequestLimit);
    if (!client) return std::unexpected(client.error());

    http::Request request;
    request.method = std::string(method);
    request.url = target->href;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token->view()));
    // A JSON null means no body at all, so neither the content type nor a body is set; an empty
    // object is still sent as "{}".
    if (!body.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        // Written compactly. Without the replace handler, dump() throws on a string that is not
        // valid UTF-8; with it, the bad bytes become U+FFFD.
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto reply = client->send(request);
    // Relies on Authorization being the first header added; put any new header after it. Wiped
    // right after the send, so the failure returns below are covered too.
    secret::wipe(request.headers.front().second);
    if (!reply) {
        // The log gets the path without the query, and the full chain of causes; the page gets
        // only the sentence from no_answer.
        logging::warn("[practice] {} {} failed: {}", method, target->path, reply.error().with_causes());
        return std::unexpected(transcribe::no_answer(reply.error()));
    }
    if (is_2xx(reply->status)) return reply_value(method, reply->body);
    logging::info("[practice] {} {} answered {}", method, target->path, reply->status);
    return std::unexpected(error_text(static_cast<std::uint16_t>(reply->status), reply->body));
}

std::expected<std::vector<std::uint8_t>, std::string> listening_audio(std::string_view sample_id) {
    auto token = platform_bearer();
    if (!token) return std::unexpected(token.error());
    // The id is one path element, so a "/" in it is escaped and cannot reach another resource.
    auto target = url(auth::server_url(), {"listening", "samples", std::string(sample_id), "audio"}, std::nullopt);
    if (!target) return std::unexpected(target.error());
    if (!pinning::is_platform(target->href))
        return std::unexpected(fmt::format("{} is not Tovira's address; your sign-in was not sent there.",
                                           target->href));
    // The cap is passed explicitly because the default is the much smaller one for JSON replies.
    auto client = platform_client(target->href, kRequestLimit, kMaxSampleBytes);
    if (!client) return std::unexpected(client.error());

    http::Request request;
    request.url = target->href;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token->view()));
    auto reply = client->send(request);
    secret::wipe(request.headers.front().second);
    if (!reply) {
        logging::warn("[practice] listening sample failed: {}", reply.error().with_causes());
        return std::unexpected(transcribe::no_answer(reply.error()));
    }

    if (reply->status >= 300 && reply->status <= 399) {
        static const std::string kNowhere = "the platform redirected the sample nowhere";
        const auto location = reply->header("Location");
        // Every 3xx comes through here, so one without a Location, a 304 for example, ends with
        // this error.
        if (!location || !visible_ascii(*location)) return std::unexpected(kNowhere);
        // A relative Location is resolved against the first address: "/a.wav" stays on the same
        // host.
        auto moved = http::resolve_url(target->href, *location);
        if (!moved) return std::unexpected(kNowhere);
        // Another host gets the system's trust and ordinary redirects; the
        // platform keeps its own policy. Either way without the bearer.
        auto second =
            http::client_for(moved->href, static_cast<std::uint64_t>(kRequestLimit.count()), kMaxSampleBytes);
        if (!second) return std::unexpected(second.error());
        // A fresh request, not the first one reused, so no Authorization header can come along. It
        // has its own time limit, so a redirected sample may take up to twice kRequestLimit.
        http::Request follow;
        follow.url = moved->href;
        // The result replaces the first reply, so the checks below serve both paths. A 3xx in this
        // second reply is not followed here; it ends in error_text.
        reply = second->send(follow);
        if (!reply) {
            logging::warn("[practice] redirected listening sample failed: {}", reply.error().with_causes());
            return std::unexpected(transcribe::no_answer(reply.error()));
        }
    }

    if (is_2xx(reply->status)) return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
    logging::info("[practice] listening sample answered {}", reply->status);
    return std::unexpected(error_text(static_cast<std::uint16_t>(reply->status), reply->body));
}

commands::Outcome cmd_call(commands::Call& c) {
    std::optional<QueryPairs> query;
    // An absent query and an empty list differ: the first adds nothing to the URL, the second a
    // bare "?".
    if (c.args.has("query")) {
        QueryPairs pairs;
        // Each pair is an array of two strings. Order and repeated keys are kept; a missing or
        // non-string entry makes at() or get() throw.
        for (const auto& pair : c.args.value("query"))
            pairs.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        query = std::move(pairs);
    }
    const auto& raw_path = c.args.value("path");
    std::vector<std::string> path;
    for (const auto& element : raw_path) path.push_back(element.get<std::string>());
    auto answer = call(c.args.str("method"), path, query, c.args.value("body"));
    if (!answer) return std::unexpected(Json(answer.error()));
    return commands::Reply(std::move(*answer));
}

commands::Outcome cmd_listening_audio(commands::Call& c) {
    auto bytes = listening_audio(c.args.str("sampleId"));
    if (!bytes) return std::unexpected(Json(bytes.error()));
    return commands::Reply::raw(std::move(*bytes));
}

}  // namespace practice
