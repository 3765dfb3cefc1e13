#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app.h"
#include "latency.h"
#include "stt/timing.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using nlohmann::json;

namespace {

// Both clocks under the test's hand: wall ms and a monotonic instant that
// advance together unless moved apart.
struct FakeClocks {
    std::atomic<int64_t> wall{1'700'000'000'000};
    std::atomic<int64_t> mono_ms{1000};
    void advance(int64_t ms) {
        wall += ms;
        mono_ms += ms;
    }
};

class Latency : public ::testing::Test {
protected:
    void SetUp() override {
        latency::reset_for_tests();
        latency::set_clocks_for_tests({[this] { return clocks.wall.load(); },
                                       [this] {
                                           return std::chrono::steady_clock::time_point(
                                               std::chrono::milliseconds(clocks.mono_ms.load()));
                                       }});
    }
    void TearDown() override {
        latency::set_clocks_for_tests({});
        latency::reset_for_tests();
    }
    FakeClocks clocks;
};

}  // namespace

// One dictation from start to finish: pending marks, spans placed on the
// trace's time line, first mark wins, derived figures and the JSON form.
TEST_F(Latency, OpenMarkSpanAndClose) {
    int64_t t0 = clocks.wall;
    latency::pending_trigger_ms = t0 - 300;  // the key was seen 300 ms ago
    latency::pending_first_tap_ms = t0 - 500;
    latency::pending_contract_capture_ms = 12;
    latency::begin(7);
    EXPECT_EQ(latency::pending_trigger_ms, 0);
    EXPECT_EQ(latency::trace_number_for(7), 1u);
    EXPECT_EQ(latency::trace_number_for(8), std::nullopt);
    {
        auto mic = latency::span_for(7, "mic_start");
        clocks.advance(40);
    }
    latency::record_event(7, "speech_start", t0 + 1000);
    latency::record_event(7, "speech_start", t0 + 9999);  // ignored
    latency::record_event(7, "speech_last_loud", t0 + 3000);
    latency::record_event(7, "text_written", t0 + 3700);
    latency::record_event(7, "finalize_done", t0 + 3900);
    latency::record_event(8, "speech_end", 1);  // another dictation: ignored

    auto t = latency::finish_for(7, "ok", "openai-compatible");
    ASSERT_TRUE(t);
    EXPECT_FALSE(latency::slot_open());
    EXPECT_EQ(t->id, 1u);
    EXPECT_EQ(t->started_at, t0 - 300);
    EXPECT_EQ(t->events.at("trigger"), t0 - 300);
    EXPECT_EQ(t->events.at("first_tap"), t0 - 500);
    EXPECT_EQ(t->events.at("contract_capture_ms"), 12);
    EXPECT_EQ(t->events.at("speech_start"), t0 + 1000);
    EXPECT_FALSE(t->events.contains("speech_end"));
    ASSERT_EQ(t->spans.size(), 1u);
    // offset 300 + 40 elapsed - 40 long: started 300 ms after the trigger
    EXPECT_EQ(t->spans[0].start, 300);
    EXPECT_EQ(t->spans[0].dur, 40);
    EXPECT_EQ(t->total_ms, 3900 + 300);
    EXPECT_EQ(t->speech_ms, 2000);
    EXPECT_EQ(t->stop_to_text_ms, 700);
    EXPECT_EQ(t->network_ms, -1);

    auto j = t->to_json();
    EXPECT_FALSE(j.contains("remote"));
    EXPECT_FALSE(j["spans"][0].contains("note"));
    EXPECT_EQ(j.dump().substr(0, 12), R"({"backend":")");
    // the second trace gets the next number
    latency::begin(9);
    EXPECT_EQ(latency::trace_number_for(9), 2u);
}

TEST_F(Latency, StalePendingTriggerIsIgnored) {
    latency::pending_trigger_ms = clocks.wall - 6000;
    latency::pending_first_tap_ms = clocks.wall - 6100;
    latency::begin(1);
    auto t = latency::finish_for(1, "aborted", "whisper");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->started_at, clocks.wall);
    EXPECT_EQ(t->events.at("trigger"), clocks.wall);
    EXPECT_FALSE(t->events.contains("first_tap"));
    EXPECT_EQ(t->events.at("finalize_done"), clocks.wall);  // added at close
}

// A dictation that starts while the previous one is still open is not
// traced: its marks are dropped and the open trace is untouched.
TEST_F(Latency, SecondDictationWhileOpenIsNotTraced) {
    testsupport::LogCapture logs(logging::Level::Info);
    latency::begin(1);
    latency::begin(2);
    EXPECT_TRUE(logs.contains(logging::Level::Info,
                              "[latency] trace #1 is still open (the previous dictation is finalizing) — this "
                              "dictation is not traced"));
    latency::record_event(2, "speech_start", 5);
    { auto s = latency::span_for(2, "mic_start"); }
    EXPECT_EQ(latency::finish_for(2, "ok", "x"), std::nullopt);  // wrong id: slot stays
    EXPECT_TRUE(latency::slot_open());
    auto t = latency::finish_for(1, "ok", "x");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->spans.empty());
    EXPECT_FALSE(t->events.contains("speech_start"));
}

// The derived figures' fallbacks, as a table.
TEST_F(Latency, DerivedFigures) {
    struct Case {
        const char* what;
        std::map<std::string, int64_t> marks;  // relative to t0
        int64_t speech_ms, stop_to_text_ms;
    };
    const Case cases[] = {
        {"no text_written", {{"speech_start", 10}, {"speech_last_loud", 50}}, 40, -1},
        {"speech_end only", {{"speech_end", 100}, {"text_written", 160}}, 0, 60},
        {"last loud preferred", {{"speech_last_loud", 90}, {"speech_end", 100}, {"text_written", 160}}, 0, 70},
        {"text before stop clamps", {{"speech_last_loud", 200}, {"text_written", 160}}, 0, 0},
        {"loud before start clamps", {{"speech_start", 200}, {"speech_last_loud", 100}}, 0, -1},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        latency::begin(++id);
        for (auto& [k, v] : c.marks) latency::record_event(id, k, clocks.wall + v);
        auto t = latency::finish_for(id, "ok", "x");
        ASSERT_TRUE(t) << c.what;
        EXPECT_EQ(t->speech_ms, c.speech_ms) << c.what;
        EXPECT_EQ(t->stop_to_text_ms, c.stop_to_text_ms) << c.what;
    }
}

TEST_F(Latency, NetworkTimeFromRequestSpansAndRemoteReport) {
    auto run = [&](uint64_t id, bool body_first, json remote) {
        latency::begin(id);
        auto span = [&](const char* name, int64_t ms) {
            auto s = latency::span_for(id, name);
            clocks.advance(ms);
        };
        if (body_first) {
            span("remote_body", 30);
            span("remote_request", 400);
        } else {
            span("remote_request", 400);
            span("remote_body", 30);
        }
        latency::merge_remote_for(id, std::move(remote));
        return latency::finish_for(id, "ok", "openai-compatible");
    };
    auto ok = run(1, false, json{{"total_ms", 250}});
    EXPECT_EQ(ok->network_ms, 180);
    EXPECT_EQ(ok->to_json()["remote"], json({{"total_ms", 250}}));
    EXPECT_EQ(run(2, true, json{{"total_ms", 250}})->network_ms, -1);
    EXPECT_EQ(run(3, false, json{{"total_ms", 9000}})->network_ms, 0);
    EXPECT_EQ(run(4, false, json{{"total_ms", "250"}})->network_ms, -1);
    EXPECT_EQ(run(5, false, json::array())->network_ms, -1);
}

TEST_F(Latency, AnnotateOnlyTheLastCleanupSpan) {
    latency::begin(1);
    latency::annotate_last_span_for(1, "nothing to annotate");
    { auto s = latency::span_for(1, "cleanup_sidecar_post"); clocks.advance(5); }
    { auto s = latency::span_for(1, "cleanup_sidecar_post"); clocks.advance(8); }
    { auto s = latency::span_for(1, "other"); }
    latency::annotate_last_span_for(1, "retry");
    latency::annotate_last_span_for(1, "guard");
    EXPECT_EQ(latency::last_span_ms_for(1, "cleanup_sidecar_post"), 8);
    EXPECT_EQ(latency::last_span_ms_for(1, "missing"), std::nullopt);
    auto t = latency::finish_for(1, "ok", "x");
    ASSERT_EQ(t->spans.size(), 3u);
    EXPECT_EQ(t->spans[0].note, std::nullopt);
    EXPECT_EQ(t->spans[1].note, "retry; guard");
    EXPECT_EQ(t->spans[2].note, std::nullopt);
}

// A span ended after its trace closed is lost; a span started before the
// trace opened still counts when it ends inside it. A clock going backwards
// gives zero durations.
TEST_F(Latency, SpanLifetimeAndBackwardsClock) {
    auto early = latency::span_for(1, "mic_start");
    latency::begin(1);
    clocks.mono_ms -= 50;
    early.end();
    early.end();  // only once
    auto late = latency::span_for(1, "late");
    auto t = latency::finish_for(1, "ok", "x");
    late.end();
    ASSERT_EQ(t->spans.size(), 1u);
    EXPECT_EQ(t->spans[0].dur, 0);
    EXPECT_EQ(t->spans[0].start, 0);
}

TEST_F(Latency, LateMarksAreBoundedAndJoinKeptTraces) {
    testsupport::TempHome home;
    auto state = std::make_shared<app::AppState>();
    for (int i = 0; i < 51; ++i) latency::keep_finished(*state, json{{"id", i}, {"started_at", i}, {"events", 3}});
    EXPECT_EQ(state->traces.size(), 50u);
    EXPECT_EQ(state->traces.front()["id"], 1);
    for (int i = 0; i < 130; ++i) latency::add_late_mark(50, "clipboard_restored", i);
    latency::add_late_mark(49, "clipboard_restored", 7);
    auto all = latency::latency_traces(*state);
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all[0]["id"], 50);  // newest first
    EXPECT_EQ(all[0]["events"], json({{"clipboard_restored", 129}}));
    EXPECT_EQ(all[1]["events"], json({{"clipboard_restored", 7}}));
    EXPECT_EQ(all[2]["events"], 3);  // untouched without late marks
}

namespace {
std::string log_line(int id, int64_t started_at, const std::string& pad = "") {
    return json{{"text", pad}, {"latency", {{"id", id}, {"started_at", started_at}}}}.dump() + "\n";
}
}  // namespace

// Reading the log: the last 256 KiB only, the partial first line skipped —
// also when the cut falls inside a multi-byte character — de-duplicated
// against the kept traces, sorted newest first.
TEST_F(Latency, TracesFromTheLogTail) {
    testsupport::TempHome home;
    auto state = std::make_shared<app::AppState>();
    latency::keep_finished(*state, json{{"id", 3}, {"started_at", 300}, {"status", "memory"}});

    std::string log;
    log += log_line(1, 100, std::string(300 * 1024, 'a'));  // pushed out of the tail
    log += "not json\n";
    log += json{{"latency", {{"started_at", 50}}}}.dump() + "\n";  // no id: dropped
    log += log_line(2, 200);
    log += log_line(3, 300);  // also in memory: once
    log += log_line(4, 200);  // same started_at as #2: reverse order
    testsupport::write_file(home.data() / "dictation.jsonl", log);

    auto all = latency::latency_traces(*state);
    std::vector<int> ids;
    for (auto& t : all) ids.push_back(t["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{3, 2, 4}));
    EXPECT_EQ(all[0]["status"], "memory");
}

TEST(LatencyLog, CutInsideAMultiByteCharacterDropsOnlyThatLine) {
    std::string first = json{{"text", "größer"}, {"latency", {{"id", 1}, {"started_at", 1}}}}.dump() + "\n";
    std::string rest = log_line(2, 2) + log_line(3, 3);
    auto cut = first.find("ö") + 1;  // inside the two bytes of ö
    auto got = latency::log_traces(first.substr(cut) + rest, true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], 3);
    EXPECT_EQ(got[1]["id"], 2);
    // a cut exactly at a line start still skips that first line
    EXPECT_EQ(latency::log_traces(rest, true).size(), 1u);
    // one partial line without a line feed is parsed whole (and is not JSON)
    EXPECT_TRUE(latency::log_traces(first.substr(cut, 20), true).empty());
    // invalid UTF-8 past the partial line still yields nothing
    EXPECT_TRUE(latency::log_traces("x\n\xff\n" + rest, true).empty());
}

TEST(LatencyLog, AtMost200FromTheLog) {
    std::string log;
    for (int i = 0; i < 250; ++i) log += log_line(i, i);
    auto got = latency::log_traces(log, false);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front()["id"], 249);
    EXPECT_EQ(got.back()["id"], 50);
}

// Damaged logs: a line holding a trace with an id and a member nested
// 50 000 deep is skipped (the reading bounds nesting; the value would crash
// every later copy or serialization), and the traces around it are served;
// a folder in the log's place serves the kept traces alone.
TEST(LatencyLog, DamagedLogsOnlyShrinkTheResult) {
    testsupport::TempHome home;
    auto state = std::make_shared<app::AppState>();
    latency::keep_finished(*state, json{{"id", 5}, {"started_at", 500}});

    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string damaged = R"({"latency":{"id":9,"started_at":900,"deep":)" + deep + "}}\n";
    EXPECT_EQ(latency::log_traces(log_line(1, 100) + damaged + log_line(2, 200), false).size(), 2u);

    testsupport::write_file(home.data() / "dictation.jsonl", log_line(1, 100) + damaged + log_line(2, 200));
    auto all = latency::latency_traces(*state);
    std::vector<int> ids;
    for (auto& t : all) ids.push_back(t["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{5, 2, 1}));
    EXPECT_FALSE(all.dump().empty());  // what the command sends to the page

    std::filesystem::remove(home.data() / "dictation.jsonl");
    std::filesystem::create_directories(home.data() / "dictation.jsonl" / "inside");
    all = latency::latency_traces(*state);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], 5);
}

// The speech engines' timings, once the hooks are installed: a span for
// the dictation or for whichever trace is open, none for another
// dictation, and the platform's report with the request and body times
// giving the network time.
TEST_F(Latency, EngineTimingsReachTheOpenTrace) {
    latency::install_engine_hooks();
    latency::begin(7);
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::milliseconds(clocks.mono_ms.load()));
    using std::chrono::milliseconds;
    // Spans given by their two ends, as the engines time them.
    latency::record_span(7, "remote_encode", t0, t0 + milliseconds(5));
    latency::record_span(std::nullopt, "stream_flush", t0, t0 + milliseconds(10));
    latency::record_span(8, "remote_request", t0, t0 + milliseconds(10));  // another dictation: ignored
    {
        stt::timing::Span request(7, "remote_request");
        std::this_thread::sleep_for(milliseconds(20));
        request.end();
        stt::timing::Span body(std::nullopt, "remote_body");
        std::this_thread::sleep_for(milliseconds(20));
    }
    stt::timing::merge_remote(7, json{{"total_ms", 1}});
    stt::timing::merge_remote(8, json{{"total_ms", 2}});  // dropped
    auto trace = latency::finish_for(7, "ok", "openai-compatible");
    stt::timing::set_hooks({});
    ASSERT_TRUE(trace);
    std::vector<std::string> names;
    for (auto& s : trace->spans) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"remote_encode", "stream_flush", "remote_request", "remote_body"}));
    EXPECT_EQ(trace->spans[0].dur, 5);
    EXPECT_EQ(trace->remote, json({{"total_ms", 1}}));
    EXPECT_GE(trace->network_ms, 40 - 1);
}
