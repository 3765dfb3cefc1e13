// A stand-in for the product's platform on the loopback HTTPS test server:
// accounts with passwords, devices with a limit, device tokens, the account
// routes, health, latency telemetry, and Google's side of the sign-in (codes
// bound to a PKCE challenge, identity tokens after a device-limit reply).
//
//   testsupport::FakePlatform platform;            // listening, not yet the platform
//   testsupport::AsPlatform as(platform.server()); // point the program at it
//   platform.add_account("a@example.com", "pw");
//   platform.fail_next("GET", "/v1/auth/me", FakePlatform::unauthorized());
//
// Every switch replaces the reply of one route: `fail_next` once,
// `fail_always` until `clear_faults`. `before` runs a test's code inside the
// server while the next request of a route waits for its reply (to
// interleave operations); it runs once, and must not itself wait for a
// request to this server.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/flac_decode.h"
#include "support/https_server.h"

namespace testsupport {

class FakePlatform {
public:
    using Json = nlohmann::json;

    struct Device {
        std::string id;
        std::string name;
        std::string platform;
        std::string fingerprint;
        std::string last_seen_at = "2024-05-01T10:00:00Z";
    };

    FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    TestServer& server() { return server_; }

    // ---- Accounts
    void add_account(const std::string& email, const std::string& password, bool verified = false);
    void set_verified(const std::string& email, bool verified);
    // Adds a device signed in elsewhere; returns its id.
    std::string add_device(const std::string& email, const std::string& name);
    std::vector<Device> devices(const std::string& email) const;
    bool account_exists(const std::string& email) const;
    // Signs a device in directly (no request) and returns its new token: for
    // interleavings that need a valid token inside a handler.
    std::string issue_token(const std::string& email, const std::string& fingerprint = "direct");
    std::size_t device_limit = 3;

    // ---- Tokens
    bool token_valid(const std::string& token) const;
    std::vector<std::string> revoked_tokens() const;
    // Every device token this platform ever handed out.
    std::vector<std::string> issued_tokens() const;

    // ---- Switches
    void fail_next(const std::string& method, const std::string& path, ServerResponse reply);
    void fail_always(const std::string& method, const std::string& path, ServerResponse reply);
    void clear_faults();
    void before(const std::string& method, const std::string& path, std::function<void(const ServerRequest&)> hook);

    static ServerResponse unauthorized(std::string body = {});
    static ServerResponse account_deleted(int status = 401, std::optional<std::string> message = std::nullopt);
    static ServerResponse rate_limited(std::optional<std::string> message = std::nullopt);
    static ServerResponse device_limit_reply(const std::vector<Device>& devices,
                                             std::optional<std::string> id_token = std::nullopt);
    static ServerResponse malformed(int status = 200, std::string body = "{\"device_token\": ");
    static ServerResponse server_error(int status = 500);
    static ServerResponse slow(std::chrono::milliseconds delay, ServerResponse reply);
    static ServerResponse dropped();

    // ---- Dictation
    // How the dictation routes answer; change it under `script_dictation`.
    struct DictationScript {
        std::string text = "hello from the platform";
        Json start_extra = Json::object();  // merged into the start reply
        Json frame_ms = 1000;               // null: left out of the start reply
        Json finalize_frames = 0;
        std::chrono::milliseconds frame_delay{0};
        std::chrono::milliseconds finalize_delay{0};
        // The platform's own timing report in a result.
        Json latency = {{"asr_ms", 42}};
        // Replies for frame `seq`, one per request, before it is accepted.
        std::map<std::uint32_t, std::deque<ServerResponse>> frame_faults;
        // Every frame request gets this reply (for example 404) while set.
        std::optional<ServerResponse> every_frame;
        // Frames answered 200 but forgotten (once each): finalize then lists them missing.
        std::set<std::uint32_t> lose_frames;
        // Replies for the finalize requests, one per request, before the real answer.
        std::deque<ServerResponse> finalize_faults;
        // The one-shot reply when set.
        std::optional<ServerResponse> oneshot_reply;
        // Whether one-shot uploads keep their samples (long files: off).
        bool keep_oneshot_audio = true;
        // What the agent chat ("/v1/agent") answers as the message content.
        std::string agent_content = "## Summary\nA short recording.\n## Key points\n- It was heard.\n## Action items\n- none";
    };
    void script_dictation(const std::function<void(DictationScript&)>& edit);

    struct Frame {
        std::vector<std::int16_t> samples;  // decoded from the FLAC received
        bool speech = false;
        bool inline_frame = false;  // came inside the finalize request
    };
    struct DictationSession {
        std::string id;
        Json start_meta;
        std::optional<std::string> start_bearer;
        std::map<std::uint32_t, Frame> frames;
        std::vector<std::uint32_t> chunk_requests;  // seq of every chunk request, in arrival order
        std::vector<std::string> flac_errors;       // frames that did not decode
        std::vector<Json> finalize_bodies;
        std::vector<std::optional<std::string>> session_headers;  // of chunk/finalize/delete
        bool finalized = false;
        int deletes = 0;
        // Frames 0..total-1 joined (a missing frame contributes nothing).
        std::vector<std::int16_t> audio(std::uint32_t total) const;
    };
    struct OneShot {
        Json meta;
        std::string meta_type;
        std::string audio_name;
        std::string audio_type;
        std::vector<float> audio;
        std::optional<std::string> authorization;
        std::optional<std::string> user_agent;
    };
    std::vector<DictationSession> dictation_sessions() const;
    std::vector<OneShot> oneshots() const;
    // The agent chat requests: their JSON bodies and bearer headers.
    struct AgentRequest {
        Json body;
        std::optional<std::string> authorization;
    };
    std::vector<AgentRequest> agent_requests() const;
    // The correction reports ("/v1/corrections"): their JSON bodies and
    // bearer headers. Each is answered with `correction_answer` (a decision
    // of "rejected" with no learned words until a test sets another).
    struct CorrectionReport {
        Json body;
        std::optional<std::string> authorization;
    };
    std::vector<CorrectionReport> corrections() const;
    void set_correction_answer(Json answer);

    // ---- Selection tools: "/v1/polish-selection", "/v1/summarize-selection",
    // "/v1/refine" and each offer's "/v1/refine/{refine_id}/outcome" (routed
    // for every refine_id an answer names). Every request is recorded with
    // its path; each path answers its set answer (polish: {"changed":false},
    // summary: {"summary":"A short summary."}, refine: {"changed":false},
    // outcome: {}) until a test sets another. Unsigned requests get 401.
    // Voice commands go the same way: "/v1/command/email/generate" and
    // "/v1/command/messaging/draft" answer their set answer ({} until set);
    // an answer that names a "session_id" opens that session's follow-up
    // path ("{path}/{percent-encoded id}"), recorded and answered likewise.
    // A status reply: `fail_always("POST", path, reply)`.
    struct ToolRequest {
        std::string path;
        Json body;
        std::optional<std::string> authorization;
    };
    std::vector<ToolRequest> tool_requests(const std::string& path) const;
    void set_tool_answer(const std::string& path, Json answer);

    // ---- Learning: the account's instructions ("/v1/instructions") and the
    // words learned from its corrections ("/v1/dictionary"), each item at
    // its collection's path followed by its id as one percent-encoded
    // segment. Removals answer 204 without a body, as the platform does.
    struct Instruction {
        std::string id;
        std::string text;
    };
    struct LearnedWord {
        std::string id;
        std::string word;
        std::optional<std::string> misheard_as;
        std::optional<std::uint32_t> count;  // none: left out of the list
    };
    // Adds an instruction (an id of its own when none is given); its id.
    std::string add_instruction(const std::string& email, const std::string& text,
                                std::optional<std::string> id = std::nullopt);
    void add_learned(const std::string& email, LearnedWord word);
    std::vector<Instruction> instructions(const std::string& email) const;
    std::vector<LearnedWord> learned(const std::string& email) const;
    std::size_t max_instructions = 20;

    // ---- Google's side
    // What Google hands the browser after the user picks `email`: a code
    // bound to the PKCE challenge and the redirect address.
    std::string google_code(const std::string& challenge, const std::string& redirect_uri, const std::string& email);

    // ---- Observations
    std::vector<ServerRequest> requests() const { return server_.requests(); }
    std::size_t count(const std::string& path) const { return server_.request_count(path); }
    std::vector<Json> latency_batches() const;
    std::vector<std::string> reset_mails() const;

private:
    struct Account {
        std::string password;
        bool verified = false;
        bool deleted = false;
        std::vector<Device> devices;
        std::vector<Instruction> instructions;
        std::vector<LearnedWord> learned;
    };
    struct TokenInfo {
        std::string email;
        std::string device_id;
    };
    struct GoogleCode {
        std::string challenge;
        std::string redirect_uri;
        std::string email;
    };
    using Key = std::pair<std::string, std::string>;

    void serve(const std::string& method, const std::string& path,
               std::function<ServerResponse(const ServerRequest&)> handler);
    ServerResponse sign_in(const std::string& email, const Json& device, const ServerRequest& request, bool google);
    std::optional<TokenInfo> bearer(const ServerRequest& request) const;  // caller holds mutex_
    std::string mint(const std::string& email, const std::string& device_id);  // caller holds mutex_
    Json device_list(const Account& account, const std::string& own) const;
    void drop_device(Account& account, const std::string& id);  // caller holds mutex_
    void register_device_route(const std::string& id);
    void register_dictation_routes(const std::string& id);
    void register_instruction_route(const std::string& id);
    void register_learned_route(const std::string& id);
    ServerResponse on_chunk(const std::string& id, const ServerRequest& r);
    ServerResponse on_finalize(const std::string& id, const ServerRequest& r);

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, TokenInfo> tokens_;
    std::vector<std::string> issued_;
    std::vector<std::string> revoked_;
    std::map<std::string, GoogleCode> codes_;
    std::map<std::string, std::string> id_tokens_;  // identity token -> e-mail
    std::vector<Json> latency_;
    std::vector<std::string> reset_mails_;
    std::map<Key, std::deque<ServerResponse>> once_;
    std::map<Key, ServerResponse> always_;
    std::map<Key, std::function<void(const ServerRequest&)>> hooks_;
    int next_device_ = 1;
    int next_item_ = 1;
    DictationScript script_;
    std::vector<DictationSession> dictations_;
    std::vector<OneShot> oneshots_;
    std::vector<AgentRequest> agent_requests_;
    std::vector<CorrectionReport> corrections_;
    std::vector<ToolRequest> tool_requests_;
    std::map<std::string, Json> tool_answers_;
    std::set<std::string> outcome_routes_;
    void register_outcome_route(const std::string& refine_id);  // caller holds no lock
    void register_session_route(const std::string& base, const std::string& session_id);  // no lock held
    ServerResponse tool(const std::string& path, const ServerRequest& r);
    Json correction_answer_ = {{"decision", "rejected"}, {"reason", "not enough evidence"}, {"learned", Json::array()}};

    TestServer server_;
};

}  // namespace testsupport
