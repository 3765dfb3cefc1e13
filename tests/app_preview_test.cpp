// The live preview: the loop that takes each phrase out of the capture at a
// pause, the step's choice of engine, the text it grows, the preview
// engine's builder (against the fake sherpa-onnx server) and the switch.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "finalize/neighbours.h"
#include "hooks.h"
#include "latency.h"
#include "stt/sherpa.h"
#include "stt/whisper.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/model_files.h"
#include "support/scripted_audio.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
namespace fw = platform::framework;
namespace fs = std::filesystem;

namespace {

using testsupport::eventually;

// An engine that answers scripted texts and records what it was given.
class ScriptedEngine final : public stt::SttEngine {
public:
    // Each request takes one answer from the front of the list, so the order of the list is the
    // order in which phrases must reach the engine.
    explicit ScriptedEngine(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float> samples, const std::string& language,
                                                     const stt::StyleContext&) const override {
        // Steps run on the blocking pool while the test thread reads the records, so the script
        // and the records are touched only under this mutex.
        std::lock_guard l(mu_);
        sizes_.push_back(samples.size());
        languages_.push_back(language);
        // An engine built with an empty list still fills its slot but fails each request. The size
        // is recorded before this return, so a failed request shows up in sizes() as well.
        if (answers_.empty()) return std::unexpected(stt::Error("no answer scripted"));
        std::string text = answers_.front();
        answers_.erase(answers_.begin());
        return stt::TranscriptionResult{text, std::nullopt, std::nullopt};
    }
    std::vector<size_t> sizes() const {
        std::lock_guard l(mu_);
        return sizes_;
    }

private:
    // transcribe is const in the engine interface, yet it has to consume the script and write
    // records, hence mutable on the lock and on all three vectors.
    mutable std::mutex mu_;
    mutable std::vector<std::string> answers_;
    mutable std::vector<size_t> sizes_;
    mutable std::vector<std::string> languages_;
};

// The payload stays JSON because events of different names land in one list; previews() converts
// only the ones it knows to be strings.
struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
};

// Shared setup for the preview tests. A manual clock drives the loop, so time moves only when a
// test calls tick(), and the observer collects what the app emits. Tests put an engine in the
// slot, begin a dictation, start the loop, then add speech and tick until the expected preview
// appears.
class LivePreview : public ::testing::Test {
protected:
    void SetUp() override {
        latency::reset_for_tests();
        // The clock has to be in place before a test starts the loop, since tick() can only wake a
        // loop that waits on this clock.
        app::set_session_clock(clock);
        app.set_event_observer([this](const std::optional<std::string>&, const std::string& event,
                                      const nlohmann::ordered_json& payload) {
            // An event can come from a step on the pool while the test thread counts events, so
            // both sides take this lock.
            std::lock_guard l(mu);
            events.push_back({event, payload});
        });
        state = std::make_shared<app::AppState>();
        host = std::make_shared<testsupport::ScriptedHost>(nullptr);
        state->audio_handle = audio::AudioHandle::make(host);
        app.manage(state);
    }
    void TearDown() override {
        // The order matters: with recording off, the advance lets a waiting loop see the stop and
        // end, and whatever is still scheduled is then discarded. Only after that is it useful to
        // wait for the last step, as no new one can be started by a tick.
        state->recording->store(false);
        clock->advance(200ms);
        clock->discard_pending();
        // Steps still on the pool finish before the state goes.
        EXPECT_TRUE(eventually([&] { return !step_running(); }));
        app::set_session_clock(nullptr);
        app::set_preview_server_for_tests(std::nullopt);
        finalize::neighbours::reset();
        hooks::reset();
        latency::reset_for_tests();
    }
    // A step in flight is recognised by the preview engine mutex being held. The try-lock does not
    // wait, and it gives the mutex back on return. The calling thread must not hold that mutex
    // itself.
    bool step_running() {
        std::unique_lock l(state->preview_engine_mutex, std::try_to_lock);
        return !l.owns_lock();
    }

    // A dictation that records now.
    uint64_t begin_dictation(uint64_t id = 7) {
        // The session id and the recording flag are set before the loop starts, because the loop
        // ends at its first tick when either one no longer fits its dictation.
        state->session_id = id;
        state->recording->store(true);
        latency::begin(id);
        return id;
    }
    // Speech arrives in the phrase buffer; its last loud block `quiet_ms` ago.
    void speak(size_t samples, int64_t quiet_ms) {
        auto& audio = state->audio_handle.state();
        {
            // Samples are appended, so two calls without a pause taken between them add up to one
            // longer phrase. The inner scope releases the buffer before the time of the last loud
            // block is set.
            auto phrase = audio.preview.lock();
            phrase->samples.insert(phrase->samples.end(), samples, 0.1f);
        }
        // The time is absolute, so the pause grows as the clock advances. With quiet_ms 300 the
        // pause is 300 ms now and reaches 500 ms once the clock has moved on by 200 ms.
        audio.last_loud_ms = static_cast<uint64_t>(clock->wall_ms() - quiet_ms);
    }
    size_t phrase_len() { return state->audio_handle.state().preview.lock()->samples.size(); }
    std::shared_ptr<ScriptedEngine> preview_engine(std::vector<std::string> answers) {
        auto engine = std::make_unique<ScriptedEngine>(std::move(answers));
        auto* raw = engine.get();
        std::lock_guard l(state->preview_engine_mutex);
        state->preview_engine = std::move(engine);
        // The pointer shares ownership of the state, not of the engine. It keeps the slot alive,
        // but it is valid only until something replaces or resets the engine in that slot.
        return std::shared_ptr<ScriptedEngine>(state, raw);  // owned by the slot
    }
    // Each event carries the whole text so far rather than the newest phrase, so after "Hello" and
    // "world" the list holds "Hello" and "Hello world".
    std::vector<std::string> previews() {
        std::lock_guard l(mu);
        std::vector<std::string> out;
        for (auto& e : events)
            if (e.event == "provisional-transcript") out.push_back(e.payload.get<std::string>());
        return out;
    }
    size_t count(const std::string& name) {
        std::lock_guard l(mu);
        size_t n = 0;
        for (auto& e : events) n += e.event == name;
        return n;
    }
    // One tick on this thread.
    void tick() { clock->advance(app::kPreviewTick); }
    // Ticks until `condition` holds (a step runs on the blocking pool, and
    // the loop takes nothing new while one is in flight).
    template <class F>
    bool ticks_until(F condition) {
        // The condition is tested before the tick so that a result already there does not move the
        // clock further, and again after it for work done during the tick.
        return eventually([&] {
            if (condition()) return true;
            tick();
            return condition();
        });
    }

    // Declared first, so the temporary home exists before the app is constructed and goes away
    // after the other members.
    testsupport::TempHome home;
    testsupport::LogCapture logs;
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    fw::HeadlessApp app{fw::Context{}, fw::Callbacks{}};
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<testsupport::ScriptedHost> host;
    std::mutex mu;
    std::vector<Emitted> events;
};

}  // namespace

// Each phrase leaves the capture once, at the first tick after a 500 ms
// pause, and its text joins the preview with one space between phrases.
TEST_F(LivePreview, PhrasesAreTakenAtPausesTranscribedOnceAndJoined) {
    auto engine = preview_engine({"Hello", "world"});
    const uint64_t id = begin_dictation();
    app::interim_streaming_loop(app, id);

    speak(8000, 300);  // still speaking: nothing taken
    // The 300 ms pause plus one tick is still short of 500 ms, so the samples must stay in the
    // buffer untouched.
    tick();
    EXPECT_TRUE(engine->sizes().empty());
    EXPECT_EQ(phrase_len(), 8000u);

    ASSERT_TRUE(ticks_until([&] { return previews().size() == 1; }));  // the pause reached 500 ms
    EXPECT_EQ(previews(), std::vector<std::string>{"Hello"});
    EXPECT_EQ(phrase_len(), 0u);

    tick();  // nothing new: no second request for the same phrase
    // This pause is already past 500 ms, so the next tick that finds no step in flight may take
    // the phrase.
    speak(6000, 600);
    ASSERT_TRUE(ticks_until([&] { return previews().size() == 2; }));
    EXPECT_EQ(previews().back(), "Hello world");
    // The sizes prove that no sample was sent twice: a second request for the first phrase would
    // add an entry, and a buffer not emptied would make the second 14000.
    EXPECT_EQ(engine->sizes(), (std::vector<size_t>{8000, 6000}));
    {
        std::lock_guard l(state->preview_text_mutex);
        EXPECT_EQ(state->preview_text, "Hello world");
    }
    // The trace opened by begin_dictation is closed under the same id, and it must hold the moment
    // the first preview text appeared.
    auto trace = latency::finish_for(id, "ok", "whisper");
    ASSERT_TRUE(trace);
    EXPECT_TRUE(trace->events.contains("first_preview"));
}

// A phrase under 0.3 s is dropped, not joined to the next; speech in a
// language the preview does not read is emptied out at every pause.
TEST_F(LivePreview, ShortPhrasesAndOtherLanguagesAreDropped) {
    auto engine = preview_engine({"kept"});
    const uint64_t id = begin_dictation();
    app::interim_streaming_loop(app, id);

    speak(app::kShortestPreviewPhrase - 1, 600);
    tick();
    EXPECT_EQ(phrase_len(), 0u);
    // Had the short phrase been kept, the engine would now receive twice the minimum less one
    // sample; the exact size checked below rules that out.
    speak(app::kShortestPreviewPhrase, 600);
    ASSERT_TRUE(ticks_until([&] { return previews().size() == 1; }));
    EXPECT_EQ(engine->sizes(), std::vector<size_t>{app::kShortestPreviewPhrase});

    // The language changes while the loop is already running, so this also shows that the setting
    // is read again during a dictation and not just at its start.
    state->settings.language = "de";
    // Read before the new speech, so that the comparison below shows the buffer was emptied
    // exactly once. The engine's request count staying at 1 shows the samples were dropped, not
    // transcribed.
    const uint64_t resets = state->audio_handle.state().preview.lock()->resets;
    speak(9000, 600);
    ASSERT_TRUE(ticks_until([&] { return phrase_len() == 0; }));
    EXPECT_EQ(state->audio_handle.state().preview.lock()->resets, resets + 1);
    EXPECT_EQ(engine->sizes().size(), 1u);
}

// The loop ends at the first tick after the stop or a newer start, and a
// step that ends after that appends nothing.
TEST_F(LivePreview, TheLoopEndsWithItsDictationAndLateTextIsDropped) {
    preview_engine({});
    const uint64_t id = begin_dictation();
    app::interim_streaming_loop(app, id);
    tick();
    // A live loop has exactly one wake-up scheduled on the clock; zero after the next tick means
    // it did not schedule another.
    EXPECT_EQ(clock->pending(), 1u);
    // Recording stays on here, so the changed id alone has to end the loop.
    state->session_id = id + 1;  // a newer dictation
    tick();
    EXPECT_EQ(clock->pending(), 0u);

    // Called directly, in place of a step that finishes late: the text belongs to session 7 while
    // the state is at 8.
    app::append_overlay_preview(app, *state, id, "late words");
    // The id fits again and only the recording flag is off, so each of the two guards is tested
    // alone.
    state->session_id = id;
    state->recording->store(false);
    app::append_overlay_preview(app, *state, id, "after the stop");
    EXPECT_TRUE(previews().empty());
    std::lock_guard l(state->preview_text_mutex);
    EXPECT_EQ(state->preview_text, "");
}

// Blank markers leave no text and send no event, whatever their case or inner spaces. Real phrases
// are joined with a space only where the text does not already end in one.
TEST_F(LivePreview, AppendIgnoresBlankMarkersAndSpacesOnce) {
    const uint64_t id = begin_dictation();
    for (const char* blank : {"", "[BLANK]", "[silence]", "[ Silence ]", "[BLANK_AUDIO]"})
        app::append_overlay_preview(app, *state, id, blank);
    EXPECT_TRUE(previews().empty());
    // The trailing space is kept as it came, so "world" follows without a second one, while
    // "again" gets a space of its own.
    app::append_overlay_preview(app, *state, id, "Hello ");
    app::append_overlay_preview(app, *state, id, "world");
    app::append_overlay_preview(app, *state, id, "again");
    EXPECT_EQ(previews(), (std::vector<std::string>{"Hello ", "Hello world", "Hello world again"}));
    // The log gives the length of the whole joined text and not its words: "Hello world again" is
    // 5 + 1 + 5 + 1 + 5 = 17 characters.
    EXPECT_TRUE(logs.contains(logging::Level::Info, "Overlay preview phrase (17 chars)"));
}

// Which engine a phrase goes to, by backend and by what is there.
TEST_F(LivePreview, TheStepChoosesItsEngineByBackend) {
    struct Row {
        const char* name;
        config::SttBackend backend;
        bool preview_engine;
        bool dictation_engine;
        // Marks the engine in the dictation slot as a Cloud one through its key. The key decides,
        // not the setting: with the Whisper backend selected and a Cloud key, the step must yield
        // no text.
        bool remote_key;
        bool mlx_plan;
        const char* expect;  // the preview text, "" for none
    };
    // Each engine answers with its own name, so the resulting preview text tells which one was
    // asked.
    const Row rows[] = {
        {"cloud without a preview engine", config::SttBackend::OpenAiCompatible, false, true, true, false, ""},
        {"cloud with a preview engine", config::SttBackend::OpenAiCompatible, true, true, true, false, "preview"},
        {"whisper falls back to its own engine", config::SttBackend::Whisper, false, true, false, false,
         "dictation"},
        {"a Cloud engine is never used", config::SttBackend::Whisper, false, true, true, false, ""},
        {"mlx without a plan uses the engine slot", config::SttBackend::Mlx, false, true, false, false,
         "dictation"},
        {"mlx without a plan or engine", config::SttBackend::Mlx, false, false, false, false, ""},
        {"mlx with a plan asks the streaming sidecar", config::SttBackend::Mlx, true, true, false, true,
         "sidecar words"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::tuple<uint16_t, size_t, std::string>> sidecar_calls;
        // Installed again for each row because it captures that row's own call list by reference.
        finalize::neighbours::slots().mlx_transcribe =
            [&](uint64_t, uint16_t port, std::span<const float> s, const std::optional<std::string>& terms,
                const std::string& language) -> finalize::neighbours::SidecarText {
            EXPECT_FALSE(terms.has_value());
            sidecar_calls.emplace_back(port, s.size(), language);
            // The tags and the run of three spaces must be gone from the preview, which is
            // expected to read "sidecar words".
            return "<asr_text>sidecar   words</asr_text>";
        };
        state->settings.sttBackend = r.backend;
        {
            std::lock_guard l(state->preview_engine_mutex);
            state->preview_engine.reset();
            if (r.preview_engine) state->preview_engine = std::make_unique<ScriptedEngine>(std::vector<std::string>{"preview"});
        }
        {
            std::lock_guard l(state->engine_mutex);
            state->engine.reset();
            if (r.dictation_engine) state->engine = std::make_unique<ScriptedEngine>(std::vector<std::string>{"dictation"});
            // The key is set while the engine lock is held, so engine and key change together as a
            // pair.
            std::lock_guard k(state->engine_key_mutex);
            state->engine_key = stt::EngineKey{};
            state->engine_key->backend = r.remote_key ? config::SttBackend::OpenAiCompatible : config::SttBackend::Whisper;
        }
        {
            std::lock_guard l(state->mlx_plan_mutex);
            state->mlx_plan.reset();
            if (r.mlx_plan) state->mlx_plan = stt::mlx::MlxLazy{"a/stream", "a/final", std::nullopt};
        }
        {
            std::lock_guard l(state->preview_text_mutex);
            // Text from the row before would otherwise be joined in front, giving "preview
            // dictation" where "dictation" is expected.
            state->preview_text.clear();
        }
        const uint64_t id = begin_dictation();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Run directly on this thread instead of through the loop, so the text and the flag can be
        // checked as soon as it returns.
        app::preview_step(&app, state, std::vector<float>(8000, 0.1f), id, done);
        // The flag must be set on every path, including the rows where no engine is used and no
        // text results.
        EXPECT_TRUE(done->load());
        std::lock_guard l(state->preview_text_mutex);
        EXPECT_EQ(state->preview_text, r.expect);
        if (r.mlx_plan) {
            ASSERT_EQ(sidecar_calls.size(), 1u);
            EXPECT_EQ(sidecar_calls[0], std::make_tuple(uint16_t{16011}, size_t{8000}, std::string("auto")));
        } else {
            EXPECT_TRUE(sidecar_calls.empty());
        }
    }
}

// The builder against the fake sherpa-onnx server: what it keeps, builds
// and drops for each settings record.
TEST_F(LivePreview, TheBuilderBuildsKeepsOrDropsThePreviewEngine) {
    const fs::path dir = testsupport::write_fake_preview_model(home.settings() / "models", "preview words");
    auto port = stt::whisper::free_port();
    ASSERT_TRUE(port);
    // Points the builder at the fake server program and a port known to the test, which the log
    // line below must name. TearDown takes the override away again.
    app::set_preview_server_for_tests(app::PreviewServer{KELVOR_FAKE_SHERPA_SERVER, *port});

    // The raw pointer serves to compare identity; after another build it may no longer point to a
    // living engine.
    auto slot = [&]() -> stt::SttEngine* {
        std::lock_guard l(state->preview_engine_mutex);
        return state->preview_engine.get();
    };
    state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
    state->settings.model = "whisper-large-v3-turbo";
    state->settings.streamingModel = "moonshine-base-en";
    app::build_preview_engine(*state);
    stt::SttEngine* built = slot();
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(logs.contains(logging::Level::Info,
                              "Streaming preview engine ready (moonshine-base-en, port " + std::to_string(*port) + ")"));
    // The fake server answers with the text written into the model folder, so this proves that the
    // engine in the slot really reaches a running server.
    auto heard = built->transcribe(std::vector<float>(4800, 0.f), "en", {});
    ASSERT_TRUE(heard) << heard.error().full();
    EXPECT_EQ(heard->text, "preview words");
    app::build_preview_engine(*state);
    EXPECT_EQ(slot(), built);  // kept, not built again

    struct Row {
        const char* name;
        config::SttBackend backend;
        const char* streaming_model;
        // Null where the row expects no particular log line; the drop itself is checked in every
        // row.
        const char* log;
    };
    const Row drops[] = {
        {"mlx serves its own preview", config::SttBackend::Mlx, "moonshine-base-en", nullptr},
        {"the dictation's own model", config::SttBackend::OpenAiCompatible, "whisper-large-v3-turbo", nullptr},
        {"a whisper model", config::SttBackend::Whisper, "ggml-base.bin",
         "Streaming model 'ggml-base.bin' is whisper-family — using selected model for streaming"},
        {"missing with the Cloud", config::SttBackend::OpenAiCompatible, "moonshine-tiny-en",
         "Streaming model 'moonshine-tiny-en' not downloaded + API backend selected → interim previews DISABLED "
         "(remote gets final audio only)"},
        {"missing on the device", config::SttBackend::Whisper, "moonshine-tiny-en",
         "Streaming model 'moonshine-tiny-en' not downloaded — using selected model for streaming"},
    };
    for (const Row& r : drops) {
        SCOPED_TRACE(r.name);
        // Every row first gets a working engine, so that an empty slot afterwards means it was
        // dropped and not merely never built.
        state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
        state->settings.streamingModel = "moonshine-base-en";
        app::build_preview_engine(*state);
        ASSERT_NE(slot(), nullptr);
        state->settings.sttBackend = r.backend;
        state->settings.streamingModel = r.streaming_model;
        if (std::string(r.streaming_model) == "whisper-large-v3-turbo") state->settings.model = r.streaming_model;
        app::build_preview_engine(*state);
        EXPECT_EQ(slot(), nullptr);
        if (r.log) EXPECT_TRUE(logs.contains(r.log));
        state->settings.model = "whisper-large-v3-turbo";
    }

    // A server that cannot start: no engine, and the reason in the log.
    state->settings.sttBackend = config::SttBackend::OpenAiCompatible;
    state->settings.streamingModel = "moonshine-base-en";
    // The switch file makes the fake server exit at once. The slot is empty after the last row, so
    // the builder has to start a server here and cannot keep an earlier engine.
    testsupport::write_file(dir / "fake-switches", "exit=1\n");
    app::build_preview_engine(*state);
    EXPECT_EQ(slot(), nullptr);
    EXPECT_TRUE(logs.contains(logging::Level::Error, "Failed to start streaming engine: "));
}

// The switch: the same value changes nothing; a new value is saved, drops
// the preview engine, asks for the streaming model and tells the pages; a
// failed save keeps the settings in memory.
TEST_F(LivePreview, TheSwitchSavesOnlyAChange) {
    int ensured = 0;
    // Replaces the real work of fetching a model and counts the requests. The config it receives
    // must already carry the new value, off.
    hooks::slots().ensure_streaming_model = [&](fw::AppHandle&, const config::AppConfig& saved) {
        EXPECT_FALSE(saved.streaming);
        ++ensured;
    };
    // The engine only has to occupy the slot, so that the test can see whether the switch leaves
    // it or drops it.
    preview_engine({});
    const fs::path file = home.settings() / "config.json";
    ASSERT_TRUE(app::get_live_preview(*state));

    ASSERT_TRUE(app::set_live_preview(app, true));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(count("config-changed"), 0u);
    EXPECT_EQ(ensured, 0);
    {
        // The scope ends before the next call to the switch, which has to clear this same slot.
        std::lock_guard l(state->preview_engine_mutex);
        EXPECT_NE(state->preview_engine, nullptr);
    }

    ASSERT_TRUE(app::set_live_preview(app, false));
    EXPECT_FALSE(app::get_live_preview(*state));
    std::ifstream in(file);
    auto saved = nlohmann::json::parse(in);
    EXPECT_EQ(saved["streaming"], false);
    EXPECT_EQ(count("config-changed"), 1u);
    EXPECT_EQ(ensured, 1);
    {
        std::lock_guard l(state->preview_engine_mutex);
        EXPECT_EQ(state->preview_engine, nullptr);
    }

    // A folder stands where the settings file goes: the save fails with its reason.
    fs::remove(file);
    // Creating a child folder turns config.json itself into a folder that is not empty, so a file
    // can neither be written there nor moved over it.
    fs::create_directories(file / "in-the-way");
    auto failed = app::set_live_preview(app, true);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    // The switch was off before the failed save and must still read off: a value that could not be
    // saved does not reach the settings in memory, and the pages hear nothing of it.
    EXPECT_FALSE(app::get_live_preview(*state));
    EXPECT_EQ(count("config-changed"), 1u);
}
