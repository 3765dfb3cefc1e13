// The meetings client of the platform: one blocking client per pass, the
// device token only to the platform, platform ids as one path segment each;
// what a failed request means for the upload; and the application services
// the upload worker reaches through `AppUploadEnv`.
#include "meeting/upload_api.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "app.h"
#include "auth.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "meeting.h"
#include "pinning.h"
#include "textutil.h"
#include "platform/framework.h"
#include "transcribe.h"

namespace meeting::upload {

namespace {

constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kRequestLimit{120};
// The largest answer of the service is a finished meeting's: its transcript
// line by line with the speakers and the notes, about 1.5 MB for ten hours
// of talk. Every other answer (a create, a chunk, the voice profile) is a
// few hundred bytes.
constexpr std::size_t kMaxReply = 4 * 1024 * 1024;
// Ten hours of talk are some 12 000 transcript lines of eight members each.
// Read whole, 4 MiB of `[{},…]` would take over 100 MB.
constexpr std::size_t kMaxElements = 250000;

// A reply body as JSON: empty or unreadable counts as null. A body nested
// deeper than the program reads, or holding more elements than any answer
// of the service, is an error of its own: such a value would be walked
// recursively by every later copy, comparison or dump, or take a hundred
// times its size once read.
std::expected<Json, std::string> body_json(const std::string& body) {
    if (body.empty()) return Json(nullptr);
    if (auto deep = jsonutil::too_deep_at(body)) return std::unexpected(jsonutil::too_deep_message(body, *deep));
    if (auto broad = jsonutil::too_many_elements_at(body, kMaxElements))
        return std::unexpected(jsonutil::too_many_elements_message(body, *broad, kMaxElements));
    auto value = jsonutil::parse(body);
    if (!value) return Json(nullptr);
    return std::move(*value);
}

}  // namespace

bool usable_meeting_id(std::string_view id) {
    // An id that cannot be one path segment would have the platform see
    // another path.
    return id.size() <= kMaxMeetingIdBytes && http::path_segment(id).has_value();
}

ApiError bad_meeting_id(std::string_view id) {
    logging::warn("[meeting-upload] not a usable meeting id ({} bytes): \"{}\"", id.size(), textutil::excerpt(id));
    return ApiError::http(400, "bad_meeting_id");
}

namespace {

// A platform id as one path segment of a request, or its refusal.
ApiResult<std::string> id_segment(const std::string& remote_id) {
    if (!usable_meeting_id(remote_id)) return std::unexpected(bad_meeting_id(remote_id));
    return *http::path_segment(remote_id);
}

}  // namespace

std::string ApiError::display() const {
    if (kind == Kind::Transport) return fmt::format("no connection ({})", text);
    if (kind == Kind::Unsent) return fmt::format("not sent ({})", text);
    if (kind == Kind::TooLarge) return transcribe::answer_too_large(text);
    return fmt::format("{} ({})", code, status);
}

UploadFailure classify(const ApiError& error) {
    using session::CloudState;
    if (error.kind != ApiError::Kind::Http) return {UploadFailure::Kind::Retry, error.display(), {}};
    const auto gate = [](CloudState state) { return UploadFailure{UploadFailure::Kind::Gate, {}, state}; };
    switch (error.status) {
        case 401: return gate(CloudState::SignedOut);
        case 403:
            if (error.code == "email_unverified") return gate(CloudState::VerifyEmail);
            break;
        case 404:
            // A 404 without an "error" of its own is the service missing, not the meeting.
            if (error.code == "http_error" || error.code == "meetings_disabled") return gate(CloudState::Unavailable);
            return {UploadFailure::Kind::Gone, error.code, {}};
        case 409:
            if (error.code == "meeting_ended") return {UploadFailure::Kind::Gone, error.code, {}};
            return {UploadFailure::Kind::Refused, error.code, {}};
        case 400:
        case 413:
        case 415: return {UploadFailure::Kind::Refused, error.code, {}};
        default: break;
    }
    return {UploadFailure::Kind::Retry, error.display(), {}};
}

ApiResult<std::string> consent_state(const Json& value) {
    if (value.is_object()) {
        const auto it = value.find("consent");
        if (it != value.end() && it->is_string()) {
            const auto& consent = it->get_ref<const std::string&>();
            if (consent == "on" || consent == "off" || consent == "unset") return consent;
        }
    }
    return std::unexpected(ApiError::http(200, "bad_response"));
}

// ---- HttpApi ------------------------------------------------------------------

HttpApi::HttpApi(std::string base, std::optional<std::string> credential, std::shared_ptr<http::Client> client)
    : base_(std::move(base)), credential_(std::move(credential)), client_(std::move(client)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

ApiResult<Json> HttpApi::send(const Request& request) {
    // A header the client refuses (it checks before sending) fails the same
    // way at every try: told apart from a failed connection.
    for (const auto& [name, value] : request.headers)
        if (!http::header_name_ok(name) || !http::header_value_ok(value))
            return std::unexpected(ApiError::unsent("a header holds a line break or another control character"));
    http::Request out;
    out.method = request.method;
    out.url = base_ + request.path;
    out.headers = request.headers;
    // The device token goes to the platform and nowhere else.
    if (credential_ && pinning::is_platform(out.url))
        out.headers.emplace_back("Authorization", fmt::format("Bearer {}", *credential_));
    if (request.body) out.body = *request.body;
    out.timeout = request.timeout;
    auto response = client_->send(out);
    if (!response && response.error().is_too_large())
        return std::unexpected(ApiError::too_large(response.error().message));
    if (!response) return std::unexpected(ApiError::transport(response.error().with_causes()));
    const auto status = static_cast<uint16_t>(response->status);
    const bool success = response->status >= 200 && response->status <= 299;
    auto value = body_json(response->body);
    if (!value) {
        logging::warn("[meeting-upload] {} {}: reply not read: {}", request.method, request.path, value.error());
        return std::unexpected(ApiError::http(status, success ? "bad_response" : "http_error"));
    }
    if (success) return std::move(*value);
    std::string code = "http_error";
    std::optional<std::string> meeting_id;
    if (value->is_object()) {
        const auto it = value->find("error");
        // The code goes into upload.json, the session's status, events and the
        // log: a few hundred bytes of it at most, on one line.
        if (it != value->end() && it->is_string()) code = textutil::excerpt(it->get_ref<const std::string&>());
        const auto named = value->find("meeting_id");
        // An id the platform could not have handed out names no meeting.
        if (named != value->end() && named->is_string() && usable_meeting_id(named->get_ref<const std::string&>()))
            meeting_id = named->get<std::string>();
    }
    return std::unexpected(ApiError::http(status, std::move(code), std::move(meeting_id)));
}

ApiResult<Json> HttpApi::create(const Json& body) {
    return send({"POST", "/meetings", {{"Content-Type", "application/json"}},
                 body.dump(-1, ' ', false, Json::error_handler_t::replace), std::nullopt});
}

ApiResult<Json> HttpApi::put_chunk(const std::string& remote_id, session::Source source, uint32_t seq,
                                   uint64_t start_ms, uint64_t end_ms, const std::string& route,
                                   std::string wav_bytes) {
    const auto id = id_segment(remote_id);
    if (!id) return std::unexpected(id.error());
    return send({"PUT",
                 fmt::format("/meetings/{}/chunks/{}/{}", *id, session::source_name(source), seq),
                 {{"Content-Type", "audio/wav"},
                  {"X-Start-Ms", fmt::format("{}", start_ms)},
                  {"X-End-Ms", fmt::format("{}", end_ms)},
                  {"X-Audio-Route", route}},
                 std::move(wav_bytes), std::nullopt});
}

ApiResult<Json> HttpApi::end(const std::string& remote_id) {
    const auto id = id_segment(remote_id);
    if (!id) return std::unexpected(id.error());
    return send({"POST", fmt::format("/meetings/{}/end", *id), {}, std::nullopt, std::nullopt});
}

ApiResult<Json> HttpApi::get(const std::string& remote_id) {
    const auto id = id_segment(remote_id);
    if (!id) return std::unexpected(id.error());
    return send({"GET", fmt::format("/meetings/{}", *id), {}, std::nullopt, std::nullopt});
}

ApiResult<void> HttpApi::delete_meeting(const std::string& remote_id) {
    const auto id = id_segment(remote_id);
    if (!id) return std::unexpected(id.error());
    auto reply = send({"DELETE", fmt::format("/meetings/{}", *id), {}, std::nullopt, std::nullopt});
    if (reply) return {};
    // Gone already, or taken with an answer that could not be read.
    const auto& error = reply.error();
    if (error.kind == ApiError::Kind::Http && (error.status == 404 || (error.status >= 200 && error.status <= 299)))
        return {};
    return std::unexpected(std::move(reply.error()));
}

// ---- AppUploadEnv ---------------------------------------------------------------

// The upload thread outlives the application at the quit: each of these
// reaches the handle only while the application is still there.
std::variant<std::unique_ptr<HttpApi>, session::CloudState> AppUploadEnv::platform() {
    std::string configured_key;
    {
        app::AppUse use;
        if (!use) return session::CloudState::Unavailable;
        if (auto state = app_->try_state<app::AppState>()) {
            std::lock_guard lock(state->settings_mutex);
            configured_key = state->settings.openaiApiKey;
        }
    }
    const std::string base = auth::server_url() + "/v1";
    auto token = transcribe::credential_for(configured_key, base);
    if (!token || token->view().empty()) return session::CloudState::SignedOut;

    http::ClientBuilder builder;
    builder.timeout(kRequestLimit);
    builder.connect_timeout(kConnectLimit);
    builder.max_body(kMaxReply);
    if (pinning::is_platform(base)) builder = pinning::blocking(std::move(builder));
    auto client = builder.build();
    if (!client) {
        logging::warn("[meeting-upload] no HTTP client: {}", client.error());
        return session::CloudState::Unavailable;
    }
    return std::make_unique<HttpApi>(base, std::string(token->view()),
                                     std::make_shared<http::Client>(std::move(*client)));
}

std::variant<std::unique_ptr<MeetingsApi>, session::CloudState> AppUploadEnv::api() {
    auto built = platform();
    if (auto* gate = std::get_if<session::CloudState>(&built)) return *gate;
    return std::unique_ptr<MeetingsApi>(std::move(std::get<std::unique_ptr<HttpApi>>(built)));
}

bool AppUploadEnv::is_live(const std::string& meeting_id) {
    // Once the application is going, a meeting is taken as still live:
    // nothing of its upload state is changed on its behalf.
    app::AppUse use;
    if (!use) return true;
    auto manager = meeting::manager_of(*app_);
    return manager && manager->is_live(meeting_id);
}

void AppUploadEnv::publish(const session::MeetingSession& session) {
    app::AppUse use;
    if (!use) return;
    try {
        app_->emit("meeting-updated", session::to_json(session));
    } catch (const std::exception& e) {
        logging::debug("[meeting-upload] meeting-updated not sent: {}", e.what());
    }
}

}  // namespace meeting::upload
