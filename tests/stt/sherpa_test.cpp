/*
 * Runs the sherpa engine against a fake server program and checks the argument, payload and reply
 * helpers on their own. Models lays out a temporary model folder whose fake-switches file tells
 * the fake how to behave; the engine then spawns the fake as a real child process on a free port.
 * The fake leaves logs of its arguments and requests in that folder, which the tests read back.
 * Much of the rest is about the server's life: who starts it, when it is replaced, and that no
 * process stays behind. In each test the models are declared before the engine, so the folder
 * outlives the server using it.
 */
#include "stt/sherpa.h"

#include <gtest/gtest.h>

#include <future>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "stt/whisper.h"
#include "stt/child.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace sherpa_test {

namespace fs = std::filesystem;
using namespace stt::sherpa;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const fs::path kFakeServer = KELVOR_FAKE_SHERPA_SERVER;

// The id must be in the model table: the lookup's result is dereferenced without a check.
const models::ModelEntry& row(const std::string& id) { return *models::find_model(id); }

// The limits are generous so that a busy machine does not fail a test, and the short poll keeps
// starts fast. Tests about a limit shorten or lengthen just that one field.
Timings quick() {
    Timings t;
    t.io_timeout = std::chrono::seconds(30);
    t.start_limit = std::chrono::seconds(20);
    t.poll = std::chrono::milliseconds(20);
    return t;
}

// Signal 0 delivers nothing and just tests whether the process exists. A killed child that nobody
// has waited for still exists, so false means it was reaped too; tests that kill a server
// themselves poll child::running instead.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A models folder holding the files of a Parakeet row, with the fake's switches.
struct Models {
    TempDir dir;
    const models::ModelEntry& entry = row("parakeet-tdt-0.6b-v3");
    fs::path folder() const { return dir.path() / entry.local_name; }
    // The model files hold a dummy byte, since the fake needs them to be present but not to be
    // real. The switches must be written before the engine is created, because creating it starts
    // the server.
    explicit Models(const std::string& switches = "") {
        for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
            write_file(folder() / f, "x");
        write_file(folder() / "fake-switches", switches);
    }
    // Reads the log afresh on each call, one line per request, so a test can poll it to learn when
    // a request has reached the server.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(folder() / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Free at the moment of asking; nothing reserves the port until the server binds it.
uint16_t port() { return stt::whisper::free_port().value(); }

// ---- Arguments, payload, reply ------------------------------------------------

TEST(SherpaServerArgs, PerModelKind) {
    const fs::path dir = "/m/x";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"parakeet-tdt-0.6b-v3",
         {"--encoder=/m/x/encoder.int8.onnx", "--decoder=/m/x/decoder.int8.onnx", "--joiner=/m/x/joiner.int8.onnx",
          "--tokens=/m/x/tokens.txt", "--model-type=nemo_transducer"}},
        {"qwen3-asr-0.6B",
         {"--qwen3-asr-conv-frontend=/m/x/conv_frontend.onnx", "--qwen3-asr-encoder=/m/x/encoder.int8.onnx",
          "--qwen3-asr-decoder=/m/x/decoder.int8.onnx", "--qwen3-asr-tokenizer=/m/x/tokenizer",
          "--qwen3-asr-max-new-tokens=448"}},
        {"moonshine-base-en",
         {"--moonshine-preprocessor=/m/x/preprocess.onnx", "--moonshine-encoder=/m/x/encode.int8.onnx",
          "--moonshine-uncached-decoder=/m/x/uncached_decode.int8.onnx",
          "--moonshine-cached-decoder=/m/x/cached_decode.int8.onnx", "--tokens=/m/x/tokens.txt"}},
    };
    // The pairs are copied, not referenced, because the expected list is extended with the options
    // common to all model kinds. Those come last, and the comparison is sensitive to order.
    for (auto [id, expected] : cases) {
        for (const char* fixed : {"--port=16006", "--num-threads=4", "--num-work-threads=2", "--max-utterance-length=600"})
            expected.push_back(fixed);
        auto args = server_args(row(id), dir, 16006);
        ASSERT_TRUE(args) << id;
        EXPECT_EQ(*args, expected) << id;
    }
    // A whisper model has no sherpa command line, so the helper must return an error instead of a
    // partial list.
    EXPECT_FALSE(server_args(row("ggml-tiny.bin"), dir, 16006));
    // A folder name that is not UTF-8 reaches the server with U+FFFD.
    auto odd = server_args(row("parakeet-tdt-0.6b-v3"), fs::path("/m/\xff"), 1);
    ASSERT_TRUE(odd);
    // Index 3 is the tokens option, after encoder, decoder and joiner. The three bytes EF BF BD
    // are U+FFFD in UTF-8, standing in for the single bad byte FF.
    EXPECT_EQ((*odd)[3], "--tokens=/m/\xef\xbf\xbd/tokens.txt");
}

TEST(SherpaPayload, HeaderAndSamples) {
    const std::vector<float> samples = {1.0f, -0.5f};
    std::string p = build_payload(samples);
    // All little-endian: the rate 16000 is 0x3E80, so 80 3E 00 00; then the audio size in bytes, 2
    // samples * 4 = 8; then 1.0 as 00 00 80 3F and -0.5 as 00 00 00 BF. The explicit length 16 is
    // needed because the literal contains zero bytes.
    EXPECT_EQ(p, std::string("\x80\x3e\0\0\x08\0\0\0\0\0\x80\x3f\0\0\0\xbf", 16));
    // Without samples the header still goes out, with a size of 0.
    EXPECT_EQ(build_payload({}), std::string("\x80\x3e\0\0\0\0\0\0", 8));
}

TEST(SherpaReply, StrictReading) {
    struct Case {
        const char* body;
        // No value means the body must be refused.
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {R"({"text":"hi","timestamps":[0.1],"tokens":["h"],"lang":null,"words":{"a":[1]}})", "hi"},
        {R"({"text":""})", ""},
        {R"({"text":"  spaced  "} )" "\n", "  spaced  "},
        {R"(["only"])", "only"},
        {R"({"tokens":[]})", std::nullopt},
        {R"({"text":"a","text":"b"})", std::nullopt},
        {R"({"text":5})", std::nullopt},
        {R"({"text":["a"]})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"text":"a"} {})", std::nullopt},
        {R"({"text":"a")", std::nullopt},
        {"", std::nullopt},
    };
    // A body is accepted when it is one JSON value holding one string as text, either under a
    // single text key or as the sole element of an array. Other keys are ignored and blanks inside
    // the text are kept. A repeated key, a wrong type, trailing data or a cut-off body is refused.
    for (const auto& c : cases) {
        auto got = parse_response(c.body);
        if (c.text) {
            ASSERT_TRUE(got) << c.body << ": " << got.error().full();
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().message, "parse sherpa JSON") << c.body;
        }
    }
    // The short message is the same for each refusal; the detail is further down the error chain,
    // so full() is needed to see it.
    EXPECT_NE(parse_response("42").error().full().find("struct SherpaResponse"), std::string::npos);
}

// ---- The engine against the fake server ----------------------------------------

TEST(SherpaEngine, TranscribesInPiecesWhateverTheLanguage) {
    Models m;
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
    ASSERT_TRUE(engine) << engine.error().full();
    // The number of messages is the payload size divided by 10240, rounded up. 2559 samples make
    // 10244 bytes and spill into a second piece; 16000 make 64008 bytes, six full pieces and a
    // rest of 2568, so seven. No samples still take one piece for the 8-byte header.
    struct Case {
        size_t samples;
        int messages;
    };
    // 8 + 4n bytes in pieces of 10240: 2558 samples fill exactly one.
    for (auto c : std::vector<Case>{{0, 1}, {2558, 1}, {2559, 2}, {16000, 7}}) {
        auto en = (*engine)->transcribe(std::vector<float>(c.samples, 0.1f), "en", {});
        ASSERT_TRUE(en) << en.error().full();
        // The fake answers with the number of samples it put together, so a match shows that the
        // pieces were joined without loss.
        EXPECT_EQ(en->text, "samples=" + std::to_string(c.samples));
        EXPECT_FALSE(en->plain || en->refine_key);
    }
    // Compared before the two language calls below, which would add lines of their own.
    EXPECT_EQ(m.requests(), (std::vector<std::string>{"samples=0 rate=16000 messages=1",
                                                      "samples=2558 rate=16000 messages=1",
                                                      "samples=2559 rate=16000 messages=2",
                                                      "samples=16000 rate=16000 messages=7"}));
    auto de = (*engine)->transcribe(std::vector<float>(5, 0.1f), "de", {});
    auto en = (*engine)->transcribe(std::vector<float>(5, 0.1f), "en", {});
    EXPECT_EQ(de->text, en->text);
    // The command line is the real one.
    EXPECT_NE(read_file(m.folder() / "argv.log").find("--max-utterance-length=600\n"), std::string::npos);
}

TEST(SherpaEngine, RecordingsPastFiveMinutesFitTheTenMinuteCap) {
    Models m;
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
    ASSERT_TRUE(engine);
    // 301 seconds are 4816000 samples, just over five minutes and well inside the 600 seconds
    // given on the command line. As a payload that is 19264008 bytes, sent in 1882 pieces.
    const size_t samples = 16000 * 301;
    auto result = (*engine)->transcribe(std::vector<float>(samples, 0.0f), "en", {});
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->text, "samples=" + std::to_string(samples));
}

// A reply that arrives but cannot be read is an error of that call alone. The server did answer,
// so it must not be killed, unlike one that stays silent.
TEST(SherpaEngine, UnusableRepliesLeaveTheServerServing) {
    struct Case {
        const char* switches;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"reply={\"tokens\":[]}", "parse sherpa JSON"},
        {"reply={\"text\":\"a\",\"text\":\"b\"}", "parse sherpa JSON"},
        {"reply={\"text\":7}", "parse sherpa JSON"},
    };
    for (const auto& c : cases) {
        Models m(c.switches);
        auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
        ASSERT_TRUE(engine);
        auto pid = (*engine)->server_pid();
        auto result = (*engine)->transcribe(std::vector<float>(10, 0.0f), "en", {});
        ASSERT_FALSE(result) << c.switches;
        EXPECT_EQ(result.error().message, c.error);
        // The same PID before and after proves that there was no restart behind the scenes.
        EXPECT_EQ((*engine)->server_pid(), pid) << c.switches;
    }
}

TEST(SherpaEngine, ADeadServerIsRestartedWithinTheCall) {
    Models m("text=again");
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
    ASSERT_TRUE(engine);
    auto first = (*engine)->server_pid();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    // Gone, its port free again (a kill lands a moment later on a busy machine).
    ASSERT_TRUE(testsupport::eventually([&] { return !stt::child::running(*first); }, std::chrono::seconds(10)));

    // Capturing starts after the first launch, so the records below come from the restart alone.
    LogCapture logs;
    auto result = (*engine)->transcribe(std::vector<float>(10, 0.0f), "en", {});
    ASSERT_TRUE(result) << result.error().full();
    // The caller sees a normal result: finding the server dead, starting another and sending the
    // audio all happen inside the one call.
    EXPECT_EQ(result->text, "again");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "sherpa-onnx server died, restarting..."));
    EXPECT_NE((*engine)->server_pid(), first);
}

// Three calls find the same dead server at once. One of them must start the replacement and the
// others must use it; a start for each would have them fight over the one port.
TEST(SherpaEngine, ConcurrentRestartsStartOneServer) {
    Models m("text=shared");
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
    ASSERT_TRUE(engine);
    const auto killed = *(*engine)->server_pid();
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(testsupport::eventually([&] { return !stt::child::running(killed); }, std::chrono::seconds(10)));

    LogCapture logs;
    // Filled with an error first, so a thread that never stored its result fails the check. The
    // vector has its final size before the threads take references into it.
    std::vector<stt::Result<stt::TranscriptionResult>> results(3, std::unexpected(stt::Error("unset")));
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] { r = (*engine)->transcribe(std::vector<float>(10, 0.0f), "en", {}); });
    // The results are written without a lock, so they may be read only after the joins.
    for (auto& t : threads) t.join();
    for (auto& r : results) {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->text, "shared");
    }
    int starts = 0;
    for (auto& msg : logs.messages(logging::Level::Info)) starts += msg.starts_with("Starting sherpa-onnx server");
    EXPECT_EQ(starts, 1);
    // A second starter would have found the first one's new server on the port and stopped it as
    // stale; this warning would give that away.
    EXPECT_FALSE(logs.contains(logging::Level::Warn, "stopping a stale sherpa-onnx server"));
}

TEST(SherpaEngine, ASilentServerIsThrownAwayAndTheNextCallStartsAnother) {
    Models m("hang=1");
    Timings t = quick();
    // The fake accepts the request but never answers, so this limit is what ends the call, and it
    // keeps the test short.
    t.io_timeout = std::chrono::seconds(1);
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), t);
    ASSERT_TRUE(engine);
    auto pid = (*engine)->server_pid();
    LogCapture logs;
    auto result = (*engine)->transcribe(std::vector<float>(10, 0.0f), "en", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read sherpa result");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[sherpa] server stopped responding — restarting it"));
    // After a timeout the engine holds no server at all: the hung one is gone already when the
    // call returns, and a replacement waits for a later start.
    EXPECT_FALSE((*engine)->server_pid());
    EXPECT_FALSE(alive(*pid));
}

// The quit interrupts a transcription waiting on a server that does not
// answer: it fails at once, not at its time limit.
TEST(SherpaEngine, AnInterruptEndsATranscriptionOnAHungServer) {
    Models m("hang=1");
    Timings t = quick();
    // Far longer than the 60 seconds allowed below, so a call that ends in time can only have been
    // ended by the interrupt.
    t.io_timeout = std::chrono::minutes(3);
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), t);
    ASSERT_TRUE(engine);
    const auto pid = (*engine)->server_pid();
    ASSERT_TRUE(pid);
    // Declared after the engine, so on an early return the future is destroyed first and waits for
    // its thread while the engine still exists.
    auto transcribing = std::async(std::launch::async, [&] {
        return (*engine)->transcribe(std::vector<float>(10, 0.0f), "en", {});
    });
    // The interrupt must hit a call that is already waiting for its reply, and the logged request
    // shows that it has got that far.
    ASSERT_TRUE(testsupport::eventually([&] { return m.requests().size() == 1; }, std::chrono::seconds(20)));
    (*engine)->interrupt();
    ASSERT_EQ(transcribing.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the transcription waited for its time limit";
    EXPECT_FALSE(transcribing.get());
    // Polled, because the call may return before the process has gone.
    EXPECT_TRUE(testsupport::eventually([&] { return !stt::child::running(*pid); }, std::chrono::seconds(10)));
}

TEST(SherpaEngine, StartFailures) {
    struct Case {
        std::string switches;
        bool remove_model = false;
        std::string error;
        // Only the slow-loading case shortens this: a load of 60000 ms can never meet a limit of 1
        // s.
        std::chrono::seconds limit{20};
    };
    const std::vector<Case> cases = {
        {"exit=4", false, "sherpa-onnx server exited early with status: exit status: 4"},
        {"", true, "sherpa-onnx server exited early with status: exit status: 1"},
        {"load_ms=60000", false, "sherpa-onnx server failed to start within 1s", std::chrono::seconds(1)},
    };
    for (const auto& c : cases) {
        Models m(c.switches);
        // Takes away one of the four files, so the fake ends by itself with status 1 while the
        // engine is waiting for it.
        if (c.remove_model) fs::remove(m.folder() / "joiner.int8.onnx");
        Timings t = quick();
        t.start_limit = c.limit;
        LogCapture logs;
        auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), t);
        ASSERT_FALSE(engine) << c.switches;
        EXPECT_EQ(engine.error().message, c.error);
        for (auto& r : logs.records()) {
            auto at = r.message.find("spawned (PID ");
            // A failed start returns no engine to ask, so the PID is taken from the log line. The
            // searched text is 13 characters long, and the number is read up to the first
            // character that is not a digit. The process must be gone by the time create_with
            // returns.
            if (at != std::string::npos) EXPECT_FALSE(alive(std::stoi(r.message.substr(at + 13)))) << c.switches;
        }
    }
    Models m;
    // Here no process comes into being at all, which gives another message than a server that
    // starts and then exits.
    auto missing = SherpaEngine::create_with(m.dir.path() / "no-such-server", m.entry, m.dir.path(), port(), quick());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to spawn sherpa-onnx server");
}

TEST(SherpaEngine, AStaleServerOnThePortIsStoppedFirst) {
    Models m("text=new");
    const uint16_t p = port();
    auto old_engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), p, quick());
    ASSERT_TRUE(old_engine);
    // Kept now, because the warning checked below must name the process that the second engine is
    // about to stop.
    auto stale = (*old_engine)->server_pid();

    LogCapture logs;
    auto replacement = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), p, quick());
    ASSERT_TRUE(replacement) << replacement.error().full();
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[sherpa] stopping a stale sherpa-onnx server on port " +
                                                        std::to_string(p) + " (PID " + std::to_string(*stale) + ")"));
    auto result = (*replacement)->transcribe(std::vector<float>(3, 0.0f), "en", {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "new");
}

// A server started as `m`'s on a free port and adopted by a subreaper,
// once it listens there. A free port can be taken by another test process
// before the server binds it (the server then ends): that start is tried
// again on another port. No server when none listened.
std::pair<uint16_t, std::unique_ptr<testsupport::Adopted>> adopted_listener(const Models& m) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t p = port();
        // Built by the same function the engine uses, so for the same models and port the two
        // command lines agree. This is what lets the engine recognise the server as its own.
        auto args = server_args(m.entry, m.folder(), p);
        if (!args) break;
        auto server = std::make_unique<testsupport::Adopted>(kFakeServer, *args);
        // Waits up to 500 * 10 ms, about 5 seconds, and gives up early when the server has ended,
        // as it does when it loses the port.
        for (int i = 0; i < 500 && server->alive(); ++i) {
            auto listeners = stt::whisper::listener_pids(p);
            // Some listener on the port is not enough, since another process may have taken it; it
            // must be this very PID.
            if (listeners && std::find(listeners->begin(), listeners->end(), server->pid()) != listeners->end())
                return {p, std::move(server)};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return {0, nullptr};
}

// A server of ours that lost its parent to a subreaper (a per-user service
// manager adopts orphans in place of init) is stale on its port when its
// command line is one this engine starts: it is stopped, and the start
// succeeds. The same program serving models from elsewhere is left alone.
TEST(SherpaEngine, AnAdoptedServerOfOursOnThePortIsStoppedFirst) {
    Models m("text=fresh");
    auto [p, adopted] = adopted_listener(m);
    ASSERT_TRUE(adopted) << "the adopted server never listened";
    const testsupport::Adopted& orphan = *adopted;

    LogCapture logs;
    auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), p, quick());
    ASSERT_TRUE(engine) << engine.error().full();
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[sherpa] stopping a stale sherpa-onnx server on port " +
                                                        std::to_string(p) + " (PID " + std::to_string(orphan.pid()) +
                                                        ")"));
    // Checked without polling: the old server has to be gone before the new one can listen on the
    // same port.
    EXPECT_FALSE(orphan.alive());
    auto result = (*engine)->transcribe(std::vector<float>(3, 0.0f), "en", {});
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->text, "fresh");
}

// The two command lines differ in the model folder alone, and that must be enough to spare the
// process. The port then stays taken, so the new engine cannot start and reports an error instead
// of clearing the way.
TEST(SherpaEngine, AnAdoptedServerOfOtherModelsIsLeftAlone) {
    Models theirs("text=theirs");
    Models ours("text=ours");
    auto [p, adopted] = adopted_listener(theirs);
    ASSERT_TRUE(adopted) << "the adopted server never listened";
    const testsupport::Adopted& stranger = *adopted;
    LogCapture logs;
    auto engine = SherpaEngine::create_with(kFakeServer, ours.entry, ours.dir.path(), p, quick());
    EXPECT_FALSE(engine);
    EXPECT_FALSE(logs.contains(logging::Level::Warn, "stopping a stale sherpa-onnx server"));
    EXPECT_TRUE(stranger.alive());
}

// Each server is recorded under "sherpa-<port>" while it runs, and removed
// for that process when it goes: when the engine is dropped, when it is
// thrown away, and when a start fails.
TEST(SherpaEngine, RunningServersAreRegisteredUnderTheirPort) {
    // The registry callbacks may run on whichever thread starts or stops a server, so the event
    // list is guarded.
    std::mutex mu;
    std::vector<std::string> events;
    auto note = [&](const char* sign, const std::string& name, pid_t pid) {
        std::lock_guard l(mu);
        events.push_back(sign + name + " " + std::to_string(pid));
    };
    stt::whisper::set_child_registry({[&](const std::string& name, pid_t pid) { note("+", name, pid); },
                                      [&](const std::string& name, pid_t pid) { note("-", name, pid); }});
    const uint16_t p = port();
    // The trailing space makes this a prefix to which entry appends the PID, giving lines such as
    // "+sherpa-16006 1234".
    const std::string name = "sherpa-" + std::to_string(p) + " ";
    pid_t first = 0, second = 0;
    {
        Models m("hang=1");
        Timings t = quick();
        t.io_timeout = std::chrono::seconds(1);
        auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), p, t);
        ASSERT_TRUE(engine);
        first = *(*engine)->server_pid();
        (void)(*engine)->transcribe(std::vector<float>(3, 0.0f), "en", {});  // thrown away
        // The next server reads the same folder, so the hang is switched off before it starts.
        write_file(m.folder() / "fake-switches", "");
        ASSERT_TRUE((*engine)->start_server());
        second = *(*engine)->server_pid();
    }
    pid_t failed = 0;
    {
        Models m("exit=4");
        // The failed start yields no engine, so its log line is the one source for the PID.
        LogCapture logs;
        ASSERT_FALSE(SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), p, quick()));
        for (auto& r : logs.records())
            if (auto at = r.message.find("spawned (PID "); at != std::string::npos)
                failed = std::stoi(r.message.substr(at + 13));
    }
    stt::whisper::set_child_registry({});
    auto entry = [&](const char* sign, pid_t pid) { return sign + name + std::to_string(pid); };
    // The order matters as much as the content: each removal names the PID that was added just
    // before it, and the first server is removed before the second is recorded.
    EXPECT_EQ(events, (std::vector<std::string>{entry("+", first), entry("-", first), entry("+", second),
                                                entry("-", second), entry("+", failed), entry("-", failed)}));
}

TEST(SherpaEngine, ServerOutputIsLoggedLineByLineSkippingBrokenText) {
    // Outside the inner block, so capturing goes on until the engine and its server are gone.
    LogCapture logs;
    {
        Models m("noise=1");
        auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
        ASSERT_TRUE(engine);
        // The pumps run on their own threads; give them a moment.
        for (int i = 0; i < 100 && !logs.contains(logging::Level::Warn, "[sherpa] warming up"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[sherpa] loading the model"));
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "[sherpa] warming up"));
    // A line with broken text is dropped whole, not logged with replacement characters as a folder
    // name would be in the arguments.
    EXPECT_FALSE(logs.contains(logging::Level::Info, "[sherpa] bad"));
    EXPECT_FALSE(logs.contains(logging::Level::Warn, "broken"));
}

TEST(SherpaEngine, DroppingTheEngineStopsItsServer) {
    Models m;
    pid_t pid = 0;
    {
        auto engine = SherpaEngine::create_with(kFakeServer, m.entry, m.dir.path(), port(), quick());
        ASSERT_TRUE(engine);
        pid = *(*engine)->server_pid();
        EXPECT_TRUE(alive(pid));
    }
    // Checked at once, without polling: the engine's destructor must not return before its server
    // is stopped and reaped.
    EXPECT_FALSE(alive(pid));
}

}  // namespace sherpa_test
