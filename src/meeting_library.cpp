// The Meetings page's library: the past meetings listed, read, deleted (here,
// then on the platform in the background) and their folder opened; what this
// computer can record; a meeting's summary written by the platform's agent
// chat; and the voice profile the platform keeps of the user.
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "app.h"
#include "commands.h"
#include "desktop_words.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "meeting.h"
#include "meeting/capture.h"
#include "meeting/system_audio.h"
#include "meeting/upload.h"
#include "meeting/upload_api.h"
#include "meeting_helper.h"
#include "pinning.h"
#include "platform/audio_input.h"
#include "platform/launcher.h"
#include "textutil.h"
#include "transcribe.h"

namespace meeting {

using commands::Json;
using commands::Outcome;
using commands::Reply;

namespace {

// The application's store, or one on the meetings folder before start-up
// made the recorder.
MeetingStore store_of(commands::Call& c) {
    if (auto manager = c.state->meetings) return manager->store();
    return MeetingStore(meetings_dir());
}

Reply session_reply(const session::MeetingSession& s) { return Reply(Json::parse(session::to_compact_json(s))); }

Outcome fail(std::string text) { return std::unexpected(Json(std::move(text))); }

}  // namespace

// ---- The library ------------------------------------------------------------------

Outcome cmd_list(commands::Call& c) {
    if (auto manager = c.state->meetings) {
        // Whatever the platform refused to create is asked for once more.
        upload::retry_refused_uploads();
        manager->wake_uploader();
    }
    Json rows = Json::array();
    for (const auto& row : store_of(c).list()) rows.push_back(Json::parse(row_json(row).dump()));
    return Reply(std::move(rows));
}

Outcome cmd_get(commands::Call& c) {
    auto loaded = store_of(c).load(c.args.str("id"));
    if (!loaded) return fail(loaded.error());
    return session_reply(*loaded);
}

Outcome cmd_delete(commands::Call& c) {
    const std::string& id = c.args.str("id");
    auto manager = c.state->meetings;
    // A meeting being stopped still has its captures and files in use.
    if (manager && manager->is_live(id)) return fail("stop the meeting before deleting it");
    const MeetingStore store = store_of(c);

    std::optional<std::string> remote_id;
    if (auto spool = upload::Spool::open(store, id))
        if (auto state = spool->load_state()) remote_id = state->remoteId;

    if (auto deleted = store.delete_meeting(id); !deleted) return fail(deleted.error());
    if (!remote_id) return Reply(nullptr);

    // The platform's access is built here (local work only) so that the
    // thread needs nothing of the application.
    std::unique_ptr<upload::HttpApi> api;
    try {
        upload::AppUploadEnv env(c.app);
        auto access = env.platform();
        if (auto* made = std::get_if<std::unique_ptr<upload::HttpApi>>(&access)) api = std::move(*made);
    } catch (const std::exception& e) {
        logging::warn("[meeting-upload] could not delete {} on the platform: {}", *remote_id, e.what());
    }
    // Signed out or no client: the meeting stays on the platform.
    if (!api) return Reply(nullptr);
    try {
        std::thread([api = std::shared_ptr<upload::HttpApi>(std::move(api)), remote = *remote_id] {
            auto removed = api->delete_meeting(remote);
            if (!removed) logging::warn("[meeting-upload] could not delete {} on the platform: {}", remote,
                                        removed.error().display());
        }).detach();
    } catch (const std::exception& e) {
        // The local meeting is gone already; the remote copy stays.
        logging::warn("[meeting-upload] could not delete {} on the platform: {}", *remote_id, e.what());
    }
    return Reply(nullptr);
}

Outcome cmd_open_folder(commands::Call&) {
    const auto dir = meetings_dir();
    // A folder that cannot be made is reported by the opener itself.
    (void)make_private_dirs(dir);
    auto launcher = platform::launcher::system();
    if (!launcher) return fail("no program opens folders on this computer");
    if (auto opened = launcher->open(dir.string()); !opened) return fail(opened.error());
    return Reply(nullptr);
}

Outcome cmd_capabilities(commands::Call& c) {
    bool microphone = false;
    try {
        if (auto host = capture::host()) microphone = host->default_input_device() != nullptr;
    } catch (const std::exception&) {
        microphone = false;
    }
    const bool supported = system_audio::imp::supported();
    const int access = system_audio::imp::access();
    Json reason = nullptr;
    if (!supported)
        reason = desktop_words::say("recording the other people needs macOS 14.4 or later");
    else if (access == 1)
        reason = system_audio::imp::needs_permission_text();
    Json reply = Json::object();
    // The start form's protocol value, kept as the pages know it.
    reply["platform"] = "macos";
    reply["microphone"] = microphone;
    reply["systemAudio"] = supported;
    reply["systemAudioReason"] = std::move(reason);
    reply["systemAudioPermission"] = access == 0;
    // Why the meeting helper cannot open on this desktop (null: it can).
    const auto helper = meeting_helper::unavailable(c.app);
    reply["helperUnavailable"] = helper ? Json(*helper) : Json(nullptr);
    return Reply(std::move(reply));
}

// ---- Summaries --------------------------------------------------------------------

namespace {

constexpr const char* kSummaryPrompt =
    "You summarize a single meeting transcript.\n"
    "\n"
    "Rules:\n"
    "- Use ONLY the transcript provided. It is the complete record of the meeting.\n"
    "- Never invent facts, decisions, owners, dates or numbers. If something was not said, it is not in your output.\n"
    "- Name an action item's owner only when the transcript says who owns it. Otherwise write the action without an "
    "owner.\n"
    "- Keep each bullet to one sentence and quote wording where it is precise.\n"
    "- If a section has nothing in it, write exactly: None.\n"
    "\n"
    "Output ONLY markdown with exactly these sections, in this order:\n"
    "## Summary\n"
    "(2-4 sentences: what the meeting was about and how it ended)\n"
    "## Key discussion points\n"
    "(- the substantive topics raised, in the order they came up)\n"
    "## Decisions\n"
    "(- decisions that were actually made; \"None.\" when nothing was decided)\n"
    "## Action items\n"
    "(- each as \"owner \u2014 action\" or \"action\" when no owner was named)\n"
    "## Open questions and follow-ups\n"
    "(- unresolved questions, parked topics, and what happens next)";

constexpr const char* kEmptyReply = "the platform returned an empty reply";

// "Summaries run on the Tovira platform, and {}." with the reason trimmed,
// its full stops at the end dropped and its first letter made small.
std::string refusal_sentence(std::string_view reason) {
    std::string r(textutil::trim_white_space(reason));
    while (!r.empty() && r.back() == '.') r.pop_back();
    if (!r.empty() && static_cast<unsigned char>(r[0]) < 0x80)
        r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return fmt::format("Summaries run on the Tovira platform, and {}.", r);
}

// The platform's summary of `s`, or the sentence the user is told.
std::expected<std::string, std::string> exchange(platform::framework::AppHandle& app, const config::AppConfig& settings,
                                                 const session::MeetingSession& s) {
    const std::string user = fmt::format("Meeting: {}\nStarted: {}\nEnded: {}\n\n<transcript>\n{}\n</transcript>",
                                         s.title, s.startedAt, s.endedAt.value_or("still recording"), s.transcript());
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["messages"] = nlohmann::ordered_json::array({
        {{"role", "system"}, {"content", kSummaryPrompt}},
        {{"role", "user"}, {"content", user}},
    });

    const std::string endpoint = transcribe::endpoint_of(settings);
    const std::string url = endpoint + "/agent";
    // The device token goes to the platform's own origin only.
    auto token = transcribe::credential_for(endpoint);
    if (!token || !pinning::is_platform(url))
        return std::unexpected(fmt::format("not signed in — sign in to {} on the platform", "summarize meetings"));
    auto client = http::client_for(endpoint, 180, transcribe::kMaxAgentReply);
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token->view())}};
    req.body = body.dump();

    // The settings as they are now: the user may have switched meanwhile.
    bool on_device = settings.mode == config::AppMode::Local;
    bool platform_backend = settings.sttBackend == config::SttBackend::OpenAiCompatible;
    if (auto state = app.try_state<app::AppState>()) {
        const auto now = state->settings_copy();
        on_device = now.mode == config::AppMode::Local;
        platform_backend = now.sttBackend == config::SttBackend::OpenAiCompatible;
    }
    if (auto why = transcribe::upload_refusal_now(app, on_device, platform_backend))
        return std::unexpected(refusal_sentence(*why));

    auto res = client->send(req);
    if (!res) return std::unexpected(transcribe::no_answer(res.error()));
    if (res->status < 200 || res->status > 299)
        return std::unexpected(fmt::format("platform {}", transcribe::status_text(res->status)));
    auto parsed = jsonutil::parse(res->body);
    if (!parsed) return std::unexpected(textutil::excerpt(parsed.error()));
    const nlohmann::json& j = *parsed;
    const auto ptr = nlohmann::json::json_pointer("/message/content");
    if (!j.contains(ptr) || !j[ptr].is_string()) return std::unexpected(std::string(kEmptyReply));
    // The summary is kept in the meeting's file and shown: without controls.
    std::string summary(textutil::trim_white_space(textutil::writable_text(j[ptr].get_ref<const std::string&>())));
    if (summary.empty()) return std::unexpected(std::string(kEmptyReply));
    return summary;
}

}  // namespace

Outcome cmd_summarize(commands::Call& c) {
    const std::string& id = c.args.str("id");
    const MeetingStore store = store_of(c);
    auto loaded = store.load(id);
    if (!loaded) return fail(loaded.error());
    // A meeting being stopped is still "running" in its file until it is
    // finalized; either way its transcript is not complete yet.
    auto manager = c.state->meetings;
    if (loaded->status == session::SessionStatus::Running || (manager && manager->is_live(id)))
        return fail("stop the meeting before summarizing");
    if (textutil::trim_white_space(loaded->transcript()).empty())
        return fail("this meeting has no transcript to summarize");

    const config::AppConfig settings = c.state->settings_copy();
    std::expected<std::string, std::string> outcome;
    try {
        outcome = exchange(c.app, settings, *loaded);
    } catch (const std::exception& e) {
        return fail(fmt::format("summary task failed: {}", e.what()));
    }
    // Sentences read as this desktop's, in the reply and in the file alike.
    if (!outcome) outcome = std::unexpected(desktop_words::say(outcome.error()));

    // Reloaded under the lock: what changed during the exchange is kept.
    std::lock_guard lock(store.lock());
    auto current = store.load(id);
    if (!outcome) {
        if (current) {
            current->summaryError = outcome.error();
            (void)store.save(*current);
        }
        return fail(outcome.error());
    }
    if (!current) return fail(current.error());
    if (current->status != session::SessionStatus::Finalized) return fail("the meeting is still recording");
    current->summary = *outcome;
    current->summaryError.reset();
    if (auto saved = store.save(*current); !saved) return fail(saved.error());
    return session_reply(*current);
}

// ---- The voice profile ------------------------------------------------------------

namespace {

// One request to the platform's voice profile, answered with its JSON; the
// sign-in sentence when there is no access.
std::expected<upload::Json, std::string> voiceprint_request(commands::Call& c, upload::HttpApi::Request request,
                                                            std::string_view sign_in) {
    upload::AppUploadEnv env(c.app);
    auto access = env.platform();
    auto* api = std::get_if<std::unique_ptr<upload::HttpApi>>(&access);
    if (!api || !*api) return std::unexpected(std::string(sign_in));
    auto answer = (*api)->send(request);
    if (!answer) return std::unexpected(answer.error().display());
    return std::move(*answer);
}

}  // namespace

Outcome cmd_voiceprint_status(commands::Call& c) {
    auto answer = voiceprint_request(c, {"GET", "/voiceprint", {}, std::nullopt, std::nullopt},
                                     "Sign in to see your voice profile.");
    if (!answer) return fail(answer.error());
    // Passed on as it came: the reader bounded its depth, so the copy is shallow.
    return Reply(Json(std::move(*answer)));
}

Outcome cmd_voiceprint_consent(commands::Call& c) {
    auto answer = voiceprint_request(c, {"GET", "/voiceprint/consent", {}, std::nullopt, std::chrono::seconds(5)},
                                     "Sign in to change this.");
    if (!answer) return fail(answer.error());
    auto state = upload::consent_state(*answer);
    if (!state) return fail(state.error().display());
    return Reply(*state);
}

Outcome cmd_voiceprint_set_consent(commands::Call& c) {
    const upload::Json body = {{"allow", c.args.boolean("allow")}};
    auto answer = voiceprint_request(
        c, {"PUT", "/voiceprint/consent", {{"Content-Type", "application/json"}}, body.dump(), std::nullopt},
        "Sign in to change this.");
    if (!answer) return fail(answer.error());
    auto state = upload::consent_state(*answer);
    if (!state) return fail(state.error().display());
    return Reply(*state);
}

Outcome cmd_voiceprint_reset(commands::Call& c) {
    auto answer = voiceprint_request(c, {"DELETE", "/voiceprint", {}, std::nullopt, std::nullopt},
                                     "Sign in to reset your voice profile.");
    if (!answer) return fail(answer.error());
    const upload::Json& v = *answer;
    return Reply(v.is_object() && v.contains("deleted") && v["deleted"].is_boolean() && v["deleted"].get<bool>());
}

}  // namespace meeting
