/*
 * Runs spoken text through the guarded clean-up with scripted or blocking models, and checks which
 * text comes out, with what reason and after how many model calls. A rejected answer leads to one
 * more request with the same text. If the retry is rejected or silent, the text that was sent
 * comes back with the reason of the guard that asked for the retry. The deadline tests hold the
 * model past the time limit and check that the caller gets its own text back while the call still
 * hangs. A pass may therefore outlive its caller, which decides how each test's model holds its
 * state.
 */
#include "finalize/cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "http.h"
#include "support/https_server.h"
#include "support/log_capture.h"

namespace {

using finalize::cleanup::CleanupOutcome;
using finalize::cleanup::ModelCall;
using styles::GuardFamily;
using namespace std::chrono_literals;

// A model that gives its scripted answers in turn (none once they run out)
// and counts its calls.
struct Script {
    std::mutex mutex;
    // An empty optional scripts a call that yields nothing. It looks the same to the guards as a
    // script that has run out, so a table row with too few answers shows up in its call count.
    std::deque<std::optional<std::string>> answers;
    std::atomic<int> calls{0};
    std::vector<std::string> asked;

    explicit Script(std::vector<std::optional<std::string>> a) : answers(a.begin(), a.end()) {}
    // The callable keeps a pointer to this Script, and its copies share one queue and one counter.
    // The Script must outlive any pass that can still call it.
    ModelCall call() {
        return [this](const std::string& text) -> std::optional<std::string> {
            // Counted before the queue is looked at, so a call that finds no answer left counts
            // too.
            ++calls;
            std::lock_guard lock(mutex);
            asked.push_back(text);
            if (answers.empty()) return std::nullopt;
            auto a = answers.front();
            answers.pop_front();
            return a;
        };
    }
};

// The text serves both as what is sent and as the baseline that answers are held against. No
// deadline is passed, so the function's default applies.
CleanupOutcome run(const std::string& text, GuardFamily family, Script& model, bool continued = false) {
    return finalize::cleanup::run_guarded_with_baseline(text, text, continued, family, model.call());
}

const std::string kSaid = "I think we should move the quarterly budget meeting to Thursday afternoon downtown";
// "move the meeting" comes three times in a row, which trips the loop guard as a repeated 3-word
// phrase.
const std::string kLoop = "move the meeting move the meeting move the meeting to Thursday";
// Shares no word with kSaid, so the families that judge drift reject it, while LoopOnly delivers
// it.
const std::string kDrift = "Bananas are a wonderful source of potassium for everyone";
const std::string kShift = "We think we should move the quarterly budget meeting to Thursday afternoon downtown.";

TEST(CleanupGuarded, OutcomeTable) {
    const std::string good = "I think we should move the quarterly budget meeting to Thursday afternoon, downtown.";
    const std::string said_i = "I would like the quarterly budget meeting moved to Thursday afternoon downtown";
    // Differs from said_i only in "We" for "I" and the final full stop. The wording stays close
    // enough to pass the drift guard, so the author guard is the one that answers.
    const std::string shifted = "We would like the quarterly budget meeting moved to Thursday afternoon downtown.";
    const std::string fixed_i = "I would like the quarterly budget meeting moved to Thursday afternoon, downtown.";
    struct Case {
        const char* name;
        std::string text;
        GuardFamily family;
        std::vector<std::optional<std::string>> answers;
        // Text, reason, and whether the model's answer was used. In this table an answer that is
        // used has an empty reason, and a row that falls back names its reason and expects the
        // original text unchanged.
        CleanupOutcome expected;
        // One call when the first answer settles the matter, two when one guard asks again. The
        // last row reaches four: loop, drift and author shift each reject one answer, and the
        // fourth passes.
        int calls;
    };
    const Case cases[] = {
        {"answer used, trimmed", kSaid, GuardFamily::Balanced, {"  " + good + "\n"}, {good, "", true}, 1},
        {"no answer", kSaid, GuardFamily::Balanced, {std::nullopt}, {kSaid, "failed", false}, 1},
        {"blank answer is no answer", kSaid, GuardFamily::Balanced, {" \n\t "}, {kSaid, "failed", false}, 1},
        {"only whitespace changed", kSaid, GuardFamily::Balanced, {"\n " + kSaid + "  "}, {kSaid, "unchanged", false}, 1},
        {"loop then good retry", kSaid, GuardFamily::Balanced, {kLoop, good}, {good, "", true}, 2},
        {"loop twice", kSaid, GuardFamily::Balanced, {kLoop, kLoop}, {kSaid, "loop", false}, 2},
        {"loop then silence", kSaid, GuardFamily::Balanced, {kLoop, std::nullopt}, {kSaid, "loop", false}, 2},
        {"drift then good retry", kSaid, GuardFamily::Strict, {kDrift, good}, {good, "", true}, 2},
        {"drift twice", kSaid, GuardFamily::Balanced, {kDrift, kDrift}, {kSaid, "diverged", false}, 2},
        {"drift then a looping retry", kSaid, GuardFamily::Rewrite, {kDrift, kLoop}, {kSaid, "diverged", false}, 2},
        {"author shift twice", said_i, GuardFamily::Balanced, {shifted, shifted}, {said_i, "author-shift", false}, 2},
        {"author shift then good retry", said_i, GuardFamily::Balanced, {shifted, fixed_i}, {fixed_i, "", true}, 2},
        {"author shift then a drifting retry", said_i, GuardFamily::Balanced, {shifted, kDrift},
         {said_i, "author-shift", false}, 2},
        {"invented completion twice", "we should probably move the launch to", GuardFamily::Strict,
         {"We should probably move the launch to next Tuesday after the review meeting.",
          "We should probably move the launch to next Tuesday after the review meeting."},
         {"we should probably move the launch to", "invented-completion", false}, 2},
        // Loop-only styles skip drift and meaning, but keep the loop guard and the unchanged test.
        {"loop-only lets a drift through", kSaid, GuardFamily::LoopOnly, {kDrift}, {kDrift, "", true}, 1},
        {"loop-only lets a shift through", said_i, GuardFamily::LoopOnly, {shifted}, {shifted, "", true}, 1},
        {"loop-only still guards loops", kSaid, GuardFamily::LoopOnly, {kLoop, kLoop}, {kSaid, "loop", false}, 2},
        {"loop-only unchanged", kSaid, GuardFamily::LoopOnly, {kSaid}, {kSaid, "unchanged", false}, 1},
        // Every guard trips once, every retry passes: four calls at most.
        // Every guard trips once and each retry passes the guards before it:
        // four calls, and a fifth answer is never asked for.
        {"each guard retried once", said_i, GuardFamily::Balanced, {kLoop, kDrift, shifted, fixed_i, "never asked"},
         {fixed_i, "", true}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers are used up as they are given, so each row needs a fresh script.
        Script model(c.answers);
        EXPECT_EQ(run(c.text, c.family, model), c.expected);
        EXPECT_EQ(model.calls.load(), c.calls);
        for (const auto& asked : model.asked) EXPECT_EQ(asked, c.text) << "every call asks with the text itself";
    }
}

TEST(CleanupGuarded, ContinuedDriftDependsOnTheFamily) {
    // Reordering every word keeps all content: only a continued clean-up of
    // a strict style counts that as drift (edit distance).
    const std::string said = "alpha bravo charlie delta echo foxtrot golf hotel";
    // The same eight words backwards: no word is lost or added, so a drift verdict here can only
    // come from their order.
    const std::string reordered = "hotel golf foxtrot echo delta charlie bravo alpha";
    // Each entry is the family, whether the clean-up is continued, and whether drift is expected.
    // Strict and Balanced flip to drift once continued; Rewrite tolerates the new order.
    const std::tuple<GuardFamily, bool, bool> cases[] = {
        {GuardFamily::Strict, false, false},  {GuardFamily::Strict, true, true},
        {GuardFamily::Balanced, true, true},  {GuardFamily::Rewrite, true, false},
        {GuardFamily::Balanced, false, false},
    };
    for (const auto& [family, continued, drift] : cases)
        EXPECT_EQ(finalize::cleanup::drifted(said, reordered, continued, family), drift)
            << styles::family_name(family) << " continued=" << continued;
    // Rewrite keeps half the stems when continued.
    EXPECT_TRUE(finalize::cleanup::drifted(said, "alpha bravo", true, GuardFamily::Rewrite));
    // Four of the eight words remain, exactly half, and that still passes. The two of eight above
    // are a quarter and count as drift.
    EXPECT_FALSE(finalize::cleanup::drifted(said, "alpha bravo charlie delta", true, GuardFamily::Rewrite));
    // The baseline, not the text sent, is what answers are held against.
    Script model({reordered});
    // Strict and continued is the combination that rejects the reordered words above. The script
    // holds one answer, so the retry gets nothing and the reason stays "diverged". The text
    // delivered is the one sent, not the baseline.
    auto out = finalize::cleanup::run_guarded_with_baseline("sent text", said, true, GuardFamily::Strict, model.call());
    EXPECT_EQ(out, (CleanupOutcome{"sent text", "diverged", false}));
}

TEST(CleanupGuarded, LogLines) {
    testsupport::LogCapture logs;
    // The loop costs the first answer, the drift the second, and the third is the drift retry,
    // which drifts again. That gives two re-asking lines and one final line.
    Script model({kLoop, kDrift, kDrift});
    run(kSaid, GuardFamily::Strict, model);
    // The whole list is compared, so an extra warning or a different order fails too.
    EXPECT_EQ(logs.messages(logging::Level::Warn),
              (std::vector<std::string>{"[cleanup] loop-guard: a 3-word phrase repeats \u2014 re-asking",
                                        "[cleanup] divergence-guard: drifted (Strict family) \u2014 re-asking",
                                        "[cleanup] divergence-guard: retry still diverged \u2014 offline text"}));
}

TEST(CleanupDeadline, SlowModelGivesTheOfflineTextAndIsNotAskedAgain) {
    testsupport::LogCapture logs;
    std::atomic<int> calls{0};
    // The model blocks on this flag instead of sleeping for a fixed time, so it cannot answer
    // before the 150 ms deadline however slow the machine is.
    std::atomic<bool> release{false};
    // Holds calls and release by reference, so the pass left behind must be done with them before
    // this test returns.
    ModelCall slow = [&](const std::string&) -> std::optional<std::string> {
        ++calls;
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return kLoop;  // would need a retry if it were still wanted
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto out = finalize::cleanup::run_guarded_with_baseline(kSaid, kSaid, false, GuardFamily::Balanced, slow, 150ms);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(out, (CleanupOutcome{kSaid, "timeout", false}));
    // Only the lower bound is checked, as the time beyond the deadline depends on how busy the
    // machine is.
    EXPECT_GE(waited, 150ms);
    EXPECT_EQ(logs.messages(logging::Level::Warn),
              std::vector<std::string>{"[cleanup] timed out after 150ms \u2014 delivering offline text"});

    release = true;  // the late answer loops, but the abandoned pass asks no more
    // The awaited line would come from a second request, so when all is well this loop runs its
    // full 100 rounds of 5 ms. That half second gives the abandoned pass time to take its late
    // answer before the calls are counted.
    for (int i = 0; i < 100 && !logs.contains(logging::Level::Warn, "retry still loops"); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST(CleanupDeadline, SilentLoopbackServerCannotHoldTheCaller) {
    // The model is a request to a server that accepts and never answers,
    // through a client without a time limit of its own.
    testsupport::TestServer server(testsupport::TestServer::Scheme::Http);
    server.route("POST", "/cleanup", [](const testsupport::ServerRequest&) {
        // The limits are staggered: the caller gives up after 200 ms, the request after 20 s, and
        // the server would answer after 30 s. Only the caller's deadline can therefore end the
        // wait.
        return testsupport::ServerResponse::slow(30s, testsupport::ServerResponse::text("too late"));
    });
    auto client = std::make_shared<http::Client>(*http::build_blocking_client(std::chrono::hours(1), true, false));
    const std::string url = server.ip_url("/cleanup");
    // Shared ownership, because the request goes on after the caller has returned and sets this
    // flag when it ends, possibly after the test's own variables are gone.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // Captures by value for the same reason: the detached thread needs its own hold on the client,
    // the address and the flag.
    ModelCall model = [client, url, returned](const std::string& text) -> std::optional<std::string> {
        http::Request r;
        r.method = "POST";
        r.url = url;
        r.body = text;
        r.timeout = 20s;  // only so the test's detached thread ends some time after
        auto reply = client->send(r);
        *returned = true;
        // A failed request becomes "no answer", the same signal a silent scripted model gives.
        if (!reply) return std::nullopt;
        return std::string("answered");
    };
    auto out = finalize::cleanup::run_guarded_with_baseline(kSaid, kSaid, false, GuardFamily::Strict, model, 200ms);
    EXPECT_EQ(out.reason, "timeout");
    EXPECT_EQ(out.text, kSaid);
    // The caller was let go while the request still hung.
    EXPECT_FALSE(returned->load());
    // The deadline can pass before the server has counted the request, so its arrival is polled
    // for up to 10 s (2000 rounds of 5 ms).
    for (int i = 0; i < 2000 && server.request_count("/cleanup") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.request_count("/cleanup"), 1u);
}

TEST(CleanupGuarded, AbandonedBeforeStartIsATimeoutWithoutACall) {
    Script model({"anything"});
    std::atomic<bool> abandoned{true};
    // Calls the pass directly with the flag already set, the state a deadline would leave if it
    // struck before the first request. The flag has to be read before the model is asked, or the
    // count below would be 1.
    auto out = finalize::cleanup::guarded_pass(kSaid, kSaid, false, GuardFamily::Balanced, model.call(), abandoned);
    EXPECT_EQ(out, (CleanupOutcome{kSaid, "timeout", false}));
    EXPECT_EQ(model.calls.load(), 0);
}

}  // namespace
