// The meetings client against the fake platform (paths, headers, the bearer
// only to the platform, ids as one path segment, replies read as values or
// errors), what each failure means for the upload, the consent reader, and
// the application services of the upload worker.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth.h"
#include "http.h"
#include "meeting.h"
#include "meeting/session.h"
#include "meeting/upload.h"
#include "meeting/upload_api.h"
#include "pinning.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace meeting::upload {
// Readable failures.
inline void PrintTo(const ApiError& error, std::ostream* out) { *out << error.display(); }
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// UploadFailure. The kind prints as its enum number, and the gate prints for every kind although
// only Gate failures set it to something meaningful.
inline void PrintTo(const UploadFailure& failure, std::ostream* out) {
    *out << static_cast<int>(failure.kind) << " " << failure.text << " "
         << session::cloud_state_name(failure.gate);
}
}  // namespace meeting::upload

namespace upload_api_test {

using meeting::session::CloudState;
using meeting::session::Source;
using meeting::upload::ApiError;
using meeting::upload::AppUploadEnv;
using meeting::upload::classify;
using meeting::upload::consent_state;
using meeting::upload::HttpApi;
using meeting::upload::UploadFailure;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using Json = nlohmann::json;
using Kind = UploadFailure::Kind;

// ---- classify ----------------------------------------------------------------

struct ClassifyCase {
    ApiError error;
    UploadFailure expected;
};

// A Retry carries the display text for the user, status included, such as "busy (500)". The gate
// stays value-initialised in every helper except gate().
UploadFailure retry(std::string text) { return {Kind::Retry, std::move(text), {}}; }
// A gate has no text: the cloud state alone says what stands in the way.
UploadFailure gate(CloudState state) { return {Kind::Gate, {}, state}; }
// Refused and Gone carry the bare code without its status, and that code may be empty, as for a
// 400 with an empty error.
UploadFailure refused(std::string code) { return {Kind::Refused, std::move(code), {}}; }
UploadFailure gone(std::string code) { return {Kind::Gone, std::move(code), {}}; }

// The status alone does not decide. A 404 with "not_found" or an empty code means the meeting is
// gone, while "http_error", the code the client gives to a body it finds no code in, closes the
// gate as Unavailable, so a stray HTML page never passes for a deleted meeting. A 409 splits
// likewise into Gone and Refused, and a 403 gates only for "email_unverified".
TEST(MeetingUploadClassify, EachErrorHasItsConsequence) {
    const ClassifyCase cases[] = {
        {ApiError::transport("Connection refused"), retry("no connection (Connection refused)")},
        {ApiError::http(401, "unauthorized"), gate(CloudState::SignedOut)},
        {ApiError::http(401, "http_error"), gate(CloudState::SignedOut)},
        {ApiError::http(403, "email_unverified"), gate(CloudState::VerifyEmail)},
        {ApiError::http(403, "forbidden"), retry("forbidden (403)")},
        {ApiError::http(404, "http_error"), gate(CloudState::Unavailable)},
        {ApiError::http(404, "meetings_disabled"), gate(CloudState::Unavailable)},
        {ApiError::http(404, "not_found"), gone("not_found")},
        {ApiError::http(404, ""), gone("")},
        {ApiError::http(409, "meeting_ended"), gone("meeting_ended")},
        {ApiError::http(409, "chunk_conflict"), refused("chunk_conflict")},
        {ApiError::http(400, ""), refused("")},
        {ApiError::http(413, "too_large"), refused("too_large")},
        {ApiError::http(415, "http_error"), refused("http_error")},
        {ApiError::http(422, "bad_chunk"), retry("bad_chunk (422)")},
        {ApiError::http(429, "rate_limited"), retry("rate_limited (429)")},
        {ApiError::http(500, "busy"), retry("busy (500)")},
        {ApiError::http(503, "http_error"), retry("http_error (503)")},
        // Never sent: what it means for a chunk is the worker's; elsewhere it backs off.
        {ApiError::unsent("bad header"), retry("not sent (bad header)")},
        // An answer came, too large to read: the upload says so, not that it found no connection.
        {ApiError::too_large("the reply is larger than 4194304 bytes"),
         retry("Tovira\u2019s answer was too large to read. (the reply is larger than 4194304 bytes)")},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the error's own text tells which one failed.
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(classify(c.error), c.expected);
    }
}

// The form is the code, a space and the status in brackets. An empty code therefore leaves a
// leading space, which is kept and not trimmed.
TEST(MeetingUploadClassify, DisplayTexts) {
    EXPECT_EQ(ApiError::transport("timed out").display(), "no connection (timed out)");
    EXPECT_EQ(ApiError::http(409, "meeting_ended").display(), "meeting_ended (409)");
    EXPECT_EQ(ApiError::http(400, "").display(), " (400)");
}

TEST(MeetingUploadClassify, ConsentState) {
    for (const char* state : {"on", "off", "unset"}) EXPECT_EQ(consent_state(Json{{"consent", state}}), state);
    // Status 200 because the request itself succeeded and only its content was unusable.
    const ApiError bad = ApiError::http(200, "bad_response");
    // The match is exact: "ON" and a boolean are refused like an unknown word. The last three
    // replies are not objects at all, so the reader has to check the type before it looks up a
    // key.
    for (const Json& reply : {Json{{"consent", "maybe"}}, Json{{"consent", "ON"}}, Json{{"consent", true}},
                              Json{{"exists", true}}, Json(nullptr), Json::array({"on"}), Json("on")}) {
        SCOPED_TRACE(reply.dump());
        const auto state = consent_state(reply);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error(), bad);
        EXPECT_EQ(state.error().display(), "bad_response (200)");
    }
}

// ---- HttpApi against the fake platform ------------------------------------------------

class MeetingsClientTest : public ::testing::Test {
protected:
    // The constructor body runs once all members exist, so the server is already up. The account
    // comes first because the token is issued for it.
    MeetingsClientTest() {
        platform.add_account("ann@example.com", "pw", true);
        token = platform.issue_token("ann@example.com");
    }

    static std::shared_ptr<http::Client> pinned_client() {
        http::ClientBuilder builder;
        builder.timeout(std::chrono::seconds(30));
        builder.connect_timeout(std::chrono::seconds(15));
        auto built = pinning::blocking(std::move(builder)).build();
        // EXPECT and not ASSERT: the latter returns without a value, which does not compile in a
        // function that returns one.
        EXPECT_TRUE(built) << built.error();
        return std::make_shared<http::Client>(std::move(*built));
    }
    // Each call builds a new client, but meetings live in the fake platform, so separate clients
    // see the same ones.
    HttpApi api() { return HttpApi(platform.server().url("/v1"), token, pinned_client()); }

    // A meeting whose recording has ended, in a folder of its own: its spool
    // and its upload state (not saved yet).
    struct Recorded {
        // The order of these members matters: the store is opened on the folder and the spool on
        // the store, and destruction in reverse keeps the folder until both are gone.
        testsupport::TempDir tmp;
        meeting::MeetingStore store{tmp.path()};
        // This is the local id. The platform's own, such as "rm-1", is a separate value kept in
        // the state's remoteId.
        meeting::upload::Spool spool = *meeting::upload::Spool::open(store, "mtg-abc123");
        meeting::upload::UploadState state = [] {
            meeting::upload::UploadState ended;
            ended.title = "Weekly sync";
            ended.startedAt = "2026-01-01T10:00:00";
            ended.client = {"macos", "1.0.0", "mic_only", false};
            // With the recording over, a pass can go on past the chunks to send the meeting's end.
            ended.recordingDone = true;
            return ended;
        }();
    };

    // The one request that reached `path` (the target as sent).
    std::optional<testsupport::ServerRequest> request_to(const std::string& target) {
        // Matches on the target alone and not on the method, and a second match fails the test. It
        // therefore suits create, chunk and end requests; a get and a delete of one meeting share
        // a target, and tests count those through the fake's meeting record.
        std::optional<testsupport::ServerRequest> found;
        for (const auto& r : platform.requests())
            if (r.target == target) {
                EXPECT_FALSE(found) << "twice: " << target;
                found = r;
            }
        return found;
    }

    FakePlatform platform;
    // Built from the platform's server, so it is declared after it and goes away before it.
    testsupport::AsPlatform as{platform.server()};
    std::string token;
};

TEST_F(MeetingsClientTest, AMeetingsRoadFromCreateToDelete) {
    auto client = api();
    // The dash in the title is not ASCII, so comparing the received body below also shows that
    // such text arrives intact.
    const Json body = {{"title", "Weekly — sync"}, {"language", "en"}, {"chunk_ms", 15000}};
    auto created = client.create(body);
    ASSERT_TRUE(created) << created.error().display();
    const std::string id = (*created)["meeting_id"];
    EXPECT_EQ(id, "rm-1");

    // The client does not look into the audio: filler bytes do, and only their number is compared.
    const std::string wav(48'044, 'w');
    ASSERT_TRUE(client.put_chunk(id, Source::Mic, 0, 0, 15000, "headphones", wav));
    // Sequence number 12 at 15 000 ms a chunk starts at 12 × 15 000 = 180 000 ms. Numbers 1 to 11
    // were never sent, so neither the client nor the fake asks for an unbroken run.
    ASSERT_TRUE(client.put_chunk(id, Source::System, 12, 180000, 195000, "speakers", "RIFF"));

    auto remote = platform.meeting(id);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->create_body, body);
    EXPECT_EQ(remote->create_content_type, "application/json");
    EXPECT_EQ(remote->authorization, "Bearer " + token);
    ASSERT_EQ(remote->chunks.size(), 2u);
    const auto& mic = remote->chunks[0];
    EXPECT_EQ(mic.source, "mic");
    EXPECT_EQ(mic.seq, 0u);
    EXPECT_EQ(mic.content_type, "audio/wav");
    // The times are compared as text, in the form they had in the request: plain decimal
    // milliseconds without padding, unlike the padded numbers in chunk file names.
    EXPECT_EQ(mic.start_ms, "0");
    EXPECT_EQ(mic.end_ms, "15000");
    EXPECT_EQ(mic.route, "headphones");
    EXPECT_EQ(mic.authorization, "Bearer " + token);
    EXPECT_EQ(mic.bytes, wav.size());
    const auto& system = remote->chunks[1];
    EXPECT_EQ(system.source, "system");
    EXPECT_EQ(system.seq, 12u);
    EXPECT_EQ(system.start_ms, "180000");
    EXPECT_EQ(system.end_ms, "195000");
    EXPECT_TRUE(request_to("/v1/meetings/rm-1/chunks/system/12"));
    // The client sends no program name of its own.
    auto create_request = request_to("/v1/meetings");
    ASSERT_TRUE(create_request);
    EXPECT_FALSE(create_request->header("User-Agent"));

    auto status = client.get(id);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "recording");

    ASSERT_TRUE(client.end(id));
    EXPECT_TRUE(request_to("/v1/meetings/rm-1/end"));
    // The chunk itself is fine, but the meeting no longer takes any. That has to read as Gone and
    // not as Refused, which would blame this one chunk.
    auto late = client.put_chunk(id, Source::Mic, 1, 15000, 30000, "headphones", "RIFF");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), ApiError::http(409, "meeting_ended"));
    EXPECT_EQ(classify(late.error()).kind, Kind::Gone);

    platform.set_meeting_reply(id, {{"status", "done"}, {"transcript", Json::array()}});
    status = client.get(id);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "done");

    EXPECT_TRUE(client.delete_meeting(id));
    // Already gone: the 404 counts as done.
    EXPECT_TRUE(client.delete_meeting(id));
    // Two deletes counted means the second call really went to the platform and was not answered
    // from something the client remembered.
    EXPECT_EQ(platform.meeting(id)->deletes, 2);
    // Only a delete turns a 404 into success; for a get the same answer is an error.
    auto missing = client.get(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ApiError::http(404, "not_found"));
}

TEST_F(MeetingsClientTest, PlatformIdsGoIntoPathsAsOneSegment) {
    // Left as they are, the slash would add a path segment, the question mark would start a query
    // and the hash would cut the rest off. The percent sign must be escaped too, or "%d#" could be
    // read as the start of an escape.
    const std::string id = "rm a/b?c%d#e";
    platform.next_meeting_id(id);
    auto client = api();
    auto created = client.create(Json::object());
    ASSERT_TRUE(created);
    ASSERT_EQ((*created)["meeting_id"], id);

    ASSERT_TRUE(client.put_chunk(id, Source::Mic, 3, 45000, 60000, "unknown", "RIFF"));
    ASSERT_TRUE(client.get(id));
    ASSERT_TRUE(client.end(id));
    ASSERT_TRUE(client.delete_meeting(id));
    const std::string segment = "rm%20a%2Fb%3Fc%25d%23e";
    EXPECT_TRUE(request_to("/v1/meetings/" + segment + "/chunks/mic/3"));
    EXPECT_TRUE(request_to("/v1/meetings/" + segment + "/end"));
    // Found under the raw id, so the escaped segment decodes back to exactly what the platform
    // handed out.
    auto remote = platform.meeting(id);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->chunks.size(), 1u);
    EXPECT_EQ(remote->gets, 1);
    EXPECT_TRUE(remote->ended);
    EXPECT_TRUE(remote->deleted);
}

TEST_F(MeetingsClientTest, IdsThatCannotBeASegmentAreNeverSent) {
    auto client = api();
    // Counted before and compared after, so the test depends on the difference and not on what the
    // fixture may have sent.
    const std::size_t before = platform.requests().size();
    // Escaping cannot rescue these: an empty id leaves a path that names no meeting, and URL
    // handling resolves "." and ".." away, even when written as %2e.
    for (const std::string& id : {std::string(), std::string("."), std::string(".."),
                                  std::string(meeting::upload::kMaxMeetingIdBytes + 1, 'm')}) {
        // Cut short so that the overlong id does not fill the failure message.
        SCOPED_TRACE(id.substr(0, 8));
        EXPECT_FALSE(client.get(id));
        EXPECT_FALSE(client.end(id));
        EXPECT_FALSE(client.put_chunk(id, Source::Mic, 0, 0, 15000, "unknown", "RIFF"));
        // The delete needs its own check: it treats a 404 as success, so an id that was never sent
        // must not pass for a meeting already deleted.
        auto deleted = client.delete_meeting(id);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(classify(deleted.error()).kind, Kind::Refused);
    }
    EXPECT_EQ(platform.requests().size(), before);
    // An id of the longest length taken goes.
    (void)client.get(std::string(meeting::upload::kMaxMeetingIdBytes, 'm'));
    // Whether the platform knows such a meeting does not matter here, only that the request went
    // out.
    EXPECT_EQ(platform.requests().size(), before + 1);
}

// A create answered with an id no request could carry (here 3 MB) is
// refused as such an id is: none of it goes into upload.json, the record the
// session and its events take, or a request; the meeting is held, not tried
// again and again.
TEST_F(MeetingsClientTest, ACreateAnsweredWithAnIdTooLongToUseIsRefusedAndNothingOfItIsKept) {
    Recorded meeting;
    const auto* spool = &meeting.spool;
    auto& state = meeting.state;
    // The name holds the source, sequence number, start and end in milliseconds, and route. With a
    // chunk ready to go, the single request counted at the end shows that the pass stopped at the
    // create and did not merely run out of work.
    ASSERT_TRUE(meeting::upload::write_chunk(spool->dir(), "mic-00000-000000000-000015000-headphones.wav",
                                             std::vector<float>(1600, 0.25f)));
    ASSERT_TRUE(spool->save_state(state));

    // 3 × 1 048 576 = 3 145 728 characters, below the 4 194 304 bytes named in the too-large case
    // above, so what is refused is the id and not the size of the reply.
    const std::string huge = Json{{"meeting_id", std::string(3u << 20, 'm')}}.dump();
    platform.server().route("POST", "/v1/meetings",
                            [&](const testsupport::ServerRequest&) { return ServerResponse::json(huge, 201); });
    auto client = api();
    const std::size_t before = platform.requests().size();
    const auto result = meeting::upload::run_pass(client, *spool, state);
    EXPECT_EQ(result.outcome, meeting::upload::PassOutcome::Held);
    EXPECT_EQ(result.record.state, CloudState::Failed);
    EXPECT_EQ(result.record.error, "bad_meeting_id");
    EXPECT_FALSE(result.record.meetingId);
    EXPECT_FALSE(state.remoteId);
    // The size check catches the id in whatever field it might have been written to; the next line
    // checks the one field meant for it.
    EXPECT_LT(std::filesystem::file_size(spool->dir() / "upload.json"), 4096u);
    EXPECT_FALSE(spool->load_state()->remoteId);
    // One request in all: no chunk, no end and no second create.
    ASSERT_EQ(platform.requests().size(), before + 1);
    EXPECT_EQ(platform.requests().back().target, "/v1/meetings");
}

// A chunk file's route goes into a header: one with a line break or another
// control character is refused before anything is sent, every time alike,
// and that is told apart from a failed connection.
TEST_F(MeetingsClientTest, AHeaderTheClientCannotCarryIsUnsentAndNothingGoesOut) {
    auto client = api();
    auto created = client.create(Json{{"title", "t"}});
    ASSERT_TRUE(created);
    const std::string id = (*created)["meeting_id"];
    // The first route would add a header line of its own. The second literal is split because
    // "\x01b" would be read as one longer hex escape. The third gives its length, 5, because a
    // plain C string would end at the NUL.
    for (const std::string& route :
         std::vector<std::string>{"head\r\nX-Injected: 1", "a\x01" "b", std::string("nul\0x", 5)}) {
        auto sent = client.put_chunk(id, Source::Mic, 0, 0, 15000, route, "RIFF");
        ASSERT_FALSE(sent);
        // The kind is what separates this from a lost connection; classify answers Retry for both,
        // so the caller has to look at the error itself.
        EXPECT_EQ(sent.error().kind, ApiError::Kind::Unsent) << sent.error().display();
        EXPECT_EQ(classify(sent.error()).kind, Kind::Retry);
    }
    for (const auto& r : platform.requests()) EXPECT_EQ(r.target.find("/chunks/"), std::string::npos) << r.target;
    // The same sequence number with a clean route goes through: the refusals neither spoiled the
    // client nor used up the number.
    ASSERT_TRUE(client.put_chunk(id, Source::Mic, 0, 0, 15000, "headphones", "RIFF"));
}

// The whole road of such a chunk: its file name, the request the client
// refuses, the upload that leaves it out and ends the meeting.
TEST_F(MeetingsClientTest, AChunkWhoseFileNameCannotBeSentIsLeftOutAndTheMeetingEnds) {
    Recorded meeting;
    const auto* spool = &meeting.spool;
    auto& state = meeting.state;
    std::vector<float> samples(1600, 0.25f);
    const auto& dir = spool->dir();
    ASSERT_TRUE(meeting::upload::write_chunk(dir, "mic-00000-000000000-000015000-headphones.wav", samples));
    // No split is needed in this literal: "p" is not a hex digit, so the escape ends before it.
    ASSERT_TRUE(meeting::upload::write_chunk(dir, "mic-00001-000015000-000030000-head\x01phones.wav", samples));
    ASSERT_TRUE(spool->save_state(state));
    // Both files count as chunks, so the odd name is not filtered out when the folder is read and
    // the upload has to deal with it.
    ASSERT_EQ(spool->chunks().size(), 2u);

    auto client = api();
    const auto result = meeting::upload::run_pass(client, *spool, state);
    EXPECT_EQ(result.outcome, meeting::upload::PassOutcome::Poll);
    EXPECT_EQ(result.record.state, CloudState::Processing);
    // The chunk left out still counts in the total, giving 1 of 2, and yet the end is sent: an
    // upload that waited for the two numbers to match would never finish.
    EXPECT_EQ(result.record.uploaded, 1u);
    EXPECT_EQ(result.record.total, 2u);
    EXPECT_TRUE(result.unsent_notice);
    EXPECT_TRUE(state.endSent);
    EXPECT_TRUE(request_to("/v1/meetings/rm-1/end"));
    auto remote = platform.meeting("rm-1");
    ASSERT_TRUE(remote);
    ASSERT_EQ(remote->chunks.size(), 1u);
    EXPECT_EQ(remote->chunks[0].route, "headphones");
}

TEST_F(MeetingsClientTest, RepliesReadAsValuesOrErrors) {
    auto client = api();
    ASSERT_TRUE(client.create(Json::object()));
    struct Case {
        const char* name;
        ServerResponse reply;
        std::expected<Json, ApiError> expected;
    };
    // A success whose body is empty or not JSON becomes a null value, not an error. A failure
    // needs a text under "error": an empty one is kept as it is, anything else becomes
    // "http_error". In the last row the line break turns into a space, and 4 bytes of "bad ", 293
    // of x and 3 for the ellipsis make 300.
    const Case cases[] = {
        {"empty 2xx", ServerResponse::text("", 200), Json(nullptr)},
        {"204", ServerResponse::text("", 204), Json(nullptr)},
        {"2xx not JSON", ServerResponse::text("<html>ok</html>", 200), Json(nullptr)},
        {"2xx JSON", ServerResponse::json(R"({"status":"processing","stage":"diarizing"})", 202),
         Json{{"status", "processing"}, {"stage", "diarizing"}}},
        {"500 busy", FakePlatform::meeting_error(500, "busy"), std::unexpected(ApiError::http(500, "busy"))},
        {"404 HTML", ServerResponse::text("<html>Not Found</html>", 404),
         std::unexpected(ApiError::http(404, "http_error"))},
        {"400 empty code", ServerResponse::json(R"({"error":""})", 400), std::unexpected(ApiError::http(400, ""))},
        {"422 error not a text", ServerResponse::json(R"({"error":{"code":"x"}})", 422),
         std::unexpected(ApiError::http(422, "http_error"))},
        {"503 empty", ServerResponse::text("", 503), std::unexpected(ApiError::http(503, "http_error"))},
        // A code of 20 kB on several lines is kept as one line of at most 300 bytes, and
        // an id no platform hands out names no meeting.
        {"409 huge code", ServerResponse::json(Json{{"error", "bad\n" + std::string(20'000, 'x')},
                                                     {"meeting_id", std::string(20'000, 'm')}}.dump(), 409),
         std::unexpected(ApiError::http(409, "bad " + std::string(300 - 4 - 3, 'x') + "\u2026"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The queued reply takes the place of the fake's own answer to the next get, so each row
        // uses up exactly one.
        platform.meeting_faults("get", {c.reply});
        EXPECT_EQ(client.get("rm-1"), c.expected);
    }
    // A 404 from the platform deletes as well as a 2xx; other failures do not.
    platform.meeting_faults("delete", {ServerResponse::text("<html>Not Found</html>", 404),
                                       FakePlatform::meeting_error(500, "busy")});
    EXPECT_TRUE(client.delete_meeting("rm-1"));
    auto failed = client.delete_meeting("rm-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ApiError::http(500, "busy"));
    // Both answers came from the queue, so the fake never carried out a delete, although the first
    // call rightly reported success.
    EXPECT_FALSE(platform.meeting("rm-1")->deleted);
}

// A reply nested 100 000 deep (200 kB) is refused before a value is built,
// whatever the operation and status: an error the worker backs off from,
// never a crash of the thread that asked. A refusal naming a meeting carries
// its id.
TEST_F(MeetingsClientTest, RepliesTooDeepToReadAreErrors) {
    auto client = api();
    ASSERT_TRUE(client.create(Json::object()));
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The same depth in objects, at 5 bytes per opening and one per closing: 600 001 bytes. Arrays
    // and objects are opened by different parts of a parser, so the limit has to hold for both.
    const std::string deep_object = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i) text += R"({"a":)";
        text += "1";
        text += std::string(100'000, '}');
        return text;
    }();
    using Call = std::function<std::optional<ApiError>(HttpApi&)>;
    // The operations return different success types; keeping only the error lets all of them fit
    // one Call signature. No error means success.
    const auto error_of = [](auto result) -> std::optional<ApiError> {
        if (result) return std::nullopt;
        return result.error();
    };
    struct Case {
        const char* name;
        const char* kind;
        ServerResponse reply;
        Call call;
        std::optional<ApiError> expected;
    };
    const Call create = [&](HttpApi& c) { return error_of(c.create(Json::object())); };
    const Call get = [&](HttpApi& c) { return error_of(c.get("rm-1")); };
    // An unreadable success is "bad_response" with its own 2xx status, and an unreadable failure
    // keeps its status with "http_error". This differs from a 2xx that is not JSON at all, which
    // reads as null.
    const Case cases[] = {
        {"create 201", "create", ServerResponse::json(deep, 201), create, ApiError::http(201, "bad_response")},
        {"create 409", "create", ServerResponse::json(deep, 409), create, ApiError::http(409, "http_error")},
        {"create 409 naming a meeting", "create",
         ServerResponse::json(R"({"error":"duplicate_client_ref","meeting_id":"rm-1"})", 409), create,
         ApiError::http(409, "duplicate_client_ref", "rm-1")},
        {"get 200", "get", ServerResponse::json(deep, 200), get, ApiError::http(200, "bad_response")},
        {"get 200 objects", "get", ServerResponse::json(deep_object, 200), get, ApiError::http(200, "bad_response")},
        {"get 500", "get", ServerResponse::json(deep, 500), get, ApiError::http(500, "http_error")},
        {"end 200", "end", ServerResponse::json(deep, 200),
         [&](HttpApi& c) { return error_of(c.end("rm-1")); }, ApiError::http(200, "bad_response")},
        {"chunk 200", "chunk", ServerResponse::json(deep, 200),
         [&](HttpApi& c) { return error_of(c.put_chunk("rm-1", Source::Mic, 0, 0, 15000, "unknown", "RIFF")); },
         ApiError::http(200, "bad_response")},
        // The platform took the delete; its answer is not needed.
        {"delete 200", "delete", ServerResponse::json(deep, 200),
         [&](HttpApi& c) { return error_of(c.delete_meeting("rm-1")); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind has to name the operation that the row calls, or the reply would stay queued
        // and a later row would meet it.
        platform.meeting_faults(c.kind, {c.reply});
        EXPECT_EQ(c.call(client), c.expected);
    }
    EXPECT_EQ(classify(ApiError::http(200, "bad_response")), retry("bad_response (200)"));
}

TEST_F(MeetingsClientTest, NoReplyIsATransportErrorWithTheClientsText) {
    // Nothing listens on this port, so the connection fails before any request is sent.
    HttpApi dead("https://localhost:" + std::to_string(testsupport::dead_port()) + "/v1", token, pinned_client());
    auto reply = dead.get("rm-1");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ApiError::Kind::Transport);
    // The wording comes from the HTTP client and the system, so only its presence and the fixed
    // prefix are checked.
    EXPECT_FALSE(reply.error().text.empty());
    EXPECT_TRUE(reply.error().display().starts_with("no connection (")) << reply.error().display();
    EXPECT_EQ(classify(reply.error()).kind, Kind::Retry);

    // Here the server is reached but hangs up without answering. It is the same kind as a refused
    // connection, as no status came back in either case.
    platform.meeting_faults("create", {ServerResponse::dropped()});
    auto dropped = api().create(Json::object());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, ApiError::Kind::Transport);
}

TEST_F(MeetingsClientTest, TheRequestsOwnLimitEndsASlowReply) {
    // The delay is longer than the request's 300 ms but well under the client's 30 s. Were the
    // request's own limit ignored, the reply would arrive after 5 s and the test would fail.
    platform.set_meeting_delay(std::chrono::seconds(5));
    auto client = api();
    auto reply = client.send({"POST", "/meetings", {{"Content-Type", "application/json"}}, "{}",
                              std::chrono::milliseconds(300)});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ApiError::Kind::Transport);
}

TEST_F(MeetingsClientTest, TheBearerGoesToThePlatformOnly) {
    // The same server under another host name is not the platform.
    http::ClientBuilder builder;
    // This client trusts the test server's certificate authority directly, so the TLS handshake
    // succeeds and the request arrives. Otherwise a failed connection could hide whether the
    // bearer was sent.
    builder.add_root_certificates(platform.server().ca_pem());
    auto plain = builder.build();
    ASSERT_TRUE(plain);
    HttpApi elsewhere(platform.server().ip_url("/v1"), token, std::make_shared<http::Client>(std::move(*plain)));
    auto reply = elsewhere.create(Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ApiError::http(401, "http_error"));
    // Looked up before the second create below, which goes to the same target and would count as a
    // duplicate.
    auto sent = request_to("/v1/meetings");
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->header("Authorization"));

    // Without a credential nothing is added either.
    HttpApi unsigned_api(platform.server().url("/v1/"), std::nullopt, pinned_client());
    // The trailing slash is dropped, because paths such as "/meetings" bring their own and would
    // otherwise give a double one.
    EXPECT_EQ(unsigned_api.base(), platform.server().url("/v1"));
    auto refused = unsigned_api.create(Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(classify(refused.error()), gate(CloudState::SignedOut));
}

// ---- AppUploadEnv ---------------------------------------------------------------------

class MeetingUploadEnvTest : public ::testing::Test {
protected:
    testsupport::AuthEnv env;
    // AppUploadEnv is handed only the app and never this pointer, so the fixture holds the state
    // for the length of the test.
    std::shared_ptr<auth::AuthState> auth_state;
};

TEST_F(MeetingUploadEnvTest, WithoutADeviceTokenTheGateIsSignedOut) {
    auth_state = auth::AuthState::create();
    AppUploadEnv upload(env.app);
    auto api = upload.api();
    ASSERT_TRUE(std::holds_alternative<CloudState>(api));
    EXPECT_EQ(std::get<CloudState>(api), CloudState::SignedOut);
    // The gate is decided from local state alone, without asking the platform.
    EXPECT_TRUE(env.platform.requests().empty());
}

TEST_F(MeetingUploadEnvTest, SignedInTheClientReachesThePlatformsMeetings) {
    // Seeded before the state is created, so that the session is already stored when the state
    // comes up.
    const std::string token = env.seed_session("ann@example.com", true);
    auth_state = auth::AuthState::create();
    AppUploadEnv upload(env.app);
    // platform() gives the concrete client, whose base can be checked; api() below gives the same
    // service behind the MeetingsApi interface.
    auto built = upload.platform();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HttpApi>>(built));
    auto& client = *std::get<std::unique_ptr<HttpApi>>(built);
    EXPECT_EQ(client.base(), env.platform.server().url("/v1"));

    auto api = upload.api();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<meeting::upload::MeetingsApi>>(api));
    auto created = std::get<std::unique_ptr<meeting::upload::MeetingsApi>>(api)->create({{"title", "T"}});
    ASSERT_TRUE(created) << created.error().display();
    // The token in the header is the seeded one, so the credential made its way from the stored
    // session to the request.
    EXPECT_EQ(env.platform.meeting((*created)["meeting_id"])->authorization, "Bearer " + token);
}

TEST_F(MeetingUploadEnvTest, PublishSendsTheSessionAndNothingIsLiveWithoutAManager) {
    AppUploadEnv upload(env.app);
    meeting::session::MeetingSession session;
    session.id = "mtg-abc12";
    session.title = "Weekly";
    session.startedAt = "2026-01-01T10:00:00";
    session.status = meeting::session::SessionStatus::Finalized;
    session.cloud = meeting::session::CloudMeeting{};
    // The cloud part is optional and has to be filled on the line above before its state can be
    // set.
    session.cloud->state = CloudState::Done;
    upload.publish(session);
    // Waits for the first event, as delivery may come after publish returns, and only then checks
    // that there is exactly one.
    ASSERT_TRUE(testsupport::eventually([&] { return !env.events_named("meeting-updated").empty(); }));
    const auto events = env.events_named("meeting-updated");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, meeting::session::to_json(session));
    EXPECT_FALSE(upload.is_live("mtg-abc12"));
}

}  // namespace upload_api_test
