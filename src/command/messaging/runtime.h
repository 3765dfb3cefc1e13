// The chat-message flow of a voice command: the request read from the
// instruction, the live session (answers to the service's question and
// spoken revisions), the platform's draft or the local fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command/messaging/api.h"
#include "command/messaging/apps.h"
#include "command/messaging/context.h"
#include "finalize/neighbours.h"
#include "platform/framework.h"

namespace command {
struct Capture;
}

namespace command::messaging {

enum class MessagingTone { Neutral, Casual, Polished, Professional, Concise };
// "neutral", "casual", "polished", "professional", "concise".
std::string_view tone_name(MessagingTone tone);
// The first list (professional, polished, casual, concise) with a whole
// word in the lower-cased instruction; else neutral.
MessagingTone tone_from_command(std::string_view instruction);

enum class ChatWorkflow { Message, ChannelPost, ReplyOpen };
std::string_view workflow_name(ChatWorkflow w);  // "message", "channel_post", "reply_open"

struct ChatTarget {
    enum class Kind { Person, Channel, OpenChat };
    Kind kind = Kind::OpenChat;
    std::string name;  // the person's or the channel's
    bool operator==(const ChatTarget&) const = default;
};
std::string_view target_kind_name(ChatTarget::Kind k);  // "person", "channel", "open_chat"

struct MessagingIntent {
    ChatWorkflow workflow = ChatWorkflow::Message;
    std::optional<apps::ChatApp> app;  // the app the instruction names
    ChatTarget target;
    std::optional<std::string> content;
    MessagingTone tone = MessagingTone::Neutral;
    std::string instruction;  // trimmed
};

// The instruction read locally (workflow, target, content, tone, the app it
// names).
MessagingIntent parse_intent(std::string_view instruction);

}  // namespace command::messaging

namespace command::messaging::runtime {

namespace fw = platform::framework;
using Draft = finalize::neighbours::Draft;

inline constexpr std::chrono::seconds kSessionLife{1740};

struct Session {
    std::string draft;
    std::optional<std::string> session_id;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    bool awaiting_answer = false;
};

std::mutex& session_mutex();
std::optional<Session>& session_slot();
bool is_live(const Session& session, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Sets `at` to now and stores the session.
void keep_session(Session session);
// With the lock held and a session stored: it has a draft and an id, and the
// field text has the same words.
bool is_revision(const std::optional<std::string>& field_text);

std::optional<Draft> finish(fw::AppHandle& app, Session session, const api::Result& result,
                            const std::optional<std::string>& fallback, bool revision);

std::optional<Draft> run(fw::AppHandle& app, uint64_t dictation_id, const std::string& spoken,
                         const Capture* capture, const std::optional<context::ChatContext>& chat,
                         const std::optional<std::string>& previous);

void reset_for_tests();

}  // namespace command::messaging::runtime
