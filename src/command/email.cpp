// The e-mail drafting session: the one live draft conversation, how an answer
// of the service becomes a draft, a question or a message, and the menu's
// "Write Email…" entry.
#include "command/email.h"

#include <string_view>
#include <utility>
#include <vector>

#include "app.h"
#include "app_session.h"
#include "command.h"
#include "command/messaging/runtime.h"
#include "http.h"
#include "logging.h"
#include "runtime.h"
#include "textutil.h"

namespace command::email {

std::atomic<uint64_t> BUTTON_SESSION{0};

namespace {

// The words of `text`: the pieces between runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        if (const std::size_t ws = textutil::white_space_length_at(text, i); ws > 0) {
            if (i > start) words.push_back(text.substr(start, i - start));
            i += ws;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

std::string joined_question(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.push_back(' ');
        out += part;
    }
    return out;
}

// Only one spoken question is pending at a time: a chat session that waits
// for its answer is dropped before the e-mail service's question is asked.
void drop_chat_waiting_for_answer() {
    std::lock_guard lock(messaging::runtime::session_mutex());
    auto& chat = messaging::runtime::session_slot();
    if (chat && chat->awaiting_answer) chat.reset();
}

// The platform's id of a draft names a path of its own ("{}/command/email/
// generate/{id}"): an id that cannot ("", ".", "..") could never be answered
// or revised, so a session with one is never kept.
bool usable_id(const std::string& id) { return http::path_segment(id).has_value(); }

constexpr const char* kNoUsableId = "the platform gave no usable draft id";

}  // namespace

std::mutex& session_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<Session>& session_slot() {
    static std::optional<Session> slot;
    return slot;
}

bool is_live(const Session& session, std::chrono::steady_clock::time_point now) {
    if (session.at > now) return true;
    return now - session.at < kSessionLife;
}

void keep_session(Session session) {
    std::optional<Session> dropped;
    {
        std::lock_guard lock(session_mutex());
        dropped = std::exchange(session_slot(), std::move(session));
    }
}

bool is_revision(const Session& session, const std::optional<std::string>& field_text,
                 std::chrono::steady_clock::time_point now) {
    if (!is_live(session, now)) return false;
    if (!field_text || session.draft.empty()) return false;
    return words_of(*field_text) == words_of(session.draft);
}

std::optional<Draft> finish(fw::AppHandle& app, Session session, const api::Result& result, bool revision) {
    if (!result) {
        const api::ApiError& error = result.error();
        logging::warn("[email] platform: {}", error.debug());
        // A draft that still lives on the platform stays revisable; one whose
        // id names no draft ends here, pending question and all.
        if (error.kind != api::ApiError::Kind::SessionExpired && usable_id(session.session_id))
            keep_session(std::move(session));
        command::message(app, error.user_message());
        return std::nullopt;
    }

    const api::Turn& turn = *result;
    session.session_id = turn.session_id;
    session.at = std::chrono::steady_clock::now();

    const bool usable = usable_id(session.session_id);
    if (!usable)
        logging::warn("[email] the session id {} cannot name a path \u2014 the session ends",
                      textutil::excerpt(nlohmann::json(session.session_id)
                                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));

    if (turn.question && !turn.question->empty()) {
        if (!usable) {
            // Its answer could never be sent: not asked, and no later command
            // is taken for the answer.
            command::message(app, api::ApiError::failed(kNoUsableId).user_message());
            return std::nullopt;
        }
        std::string question = joined_question(*turn.question);
        session.question = question;
        keep_session(std::move(session));
        drop_chat_waiting_for_answer();
        command::ask(app, question);
        return std::nullopt;
    }

    session.question.reset();
    std::string text(textutil::trim_white_space(turn.body));
    session.draft = text;
    if (usable) keep_session(std::move(session));

    std::optional<std::string> subject;
    if (turn.subject) {
        std::string trimmed(textutil::trim_white_space(*turn.subject));
        if (!trimmed.empty()) subject = std::move(trimmed);
    }
    return Draft{std::move(text), std::move(subject), revision};
}

void start_from_button(fw::AppHandle& app) {
    fw::AppHandle* handle = &app;
    runtime::spawn([handle] {
        // Not while the program closes its sessions.
        app::AppUse use;
        if (!use) return;
        auto state = handle->try_state<app::AppState>();
        app::start_dictation(*handle, app::DictationKind::Command, [state](app::SessionResult started) {
            if (!started) {
                logging::error("[email] could not start listening: {}", started.error());
                return;
            }
            // The id the dictation just received.
            if (state) BUTTON_SESSION.store(state->command_session.load());
        });
    });
}

void reset_for_tests() {
    {
        std::lock_guard lock(session_mutex());
        session_slot().reset();
    }
    BUTTON_SESSION.store(0);
}

}  // namespace command::email
