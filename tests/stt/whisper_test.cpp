/*
 * Drives the whisper-server engine against a fake server program, and tests the parts it rests on:
 * port ownership, program search and WAV encoding. An engine test writes a model file whose text
 * holds the fake server's switches, creates an engine on it, sends samples through transcribe,
 * then looks at the returned text, the request log beside the model, the captured log lines or the
 * process id. The lsof path, child registry, stall notice and quit state are shared by the whole
 * process, so a test that sets one has to put it back for the tests that follow.
 */
#include "stt/whisper.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "http.h"
#include "stt/sherpa.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace whisper_test {

namespace fs = std::filesystem;
using namespace stt::whisper;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const fs::path kFakeServer = KELVOR_FAKE_WHISPER_SERVER;

// The short poll notices a ready server within about 20 ms, while the 20 s limit leaves room for a
// slow machine. Tests of a failing start lower the limit themselves.
Timings quick() {
    Timings t;
    t.start_limit = std::chrono::seconds(20);
    t.poll = std::chrono::milliseconds(20);
    return t;
}

// The fake server reports how many samples it got, so a constant level is enough.
std::vector<float> tone(size_t n) { return std::vector<float>(n, 0.25f); }

// Signal 0 delivers nothing and just tests that the process exists. It also succeeds on an exited
// child that nobody has waited for, so expecting false requires the engine to have reaped its
// server, not merely killed it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A model file carrying the fake server's switches.
fs::path model(const TempDir& dir, const std::string& switches = "") {
    // The name is fixed, so a second call in the same folder overwrites the first model's switches
    // and shares its log.
    fs::path path = dir.path() / "ggml-test.bin";
    write_file(path, switches);
    return path;
}

// What another local process gets from the engine's port when it asks
// without the engine's request path: the status of each request, or -1 when
// nothing answered.
int status_from_outside(uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    auto client = http::build_blocking_client(std::chrono::seconds(5), true, false);
    if (!client) return -1;
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (method == "POST") {
        const std::string boundary = "----outside";
        // Each field becomes one part: boundary, header, blank line, value, with CRLF line ends as
        // multipart requires. The part called "file" also carries a filename, which makes it an
        // upload. The boundary with two more dashes closes the body, even when there are no
        // fields.
        for (const auto& [name, value] : fields)
            request.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
                            (name == "file" ? "; filename=\"a.wav\"" : "") + "\r\n\r\n" + value + "\r\n";
        request.body += "--" + boundary + "--\r\n";
        request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    }
    auto reply = client->send(request);
    // -1 is no HTTP status, so a test that expects 404 also proves that the server was up and
    // answered.
    return reply ? reply->status : -1;
}

// Gives the inference requests in the order they were served, one per line. The log's name is the
// model's with .log added, so ggml-test.bin is logged in ggml-test.bin.log and a new TempDir
// starts without entries.
std::vector<std::string> request_log(const fs::path& model_path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(model_path.string() + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- Loopback helpers --------------------------------------------------------

TEST(WhisperPorts, ListenersOfAPortAreFoundAndAttributed) {
    // A port this very process listens on.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname then reads back which one it took.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);

    auto pids = listener_pids(port);
    ASSERT_TRUE(pids) << pids.error().full();
    // The socket is listed once, under this process, although nothing has connected to it.
    EXPECT_EQ(*pids, std::vector<pid_t>{::getpid()});

    // Held by us, which is not a descendant of a `sleep` child.
    auto sleeper = stt::child::Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper);
    auto holder = port_holder(*sleeper, port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(*holder, PortHolder::Stranger);
    sleeper->stop();
    ::close(fd);

    // A port without listeners is a success with an empty list. That differs from a lister that
    // could not run, which is an error.
    auto free = free_port();
    ASSERT_TRUE(free);
    auto none = listener_pids(*free);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(WhisperPorts, ListerOutputAndFailures) {
    TempDir dir;
    // Each call rewrites the same script and makes it the lister. The execute permission is needed
    // because the file is run as a program.
    auto script = [&](const std::string& body) {
        fs::path p = dir.path() / "lsof";
        write_file(p, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        set_lsof_for_tests(p);
    };
    auto sleeper = stt::child::Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper);

    // Only plain (optionally "+"-signed) 32-bit numbers count; the exit status is not looked at.
    script("printf ' 12 \\n+34\\nabc\\n-5\\n4294967296\\n\\n56'; exit 1");
    // " 12 " is trimmed to 12 and "+34" read as 34. "abc", "-5" and the blank line are dropped,
    // and so is 4294967296, which is 2^32 and one too large for 32 bits. The final 56 counts
    // without a newline. The script ignores its arguments, so port 1 is arbitrary.
    auto pids = listener_pids(1);
    ASSERT_TRUE(pids);
    EXPECT_EQ(*pids, (std::vector<pid_t>{12, 34, 56}));

    script("exit 0");
    EXPECT_EQ(listener_pids(1).value(), std::vector<pid_t>{});
    // The lister ran and did not name the child, so an empty list counts as Stranger and not as
    // Undetermined.
    EXPECT_EQ(port_holder(*sleeper, 1).value(), PortHolder::Stranger);

    // The child's own id listed: ours.
    script("echo " + std::to_string(sleeper->pid()));
    EXPECT_EQ(port_holder(*sleeper, 1).value(), PortHolder::Ours);

    // No lister at all: undetermined.
    set_lsof_for_tests(dir.path() / "missing-lsof");
    auto failed = listener_pids(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "run lsof");
    // listener_pids fails here, but port_holder turns that failure into a value of its own, so a
    // machine without lsof is told apart from a port held by another process.
    EXPECT_EQ(port_holder(*sleeper, 1).value(), PortHolder::Undetermined);
    // An empty path takes the override away again.
    set_lsof_for_tests({});

    // An exited child: the error names its status and the port.
    sleeper->kill();
    (void)sleeper->wait();
    // The child has been waited for, so its status is known, and port_holder reports the exit as
    // an error instead of naming a holder. SIGKILL appears as signal 9.
    auto exited = port_holder(*sleeper, 4242);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().message,
              "the server exited with signal: 9 (SIGKILL); something else is listening on port 4242");
}

// ---- Finding the program ----------------------------------------------------

TEST(WhisperSearch, FirstHitWinsInOrder) {
    TempDir dir;
    // Returns the path it made executable, so the expected result of a case is the very file that
    // was created.
    auto exe = [&](const fs::path& p) {
        write_file(p, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    const fs::path bundled = exe(dir.path() / "app/whisper-server");
    // A development build carries the target triple in its name, unlike the bundled program, so
    // the search has to look for a different name in these folders.
    const fs::path dev = exe(dir.path() / "app/binaries" / (std::string("whisper-server-") + stt::sherpa::kTargetTriple));
    const fs::path env = exe(dir.path() / "env/custom-whisper");
    const fs::path on_path = exe(dir.path() / "bin2/whisper-server");
    exe(dir.path() / "bin1/whisper-cli");
    // bin1 holds an executable whisper-cli and a whisper-server without execute permission. A
    // search that took either one would stop here and never reach bin2.
    write_file(dir.path() / "bin1/whisper-server", "not executable");
    const fs::path known = exe(dir.path() / "brew/whisper-server");
    // An installed program: <prefix>/bin, its companions in <prefix>/lib/kelvor-voice-agent.
    const fs::path installed = exe(dir.path() / "prefix/lib/kelvor-voice-agent/whisper-server");
    fs::create_directories(dir.path() / "prefix/bin");

    // Every place starts out with a usable program. The cases then take places away from the front
    // of the order, so the next one in line has to show up.
    SearchPlaces all;
    all.exe_dir = dir.path() / "app";
    all.dev_dirs = {dir.path() / "nowhere", dir.path() / "app/binaries"};
    all.whisper_cpp_path = env.string();
    // The doubled colon leaves an empty PATH entry between the two folders, which must not end the
    // search.
    all.path_env = (dir.path() / "bin1").string() + "::" + (dir.path() / "bin2").string();
    // The first entry does not exist, so the search must go on to the second, as it must in
    // dev_dirs.
    all.well_known = {dir.path() / "brew/missing", known};

    struct Case {
        const char* what;
        std::function<void(SearchPlaces&)> change;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        // The user's explicit choice beats the program shipped beside us.
        {"WHISPER_CPP_PATH first", [](SearchPlaces&) {}, env},
        {"then bundled", [](SearchPlaces& p) { p.whisper_cpp_path.reset(); }, bundled},
        {"a WHISPER_CPP_PATH that does not exist is passed over",
         [&](SearchPlaces& p) { p.whisper_cpp_path = (dir.path() / "gone").string(); }, bundled},
        {"an empty WHISPER_CPP_PATH is passed over", [&](SearchPlaces& p) { p.whisper_cpp_path = ""; }, bundled},
        {"installed: the companions' folder of the program's bin folder",
         [&](SearchPlaces& p) { p.whisper_cpp_path.reset(); p.exe_dir = dir.path() / "prefix/bin"; }, installed},
        {"dev build next",
         [&](SearchPlaces& p) { p.whisper_cpp_path.reset(); p.exe_dir = dir.path() / "elsewhere"; }, dev},
        {"PATH: the first executable whisper-server, never whisper-cli",
         [](SearchPlaces& p) { p.exe_dir.reset(); p.dev_dirs.clear(); p.whisper_cpp_path.reset(); }, on_path},
        {"well-known places last",
         [&](SearchPlaces& p) {
             // With PATH cut down to bin1, whose whisper-server is not executable, PATH gives no
             // hit and the well-known places are reached.
             p.exe_dir.reset(); p.dev_dirs.clear(); p.whisper_cpp_path.reset();
             p.path_env = (dir.path() / "bin1").string();
         },
         known},
        {"nothing anywhere",
         [](SearchPlaces& p) { p = SearchPlaces{}; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so one case's removals do not carry over to the next.
        SearchPlaces places = all;
        c.change(places);
        auto found = find_server(places);
        if (c.expected) {
            ASSERT_TRUE(found) << c.what;
            EXPECT_EQ(*found, *c.expected) << c.what;
        } else {
            ASSERT_FALSE(found) << c.what;
            EXPECT_EQ(found.error().message, "whisper-server executable not found. The app should bundle it.");
        }
    }
}

TEST(WhisperSearch, SystemPlacesReadTheEnvironmentNotTheWorkingFolder) {
    TempDir dir;
    ::setenv("WHISPER_CPP_PATH", "/opt/x/whisper-server", 1);
    auto places = SearchPlaces::system();
    ::unsetenv("WHISPER_CPP_PATH");
    // The variable is already unset at this point, so places must have taken its value when
    // system() ran.
    EXPECT_EQ(places.whisper_cpp_path, "/opt/x/whisper-server");
    ASSERT_TRUE(places.exe_dir);
    ASSERT_EQ(places.dev_dirs.size(), 1u);
    // An absolute folder directly below the program's own gives the same result from whatever
    // working folder the program is started.
    EXPECT_TRUE(places.dev_dirs[0].is_absolute());
    EXPECT_EQ(places.dev_dirs[0].parent_path(), *places.exe_dir);
}

// ---- WAV ----------------------------------------------------------------------

TEST(WhisperWav, HeaderAndSampleConversion) {
    // Covers silence, both ends of the range, values beyond each end, two halves that need
    // rounding, and a value that is not a number.
    const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.50001f, std::nanf("")};
    std::string wav = encode_wav(samples);
    // A 44-byte header and two bytes per sample: 8 samples make 60 bytes.
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // WAV numbers are little-endian: bytes 80 3E (hex) read as 0x3E80, which is 16000. The casts
    // to unsigned char keep a byte above 127 from being sign-extended over the high half.
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; };
    // The RIFF size leaves out the first 8 bytes of the file: 36 + 16 = 52 for these samples.
    EXPECT_EQ(u32(4), 36 + 2 * samples.size());
    EXPECT_EQ(u16(20), 1);      // PCM
    EXPECT_EQ(u16(22), 1);      // mono
    EXPECT_EQ(u32(24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes each. The next field is the size of one sample
    // frame, 2 bytes for 16-bit mono.
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(u16(32), 2);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 2 * samples.size());
    std::vector<int16_t> got;
    for (size_t i = 0; i < samples.size(); ++i) got.push_back(static_cast<int16_t>(u16(44 + 2 * i)));
    // Samples are clamped to -1..1, multiplied by 32767 and cut towards zero. 2.0 becomes 32767
    // and -3.0 becomes -32767. 0.5 gives 16383.5 and ends as 16383; -0.50001 gives about -16383.8
    // and ends as -16383. A NaN is written as silence.
    EXPECT_EQ(got, (std::vector<int16_t>{0, 32767, -32767, 32767, -32767, 16383, -16383, 0}));
}

// ---- The engine against the fake server --------------------------------------

TEST(WhisperEngine, SendsTheFormFieldsAndTrimsTheText) {
    TempDir dir;
    auto path = model(dir);
    auto engine = WhisperEngine::create_with(kFakeServer, path, quick());
    ASSERT_TRUE(engine) << engine.error().full();

    stt::StyleContext plain;
    auto result = (*engine)->transcribe(tone(1600), "auto", plain);
    ASSERT_TRUE(result) << result.error().full();
    // Without a text switch the fake server answers with the form it received. "auto" sends no
    // language field at all, and an empty style sends no prompt field.
    EXPECT_EQ(result->text, "samples=1600 response_format=json temperature=0 language=<none> prompt=<none>");
    EXPECT_FALSE(result->plain);
    EXPECT_FALSE(result->refine_key);

    stt::StyleContext prompted;
    prompted.stt_prompt = "Kelvor, Tovira";
    ASSERT_TRUE((*engine)->transcribe(tone(10), "de", prompted));
    // An empty language is sent as an empty field, unlike "auto", which is left out. A recording
    // without samples is still sent and answered.
    ASSERT_TRUE((*engine)->transcribe(tone(0), "", plain));
    // Three lines for three calls also show that none of them was sent twice.
    EXPECT_EQ(request_log(path), (std::vector<std::string>{
        "samples=1600 response_format=json temperature=0 language=<none> prompt=<none>",
        "samples=10 response_format=json temperature=0 language=de prompt=Kelvor, Tovira",
        "samples=0 response_format=json temperature=0 language= prompt=<none>",
    }));
}

// The server answers only under the engine's secret path: another process
// on the machine can neither load a model of its choosing into it nor
// transcribe through it, and the engine's own requests go on working.
TEST(WhisperEngine, OnlyTheEngineReachesItsServer) {
    TempDir dir;
    const fs::path theirs = dir.path() / "ggml-theirs.bin";
    write_file(theirs, "text=words of another user\n");
    // The two model files hold different texts, so the text heard later tells which model the
    // server has loaded.
    auto engine = WhisperEngine::create_with(kFakeServer, model(dir, "text=our words\n"), quick());
    ASSERT_TRUE(engine) << engine.error().full();
    const uint16_t port = (*engine)->port();
    const std::string secret = (*engine)->request_path();
    // The path is put straight behind the port in a URL, so the 33 characters include its leading
    // slash.
    EXPECT_EQ(secret.size(), 33u) << secret;

    const std::string wav = encode_wav(tone(1600));
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // The bare paths leave the prefix out and /x/load has a wrong one; both kinds must get the
    // same 404.
    const std::vector<Case> cases = {
        {"POST", "/load", {{"model", theirs.string()}}},
        {"POST", "/inference", {{"file", wav}, {"response_format", "json"}}},
        {"GET", "/", {}},
        {"GET", "/health", {}},
        {"POST", "/x/load", {{"model", theirs.string()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(status_from_outside(port, c.method, c.path, c.fields), 404) << c.method << " " << c.path;

    auto heard = (*engine)->transcribe(tone(1600), "en", {});
    ASSERT_TRUE(heard) << heard.error().full();
    EXPECT_EQ(heard->text, "our words");
    // The engine's own request is the single one logged; a second line would mean that the
    // /inference case above had been served.
    EXPECT_TRUE(request_log(dir.path() / "ggml-test.bin").size() == 1u) << "an outside inference was served";

    // A server started again gets a secret of its own.
    if (auto pid = (*engine)->server_pid()) ::kill(*pid, SIGKILL);
    // Gives the killed server time to go, so the next call finds it dead before sending anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE((*engine)->transcribe(tone(10), "en", {}));
    EXPECT_NE((*engine)->request_path(), secret);
    // The old path, tried on the new server's port, must be as useless as a wrong one.
    EXPECT_EQ(status_from_outside((*engine)->port(), "POST", secret + "/load", {{"model", theirs.string()}}), 404);
}

TEST(WhisperEngine, ReplyTextsAndFailures) {
    // A case without a text expects transcribe to fail with exactly this error.
    struct Case {
        const char* switches;
        std::optional<std::string> text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"text=  hello there \n", "hello there", ""},
        {"malformed=1", std::nullopt, "Failed to parse whisper-server response"},
        {"status=503", std::nullopt, "whisper-server returned 503 Service Unavailable: model busy retry later"},
    };
    // The switches live in the model file, so each case needs its own folder and its own server.
    for (const auto& c : cases) {
        TempDir dir;
        auto engine = WhisperEngine::create_with(kFakeServer, model(dir, c.switches), quick());
        ASSERT_TRUE(engine) << c.switches;
        auto result = (*engine)->transcribe(tone(100), "en", {});
        if (c.text) {
            ASSERT_TRUE(result) << c.switches;
            EXPECT_EQ(result->text, *c.text);
        } else {
            ASSERT_FALSE(result) << c.switches;
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(WhisperEngine, ARejectedPromptIsRetriedWithoutIt) {
    TempDir dir;
    // The 500 applies to requests that carry a prompt; without one the same server answers "ok".
    auto path = model(dir, "prompt_status=500\ntext=ok");
    auto engine = WhisperEngine::create_with(kFakeServer, path, quick());
    ASSERT_TRUE(engine);
    LogCapture logs;
    stt::StyleContext style;
    style.stt_prompt = "names";
    auto result = (*engine)->transcribe(tone(5), "en", style);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->text, "ok");
    auto log = request_log(path);
    // Exactly two requests: the rejected one with the prompt, then a single retry without it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("prompt=names"), std::string::npos);
    EXPECT_NE(log[1].find("prompt=<none>"), std::string::npos);
    EXPECT_TRUE(logs.contains(logging::Level::Warn,
                              "[whisper] /inference with prompt failed (500 Internal Server Error) — retrying without"));
}

TEST(WhisperEngine, AServerThatDiedIsReplacedWithinTheCall) {
    TempDir dir;
    // die_after=1 makes the server exit once it has answered one request, so the first call
    // succeeds and the second meets a dead server.
    auto engine = WhisperEngine::create_with(kFakeServer, model(dir, "die_after=1\ntext=fine"), quick());
    ASSERT_TRUE(engine);
    const uint16_t first_port = (*engine)->port();
    ASSERT_TRUE((*engine)->transcribe(tone(5), "en", {}));

    // The server exits after its first answer; also kill it from outside to be sure.
    if (auto pid = (*engine)->server_pid()) ::kill(*pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LogCapture logs;
    // The caller does nothing about the dead server: this one call notices it, starts another,
    // sends the request there and returns its text.
    auto again = (*engine)->transcribe(tone(5), "en", {});
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->text, "fine");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "whisper-server died, restarting..."));
    EXPECT_NE((*engine)->port(), first_port);
}

TEST(WhisperEngine, AnUnresponsiveServerIsRespawnedAndTheRequestSentAgain) {
    TempDir dir;
    Timings t = quick();
    // Bounds the wait on the frozen server: its request fails after 3 s at the latest, and that
    // failure brings on the respawn.
    t.inference_timeout = std::chrono::seconds(3);
    auto engine = WhisperEngine::create_with(kFakeServer, model(dir, "text=back"), t);
    ASSERT_TRUE(engine);
    auto frozen = (*engine)->server_pid();
    ASSERT_TRUE(frozen);
    ::kill(*frozen, SIGSTOP);  // alive to a wait, deaf to requests

    LogCapture logs;
    auto result = (*engine)->transcribe(tone(5), "en", {});
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->text, "back");
    EXPECT_TRUE(logs.contains(logging::Level::Warn, "respawning the server and retrying"));
    EXPECT_TRUE(logs.contains(logging::Level::Info, "[whisper] restarting whisper-server (zombie/unresponsive)"));
    EXPECT_NE((*engine)->server_pid(), frozen);
    // A stopped process leaves a SIGTERM pending, so a restart that merely asked it to end would
    // leave it behind, still holding its memory.
    EXPECT_FALSE(alive(*frozen));
}

// A request whose server no longer answers anything (stopped, as a hung
// server is) is not waited out to its time limit: after a few seconds the
// server is killed, the user told, and the request sent to a new one. A
// server that is slow but still answers its health is waited for.
TEST(WhisperEngine, AStuckServerIsRestartedSoonAndASlowOneWaitedFor) {
    struct Case {
        const char* what;
        const char* switches;
        bool stop;
        bool restarted;
    };
    const std::vector<Case> cases = {
        {"stopped", "text=back\n", true, true},
        {"slow", "text=back\ninfer_ms=1500\n", false, false},
    };
    for (const auto& c : cases) {
        std::mutex m;
        std::vector<std::string> notices;
        // The callback refers to locals of this loop pass and may run on another thread, hence the
        // lock.
        set_stall_notice([&](std::string_view notice) {
            std::lock_guard l(m);
            notices.emplace_back(notice);
        });
        TempDir dir;
        Timings t = quick();
        // A check every 300 ms with a 1 s probe finds the stopped server long before the 30 s
        // limit. The slow case's 1500 ms spans several checks, and the server must answer them to
        // be left running.
        t.stall_check = std::chrono::milliseconds(300);
        t.probe_timeout = std::chrono::seconds(1);
        t.inference_timeout = std::chrono::seconds(30);
        auto engine = WhisperEngine::create_with(kFakeServer, model(dir, c.switches), t);
        ASSERT_TRUE(engine) << c.what;
        const auto first = (*engine)->server_pid();
        ASSERT_TRUE(first);
        if (c.stop) ::kill(*first, SIGSTOP);

        // A dictation's request carries its prompt: the one stuck is sent
        // again (without it) to the new server.
        stt::StyleContext style;
        style.stt_prompt = "names";
        const auto began = std::chrono::steady_clock::now();
        auto heard = (*engine)->transcribe(tone(5), "en", style);
        const auto took = std::chrono::steady_clock::now() - began;
        // Taken off before the first assertion that could leave the test, since the callback's
        // locals go with it.
        set_stall_notice({});
        ASSERT_TRUE(heard) << c.what << ": " << heard.error().full();
        EXPECT_EQ(heard->text, "back") << c.what;
        // Well inside the request's 30 s limit (the restart itself included).
        EXPECT_LT(took, std::chrono::seconds(15)) << c.what;
        // The process id tells a restart from a wait: the slow server must still be the same
        // process afterwards.
        EXPECT_EQ((*engine)->server_pid() != first, c.restarted) << c.what;
        std::lock_guard l(m);
        EXPECT_EQ(notices, c.restarted ? std::vector<std::string>{std::string(kStalledNotice)} : std::vector<std::string>{})
            << c.what;
        if (c.restarted) EXPECT_FALSE(alive(*first)) << c.what;
    }
}

// The quit kills the server of a request under way (stuck, here), so the
// request ends now; the engine starts no server in its place.
TEST(WhisperEngine, TheQuitEndsARequestOnAStuckServerAndStartsNoOther) {
    std::mutex m;
    std::vector<std::string> events;
    // The first callback hears of a server that starts, the second of one that ends; the signs
    // keep them apart in one list.
    set_child_registry({[&](const std::string& name, pid_t) {
                            std::lock_guard l(m);
                            events.push_back("+" + name);
                        },
                        [&](const std::string& name, pid_t) {
                            std::lock_guard l(m);
                            events.push_back("-" + name);
                        }});
    TempDir dir;
    Timings t = quick();
    // With the stall check out of the way, nothing but the quit can end the request before its 30
    // s limit.
    t.stall_check = std::chrono::minutes(5);  // not this test's business
    t.inference_timeout = std::chrono::seconds(30);
    auto engine = WhisperEngine::create_with(kFakeServer, model(dir, "text=never\n"), t);
    ASSERT_TRUE(engine);
    const auto pid = (*engine)->server_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGSTOP);

    // Filled by the dictation thread and read after the join, so it needs no lock.
    std::optional<stt::Result<stt::TranscriptionResult>> heard;
    std::thread dictation([&] { heard = (*engine)->transcribe(tone(5), "en", {}); });
    // Time for the thread to get its request to the stopped server, so that the quit meets it
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto began = std::chrono::steady_clock::now();
    // Kills the running server, which breaks the request's connection, and from here on refuses
    // starts. The engine's usual replacement of a dead server therefore ends in the refusal
    // checked below.
    close_servers();
    dictation.join();
    const auto took = std::chrono::steady_clock::now() - began;
    // The refusal holds for the whole process, so it is lifted before an assertion can leave the
    // test.
    reopen_server_starts_for_tests();

    EXPECT_LT(took, std::chrono::seconds(10)) << "the request waited for its time limit";
    ASSERT_TRUE(heard && !*heard);
    EXPECT_EQ(heard->error().message, "the app is quitting — not starting whisper-server");
    EXPECT_FALSE(alive(*pid));
    // The engine goes while the callbacks are still set and their locals alive; the registry is
    // cleared after that.
    engine->reset();
    set_child_registry({});
    std::lock_guard l(m);
    // The one "+" is the server from the test's beginning.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e[0] == '+'; }), 1)
        << "a server was started during the quit";
}

TEST(WhisperEngine, StartFailures) {
    struct Case {
        const char* switches;
        std::string error;  // "{port}" stands for the chosen port
        std::chrono::seconds limit{20};
    };
    // The cases go from a server that exits, through two that are not ready in time, to a port
    // answered by another process. With both orphan and other_page set, the wrong page is what
    // gets reported, although the holder is wrong too.
    const std::vector<Case> cases = {
        {"exit=3", "whisper-server exited early with status: exit status: 3"},
        {"load_ms=60000", "whisper-server failed to start within 1s", std::chrono::seconds(1)},
        {"hang=1", "whisper-server failed to start within 1s", std::chrono::seconds(1)},
        {"orphan=1", "port {port} is held by a process that is not this engine's server"},
        {"orphan=1\nother_page=1", "port {port} is answered by something other than whisper-server"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Timings t = quick();
        t.start_limit = c.limit;
        t.probe_timeout = std::chrono::seconds(1);
        // A failed start returns no engine to ask for a process id, so the captured log is where
        // the ids come from.
        LogCapture logs;
        auto engine = WhisperEngine::create_with(kFakeServer, model(dir, c.switches), t);
        ASSERT_FALSE(engine) << c.switches;
        std::string expected = c.error;
        if (auto at = expected.find("{port}"); at != std::string::npos) {
            // The port is whichever free port the start chose.
            auto msg = engine.error().message;
            // In "port 43127 is held ..." the number starts at index 5 and the next space is at
            // 10, so 5 characters are taken. They replace the 6 characters of "{port}".
            auto digits = msg.substr(5, msg.find(' ', 5) - 5);
            expected.replace(at, 6, digits);
        }
        EXPECT_EQ(engine.error().message, expected) << c.switches;
        // Whatever was spawned is gone.
        for (auto& r : logs.records()) {
            auto at = r.message.find("spawned (PID ");
            if (at == std::string::npos) continue;
            // "spawned (PID " is 13 characters long, so the number starts right behind it, and
            // stoi stops at the first character that is no digit.
            pid_t pid = std::stoi(r.message.substr(at + 13));
            EXPECT_FALSE(alive(pid)) << c.switches;
        }
    }
}

TEST(WhisperEngine, AServerListeningThroughItsOwnHelperIsOurs) {
    TempDir dir;
    // The process that listens is a child of the one the engine spawned. Ownership therefore has
    // to cover descendants, or this start would fail as the orphan case does.
    auto engine = WhisperEngine::create_with(kFakeServer, model(dir, "grandchild=1\ntext=via helper"), quick());
    ASSERT_TRUE(engine) << engine.error().full();
    auto result = (*engine)->transcribe(tone(5), "en", {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "via helper");
}

TEST(WhisperEngine, RunningServersAreRegisteredUnderTheirPort) {
    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](const char* sign, const std::string& name, pid_t pid) {
        std::lock_guard l(m);
        events.push_back(sign + name + " " + std::to_string(pid));
    };
    set_child_registry({[&](const std::string& name, pid_t pid) { note("+", name, pid); },
                        [&](const std::string& name, pid_t pid) { note("-", name, pid); }});
    TempDir dir;
    uint16_t port = 0;
    pid_t pid = 0;
    {
        // The inner scope destroys the engine while the registry is still set, so that the end of
        // the server is recorded too.
        auto engine = WhisperEngine::create_with(kFakeServer, model(dir), quick());
        ASSERT_TRUE(engine);
        port = (*engine)->port();
        pid = *(*engine)->server_pid();
    }
    set_child_registry({});
    // Both events must carry the same name and process id, so whoever keeps the registry can match
    // the end to the start.
    const std::string entry = "whisper-" + std::to_string(port) + " " + std::to_string(pid);
    EXPECT_EQ(events, (std::vector<std::string>{"+" + entry, "-" + entry}));
}

// The quit stops a start under way (the model still loading) instead of
// leaving its server behind, and no server starts after it.
TEST(WhisperEngine, TheQuitEndsAStartUnderWayAndRefusesNewOnes) {
    std::mutex m;
    std::vector<std::string> events;
    set_child_registry({[&](const std::string& name, pid_t) {
                            std::lock_guard l(m);
                            events.push_back("+" + name);
                        },
                        [&](const std::string& name, pid_t) {
                            std::lock_guard l(m);
                            events.push_back("-" + name);
                        }});
    TempDir dir;
    // Loading takes 60 s, far beyond every limit in this test, so the start cannot succeed on its
    // own before the quit comes.
    const fs::path slow = model(dir, "load_ms=60000\n");
    std::optional<stt::Result<std::unique_ptr<WhisperEngine>>> started;
    std::thread starter([&] { started = WhisperEngine::create_with(kFakeServer, slow, quick()); });
    // Wait for the spawn: the registry hears of it.
    for (int i = 0; i < 2000; ++i) {
        {
            // The lock lasts just for the look at the list, so the callback can add its entry
            // during the sleep. The loop gives up after 2000 rounds of 5 ms, about 10 s.
            std::lock_guard l(m);
            if (!events.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto began = std::chrono::steady_clock::now();
    // The 20 s are an upper bound: the call returns as soon as the start under way has given up.
    stop_starting_servers(std::chrono::seconds(20));
    const auto waited = std::chrono::steady_clock::now() - began;
    starter.join();
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the quit waited out its whole limit";
    ASSERT_TRUE(started && !*started);
    // A start cut short has its own message; one that is refused from the outset, further down,
    // gets another.
    EXPECT_EQ(started->error().message, "the app is quitting — whisper-server start abandoned");
    {
        std::lock_guard l(m);
        ASSERT_EQ(events.size(), 2u);
        // Without their signs the two entries must be equal: the server that was registered is the
        // one taken off again.
        EXPECT_EQ(events[0].substr(1), events[1].substr(1));
        EXPECT_EQ(events[1][0], '-');
    }
    EXPECT_TRUE(request_log(slow).empty());

    // model(dir) overwrites the slow file with an empty one, which would start normally, so the
    // failure comes from the quit alone.
    auto after = WhisperEngine::create_with(kFakeServer, model(dir), quick());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "the app is quitting — not starting whisper-server");

    reopen_server_starts_for_tests();
    set_child_registry({});
    // A start succeeds again once reopened, which also shows that the state is clean for later
    // tests.
    EXPECT_TRUE(WhisperEngine::create_with(kFakeServer, model(dir), quick()));
}

}  // namespace whisper_test
