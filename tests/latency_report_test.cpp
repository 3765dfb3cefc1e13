/*
 * Checks how latency events are validated, queued and posted to the platform in batches. Each
 * event passes through the fixture's report, which waits for the background work to finish, so a
 * test can read the queue, the fake platform's requests and the logs straight afterwards. While
 * signed out, events stay in the queue; after sign_in, the next report sends the waiting events
 * together with the new one. The queue outlives a single fixture, which is why it is cleared both
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "auth.h"
#include "latency_report.h"
#include "support/auth_env.h"

using testsupport::AuthEnv;
using testsupport::FakePlatform;
using testsupport::ServerResponse;
using Level = logging::Level;
using Json = nlohmann::json;

namespace {

// A valid event in which n serves as the identity: later checks recognise events by
// stop_to_paste_ms alone.
Json event(int n, std::string level = "l1") {
    return {{"level", std::move(level)}, {"outcome", "pasted"}, {"path", "stream"}, {"platform", "mac"},
            {"stop_to_paste_ms", n}};
}

class LatencyReport : public ::testing::Test {
protected:
    LatencyReport() { latency_report::clear_for_tests(); }
    ~LatencyReport() override {
        // This body runs before the members are destroyed, so pending work gets up to ten seconds
        // to finish while env still exists.
        latency_report::wait_idle(std::chrono::seconds(10));
        latency_report::clear_for_tests();
    }
    void report(Json e) {
        latency_report::report(env.app, std::move(e));
        // A failed ASSERT leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(latency_report::wait_idle(std::chrono::seconds(10)));
    }
    // Signs in, which makes the session's token the process-wide bearer.
    void sign_in() {
        token = env.seed_session("a@example.com");
        state = auth::AuthState::create();
    }
    std::vector<int> queued_ms() {
        std::vector<int> out;
        for (auto& e : latency_report::queued_for_tests()) out.push_back(e["stop_to_paste_ms"]);
        return out;
    }

    // Members are destroyed in reverse order, so state lets go of its auth state before env goes
    // away.
    AuthEnv env;
    std::string token;
    std::shared_ptr<auth::AuthState> state;
};

// Both ends are included: range(11, 60) has 50 values.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

}  // namespace

TEST_F(LatencyReport, InvalidEventsAreNotQueued) {
    Json missing = event(1);
    missing.erase("outcome");
    Json fractional = event(1);
    fractional["stop_to_paste_ms"] = 1.5;
    // Several cases sit just past a limit: 120001 against the accepted 120000, -1 against 0, and
    // 17 characters against 16.
    const Json bad[] = {event(120001), event(-1), fractional, event(1, std::string(17, 'x')), missing,
                        Json{{"level", 1}}, Json::array()};
    for (const Json& e : bad) {
        report(e);
        EXPECT_TRUE(latency_report::queued_for_tests().empty()) << e.dump();
    }
    EXPECT_EQ(env.logs.messages(Level::Warn).size(), std::size(bad));
    EXPECT_EQ(env.logs.messages(Level::Warn)[0], "[latency-report] an invalid event was not queued");

    // Sixteen characters are fine, however many bytes they take.
    std::string accents;
    // Each character takes two bytes in UTF-8, so this level is 32 bytes long and would fail a
    // limit counted in bytes.
    for (int i = 0; i < 16; ++i) accents += "\u00e9";
    report(event(120000, accents));
    report(event(0));
    EXPECT_EQ(queued_ms(), (std::vector<int>{120000, 0}));
}

TEST_F(LatencyReport, SignedOutEventsWaitTheNewest50AreSentInOneRequest) {
    for (int i = 1; i <= 60; ++i) report(event(i));
    // The oldest events give way: 60 reports into 50 places lose 1 to 10.
    EXPECT_EQ(queued_ms(), range(11, 60));
    EXPECT_TRUE(env.platform.requests().empty());

    sign_in();
    // Event 61 enters the full queue before the send and pushes out 11, so the batch runs from 12
    // to 61.
    report(event(61));
    ASSERT_EQ(env.platform.latency_batches().size(), 1u);
    const Json batch = env.platform.latency_batches()[0]["events"];
    ASSERT_EQ(batch.size(), 50u);
    EXPECT_EQ(batch.front()["stop_to_paste_ms"], 12);
    EXPECT_EQ(batch.back()["stop_to_paste_ms"], 61);
    EXPECT_EQ(batch.front().dump(),
              R"({"level":"l1","outcome":"pasted","path":"stream","platform":"mac","stop_to_paste_ms":12})");
    auto sent = env.platform.requests().back();
    EXPECT_EQ(sent.target, "/v1/telemetry/dictation-latency");
    EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer " + token);
    EXPECT_TRUE(latency_report::queued_for_tests().empty());
    EXPECT_TRUE(env.logs.contains(Level::Info, "[latency-report] the platform took 50 events"));
}

TEST_F(LatencyReport, A4xxDropsTheBatchAndOtherFailuresPutItBack) {
    sign_in();
    // The planned failure covers one request, so it is set again before each report that must
    // fail.
    env.platform.fail_next("POST", "/v1/telemetry/dictation-latency", FakePlatform::unauthorized());
    report(event(1));
    EXPECT_TRUE(latency_report::queued_for_tests().empty());

    env.platform.fail_next("POST", "/v1/telemetry/dictation-latency", FakePlatform::server_error(503));
    report(event(2));
    EXPECT_EQ(queued_ms(), (std::vector<int>{2}));
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[latency-report] HTTP 503 Service Unavailable"));

    env.platform.fail_next("POST", "/v1/telemetry/dictation-latency", ServerResponse::dropped());
    report(event(3));
    // The failed batch held both events, and their order survives being put back.
    EXPECT_EQ(queued_ms(), (std::vector<int>{2, 3}));
    EXPECT_TRUE(env.logs.contains(Level::Warn, "[latency-report] failed: "));

    report(event(4));
    // Only the accepted post counts as a batch here, and it carries events 2, 3 and 4.
    ASSERT_EQ(env.platform.latency_batches().size(), 1u);
    EXPECT_EQ(env.platform.latency_batches()[0]["events"].size(), 3u);
    EXPECT_TRUE(latency_report::queued_for_tests().empty());
}

TEST_F(LatencyReport, APutBackBatchGoesInFrontAndTheQueueKeeps50) {
    for (int i = 101; i <= 110; ++i) report(event(i));  // signed out: they wait
    std::vector<Json> batch;
    for (int i = 1; i <= 50; ++i) batch.push_back(event(i));
    // The 50 returned events and the 10 waiting make 60, and the cut falls on the front: 1 to 10
    // go, although they belong to the returned batch, and 101 to 110 all stay.
    latency_report::put_back(std::move(batch));
    std::vector<int> expected = range(11, 50);
    for (int i = 101; i <= 110; ++i) expected.push_back(i);
    EXPECT_EQ(queued_ms(), expected);
}
