/*
 * Runs the transcription step of a stopped dictation over its routes, which are the live stream,
 * the installed engine, the MLX sidecar and the on-device chain, and then the clean-up of the
 * text. Scripted engines and sidecar slots each answer with their own words, so the resulting text
 * tells which route was taken. A test first prepares the engine slot, the live settings and the
 * model files, then runs a job, and last reads the active path, toasts and logs. The fixture gives
 * the session and its jobs the same id, because a result for another id must not touch the shared
 * state. Replaced factories and slots are global and are put back after each test.
 */
#include "finalize/pipeline_transcribe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <numbers>
#include <thread>

#include "stt/live.h"
#include "support/hand_capture.h"
#include "support/settings_env.h"

namespace finalize_pipeline_transcribe_test {

namespace {

namespace fp = finalize::pipeline;
namespace nb = finalize::neighbours;
using config::SttBackend;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using testsupport::TestServer;
using namespace std::chrono_literals;

// An engine whose answers a test scripts; it counts its calls.
class AnsweringEngine final : public stt::SttEngine {
public:
    using Answer = std::function<stt::Result<stt::TranscriptionResult>()>;
    // The clean-up function may be left out. An empty std::function tests as false, and cleanup()
    // then hands the text back unchanged.
    explicit AnsweringEngine(Answer a, std::function<std::string(const std::string&, const std::string&)> c = {})
        : answer(std::move(a)), clean(std::move(c)) {}
    // The audio is ignored: the scripted answer alone decides the result, and the count shows
    // whether this route was asked at all.
    stt::Result<stt::TranscriptionResult> transcribe(std::span<const float>, const std::string& language,
                                                     const stt::StyleContext&) const override {
        ++calls;
        languages.push_back(language);
        return answer();
    }
    // The level is noted even when no clean-up function is set, so a test can check what was asked
    // for apart from what came back.
    std::string cleanup(const std::string& text, const std::string& level) const override {
        levels.push_back(level);
        return clean ? clean(text, level) : text;
    }
    Answer answer;
    std::function<std::string(const std::string&, const std::string&)> clean;
    // The engine interface is const, so the notes have to be mutable. The count is atomic because
    // calls may come from a worker thread; the vectors have no lock and are to be read after the
    // call has ended.
    mutable std::atomic<int> calls{0};
    mutable std::vector<std::string> languages;
    mutable std::vector<std::string> levels;
};

// The text is captured by value, so one answer can be given many times and copied into several
// engines.
AnsweringEngine::Answer says(std::string text) {
    return [text] { return stt::Result<stt::TranscriptionResult>(stt::TranscriptionResult{text, std::nullopt, std::nullopt}); };
}
// Errors travel as values in the result, not as exceptions, which is what lets the fallback carry
// on to the next engine.
AnsweringEngine::Answer fails(std::string message) {
    return [message] { return stt::Result<stt::TranscriptionResult>(std::unexpected(stt::Error(message))); };
}

// A 220 Hz sine at 16 kHz with a peak of 0.4, so it is plainly not silence. 16000 samples make one
// second and 8000 half a second.
std::vector<float> tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * double(i) / 16000.0));
    return out;
}

// The content does not matter because the replaced whisper factory looks at the file name only.
// The folder must already exist, since ofstream does not create it.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "model"; }

// The common ground of these tests: simulated settings and platform, a whisper factory that
// answers by file name, and helpers that take the mutex belonging to the state they touch.
class TranscribeTest : public ::testing::Test {
protected:
    // Declared before state, which is initialised from it; members are built in the order of their
    // declaration.
    testsupport::SettingsEnv env{true};
    std::shared_ptr<app::AppState> state = env.state;
    // Held by the whisper factory while it notes a model and looks up its answer, since the
    // factory may be called from another thread.
    std::mutex mutex;
    std::vector<std::string> whisper_started;  // model files, in order
    std::map<std::string, AnsweringEngine::Answer> whisper_models;  // file name -> answer; absent: fails to start

    // The slots are reset before anything else so that no replacement from an earlier test is left
    // when this one installs its own.
    void SetUp() override {
        nb::reset();
        // The same id as in job(). A transcription records its active path only while its
        // dictation is still the current session.
        state->session_id = 7;
        // Keeps a test whose sidecar does not come back from waiting out the normal retry window.
        fp::set_mlx_retry_window_for_tests(300ms);
        fp::set_whisper_factory_for_tests(
            [this](const std::filesystem::path& model) -> stt::Result<std::unique_ptr<stt::SttEngine>> {
                std::lock_guard lock(mutex);
                // Noted before the lookup, so a model that fails to start appears in the list as
                // well, and the list gives the real order of attempts.
                whisper_started.push_back(model.filename().string());
                auto it = whisper_models.find(model.filename().string());
                if (it == whisper_models.end())
                    return std::unexpected(stt::Error("whisper-server failed to start for " + model.filename().string()));
                // Each start gets a new engine with a copy of the answer, so the map entry can
                // serve later starts too.
                return std::unique_ptr<stt::SttEngine>(new AnsweringEngine(it->second));
            });
    }
    // The factory holds a pointer to this fixture and the slots may hold references to a test's
    // locals, so both must be gone before the next test runs.
    void TearDown() override {
        fp::set_whisper_factory_for_tests(nullptr);
        fp::set_mlx_retry_window_for_tests(std::nullopt);
        nb::reset();
    }

    // Replaces the engine and the key that describes it as one step. The engine mutex is taken
    // first and still held while the key mutex is taken, so nobody who locks the slot sees the new
    // engine with the old key. The former engine is destroyed here, which ends the life of a
    // pointer got from installed().
    void install(std::unique_ptr<stt::SttEngine> engine, SttBackend backend) {
        std::lock_guard slot(state->engine_mutex);
        state->engine = std::move(engine);
        std::lock_guard key(state->engine_key_mutex);
        stt::EngineKey k;
        k.backend = backend;
        state->engine_key = k;
    }
    // The cast is unchecked, so call this only when the slot holds an AnsweringEngine. The slot is
    // unlocked on return, and the pointer is good until the next install() or reset.
    AnsweringEngine* installed() {
        std::lock_guard slot(state->engine_mutex);
        return static_cast<AnsweringEngine*>(state->engine.get());
    }
    // Changes the live settings, as a user would while a dictation is being finished. A job built
    // earlier keeps its own copy and does not see the edit.
    void current(std::function<void(config::AppConfig&)> edit) {
        std::lock_guard lock(state->settings_mutex);
        edit(state->settings);
    }
    std::optional<std::string> active_path() {
        std::lock_guard lock(state->active_path_mutex);
        return state->active_path;
    }
    // Toasts of the whole test in the order they were sent. They are never cleared, so a test with
    // several runs has to look at the end of the list.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (auto& e : env.events_named("toast")) out.push_back(e.payload.get<std::string>());
        return out;
    }
    // Copies the live settings and then puts the recorded backend over them. With the live backend
    // set to Whisper, job() therefore describes a Cloud dictation whose user has left Cloud, which
    // is how the tests below set that case up.
    fp::TranscribeJob job(SttBackend backend = SttBackend::OpenAiCompatible) {
        fp::TranscribeJob j;
        j.samples = tone(16000);
        j.settings = state->settings_copy();
        j.settings.sttBackend = backend;
        j.settings.language = "en";
        j.id = 7;
        return j;
    }
    fp::Transcript run(fp::TranscribeJob j) { return fp::transcribe_with_fallbacks(env.app, std::move(j)); }
    // An error gets a prefix, so one string comparison checks both whether there was a transcript
    // and what it or the error said.
    std::string text(const fp::Transcript& t) { return t ? t->text : "error: " + t.error(); }
};

TEST_F(TranscribeTest, InstalledEngineAnswers) {
    install(std::make_unique<AnsweringEngine>([] {
        return stt::Result<stt::TranscriptionResult>(stt::TranscriptionResult{"Hello there.", "hello there", "rk-1"});
    }), SttBackend::OpenAiCompatible);
    current([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
    auto t = run(job());
    ASSERT_TRUE(t);
    // Compares the whole result, so the two optional fields must come through the pipeline
    // untouched as well as the text.
    EXPECT_EQ(*t, (stt::TranscriptionResult{"Hello there.", "hello there", "rk-1"}));
    EXPECT_EQ(active_path(), "remote");
    EXPECT_TRUE(toasts().empty());
}

// Each error ends in the on-device engine, but the user is told in different ways. The two account
// errors have a toast of their own and no error line in the log; the lost connection is logged and
// raises no toast.
TEST_F(TranscribeTest, EngineErrorsFallBackOnDevice) {
    struct Case {
        std::string error;
        std::optional<std::string> toast;
        bool error_logged;
    };
    const Case cases[] = {
        {"STT API error (403 Forbidden): {\"error\":\"email_unverified\",\"message\":\"confirm\"}",
         "\u26a0 Confirm your email to use Cloud. This dictation was typed using this computer.", false},
        {"STT API error (410 Gone): {\"error\":\"account_deleted\"}", "This account was deleted.", false},
        {"Failed to send request to /v1/dictate: connection refused", std::nullopt, true},
    };
    // One downloaded model serves all the cases, because a new engine is made from the same answer
    // at each start.
    whisper_models["ggml-base.bin"] = says("typed on this machine");
    touch(config::models_dir() / "ggml-base.bin");
    current([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testsupport::LogCapture logs;
        // Toasts add up over the cases, so only those after this count belong to the current one.
        const auto before = toasts().size();
        // A new engine for each case starts its call count at 0, so the 1 expected below means
        // that the remote was asked once and not retried.
        install(std::make_unique<AnsweringEngine>(fails(c.error)), SttBackend::OpenAiCompatible);
        auto t = run(job());
        EXPECT_EQ(text(t), "typed on this machine");
        EXPECT_EQ(installed()->calls.load(), 1);
        EXPECT_EQ(active_path(), "fallback");
        auto all = toasts();
        std::vector<std::string> added(all.begin() + before, all.end());
        EXPECT_EQ(added, c.toast ? std::vector<std::string>{*c.toast} : std::vector<std::string>{});
        // Compares with the flag instead of only expecting the line, so the account cases also
        // prove that it is absent.
        EXPECT_EQ(logs.contains(logging::Level::Error, "[api] remote STT failed: " + c.error +
                                                           " \u2014 falling back to the local engine"),
                  c.error_logged);
    }
}

// With an empty slot the toast and the log name the reason stored in engine_error. The second run
// clears it and gets a general wording instead.
TEST_F(TranscribeTest, NoEngineInstalledToastsAndFallsBack) {
    whisper_models["ggml-small.bin"] = says("local words");
    touch(config::models_dir() / "ggml-small.bin");
    {
        std::lock_guard lock(state->engine_error_mutex);
        state->engine_error = "could not reach the platform";
    }
    current([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
    testsupport::LogCapture logs;
    EXPECT_EQ(text(run(job())), "local words");
    EXPECT_EQ(active_path(), "fallback");
    EXPECT_EQ(toasts(), std::vector<std::string>{"\u26a0 Remote pipeline unavailable (could not reach the platform) "
                                                 "\u2014 used on-device dictation"});
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[api] no eager STT engine (could not reach the platform) \u2014 "
                                                    "using on-device fallback"));

    {
        std::lock_guard lock(state->engine_error_mutex);
        state->engine_error.reset();
    }
    run(job());
    // The first run's toast is still in the list, so only the last one is checked.
    EXPECT_EQ(toasts().back(), "\u26a0 Remote pipeline unavailable (the remote engine is unavailable) \u2014 used "
                               "on-device dictation");
}

TEST_F(TranscribeTest, LeftCloudAfterTheStopTranscribesOnDeviceWithCurrentSettings) {
    // The Cloud engine stays in the slot on purpose: the choice must follow the live settings, not
    // whatever happens to be installed.
    install(std::make_unique<AnsweringEngine>(says("from the platform")), SttBackend::OpenAiCompatible);
    whisper_models["ggml-tiny.bin"] = says("on device now");
    touch(config::models_dir() / "ggml-tiny.bin");
    // The user switched to on-device mode (whisper, French) after stopping.
    current([](auto& s) {
        s.sttBackend = SttBackend::Whisper;
        s.mode = config::AppMode::Local;
        s.model = "ggml-tiny.bin";
    });
    testsupport::LogCapture logs;
    auto t = run(job());
    EXPECT_EQ(text(t), "on device now");
    EXPECT_EQ(installed()->calls.load(), 0) << "the platform engine is not asked";
    EXPECT_EQ(active_path(), "on-device");
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[stt] not a Cloud dictation now \u2014 transcribing it on-device"));
    // The selected model is tried first, and only once it answers nothing else is.
    EXPECT_EQ(whisper_started, std::vector<std::string>{"ggml-tiny.bin"});
}

// Takes the same installed engine route as a Cloud job. The label comes from the backend, so a
// local engine in the slot is reported as "on-device".
TEST_F(TranscribeTest, LocalBackendUsesTheInstalledEngineAndIsNotCalledRemote) {
    install(std::make_unique<AnsweringEngine>(says("whisper words")), SttBackend::Whisper);
    current([](auto& s) { s.sttBackend = SttBackend::Whisper; });
    EXPECT_EQ(text(run(job(SttBackend::Whisper))), "whisper words");
    EXPECT_EQ(active_path(), "on-device");
}

TEST_F(TranscribeTest, ActivePathOfAnOlderDictationIsNotRecorded) {
    install(std::make_unique<AnsweringEngine>(says("late")), SttBackend::OpenAiCompatible);
    current([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
    {
        std::lock_guard lock(state->active_path_mutex);
        // A value that this run would not write itself. As a Cloud dictation it would record
        // "remote", so an unchanged "on-device" proves that nothing was written.
        state->active_path = "on-device";
    }
    // The job still carries id 7. Its text is returned to the caller all the same, and only the
    // shared active path is left to the newer dictation.
    state->session_id = 8;  // a newer dictation started meanwhile
    EXPECT_EQ(text(run(job())), "late");
    EXPECT_EQ(active_path(), "on-device");
}

// ---- The on-device chain ------------------------------------------------------

class LocalFallbackTest : public TranscribeTest {
protected:
    // Stands in for the app's live-preview slot. Neither a mutex nor a unique_ptr can be copied,
    // so the chain works on these very members and a test can change the engine between calls.
    std::mutex preview_mutex;
    std::unique_ptr<stt::SttEngine> preview_engine;

    // Calls the chain directly, without the remote routes before it. The audio is half a second
    // long, and the names in the string are the terms that the sidecar test expects to receive.
    fp::Transcript fallback(const config::AppConfig& s, const std::string& language = "en") {
        return fp::local_fallback(s, 7, tone(8000), language, {}, std::string("Kelvor, Tovira"),
                                  fp::PreviewSlot{preview_mutex, preview_engine});
    }
    // Settings that offer the chain nothing: neither model name is known and recordings are not
    // kept. A test then adds just the part it is about.
    config::AppConfig bare() {
        config::AppConfig s;
        s.model = "not-in-the-catalogue";
        s.streamingModel = "not-in-the-catalogue";
        s.keepRecordings = false;
        return s;
    }
    // The error_code overload turns a missing folder into an empty list instead of an exception.
    // The order of the files is not defined, so callers should not count on it.
    std::vector<std::filesystem::path> recordings() {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(config::persistent_data_dir(), ec))
            if (e.path().extension() == ".wav") out.push_back(e.path());
        return out;
    }
};

// When no tier has anything to offer, the keep recordings setting decides whether the audio is
// lost or saved for later. The error has to say which, since it is what the caller gets in place
// of a transcript.
TEST_F(LocalFallbackTest, NothingToTranscribeWith) {
    testsupport::LogCapture logs;
    auto t = fallback(bare());
    EXPECT_EQ(text(t), "error: no local engine could transcribe the audio: no local model is downloaded");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "audio discarded because \"keep recordings\" is off"));
    EXPECT_TRUE(recordings().empty());

    auto keep = bare();
    keep.keepRecordings = true;
    t = fallback(keep);
    ASSERT_FALSE(t);
    auto files = recordings();
    // Exactly one file also shows that the first run, with the setting off, left none behind.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(t.error().starts_with("no local engine could transcribe the audio (saved as ")) << t.error();
    EXPECT_TRUE(t.error().ends_with("): no local model is downloaded")) << t.error();
    // The name of the saved file has to be in the message, or the user could not find the
    // recording.
    EXPECT_NE(t.error().find(files[0].filename().string()), std::string::npos);
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "so the dictation can be recovered"));
    // 8000 samples at 16 kHz are 0.5 s.
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "(0.5s)"));
}

TEST_F(LocalFallbackTest, WhisperModelsInOrderUntilOneAnswers) {
    const auto dir = config::models_dir();
    // Created out of order, so the order of attempts below can only come from sorting.
    for (auto name : {"ggml-b.bin", "ggml-a.bin", "ggml-c.bin", "other.bin", "ggml-d.txt"}) touch(dir / name);
    // Model a has no answer and fails to start, b starts but fails to transcribe, and c answers.
    // Both kinds of failure have to lead on to the next file.
    whisper_models["ggml-b.bin"] = fails("inference failed");
    whisper_models["ggml-c.bin"] = says("third time lucky");
    auto s = bare();
    s.model = "ggml-base.bin";  // a catalogue whisper model that is not downloaded: not a candidate
    EXPECT_EQ(text(fallback(s)), "third time lucky");
    EXPECT_EQ(whisper_started, (std::vector<std::string>{"ggml-a.bin", "ggml-b.bin", "ggml-c.bin"}));

    // The selected, downloaded model goes first even when another sorts before it.
    whisper_started.clear();
    // The same settings as before; only the file is new. Being downloaded is what makes the
    // selected model a candidate.
    touch(dir / "ggml-base.bin");
    whisper_models["ggml-base.bin"] = says("selected model");
    EXPECT_EQ(text(fallback(s)), "selected model");
    EXPECT_EQ(whisper_started, std::vector<std::string>{"ggml-base.bin"});
}

// An attempt that failed replaces the general "no local model is downloaded", so the message names
// the real cause.
TEST_F(LocalFallbackTest, LastErrorIsTheLastAttempts) {
    touch(config::models_dir() / "ggml-a.bin");
    whisper_models["ggml-a.bin"] = fails("whisper said no");
    EXPECT_EQ(text(fallback(bare())), "error: no local engine could transcribe the audio: whisper said no");
}

// Three runs over one set of slots: a sidecar that recovers, one that keeps failing, and a model
// that has no sidecar. The counters run on between them, so each check looks only at what its own
// run changes.
TEST_F(LocalFallbackTest, MlxSidecarIsRespawnedAndRetriedOnce) {
    // The readiness polls come 250 ms apart: a window wide enough for two on
    // a loaded machine (the wait ends at the first 2xx).
    fp::set_mlx_retry_window_for_tests(5s);
    std::atomic<int> health{0};
    std::atomic<int> spawns{0}, attempts{0};
    std::atomic<bool> always_fail{false};
    std::vector<uint16_t> ports;
    auto& slots = nb::slots();
    // Two different repositories mean that the final model has its own server, so the calls must
    // go to the final port.
    slots.mlx_plan = [](const config::AppConfig&) -> std::expected<finalize::MlxLazy, std::string> {
        return finalize::MlxLazy{"stream-repo", "final-repo", std::nullopt};
    };
    slots.mlx_spawn_roles = [&](const finalize::MlxLazy&) { ++spawns; };
    std::vector<uint16_t> polled;
    // The first poll says not ready and later ones say ready. The retry thus has to wait through
    // one failed poll.
    slots.mlx_answers_health = [&](uint16_t port) {
        polled.push_back(port);
        return ++health >= 2;
    };
    slots.mlx_transcribe = [&](uint64_t id, uint16_t port, std::span<const float>, const std::optional<std::string>& terms,
                               const std::string& language) -> nb::SidecarText {
        EXPECT_EQ(id, 7u);
        EXPECT_EQ(terms, "Kelvor, Tovira");
        EXPECT_EQ(language, "en");
        ports.push_back(port);
        // The first attempt fails and the second answers. The count is past 1 in the later run,
        // which is why that run needs always_fail to fail at all.
        if (++attempts == 1 || always_fail) return std::unexpected(std::string("connection refused"));
        return "from the sidecar";
    };
    testsupport::LogCapture logs;
    EXPECT_EQ(text(fallback(bare())), "from the sidecar");
    EXPECT_EQ(ports, (std::vector<uint16_t>{nb::kFinalPort, nb::kFinalPort}));
    EXPECT_EQ(health.load(), 2) << "polled until the final role answered 2xx";
    EXPECT_EQ(polled, (std::vector<uint16_t>{nb::kFinalPort, nb::kFinalPort}));
    // One spawn before the first attempt and two during the wait, as the health check passes on
    // the second poll: 1 + 2 = 3.
    EXPECT_EQ(spawns.load(), 3) << "once for attempt 1, once per readiness poll";
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[fallback] local engine attempt 1 failed (connection refused) "
                                                    "\u2014 re-spawning the sidecar and retrying once"));

    // Both attempts fail: the sidecar's error is the last error; a plan with
    // one repository uses the streaming port.
    always_fail = true;
    // Emptied so that the two entries expected below are this run's first attempt and its single
    // retry.
    ports.clear();
    slots.mlx_plan = [](const config::AppConfig&) -> std::expected<finalize::MlxLazy, std::string> {
        return finalize::MlxLazy{"same", "same", std::nullopt};
    };
    EXPECT_EQ(text(fallback(bare())), "error: no local engine could transcribe the audio: connection refused");
    EXPECT_EQ(ports, (std::vector<uint16_t>{nb::kStreamingPort, nb::kStreamingPort}));

    // A model without an MLX variant skips the tier and leaves the last error alone.
    slots.mlx_plan = [](const config::AppConfig&) -> std::expected<finalize::MlxLazy, std::string> {
        return std::unexpected(std::string("model x has no MLX variant"));
    };
    // The failures of the run before must not leak in: the last error is built anew for each call.
    EXPECT_EQ(text(fallback(bare())), "error: no local engine could transcribe the audio: no local model is downloaded");
}

TEST_F(LocalFallbackTest, PreviewEngineIsTheLastTier) {
    // moonshine-base-en takes English only.
    auto s = bare();
    s.streamingModel = "moonshine-base-en";
    // The language is what the dictation asks for and languages what the user has configured. A
    // fixed language must be one the preview model takes, so "de" is refused. With "auto" the
    // configured list decides: {"fr", "en"} passes and {"fr"} does not. An empty language with an
    // empty list is let through. The answer "never" would appear in the text if a refused engine
    // had been asked after all.
    struct Case {
        const char* name;
        AnsweringEngine::Answer answer;
        std::string language;
        std::vector<std::string> languages;
        std::string expected;
    };
    const Case cases[] = {
        {"answers", says("preview heard it"), "en", {"en"}, "preview heard it"},
        {"fails", fails("decoder crashed"), "en", {"en"},
         "error: no local engine could transcribe the audio: no local model is downloaded; live-preview engine: "
         "decoder crashed"},
        {"hears nothing", says("  "), "en", {"en"},
         "error: no local engine could transcribe the audio: no local model is downloaded; the live-preview engine "
         "heard nothing"},
        {"cannot take German", says("never"), "de", {"en"},
         "error: no local engine could transcribe the audio: no local model is downloaded"},
        {"auto with English configured", says("auto ok"), "auto", {"fr", "en"}, "auto ok"},
        {"auto without English", says("never"), "auto", {"fr"},
         "error: no local engine could transcribe the audio: no local model is downloaded"},
        {"auto with no languages", says("auto any"), "", {}, "auto any"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled anew for each case, since the answer is fixed when the engine is built.
        preview_engine = std::make_unique<AnsweringEngine>(c.answer);
        s.languages = c.languages;
        testsupport::LogCapture logs;
        // A preview engine that was asked and failed adds its own clause after the earlier error.
        // One that was not asked leaves the message as it was.
        EXPECT_EQ(text(fallback(s, c.language)), c.expected);
        if (c.expected == "preview heard it")
            EXPECT_TRUE(logs.contains(logging::Level::Warn,
                                      "[fallback] the final model failed (no local model is downloaded) \u2014 "
                                      "transcribed with the live-preview engine (moonshine-base-en) instead"));
    }
    // An empty slot is passed over.
    preview_engine.reset();
    // Put back to a language the model accepts, so that the empty slot is the only reason left for
    // passing it over.
    s.languages = {"en"};
    EXPECT_EQ(text(fallback(s)), "error: no local engine could transcribe the audio: no local model is downloaded");
}

// ---- The MLX route ------------------------------------------------------------

TEST_F(TranscribeTest, MlxDictationUsesItsSidecarOnly) {
    std::vector<uint16_t> ports;
    // The first call answers and later ones fail, so one slot serves both halves of the test.
    nb::slots().mlx_transcribe = [&](uint64_t, uint16_t port, std::span<const float>, const std::optional<std::string>&,
                                     const std::string&) -> nb::SidecarText {
        ports.push_back(port);
        return ports.size() == 1 ? nb::SidecarText("on this mac") : std::unexpected(std::string("sidecar down"));
    };
    current([](auto& s) { s.sttBackend = SttBackend::Mlx; });
    auto j = job(SttBackend::Mlx);
    // Different repositories lead to the final port, and the equal ones further down to the
    // streaming port.
    j.mlx = finalize::MlxLazy{"s", "f", std::nullopt};
    EXPECT_EQ(text(run(std::move(j))), "on this mac");
    EXPECT_EQ(active_path(), "on-device");
    j = job(SttBackend::Mlx);
    j.mlx = finalize::MlxLazy{"s", "s", std::nullopt};
    EXPECT_EQ(text(run(std::move(j))), "error: sidecar down") << "no other route is tried";
    EXPECT_EQ(ports, (std::vector<uint16_t>{nb::kFinalPort, nb::kStreamingPort}));
}

// ---- The stream route ---------------------------------------------------------

class StreamRouteTest : public TranscribeTest {
protected:
    // Shared with the stream that begin() starts, so the audio added in SetUp() is there for it to
    // send.
    std::shared_ptr<testsupport::HandCapture> capture = std::make_shared<testsupport::HandCapture>(16000);
    // The address comes from the simulated platform. The result of client_for is dereferenced
    // unchecked, so it has to succeed here.
    std::shared_ptr<const http::Client> client =
        std::make_shared<http::Client>(*http::client_for(env.platform.server().url("/"), 60));

    // Takes the options by value and overrides only the waiting times, so a test's own fields such
    // as finalize_budget are kept. The short retries keep a failed send from slowing the test.
    stt::live::LiveStream begin(stt::live::Options o) {
        o.rate_wait = 2s;
        o.sender.base_retry = 20ms;
        o.sender.max_retry = 80ms;
        return stt::live::LiveStream::begin(client, env.platform.server().url("/v1/"), secret::SecretString("tok"),
                                            nlohmann::json{{"language", "en"}}, capture, o);
    }
    // The base class goes first because it resets the slots and the session id. The one-shot
    // engine has words of its own, so a transcript that did not come from the stream is recognised
    // at once.
    void SetUp() override {
        TranscribeTest::SetUp();
        current([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
        install(std::make_unique<AnsweringEngine>(says("from the one-shot engine")), SttBackend::OpenAiCompatible);
        capture->append(tone(16000));
    }
    // Waits up to 4000 times 5 ms, or 20 s, and stops as soon as a session appears. Tests call it
    // before running the job, because the stream opens in the background and they look at session
    // 0 afterwards.
    bool open() {
        for (int i = 0; i < 4000 && env.platform.dictation_sessions().empty(); ++i) std::this_thread::sleep_for(5ms);
        return !env.platform.dictation_sessions().empty();
    }
};

TEST_F(StreamRouteTest, StreamResultIsTheTranscript) {
    // Scripted before the stream begins, so the session cannot open with another answer.
    env.platform.script_dictation([](auto& sc) { sc.text = "streamed words"; });
    auto j = job();
    j.stream = begin({});
    ASSERT_TRUE(open());
    EXPECT_EQ(text(run(std::move(j))), "streamed words");
    EXPECT_EQ(installed()->calls.load(), 0);
    EXPECT_EQ(active_path(), "remote");
    // One finalize request: the stream is closed once, and the language from the start is sent
    // with it.
    ASSERT_EQ(env.platform.dictation_sessions().at(0).finalize_bodies.size(), 1u);
    EXPECT_EQ(env.platform.dictation_sessions().at(0).finalize_bodies[0]["meta"]["language"], "en");
}

TEST_F(StreamRouteTest, SilentFinalizeIsBoundedByTheFinalizeBudget) {
    // The platform takes the finalize and never answers within the budget.
    // Were the budget not applied, the late answer would be the transcript.
    env.platform.script_dictation([](auto& sc) {
        sc.text = "the late stream answer";
        // Far beyond the 400 ms budget, so a pass cannot be put down to a slow machine.
        sc.finalize_delay = 20s;
    });
    stt::live::Options o;
    o.finalize_budget = 400ms;
    auto j = job();
    j.stream = begin(o);
    ASSERT_TRUE(open());
    testsupport::LogCapture logs;
    EXPECT_EQ(text(run(std::move(j))), "from the one-shot engine");
    // The one-shot engine is a Cloud engine too, so giving up the stream does not change the
    // label.
    EXPECT_EQ(active_path(), "remote");
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[stream] using the batch path for this dictation \u2014 "));
}

TEST_F(StreamRouteTest, LeavingCloudAfterTheStopCancelsTheStream) {
    // Built while Cloud is still the live setting, as the recording was. The switch comes only
    // after the stream is open.
    auto j = job();
    j.stream = begin({});
    ASSERT_TRUE(open());
    whisper_models["ggml-tiny.bin"] = says("after leaving cloud");
    touch(config::models_dir() / "ggml-tiny.bin");
    current([](auto& s) { s.sttBackend = SttBackend::Whisper; s.mode = config::AppMode::Local; });
    testsupport::LogCapture logs;
    EXPECT_EQ(text(run(std::move(j))), "after leaving cloud");
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[stream] left Cloud since this dictation stopped \u2014 "
                                                    "cancelling its stream"));
    EXPECT_EQ(active_path(), "on-device");
    // No finalize body arrived, so the platform was never asked for a transcript after the user
    // had left Cloud.
    EXPECT_TRUE(env.platform.dictation_sessions().at(0).finalize_bodies.empty());
}

// ---- Where the device token goes ----------------------------------------------

TEST_F(TranscribeTest, DeviceTokenReachesOnlyThePlatform) {
    // A one-shot engine for an endpoint that is not the platform, while signed in.
    TestServer elsewhere(TestServer::Scheme::Http);
    // The error answer makes the run end on the local model, while the request itself is still
    // kept for inspection.
    elsewhere.route("POST", "/v1/dictate", [](const ServerRequest&) { return ServerResponse::text("nope", 500); });
    whisper_models["ggml-a.bin"] = says("local");
    touch(config::models_dir() / "ggml-a.bin");
    // The same server by host name and by address, since a check on how the endpoint is written
    // could treat the two differently.
    for (const std::string endpoint : {elsewhere.url("/v1"), elsewhere.ip_url("/v1")}) {
        current([&](auto& s) {
            s.sttBackend = SttBackend::OpenAiCompatible;
            s.openaiEndpoint = endpoint;
        });
        // Built by the real factory from the live settings, not scripted, because the headers it
        // sends are the point here.
        auto engine = stt::create_engine(state->settings_copy());
        ASSERT_TRUE(engine) << engine.error().full();
        install(std::move(*engine), SttBackend::OpenAiCompatible);
        EXPECT_EQ(text(run(job())), "local");
    }
    // Without this count the loop below would also pass if no request had arrived.
    ASSERT_EQ(elsewhere.request_count("/v1/dictate"), 2u);
    for (const auto& r : elsewhere.requests()) EXPECT_EQ(r.header("Authorization"), std::nullopt);

    // The platform's own endpoint gets it.
    current([&](auto& s) { s.openaiEndpoint = env.platform.server().url("/v1"); });
    // The engine is built again because the one in the slot was made for the other endpoint.
    auto engine = stt::create_engine(state->settings_copy());
    ASSERT_TRUE(engine);
    install(std::move(*engine), SttBackend::OpenAiCompatible);
    run(job());
    ASSERT_FALSE(env.platform.oneshots().empty());
    auto auth = env.platform.oneshots().back().authorization;
    ASSERT_TRUE(auth);
    // Only the scheme is compared, so the test does not depend on the token's value.
    EXPECT_TRUE(auth->starts_with("Bearer "));
}

// ---- The thread and the command thread ----------------------------------------

TEST_F(TranscribeTest, ThreadSendsExactlyOneResult) {
    install(std::make_unique<AnsweringEngine>(says("threaded")), SttBackend::OpenAiCompatible);
    current([](auto& s) { s.sttBackend = SttBackend::OpenAiCompatible; });
    auto [tx, rx] = chan::make<fp::Transcript>();
    // The sender moves into the thread and the test keeps none. The channel can therefore close
    // when the thread is done, which the second recv() relies on.
    fp::start_transcription(env.app, job(), std::move(tx));
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), "threaded");
    EXPECT_FALSE(rx.recv()) << "the channel closes after the one result";
}

TEST_F(TranscribeTest, LateDraftIsDroppedWithoutError) {
    // Holds the command back until the receiver is gone, so that the draft is sure to come too
    // late.
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    nb::slots().command_run = [&](platform::framework::AppHandle&, uint64_t id, const std::string& instruction,
                                  const std::optional<std::string>& previous) -> std::optional<nb::Draft> {
        EXPECT_EQ(id, 7u);
        EXPECT_EQ(instruction, "reply yes");
        EXPECT_EQ(previous, "earlier");
        while (!release) std::this_thread::sleep_for(2ms);
        finished = true;
        return nb::Draft{"Yes.", std::nullopt, false};
    };
    {
        auto [tx, rx] = chan::make<std::optional<nb::Draft>>();
        fp::start_command(env.app, 7, "reply yes", "earlier", std::move(tx));
        chan::RecvStatus status;
        EXPECT_FALSE(rx.recv_for(30ms, status));
        // The status tells a plain timeout from a closed channel. A closed one would mean that the
        // command thread had already given up.
        EXPECT_EQ(status, chan::RecvStatus::Timeout);
    }  // the pipeline stops waiting
    release = true;
    // Waits at most 500 times 2 ms, or one second. The command thread uses these locals by
    // reference, so the test must not return while the command still runs.
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(finished.load());
    // finished is set before the draft is returned, so the send into the closed channel comes a
    // moment later and needs this time to happen within the test.
    std::this_thread::sleep_for(10ms);
}

// ---- The clean-up model -------------------------------------------------------

TEST_F(TranscribeTest, CleanupThroughTheInstalledEngine) {
    const std::string said = "so we shipped the new release to the staging servers yesterday evening";
    const auto polished = styles::resolve("polished", {});
    // The expected outcome is the text, the reason and whether the clean-up was used. In the four
    // refused cases the text is what was said, so a bad answer from the model never costs the user
    // the dictation.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&, const std::string&)> clean;
        finalize::cleanup::CleanupOutcome expected;
    };
    const Case cases[] = {
        {"cleaned", [](auto&, auto&) { return std::string("So we shipped the new release to staging yesterday evening."); },
         {"So we shipped the new release to staging yesterday evening.", "", true}},
        {"loops", [](auto&, auto&) { return std::string("the release the release the release went out"); },
         {said, "loop", false}},
        {"drifts", [](auto&, auto&) { return std::string("Cats enjoy sleeping in warm sunny windows all afternoon."); },
         {said, "diverged", false}},
        {"blank", [](auto&, auto&) { return std::string(" "); }, {said, "failed", false}},
        {"unchanged", [](auto& t, auto&) { return t; }, {said, "unchanged", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case also gives an empty list of levels, so front() below is the
        // level of this case.
        install(std::make_unique<AnsweringEngine>(says(""), c.clean), SttBackend::Whisper);
        EXPECT_EQ(fp::run_cleanup(env.app, 7, SttBackend::Whisper, std::nullopt, said, polished), c.expected);
        // The "polished" style asks the engine for "medium"; the engine is given a level, not the
        // name of the style.
        EXPECT_EQ(installed()->levels.front(), "medium");
    }
    // No engine installed: no answer.
    {
        std::lock_guard slot(state->engine_mutex);
        state->engine.reset();
    }
    // An empty slot gives the same reason as a blank answer.
    EXPECT_EQ(fp::run_cleanup(env.app, 7, SttBackend::Whisper, std::nullopt, said, polished).reason, "failed");
}

TEST_F(TranscribeTest, CleanupOfAnMlxDictationUsesTheCleanupSidecar) {
    // Keeps copies, because the slot receives references that need not outlive the call.
    struct Seen {
        uint64_t id;
        std::string text, level;
        std::optional<std::string> instruction, dictionary;
    };
    std::vector<Seen> seen;
    nb::slots().dictionary_prompt_fragment = [] { return std::optional<std::string>("Terms: Kelvor"); };
    nb::slots().mlx_cleanup = [&](uint64_t id, const std::string& text, const std::string& level,
                                  const std::optional<std::string>& instruction,
                                  const std::optional<std::string>& dictionary) -> nb::SidecarText {
        seen.push_back({id, text, level, instruction, dictionary});
        return "Hello, world.";
    };
    // The installed engine would give another text, so the result shows which of the two cleaned
    // up.
    install(std::make_unique<AnsweringEngine>(says(""), [](auto&, auto&) { return std::string("engine answer"); }),
            SttBackend::Whisper);
    const auto light = styles::resolve("light", {});
    finalize::MlxLazy with{"s", "f", std::string("cleanup-repo")};
    auto out = fp::run_cleanup(env.app, 9, SttBackend::Mlx, with, "hello world", light);
    EXPECT_EQ(out, (finalize::cleanup::CleanupOutcome{"Hello, world.", "", true}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 9u);
    EXPECT_EQ(seen[0].level, "light");
    // The sidecar gets the style's prompt and the dictionary terms next to the level, while the
    // engine's cleanup() takes only a text and a level.
    EXPECT_EQ(seen[0].instruction, light.prompt);
    EXPECT_EQ(seen[0].dictionary, "Terms: Kelvor");
    EXPECT_TRUE(installed()->levels.empty());

    // Without a clean-up model in the plan the installed engine cleans up.
    finalize::MlxLazy without{"s", "f", std::nullopt};
    // The route depends on the plan, not on the backend alone: this is still an MLX dictation, yet
    // it goes to the engine. The "natural" style asks it for "loop-only".
    EXPECT_EQ(fp::run_cleanup(env.app, 9, SttBackend::Mlx, without, "hello world", styles::resolve("natural", {})).text,
              "engine answer");
    EXPECT_EQ(installed()->levels, std::vector<std::string>{"loop-only"});
}

TEST_F(TranscribeTest, CleanupHeldByABusyEngineSlotEndsAtTheDeadline) {
    // A transcription holds the engine slot; the clean-up cannot get it.
    install(std::make_unique<AnsweringEngine>(says("")), SttBackend::Whisper);
    // The clean-up runs on another thread and needs this same mutex, so it cannot reach the engine
    // while the lock is held here.
    std::unique_lock held(state->engine_mutex);
    const auto polished = styles::resolve("polished", {});
    // The slot stays held until the clean-up returns: only its deadline can
    // end it (the wait below is a bound far beyond that deadline).
    auto pending = std::async(std::launch::async, [&] {
        // The text is passed both as the input and as the baseline. On a timeout it comes back
        // unchanged with the reason "timeout".
        return finalize::cleanup::run_guarded_with_baseline(
            "some text here", "some text here", false, polished.guard,
            fp::cleanup_model(env.app, 7, SttBackend::Whisper, std::nullopt, polished), 150ms);
    });
    const bool returned = pending.wait_for(60s) == std::future_status::ready;
    // Unlocked before the assertion. A failing ASSERT returns at once, and the future's destructor
    // then waits for its thread, which would never end if it were still waiting for this mutex.
    held.unlock();
    ASSERT_TRUE(returned);
    EXPECT_EQ(pending.get(), (finalize::cleanup::CleanupOutcome{"some text here", "timeout", false}));
    std::this_thread::sleep_for(20ms);  // the abandoned call finishes
}

}  // namespace

}  // namespace finalize_pipeline_transcribe_test
