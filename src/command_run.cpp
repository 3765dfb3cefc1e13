// The voice-command dispatcher: one finished command dictation becomes an
// e-mail draft, a chat message, a revision of the last draft or the answer
// to a question the platform asked, read against the window the user spoke
// over.
#include "command.h"

#include <array>

#include <fmt/format.h>

#include "auth.h"
#include "command/email.h"
#include "command/email/api.h"
#include "command/messaging/detect.h"
#include "command/messaging/runtime.h"
#include "hotkey_tap.h"
#include "logging.h"
#include "stt/engine.h"
#include "textunits.h"
#include "textutil.h"

namespace command {

namespace {

namespace detect = messaging::detect;
namespace chat_runtime = messaging::runtime;

constexpr std::chrono::seconds kCaptureWait{8};

bool blank_text(std::string_view text) { return textutil::trim_white_space(text).empty(); }

// A word of the instruction (a run of letters and digits) is one of the
// chat shorthands, ASCII case ignored.
bool names_chat_shorthand(std::string_view text) {
    // Shorter than the list of messaging verbs, because chat_claim accepts these words even with
    // no chat in front. "tell" and "send" are not among them.
    static constexpr std::array<std::string_view, 4> kWords{"dm", "msg", "ping", "message"};
    auto matches = [](std::string_view word) {
        for (std::string_view w : kWords) {
            if (word.size() != w.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < w.size() && same; ++i) {
                char c = word[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                same = c == w[i];
            }
            if (same) return true;
        }
        return false;
    };
    std::size_t start = std::string_view::npos;
    // Runs up to and including the end of the text, where word_char is false and a word still open
    // gets compared. In "please DM Anna" the run "DM" folds to "dm" and matches.
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t len = 1;
        const bool word_char = i < text.size() && detect::is_alnum(textutil::decode_utf8_at(text, i, len));
        if (word_char) {
            if (start == std::string_view::npos) start = i;
        } else if (start != std::string_view::npos) {
            if (matches(text.substr(start, i - start))) return true;
            start = std::string_view::npos;
        }
        if (i == text.size()) break;
        // Moves on by at least one byte whatever length was decoded, so the loop can't stall.
        i += std::max<std::size_t>(len, 1);
    }
    return false;
}

// Why the chat flow takes the command (step g), or none.
std::optional<std::string_view> chat_claim(std::string_view instruction, bool chat_in_front) {
    // Goes from the clearest sign to the weakest. A named app claims the command over any window,
    // a channel or a messaging verb only with a chat in front, and a shorthand again anywhere. The
    // text returned is used for the log; the flow depends only on its presence.
    if (detect::app_mention(instruction)) return "command";
    if (chat_in_front && detect::extract_channel(instruction)) return "command";
    if (chat_in_front && (detect::has_messaging_verb(instruction) || detect::is_open_chat_reply(instruction)))
        return "context";
    if (names_chat_shorthand(instruction)) return "command";
    return std::nullopt;
}

// Holds references to the arguments and locals of run(), so it must not outlive that call.
struct Inputs {
    fw::AppHandle& app;
    uint64_t id;
    const std::string& instruction;
    const std::optional<std::string>& previous;
    const std::optional<Capture>& capture;
    const Reading& reading;
};

std::optional<nlohmann::json> app_description(const std::optional<Capture>& capture) {
    if (!capture || !capture->bundle_id) return std::nullopt;
    std::optional<std::string> name;
    // The name is looked up only for a positive process id; otherwise the description carries the
    // bundle id without a name.
    if (capture->pid > 0) name = focus::macos::running_app_string(capture->pid, "localizedName");
    auto json = stt::AppRef{*capture->bundle_id, std::move(name)}.to_json();
    if (!json || json->is_null() || (json->is_object() && json->empty())) return std::nullopt;
    return json;
}

std::optional<Draft> email_flow(const Inputs& in, bool from_button) {
    const std::string instruction(textutil::trim_white_space(in.instruction));
    in.app.emit("command-status", "Reading the window…");
    logging::info("[email] {} chars of instruction over pid {} ({})", textunits::scalar_count(instruction),
                  in.capture ? in.capture->pid : 0,
                  in.capture && in.capture->bundle_id ? *in.capture->bundle_id : std::string("?"));
    // Null both when nothing was read and when only a mail client was recognised; the draft is
    // then built from an empty context.
    const ComposeContext* compose = std::get_if<ComposeContext>(&in.reading);
    if (compose) {
        logging::info(
            "[email] compose: client={} new={} subject={} chars, draft={} chars, thread={} msgs, screen={} chars",
            compose->client.id(), compose->is_new ? "true" : "false", textunits::scalar_count(compose->subject),
            textunits::scalar_count(compose->current_body), compose->thread.size(),
            textunits::scalar_count(compose->screen_text));
    }

    const auto token = auth::current_device_token();
    if (!token || token->empty()) {
        // A fresh session without an id: nothing is kept, the slot is left alone.
        const email::api::Result signed_out =
            std::unexpected(email::api::ApiError{email::api::ApiError::Kind::SignedOut, {}});
        return email::finish(in.app, email::Session{}, signed_out, false);
    }
    const std::string endpoint = auth::server_url() + "/v1";

    // An answer to the platform's pending question.
    std::optional<email::Session> answered;
    {
        // The lock covers only the look at the slot. The session is moved out so that the request
        // below runs without holding the mutex.
        std::lock_guard lock(email::session_mutex());
        auto& slot = email::session_slot();
        if (slot && !email::is_live(*slot)) {
            slot.reset();
        } else if (slot && slot->question) {
            // Moving from the optional's value leaves the optional engaged, so the reset is what
            // really empties the slot.
            answered = std::move(*slot);
            slot.reset();
        }
    }
    if (answered) {
        if (instruction.empty()) {
            // Copied before the session is moved back into the slot, since the message below still
            // needs the text. Keeping the session lets the next dictation answer the same
            // question.
            const std::string question = answered->question.value_or("");
            email::keep_session(std::move(*answered));
            message(in.app, fmt::format("I didn’t catch that. {} Press your shortcut to answer.", question));
            return std::nullopt;
        }
        in.app.emit("command-status", "Writing…");
        auto result = email::api::follow_up(endpoint, token->view(), answered->session_id, instruction);
        return email::finish(in.app, std::move(*answered), result, false);
    }

    // The button alone is a full request: an empty instruction then still goes on to a draft made
    // from the window.
    if (instruction.empty() && !from_button) {
        message(in.app, "I didn’t hear anything. Press your shortcut and say what the email should say.");
        return std::nullopt;
    }

    std::optional<email::Session> revised;
    {
        // Looks at the slot again under the lock, as it may have changed since run() made its
        // choice. A session that is no longer live is dropped and a fresh draft follows. An empty
        // instruction never revises.
        std::lock_guard lock(email::session_mutex());
        auto& slot = email::session_slot();
        if (slot) {
            if (!email::is_live(*slot)) {
                slot.reset();
            } else if (!instruction.empty() && email::is_revision(*slot, in.previous)) {
                revised = std::move(*slot);
                slot.reset();
            }
        }
    }
    if (revised) {
        in.app.emit("command-status", "Revising…");
        auto result = email::api::follow_up(endpoint, token->view(), revised->session_id, instruction);
        return email::finish(in.app, std::move(*revised), result, true);
    }

    const ComposeContext fallback{};
    in.app.emit("command-status", "Writing…");
    const auto body = generate_body(compose ? *compose : fallback, instruction, app_description(in.capture));
    auto result = email::api::post(endpoint + "/command/email/generate", token->view(), body);
    // A first draft has no session that could expire, so this error is taken to mean that the
    // server lacks the endpoint and is reported in those words.
    if (!result && result.error().kind == email::api::ApiError::Kind::SessionExpired)
        result = std::unexpected(email::api::ApiError::failed("this server doesn't write emails yet"));
    return email::finish(in.app, email::Session{}, result, false);
}

// The capture goes on as a pointer that is null when there is none; it points into run()'s local
// and is valid for this call only.
std::optional<Draft> chat_flow(const Inputs& in, const std::optional<messaging::context::ChatContext>& chat) {
    return chat_runtime::run(in.app, in.id, in.instruction, in.capture ? &*in.capture : nullptr, chat, in.previous);
}

// Step a: the "Write Email…" marker names this dictation. A marker older
// than this dictation is stale and only cleared.
bool takes_button_marker(uint64_t id) {
    uint64_t marker = email::BUTTON_SESSION.load();
    // A marker above this id belongs to a later dictation and is left in place. For dictation 7,
    // marker 7 is cleared and taken, 5 is cleared and refused, and 9 stays.
    if (marker == 0 || marker > id) return false;
    const uint64_t seen = marker;
    // Clears the marker only if it still holds the value read, so one set in the meantime
    // survives. A failed exchange writes the current value into `marker`, which is why the
    // comparison below uses `seen`.
    const bool swapped = email::BUTTON_SESSION.compare_exchange_strong(marker, 0);
    return swapped && seen == id;
}

// The answer holds only while the lock does, so email_flow checks the slot again before it takes
// the session.
bool email_question_pending() {
    std::lock_guard lock(email::session_mutex());
    const auto& slot = email::session_slot();
    return slot && slot->question && email::is_live(*slot);
}

bool email_revision(const std::optional<std::string>& previous) {
    std::lock_guard lock(email::session_mutex());
    const auto& slot = email::session_slot();
    return slot && email::is_revision(*slot, previous);
}

bool chat_session_claims(const std::optional<std::string>& previous) {
    std::lock_guard lock(chat_runtime::session_mutex());
    const auto& slot = chat_runtime::session_slot();
    // A live chat session claims the dictation if it waits for an answer or if the words revise
    // its last message. chat_runtime::is_revision is called with the session mutex held.
    return slot && chat_runtime::is_live(*slot) && (slot->awaiting_answer || chat_runtime::is_revision(previous));
}

}  // namespace

std::optional<Draft> run(fw::AppHandle& app, uint64_t dictation_id, const std::string& instruction,
                         const std::optional<std::string>& previous) {
    const std::optional<Capture> capture = take_capture(dictation_id, kCaptureWait);

    std::optional<messaging::context::ChatContext> chat;
    Reading reading;
    // Without a snapshot `chat` and `reading` keep their initial state, and the choice below rests
    // on the open sessions and the spoken words.
    if (capture && capture->snapshot) {
        chat = read_chat(*capture->snapshot, capture->bundle_id);
        reading = read_email(*capture->snapshot, capture->bundle_id);
    }
    const Inputs in{app, dictation_id, instruction, previous, capture, reading};

    // Comes first because it also uses up the marker. The open sessions follow before the words
    // are looked at, so a short answer such as "tomorrow" reaches the flow that asked.
    if (takes_button_marker(dictation_id)) return email_flow(in, true);
    if (email_question_pending()) return email_flow(in, false);
    if (email_revision(previous)) return email_flow(in, false);
    if (chat_session_claims(previous)) return chat_flow(in, chat);

    const bool blank = blank_text(instruction);
    const bool about_email = detect::mentions_email(instruction);
    const bool chat_in_front = chat && chat->application != messaging::apps::ChatApp::Unknown;
    // With the caret in a message box no messaging verb is needed: "running ten minutes late" goes
    // to the chat. An instruction that mentions e-mail, or a blank one, is left to the tests
    // below.
    if (chat_in_front && chat->composer_focused && !about_email && !blank) {
        logging::info("[messaging] claimed: in a message box");
        return chat_flow(in, chat);
    }
    if (!blank && !about_email) {
        if (auto why = chat_claim(instruction, chat_in_front)) {
            logging::info("[messaging] claimed: {}", *why);
            return chat_flow(in, chat);
        }
    }
    // A mail client without an open compose isn't enough for the e-mail flow; it takes a
    // ComposeContext or a mention of e-mail. Everything else ends in the chat flow, blank
    // instructions included.
    if (!std::holds_alternative<ComposeContext>(reading) && !about_email) return chat_flow(in, chat);
    return email_flow(in, false);
}

}  // namespace command
