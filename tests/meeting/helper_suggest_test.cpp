// Thread "helper-suggest" on a hand-moved clock against the fake platform:
// when it asks (first words, the pace, the other side, holds, a retry), what
// it sends, what the page gets for each reply, and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meeting/helper_listener.h"
#include "support/eventually.h"
#include "support/settings_env.h"

namespace helper_suggest_test {
namespace {

using namespace std::chrono_literals;
namespace hl = meeting::helper_listener;
using testsupport::eventually;
using testsupport::FakePlatform;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The failure cases need the route by name, to make it drop connections and to count the calls
// made to it.
constexpr const char* kPath = "/v1/meetings/helper/suggest";

// The thread's clock and its pause: each pause waits for the test to let
// one tick through; the clock moves only with the ticks and `advance`.
class Ticker {
public:
    // Locked because the test moves the clock from its own thread while the helper's thread reads
    // it.
    Clock::time_point now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Reports that the thread has arrived before it blocks, which is what step waits for. The
    // clock moves only after the pause is let through, so work done after a tick sees the new
    // time.
    void sleep(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        ++entered_;
        sleeping_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return permits_ > 0 || closed_; });
        // After a close there may be no permit to use up, and the count must not go below zero.
        if (permits_ > 0) --permits_;
        sleeping_ = false;
        now_ += d;
    }
    // Moves the clock without waking the thread. The next tick adds its own pause on top, so 11.5
    // s here and a tick of half a second make 12 s.
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    // Lets one tick run and waits until the thread is back in its pause
    // (or has ended); false when neither happens in time.
    bool step() {
        std::unique_lock lock(mutex_);
        // The thread may still be on its way to its first pause. Without this wait, that first
        // arrival would be taken for the end of a tick that never ran.
        if (!cv_.wait_for(lock, 30s, [&] { return sleeping_ || ended_; })) return false;
        if (ended_) return true;
        // The thread is still marked as sleeping just after the permit is given, so that mark
        // cannot show that a tick has passed. A higher count of arrivals can: everything between
        // two pauses has then been done.
        const int before = entered_;
        ++permits_;
        cv_.notify_all();
        return cv_.wait_for(lock, 30s, [&] { return entered_ > before || ended_; });
    }
    // Lets one tick run without waiting for it.
    void release() {
        std::lock_guard lock(mutex_);
        ++permits_;
        cv_.notify_all();
    }
    // From here on pauses return at once, so the stop flag has to be up first or the thread would
    // run tick after tick.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    // Called by the thread itself after its loop has returned, so that a waiting step comes back
    // instead of running into its time limit.
    void ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    bool has_ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(100));
    int entered_ = 0;
    int permits_ = 0;
    bool sleeping_ = false;
    bool closed_ = false;
    bool ended_ = false;
};

// Two suggestions more than are delivered, all of accepted kinds, and a topic with spaces that
// must be trimmed.
const char* kFive = R"({"suggestions":[
    {"id":"s1","kind":"say","text":"Mention the launch date"},
    {"id":"s2","kind":"ask","text":"Who owns the budget?"},
    {"id":"s3","kind":"point","text":"Risks are unowned"},
    {"id":"s4","kind":"say","text":"Fourth"},
    {"id":"s5","kind":"ask","text":"Fifth"}],
    "topic":" Launch plan "})";

class HelperSuggest : public ::testing::Test {
protected:
    HelperSuggest() : env(true) {}
    void SetUp() override {
        // Set before the thread starts. Both callbacks look up the current ticker through the
        // fixture on each call, so the ticker may be replaced only while no thread runs.
        hl::set_suggest_timing_for_tests(
            hl::SuggestTiming{[this] { return ticker->now(); },
                              [this](std::chrono::milliseconds d) { ticker->sleep(d); }});
        env.platform.set_helper_suggest_reply(200, kFive);
        start();
    }
    void TearDown() override {
        // The thread uses the timing callbacks until it is joined, so it has to end before they
        // are removed.
        end();
        hl::set_suggest_timing_for_tests(std::nullopt);
    }
    void start() {
        // Each thread gets its own flag, so the raised one of an earlier thread cannot stop a new
        // one.
        stop = std::make_shared<std::atomic<bool>>(false);
        // The thread holds on to the ticker it was started with and reports its end there. The
        // shared state is not renewed, so lines and earlier suggestions outlive a restart.
        auto t = ticker;
        thread = std::thread([this, t, stop = stop, shared = shared] {
            hl::run_suggest(env.app, shared, stop);
            t->ended();
        });
    }
    void end() {
        // The flag goes up before the ticker closes, so the thread finds it when its pause
        // returns. Calling this twice does no harm, since a joined thread is not joined again;
        // TearDown relies on that.
        stop->store(true);
        ticker->close();
        if (thread.joinable()) thread.join();
    }
    // A new thread (no last ask, no hold) on a new clock.
    void restart() {
        end();
        ticker = std::make_shared<Ticker>();
        start();
    }
    // Raises the flags the listening half would raise, without adding a line. They decide when to
    // ask; the transcript is whatever the test put in the shared state.
    void heard(bool them = false) {
        shared->new_text = true;
        if (them) shared->other_spoke = true;
    }
    void step() { ASSERT_TRUE(ticker->step()) << "the tick did not come back"; }
    // Counts from the start of the test and across restarts, so tests that restart compare with a
    // count taken before.
    size_t asks() { return env.platform.helper_suggest_requests().size(); }
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (auto& e : env.events_named(name)) out.push_back(e.payload);
        return out;
    }
    void set_language(const std::string& language) {
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.language = language;
    }

    testsupport::SettingsEnv env;
    std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
    std::shared_ptr<hl::Shared> shared = std::make_shared<hl::Shared>();
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
};

TEST_F(HelperSuggest, TheFirstWordsAreSentAtTheNextTickAndTheFirstThreeSuggestionsDelivered) {
    shared->session_id = "hs-1";
    // The spaces are trimmed and then 4000 of the 4100 characters are sent.
    shared->notes = "  " + std::string(4100, 'n') + " ";
    shared->lines = {{"Hello all", 1.2, false}, {"Hi there", 3.5, true}};
    shared->previous = {"Earlier idea"};
    // Sent trimmed and in lower case, as "fr".
    set_language(" Fr ");
    step();
    EXPECT_EQ(asks(), 0u) << "nothing heard yet";
    heard(true);
    step();
    ASSERT_EQ(asks(), 1u);
    // Asking lowers both flags, so the same words do not cause another request.
    EXPECT_FALSE(shared->new_text.load());
    EXPECT_FALSE(shared->other_spoke.load());

    const auto request = env.platform.helper_suggest_requests()[0];
    EXPECT_EQ(request.content_type, "application/json");
    ASSERT_TRUE(request.authorization);
    EXPECT_TRUE(request.authorization->starts_with("Bearer ")) << *request.authorization;
    const Json expected_body = {{"session_id", "hs-1"},
                                {"notes", std::string(4000, 'n')},
                                {"transcript",
                                 Json::array({{{"speaker", "me"}, {"text", "Hello all"}, {"t", 1.2}},
                                              {{"speaker", "them"}, {"text", "Hi there"}, {"t", 3.5}}})},
                                {"language", "fr"},
                                {"previous", Json::array({"Earlier idea"})}};
    // The body is compared as text, so the order of the fields and the way numbers are written
    // count too. The earlier idea is there alone, since the new suggestions join the list only
    // after the reply.
    EXPECT_EQ(request.body, expected_body.dump());

    const Json delivered = {{"suggestions",
                             Json::array({{{"id", "s1"}, {"kind", "say"}, {"text", "Mention the launch date"}},
                                          {{"id", "s2"}, {"kind", "ask"}, {"text", "Who owns the budget?"}},
                                          {{"id", "s3"}, {"kind", "point"}, {"text", "Risks are unowned"}}})},
                            {"topic", "Launch plan"}};
    // The fourth and fifth suggestions are dropped, and they do not enter the list of earlier ones
    // either.
    EXPECT_EQ(events("helper-suggestions"), std::vector<Json>{delivered});
    EXPECT_EQ(shared->previous, (std::vector<std::string>{"Earlier idea", "Mention the launch date",
                                                          "Who owns the budget?", "Risks are unowned"}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] suggest 200 in "));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "ms: 3 suggestion(s)"));
}

TEST_F(HelperSuggest, PreviousKeepsTheLastTwentyAndTheLanguageIsLeftOutForAuto) {
    // The comparison ignores case, and the field is then missing from the body rather than empty.
    set_language("AUTO");
    // Nineteen old ones and three new make 22, so the two oldest go and "old 2" comes to the
    // front.
    for (int i = 0; i < 19; ++i) shared->previous.push_back("old " + std::to_string(i));
    heard();
    step();
    ASSERT_EQ(asks(), 1u);
    EXPECT_FALSE(env.platform.helper_suggest_requests()[0].json.contains("language"));
    ASSERT_EQ(shared->previous.size(), 20u);
    EXPECT_EQ(shared->previous.front(), "old 2");
    EXPECT_EQ(shared->previous.back(), "Risks are unowned");
}

TEST_F(HelperSuggest, ThePaceIs18SecondsOr10AfterTheOtherSideSpokeInWholeSeconds) {
    heard();
    step();  // the first ask, at T
    ASSERT_EQ(asks(), 1u);

    // Mine alone: 12 s later is too soon; 18 s is not.
    heard();
    // A tick adds half a second, so the next step lands at 12 s. That would be late enough after
    // the other side spoke, but not after my own words.
    ticker->advance(11500ms);
    step();  // T + 12 s
    EXPECT_EQ(asks(), 1u);
    // Counted from the first ask: 12 s, these 5.5 s and the tick make exactly 18, which is enough.
    ticker->advance(5500ms);
    step();  // T + 18 s
    EXPECT_EQ(asks(), 2u);

    // The other side spoke: 9.9 s counts as 9, 10.4 s as 10.
    heard(true);
    // With the tick this is 9.9 s, cut down to 9 whole seconds and so under the 10 needed.
    ticker->advance(9400ms);
    step();  // + 9.9 s
    EXPECT_EQ(asks(), 2u);
    // A tick that does not ask leaves the flags up, so the shorter pace still holds for the next
    // one.
    EXPECT_TRUE(shared->other_spoke.load());
    step();  // + 10.4 s
    EXPECT_EQ(asks(), 3u);

    // Without new words, nothing is asked however long it is.
    ticker->advance(3600s);
    step();
    EXPECT_EQ(asks(), 3u);
}

TEST_F(HelperSuggest, EachFailureHoldsAutomaticAsksForItsTime) {
    struct Case {
        int status;  // 0: the connection drops
        const char* kind;
        const char* message;
        std::chrono::seconds hold;
    };
    const Case cases[] = {
        {403, "needs_cloud", "Suggestions need Cloud and a signed-in account.", 86400s},
        {412, "needs_cloud", "Suggestions need Cloud and a signed-in account.", 86400s},
        {401, "signed_out", "Sign in to Tovira again.", 86400s},
        {429, "rate_limited", "Too many requests. Tovira will try again shortly.", 60s},
        {404, "unavailable", "Suggestions aren’t available on this server yet.", 300s},
        {503, "unavailable", "Suggestions aren’t available on this server yet.", 300s},
        {500, "failed", "Couldn’t get suggestions.", 18s},
        {0, "offline", "Offline", 18s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + std::string(" ") + std::to_string(c.status));
        // The hold and the time of the last ask belong to the thread, so each case needs a fresh
        // one or the day-long hold of the first would block the rest.
        restart();
        env.platform.clear_faults();
        // A dropped connection has no status to set, so it is made as a fault of the route. The
        // other replies carry a valid suggestion to show that it is ignored unless the status is
        // 200.
        if (c.status == 0) env.platform.fail_always("POST", kPath, FakePlatform::dropped());
        else env.platform.set_helper_suggest_reply(c.status, R"({"suggestions":[{"kind":"say","text":"ignored"}]})");
        const size_t before = env.platform.count(kPath);
        const size_t errors = events("helper-error").size();
        heard();
        step();
        ASSERT_EQ(env.platform.count(kPath), before + 1);
        ASSERT_EQ(events("helper-error").size(), errors + 1);
        EXPECT_EQ(events("helper-error").back(), Json({{"kind", c.kind}, {"message", c.message}}));

        env.platform.clear_faults();
        env.platform.set_helper_suggest_reply(200, kFive);
        // New words are marked again, so that only the time can keep the thread from asking.
        heard();
        // For the 60 s hold this is 59 s, and with the tick 59.5, which is still held. The second
        // tick reaches 60 exactly, and the hold is over at that moment.
        ticker->advance(c.hold - 1000ms);
        step();  // half a second before the hold ends
        EXPECT_EQ(env.platform.count(kPath), before + 1);
        step();  // the hold has passed
        EXPECT_EQ(env.platform.count(kPath), before + 2);
    }
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] suggest 403 in "));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "ms: 0 suggestion(s)"));
    EXPECT_TRUE(events("helper-suggestions").size() >= 1);
}

TEST_F(HelperSuggest, ARetryAsksAtTheNextTickThroughAHoldWhichStaysInPlace) {
    env.platform.set_helper_suggest_reply(403, "{}");
    heard();
    step();
    ASSERT_EQ(asks(), 1u);

    env.platform.set_helper_suggest_reply(200, kFive);
    heard();
    // Long enough for the usual pace of 18 seconds, so only the hold can be what blocks the next
    // tick.
    ticker->advance(20s);
    step();
    EXPECT_EQ(asks(), 1u) << "held for a day";

    // A retry needs no new words; an empty transcript is sent as it is.
    shared->new_text = false;
    shared->retry = true;
    step();
    ASSERT_EQ(asks(), 2u);
    EXPECT_EQ(env.platform.helper_suggest_requests()[1].json["transcript"], nlohmann::json::array());
    // The request uses the retry up, so it asks once and not at each tick.
    EXPECT_FALSE(shared->retry.load());
    EXPECT_EQ(events("helper-suggestions").size(), 1u);

    heard();
    // A minute after the successful retry the pace is long satisfied, but the day begun by the 403
    // still runs.
    ticker->advance(60s);
    step();
    EXPECT_EQ(asks(), 2u) << "the success did not lift the hold";
}

TEST_F(HelperSuggest, UnreadableRepliesAreAFailureAndAnEmptyOneIsASilentSuccess) {
    // All come with status 200 and still fail: no body, a bare null, a topic that is null, and
    // text after the JSON. A null topic spoils the reply, while a missing list of suggestions,
    // further down, is accepted.
    for (const char* body : {"", "null", R"({"suggestions":[],"topic":null})", R"({"topic":"a"} tail)"}) {
        SCOPED_TRACE(body);
        restart();
        env.platform.set_helper_suggest_reply(200, body);
        const size_t errors = events("helper-error").size();
        heard();
        step();
        ASSERT_EQ(events("helper-error").size(), errors + 1);
        EXPECT_EQ(events("helper-error").back(),
                  Json({{"kind", "failed"}, {"message", "Couldn’t read the suggestions. Try again."}}));
    }
    EXPECT_FALSE(env.logs.contains("[helper] suggest 200"));

    // Nothing accepted and a blank topic: no event, but it counts as an ask.
    restart();
    // The first suggestion has a kind that is not accepted and the second has blank text, so both
    // are left out and the blank topic adds nothing.
    env.platform.set_helper_suggest_reply(
        200, R"({"suggestions":[{"kind":"tip","text":"x"},{"kind":"say","text":"  "}],"topic":"  "})");
    const size_t before = asks();
    heard();
    step();
    EXPECT_EQ(asks(), before + 1);
    EXPECT_TRUE(events("helper-suggestions").empty());
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "ms: 0 suggestion(s)"));
    heard();
    // Half a second short of 18, which shows that the silent reply started the pace anew like any
    // other.
    ticker->advance(17s);
    step();  // 17.5 s after the last ask
    EXPECT_EQ(asks(), before + 1);

    // A topic alone is delivered.
    env.platform.set_helper_suggest_reply(200, R"({"topic":"Budget"})");
    // This tick completes the 18 s, and the words marked before are still waiting, so nothing new
    // has to be heard.
    step();
    EXPECT_EQ(events("helper-suggestions"),
              std::vector<Json>{Json({{"suggestions", Json::array()}, {"topic", "Budget"}})});
}

TEST_F(HelperSuggest, WhenSuggestionsBecomeUnavailableNothingIsSentAndTheNextTryWaits18Seconds) {
    {
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.mode = config::AppMode::Local;
    }
    heard(true);
    step();
    EXPECT_EQ(asks(), 0u);
    EXPECT_EQ(events("helper-availability"),
              std::vector<Json>{
                  Json({{"suggestions", false}, {"reason", "Suggestions need Cloud and a signed-in account."}})});
    // Nothing was sent, so the flags stay up and the same words are asked about once the mode is
    // back.
    EXPECT_TRUE(shared->new_text.load());
    EXPECT_TRUE(shared->other_spoke.load());
    {
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.mode = config::AppMode::Cloud;
    }
    // The other side spoke, so the usual pace would allow an ask after 10 s. That none comes at
    // 17.5 s shows the failed check puts its own 18 s in the way.
    ticker->advance(17s);
    step();  // 17.5 s
    EXPECT_EQ(asks(), 0u);
    step();  // 18 s
    EXPECT_EQ(asks(), 1u);
    EXPECT_EQ(events("helper-availability").size(), 1u);
}

TEST_F(HelperSuggest, AReplyThatArrivesAfterTheStopIsDropped) {
    env.platform.set_helper_suggest_delay(1500ms);
    heard();
    // A full step would wait for the delayed reply, and the stop has to come while that reply is
    // still on its way.
    ticker->release();
    ASSERT_TRUE(eventually([&] { return asks() == 1; }, 20s));
    stop->store(true);
    // The ticker is not closed and no second tick is given, so the thread must notice the stop
    // after the reply and before it pauses again.
    ASSERT_TRUE(eventually([&] { return ticker->has_ended(); }, 20s));
    EXPECT_TRUE(events("helper-suggestions").empty());
    // A dropped reply leaves no trace in the earlier suggestions, so a later session is not told
    // of ideas that were never shown.
    EXPECT_EQ(shared->previous, std::vector<std::string>{});
}

TEST_F(HelperSuggest, AThreadStartedWithItsFlagRaisedReturnsAtOnce) {
    // The fixture's own thread uses the same shared state and could take the retry first, so it
    // has to be gone.
    end();
    auto raised = std::make_shared<std::atomic<bool>>(true);
    shared->retry = true;
    hl::run_suggest(env.app, shared, raised);  // would wait for a tick otherwise
    // The retry is still up, so the loop looked at its flag before it looked at any request.
    EXPECT_TRUE(shared->retry.load());
    EXPECT_EQ(asks(), 0u);
}

}  // namespace
}  // namespace helper_suggest_test
