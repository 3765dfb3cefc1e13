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

#include <atomic>
#include <chrono>
#include <cstdint>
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

    // ---- Voice profile: "/v1/voiceprint" (GET: {"exists", "consent"};
    // DELETE: {"deleted": whether a profile existed}, which it then does not)
    // and "/v1/voiceprint/consent" (GET: {"consent"}; PUT {"allow": bool}:
    // the consent becomes "on" or "off" and is answered). Unsigned requests
    // get 401. The state starts without a profile and with "unset".
    void set_voiceprint(bool exists, std::string consent);
    bool voiceprint_exists() const;
    std::string voiceprint_consent() const;
    // The bodies of the consent PUTs, in order.
    std::vector<Json> consent_puts() const;

    // ---- Meetings: POST "/v1/meetings" hands out an id ("rm-1", "rm-2", …,
    // or the one set with `next_meeting_id`) and opens that meeting's routes
    // below "/v1/meetings/{id as one percent-encoded segment}": PUT
    // "chunks/{mic|system}/{seq}" (seq 0..kMaxMeetingChunk), POST "end", GET
    // and DELETE. A chunk after the end gets 409 "meeting_ended"; every route
    // of a deleted meeting gets 404 "not_found"; unsigned requests get 401.
    // GET answers {"status":"recording"} until the end, then
    // {"status":"processing","stage":"transcribing"}, unless a reply is set
    // (`set_meeting_reply` for one meeting, `set_meetings_result` for every
    // ended one: that object with "status":"done").
    // `meeting_faults` queues replies for a kind of route ("create", "chunk",
    // "end", "get", "delete"), answered before the real ones (a 5xx burst:
    // N copies); a faulted request changes nothing. `meeting_delay` holds
    // back every real answer.
    // `set_client_refs`: by default every create makes a meeting; a platform
    // that dedupes "client_ref" answers a create whose reference a meeting
    // not deleted already holds with 409 "duplicate_client_ref", which in
    // `Named` mode also carries that meeting's "meeting_id".
    static constexpr std::uint32_t kMaxMeetingChunk = 1023;
    enum class ClientRefs { Kept, Refused, Named };
    struct MeetingChunk {
        std::string source;
        std::uint32_t seq = 0;
        std::optional<std::string> content_type;
        std::optional<std::string> start_ms;
        std::optional<std::string> end_ms;
        std::optional<std::string> route;
        std::optional<std::string> authorization;
        std::size_t bytes = 0;
    };
    struct RemoteMeeting {
        std::string id;
        Json create_body;
        std::optional<std::string> create_content_type;
        std::optional<std::string> authorization;
        std::vector<MeetingChunk> chunks;           // accepted, in arrival order
        std::map<std::string, int> chunk_requests;  // "mic/3" -> requests that reached the route
        int ends = 0;
        int gets = 0;
        int deletes = 0;
        bool ended = false;
        bool deleted = false;
        std::optional<Json> reply;  // what GET answers when set
    };
    static ServerResponse meeting_error(int status, const std::string& code);
    void next_meeting_id(std::string id);
    void set_meeting_reply(const std::string& id, Json reply);
    void set_meetings_result(std::optional<Json> result);
    void meeting_faults(const std::string& kind, std::deque<ServerResponse> replies);
    void set_meeting_delay(std::chrono::milliseconds delay);
    void set_client_refs(ClientRefs mode);
    std::vector<RemoteMeeting> meetings() const;
    std::optional<RemoteMeeting> meeting(const std::string& id) const;

    // ---- Live helper suggestions: POST "/v1/meetings/helper/suggest" answers
    // the set reply (200 {"suggestions":[],"topic":""} until a test sets
    // another: any status and body text), each answer held back by the set
    // delay. Every signed request is recorded as it came; unsigned requests
    // get 401.
    struct HelperSuggestRequest {
        std::string body;
        Json json;  // the body as JSON (discarded when it is not)
        std::optional<std::string> authorization;
        std::optional<std::string> content_type;
    };
    void set_helper_suggest_reply(int status, std::string body);
    void set_helper_suggest_delay(std::chrono::milliseconds delay);
    std::vector<HelperSuggestRequest> helper_suggest_requests() const;

    // ---- Practice: every route under "/v1/practice" answers what a test
    // scripted for its method and path (the path as sent, percent-encoded,
    // without the query): the queued replies answer one request each and
    // the last one answers every request after it (a speech session's
    // scoring "pending", then "done"). Unsigned requests get 401
    // {"error":"unauthorized"}; a path never scripted gets 404. Every signed
    // request is recorded as it came (uploads included).
    // Listening audio: "/v1/practice/listening/samples/{id}/audio" of a sample
    // set with `set_listening_sample` answers its audio directly, or a 302
    // to the second host (absolute: "http://127.0.0.1:PORT/audio/{id}"), or a
    // 302 to "/media/listening/{id}" on the platform itself (relative), or a
    // 302 without Location (nowhere). The second host is plain HTTP on
    // another loopback address; it serves the samples' audio to anyone.
    enum class SampleRoute { Direct, OtherHost, SamePlatform, NoLocation };
    struct PracticeRequest {
        std::string method;
        std::string target;  // path and query as sent
        std::string body;
        HeaderList headers;
        std::optional<std::string> authorization;
    };
    void script_practice(const std::string& method, const std::string& path, std::deque<ServerResponse> replies);
    // `audio` none: `tone_wav()`.
    void set_listening_sample(const std::string& id, SampleRoute route,
                              std::optional<std::string> audio = std::nullopt);
    std::vector<PracticeRequest> practice_requests() const;
    TestServer& second_host() { return second_host_; }
    // A short 16 kHz mono 16-bit WAV (a 440 Hz tone of `ms` milliseconds).
    static std::string tone_wav(int ms = 400);

    // ---- Writing: the account's app groups ("/v1/app-groups": GET {"groups"},
    // PUT {"groups","updated_at"} answering the stored {"groups"}; more than 20
    // groups or a group without a name: 400 "invalid_app_groups" with a
    // "detail") and thoughts ("/v1/thoughts": GET {"thoughts":[{id,title,
    // preview}]}, POST {"text","target_language"} a new Thought; per thought
    // "/v1/thoughts/{id}": GET, PATCH {"content"}, DELETE (204 without a
    // body), POST ".../append" {"text"} and ".../translate"
    // {"target_language"}). The title is the text's first line, at most six
    // words; a language code other than 2 or 3 lower-case letters, or "xx",
    // gets 400 "bad_language"; a text
    // over 20 000 characters "text_too_long"; a 201st thought
    // "too_many_thoughts"; a deleted thought 404 "not_found". Unsigned: 401.
    struct Thought {
        std::string id;
        std::string title;
        std::string content;
        std::string target_language;
        std::vector<std::string> inputs;
    };
    std::vector<Thought> thoughts(const std::string& email) const;
    Json app_groups(const std::string& email) const;
    // Adds a thought directly (no request); its id.
    std::string add_thought(const std::string& email, const std::string& text);
    std::size_t max_thoughts = 200;

    // ---- Settings sync: "/v1/sync" keeps one document per account, stored
    // as received: GET answers it (200) or 404 {"error":"not_found"} when none
    // was stored; PUT stores its body whatever it holds and answers 204.
    // Unsigned requests get 401.
    std::optional<std::string> sync_doc(const std::string& email) const;
    void set_sync_doc(const std::string& email, std::string body);
    // The bodies of the account's PUTs, in order.
    std::vector<std::string> sync_puts(const std::string& email) const;

    // ---- Google's side
    // What Google hands the browser after the user picks `email`: a code
    // bound to the PKCE challenge and the redirect address.
    std::string google_code(const std::string& challenge, const std::string& redirect_uri, const std::string& email);

    // ---- Observations
    std::vector<ServerRequest> requests() const { return server_.requests(); }
    std::size_t count(const std::string& path) const { return server_.request_count(path); }
    // The time spent inside the route handlers so far (hooks and faults
    // included; not the server's reading of requests nor a reply's delay).
    std::chrono::nanoseconds handler_time() const;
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
    // Adds the time from its making to its end to `total` (nanoseconds).
    class HandlerClock {
    public:
        explicit HandlerClock(std::atomic<std::int64_t>& total) : total_(total) {}
        ~HandlerClock();
        HandlerClock(const HandlerClock&) = delete;
        HandlerClock& operator=(const HandlerClock&) = delete;

    private:
        std::atomic<std::int64_t>& total_;
        std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    };
    std::atomic<std::int64_t> handler_ns_{0};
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
    void register_voiceprint_routes();
    bool voiceprint_exists_ = false;
    std::string voiceprint_consent_ = "unset";
    std::vector<Json> consent_puts_;
    void register_session_route(const std::string& base, const std::string& session_id);  // no lock held
    ServerResponse tool(const std::string& path, const ServerRequest& r);
    Json correction_answer_ = {{"decision", "rejected"}, {"reason", "not enough evidence"}, {"learned", Json::array()}};

    void register_helper_suggest_route();
    int helper_suggest_status_ = 200;
    std::string helper_suggest_body_ = "{\"suggestions\":[],\"topic\":\"\"}";
    std::chrono::milliseconds helper_suggest_delay_{0};
    std::vector<HelperSuggestRequest> helper_suggest_requests_;

    void register_meeting_routes();
    void register_meeting(const std::string& id);  // no lock held
    std::optional<ServerResponse> meeting_fault(const std::string& kind);  // caller holds mutex_
    std::vector<RemoteMeeting> meetings_;
    std::map<std::string, std::deque<ServerResponse>> meeting_faults_;
    std::optional<std::string> next_meeting_id_;
    std::optional<Json> meetings_result_;
    std::chrono::milliseconds meeting_delay_{0};
    ClientRefs client_refs_ = ClientRefs::Kept;
    int next_meeting_ = 1;

    void register_practice_routes();
    void register_practice_route(const std::string& method, const std::string& path);  // no lock held
    ServerResponse practice(const std::string& method, const std::string& path, const ServerRequest& r);
    std::map<Key, std::deque<ServerResponse>> practice_replies_;
    std::set<Key> practice_routes_;
    std::vector<PracticeRequest> practice_requests_;
    std::map<std::string, std::pair<SampleRoute, std::string>> samples_;

    void register_writing_routes();
    void register_thought_routes(const std::string& id);  // no lock held
    Json thought_json(const Thought& t) const;
    struct WritingData {
        Json groups = Json::array();
        std::vector<Thought> thoughts;
    };
    std::map<std::string, WritingData> writing_;
    int next_thought_ = 1;

    void register_sync_routes();
    std::map<std::string, std::string> sync_docs_;
    std::map<std::string, std::vector<std::string>> sync_puts_;

    TestServer server_;
    TestServer second_host_{TestServer::Scheme::Http};
};

}  // namespace testsupport
