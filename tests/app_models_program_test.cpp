// The model commands and downloads through the real start-up: the headless
// harness with the model hosts served by a loopback HTTPS server.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "config.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/model_files.h"
#include "support/temp_home.h"

using testsupport::Harness;
using HJson = Harness::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A path without a host, because the program is pointed at the loopback server through
// KELVOR_TEST_MODEL_HOST. An archive's file name is appended to it to form a route.
const std::string kReleases = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";

// Fixture for one run of the program against a loopback model server and a temporary home. A test
// first puts routes and files in place, then calls start(), which fills h; until then h is null
// and must not be used. finish() returns the exit code, and files checked after it are what the
// run left behind.
class ModelsProgram : public ::testing::Test {
protected:
    // The certificate has to be on disk before start() hands its path to the program; without it
    // the HTTPS downloads from the loopback server could not be verified.
    void SetUp() override { testsupport::write_file(ca_file, server.ca_pem()); }

    // Lies under the same home that start() gives the harness, so files written here before
    // start() are what the program finds, and files it writes can be read back here.
    fs::path settings() const { return home.path() / "Library/Application Support/kelvor-voice-agent"; }
    fs::path models() const { return settings() / "models"; }

    // A settings file as an earlier run left it: on-device, with `model`
    // and live preview off.
    void seed_config(config::SttBackend backend, const std::string& model) {
        // Written through config::to_json, so the file has the program's own format. It must be
        // called before start() to count as the settings of an earlier run.
        config::AppConfig c;
        c.mode = config::AppMode::Local;
        c.sttBackend = backend;
        c.model = model;
        c.streaming = false;
        testsupport::write_file(settings() / "config.json", config::to_json(c).dump());
    }

    void start() {
        // The model host and its certificate are redirected through the environment, so downloads
        // go to the fixture's server.
        h = std::make_unique<Harness>(home.path(), std::map<std::string, std::string>{
                                                       {"KELVOR_TEST_MODEL_HOST", server.origin()},
                                                       {"KELVOR_TEST_MODEL_CA", ca_file.string()},
                                                       {"KELVOR_TEST_KEYSTORE", "memory"}});
    }

    // Starts the program and saves the settings, which starts the download of
    // the live preview's model (served as `served`); returns once it is
    // under way.
    void start_preview_download(testsupport::ServerResponse served) {
        // The route is set before the save below, since that save already triggers the request.
        serve(kReleases + "sherpa-onnx-moonshine-base-en-int8.tar.bz2", std::move(served));
        start();
        // The settings go back exactly as they were read: it is the act of saving that starts the
        // download, not a changed value.
        HJson saved = h->call("main", "save_config", {{"config", h->call("main", "get_config")["ok"]}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        // A failed ASSERT leaves just this helper, not the test that called it, so callers check
        // HasFatalFailure() before going on.
        ASSERT_TRUE(wait_event("model-download-progress")) << HJson(h->seen).dump();
    }

    static testsupport::ServerResponse slow_download() {
        // 8 MiB in pieces of 64 KiB makes 128 pieces; at 30 ms apiece the download takes about 3.8
        // s, long enough to cancel or quit in the middle. The bytes are no valid archive, which is
        // fine for tests that stop before the end.
        return testsupport::ServerResponse::trickle(testsupport::pseudo_random_bytes(8 * 1024 * 1024), 64 * 1024,
                                                    30ms);
    }

    void serve(const std::string& path, testsupport::ServerResponse response) {
        // The response is captured by value, so the route can answer repeated requests after the
        // caller's argument is gone.
        server.route("GET", path, [response](const testsupport::ServerRequest&) { return response; });
    }

    // The model events seen so far: (name, payload).
    std::vector<std::pair<std::string, HJson>> model_events() const {
        std::vector<std::pair<std::string, HJson>> out;
        // Lines without an "event" key yield an empty name and are dropped by the prefix test, so
        // the result keeps just the model events in the order they arrived.
        for (const auto& l : h->seen) {
            const std::string name = l.value("event", "");
            if (name.starts_with("model-")) out.emplace_back(name, l["payload"]);
        }
        return out;
    }

    bool wait_event(const std::string& name, std::chrono::milliseconds limit = 60s) {
        return h->wait_line([&](const HJson& l) { return l.value("event", "") == name; }, limit);
    }

    std::set<std::string> model_files() const {
        std::set<std::string> names;
        std::error_code ec;
        // The error_code overloads keep a missing models folder from throwing: ec is set, the loop
        // does not run and the result is empty. Folders are listed as well as files, so expected
        // sets must name an installed model's folder too.
        for (fs::recursive_directory_iterator it(models(), ec), end; !ec && it != end; it.increment(ec))
            names.insert(fs::relative(it->path(), models()).string());
        return names;
    }

    // Members are destroyed in reverse order, so h goes first, while the server and the folders it
    // was given still exist. ca_file is built from scratch and therefore has to stay below it.
    testsupport::TestServer server;
    testsupport::TempDir home;
    testsupport::TempDir scratch;
    fs::path ca_file = scratch.path() / "ca.pem";
    std::unique_ptr<Harness> h;
};

TEST_F(ModelsProgram, ModelTableAndEngineStatusAnswerInTheirShapes) {
    // The sidecars build no engine at start-up, and no dictation made a plan.
    seed_config(config::SttBackend::Mlx, "whisper-large-v3-turbo");
    start();
    HJson table = h->call("main", "get_models");
    ASSERT_TRUE(table.contains("ok")) << table.dump();
    ASSERT_EQ(table["ok"].size(), 17u);
    std::vector<std::string> without_mlx;
    for (const auto& row : table["ok"]) {
        std::vector<std::string> keys;
        for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
        // The keys are compared as a list, so their order counts too. An alphabetically sorted
        // object would begin with "family" and fail.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "size_label", "languages", "family", "has_mlx"}));
        if (!row["has_mlx"].get<bool>()) without_mlx.push_back(row["id"]);
    }
    EXPECT_EQ(without_mlx, (std::vector<std::string>{"ggml-medium.bin", "ggml-large-v3-turbo.bin", "ggml-large-v3.bin"}));
    EXPECT_EQ(table["ok"][0].dump(),
              R"({"id":"moonshine-tiny-en","label":"Moonshine Tiny","size_label":"103 MB","languages":"English","family":"moonshine","has_mlx":true})");

    HJson status = h->call("main", "get_engine_status");
    EXPECT_EQ(status["ok"].dump(), R"({"backend":"Mlx","ready":false,"lastError":null,"activePath":null})");

    HJson cancel = h->call("main", "cancel_download");
    // With no download under way a cancel still succeeds and answers null rather than an error.
    EXPECT_TRUE(cancel.contains("ok") && cancel["ok"].is_null()) << cancel.dump();

    EXPECT_EQ(h->finish(), 0);
}

// A settings save with live preview on fetches the preview model: it lands
// in models/ with its marker, reported in order.
TEST_F(ModelsProgram, ThePreviewModelIsDownloadedIntoTheModelsFolderWithItsEventsInOrder) {
    // Pseudo-random content hardly compresses, so the archive stays near 600 KiB and arrives in
    // several 64 KiB pieces, which gives the progress events something to count.
    const std::string archive =
        testsupport::tar_bz2("sherpa-onnx-moonshine-base-en-int8",
                             {{"encode.int8.onnx", testsupport::pseudo_random_bytes(600 * 1024)}, {"tokens.txt", "a"}});
    ASSERT_FALSE(archive.empty());
    serve(kReleases + "sherpa-onnx-moonshine-base-en-int8.tar.bz2",
          testsupport::ServerResponse::trickle(archive, 64 * 1024, 0ms));
    start();
    // Before any save the default Cloud engine needs no on-device model: the status is ready with
    // an empty list, and a preparation is refused with a reason.
    EXPECT_EQ(h->call("main", "get_models_status")["ok"].dump(), R"({"ready":true,"items":[]})");
    EXPECT_EQ(h->call("main", "prepare_models")["err"], "nothing to prepare: the Cloud engine uses no on-device model");
    HJson config = h->call("main", "get_config")["ok"];
    config["streaming"] = true;
    HJson saved = h->call("main", "save_config", {{"config", config}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(wait_event("model-download-complete")) << HJson(h->seen).dump();

    const auto events = model_events();
    // The least that can be seen is a start, one progress and a completion.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().first, "model-download-start");
    EXPECT_EQ(events.front().second, "moonshine-base-en");
    EXPECT_EQ(events.back().first, "model-download-complete");
    EXPECT_EQ(events.back().second, "✓ Streaming model ready");
    uint64_t last = 0;
    // Skips the first and the last event. Writing i + 1 < size() avoids subtracting from an
    // unsigned size.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "model-download-progress");
        EXPECT_EQ(events[i].second["total"], archive.size());
        // Strictly increasing from 0: a progress event of zero bytes, or one repeating the
        // previous count, fails here.
        EXPECT_GT(events[i].second["downloaded"].get<uint64_t>(), last);
        last = events[i].second["downloaded"];
    }
    EXPECT_EQ(last, archive.size());
    // The exact set also proves that neither the downloaded archive nor a staging folder remains
    // beside the installed model.
    EXPECT_EQ(model_files(), (std::set<std::string>{"sherpa-onnx-moonshine-base-en-int8",
                                                     "sherpa-onnx-moonshine-base-en-int8/encode.int8.onnx",
                                                     "sherpa-onnx-moonshine-base-en-int8/tokens.txt"}));
    EXPECT_EQ(h->finish(), 0);
}

// Settings no page can make (the mode's presets apply on every save).
void use_local_model(Harness& h, const std::string& model) {
    // This goes to the harness itself through answer(), not through the save_config command, so
    // the mode's presets do not overwrite the chosen backend and model.
    HJson set = h.answer({{"settings", {{"sttBackend", "whisper"}, {"model", model}, {"streaming", false}}}});
    ASSERT_EQ(set.dump(), R"({"settings":"set"})");
}

// A preparation downloads the model: stages in order, and "ready" only with
// the model installed; a file with the wrong digest is discarded.
TEST_F(ModelsProgram, PrepareDownloadsTheLocalModelAndReportsItsEnd) {
    const std::string archive = testsupport::tar_bz2(
        "sherpa-onnx-moonshine-tiny-en-int8", {{"encode.int8.onnx", testsupport::pseudo_random_bytes(400 * 1024)}});
    ASSERT_FALSE(archive.empty());
    serve(kReleases + "sherpa-onnx-moonshine-tiny-en-int8.tar.bz2",
          testsupport::ServerResponse::trickle(archive, 64 * 1024, 0ms));
    // Random bytes under a real model's name: the transfer itself succeeds, and the digest test is
    // what rejects the file.
    serve("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin",
          testsupport::ServerResponse::trickle(testsupport::pseudo_random_bytes(300 * 1024), 64 * 1024, 0ms));
    struct Case {
        std::string model;
        std::string stage;
        std::string detail;  // of a failure: the reason the page shows
        std::set<std::string> files;
    };
    // The order matters because both cases share one run and one models folder. The failing model
    // leaves nothing, so the second case can expect its own files alone; reversed, the failing
    // case would also see the installed model.
    const std::vector<Case> cases = {
        {"ggml-tiny.bin", "failed", "checksum mismatch", {}},
        {"moonshine-tiny-en", "ready", "",
         {"sherpa-onnx-moonshine-tiny-en-int8", "sherpa-onnx-moonshine-tiny-en-int8/encode.int8.onnx"}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Drops the previous case's events, so that front() and back() below belong to this model.
        h->seen.clear();
        use_local_model(*h, c.model);
        EXPECT_EQ(h->call("main", "get_models_status")["ok"].dump(),
                  R"({"ready":false,"items":[{"id":")" + c.model + R"(","role":"final","cached":false}]})");
        // The answer is null even for the model that will fail; the outcome comes later, in the
        // model-prepare-status event.
        HJson prepared = h->call("main", "prepare_models");
        ASSERT_TRUE(prepared.contains("ok") && prepared["ok"].is_null()) << prepared.dump();
        ASSERT_TRUE(wait_event("model-prepare-status")) << HJson(h->seen).dump();

        const auto events = model_events();
        ASSERT_GE(events.size(), 3u) << HJson(h->seen).dump();
        EXPECT_EQ(events.front().first, "model-download-start");
        EXPECT_EQ(events.front().second, c.model);
        // Nothing but progress may stand between start and status, so a preparation that also sent
        // model-download-complete would fail here.
        for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].first, "model-download-progress");
        EXPECT_EQ(events.back().first, "model-prepare-status");
        // "detail" is present for a failure and left out otherwise. The first case gives
        // {"id":"ggml-tiny.bin","role":"final","stage":"failed","detail":"checksum mismatch"}.
        EXPECT_EQ(events.back().second.dump(),
                  R"({"id":")" + c.model + R"(","role":"final","stage":")" + c.stage + "\"" +
                      (c.detail.empty() ? "" : R"(,"detail":")" + c.detail + "\"") + "}");
        EXPECT_EQ(model_files(), c.files);
    }
    // The last case's model is still selected and now installed, so the status that was false
    // before its preparation has turned true.
    EXPECT_EQ(h->call("main", "get_models_status")["ok"]["ready"], true);
    EXPECT_EQ(h->finish(), 0);
}

// A cancel stops the preview model's download: reported, and no partial file.
TEST_F(ModelsProgram, ACancelMidwayReportsItAndLeavesNoPartialFile) {
    start_preview_download(slow_download());
    if (HasFatalFailure()) return;
    // Confirms that a partial file exists at this point; otherwise the empty set after the cancel
    // would prove nothing.
    EXPECT_EQ(model_files(), std::set<std::string>{"sherpa-onnx-moonshine-base-en-int8.downloading.tar.bz2"});
    HJson cancel = h->call("main", "cancel_download");
    ASSERT_TRUE(cancel.contains("ok")) << cancel.dump();
    ASSERT_TRUE(wait_event("model-download-cancelled")) << HJson(h->seen).dump();
    EXPECT_EQ(model_events().back().second, "Download cancelled");
    // Checked right after the event, so the partial file must be gone by the time the cancel is
    // reported.
    EXPECT_EQ(model_files(), std::set<std::string>{});
    EXPECT_EQ(h->finish(), 0);
}

// The quit stops a download under way: the program ends normally and leaves
// no partial file.
TEST_F(ModelsProgram, AQuitDuringADownloadStopsItAndLeavesNoPartialFile) {
    start_preview_download(slow_download());
    if (HasFatalFailure()) return;
    // Called with most of the slow download still to come, so the exit code 0 shows that the quit
    // does not depend on the transfer completing.
    EXPECT_EQ(h->finish(), 0);
    EXPECT_EQ(model_files(), std::set<std::string>{});
}

// A start after a kill mid-download removes the partial file, the archive
// and the staging folder the killed run left; installed models stay.
TEST_F(ModelsProgram, AStartRemovesWhatADownloadKilledWithAnEarlierRunLeft) {
    // Three leftovers of interrupted downloads and one file under an installed model's plain name.
    // All hold the same few bytes, so what survives is decided by name and not by content.
    for (const char* name : {"ggml-base.bin.downloading", "sherpa-onnx-moonshine-tiny-en-int8.downloading.tar.bz2",
                             ".staging-sherpa-onnx-moonshine-tiny-en-int8/sherpa-onnx-moonshine-tiny-en-int8/x.onnx",
                             "ggml-tiny.bin"})
        testsupport::write_file(models() / name, "bytes");
    start();
    // The first answer comes once the start-up is over.
    ASSERT_TRUE(h->call("main", "get_models").contains("ok"));
    EXPECT_EQ(model_files(), std::set<std::string>{"ggml-tiny.bin"});
    EXPECT_EQ(h->finish(), 0);
}

// A preparation that finds its model already downloading (here the preview
// model's download started by a settings save) waits for that download:
// "ready" means the model is on disk.
TEST_F(ModelsProgram, PrepareReportsReadyOnlyOnceTheDownloadUnderWayHasInstalledTheModel) {
    // At least 1 MiB in pieces of 32 KiB, 40 ms apart, is 32 pieces or about 1.3 s, which leaves
    // time to send the preparation while the download is still running.
    const std::string archive = testsupport::tar_bz2(
        "sherpa-onnx-moonshine-base-en-int8", {{"encode.int8.onnx", testsupport::pseudo_random_bytes(1024 * 1024)}});
    ASSERT_FALSE(archive.empty());
    start_preview_download(testsupport::ServerResponse::trickle(archive, 32 * 1024, 40ms));
    if (HasFatalFailure()) return;

    // Selects the very model that is being downloaded for the preview, so the preparation meets a
    // download it did not start.
    use_local_model(*h, "moonshine-base-en");
    HJson prepared = h->call("main", "prepare_models");
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();

    const fs::path marker = models() / "sherpa-onnx-moonshine-base-en-int8" / "encode.int8.onnx";
    std::optional<HJson> status;
    bool on_disk_at_status = false;
    ASSERT_TRUE(h->wait_line(
        [&](const HJson& l) {
            if (l.value("event", "") != "model-prepare-status") return false;
            // Looked up at the moment the event is read. A check after wait_line() returned could
            // find a file installed in the meantime and hide a "ready" sent too early.
            on_disk_at_status = fs::exists(marker);
            status = l["payload"];
            return true;
        },
        60s))
        << HJson(h->seen).dump();
    EXPECT_EQ(status->dump(), R"({"id":"moonshine-base-en","role":"final","stage":"ready"})");
    EXPECT_TRUE(on_disk_at_status) << "\"ready\" came before the model was installed";
    EXPECT_EQ(h->finish(), 0);
}

}  // namespace
