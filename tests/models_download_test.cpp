// Model downloads from a loopback HTTPS server standing in for the model
// hosts and the hub: streaming to disk, checksums, archives, claims and
// cancellation.
#include "models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/https_server.h"
#include "support/model_files.h"
#include "support/temp_home.h"

namespace models_download_test {

namespace fs = std::filesystem;
using namespace testsupport;
using models::DownloadResult;
using models::ModelEntry;
using models::ModelKind;

// Every name under `dir`, relative to it ("a", "a/b").
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    // With the error code a missing folder gives an empty set instead of an exception. Folders are
    // listed as well as files, so a single file a/b yields both "a" and "a/b".
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(fs::relative(it->path(), dir).string());
    return names;
}

// Records each progress call as a pair of bytes done and total. The lock is needed because a
// download running on another thread appends while the test polls snapshot. The callback keeps a
// pointer to the log, so the log must outlive the download it is handed to.
struct ProgressLog {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    models::Progress callback() {
        return [this](uint64_t done, uint64_t total) {
            std::lock_guard lock(mutex);
            calls.emplace_back(done, total);
        };
    }
    std::vector<std::pair<uint64_t, uint64_t>> snapshot() {
        // Returns a copy made under the lock, so the caller can walk it while further calls
        // arrive.
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Each test gets its own HTTPS server and temporary home. The host override sends every entry to
// that server and supplies its certificate authority, so a test only has to register a path and
// download an entry with the same path.
class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_hosts_for_tests(models::HostOverride{server.origin(), server.ca_pem()});
        fs::create_directories(models_dir());
    }
    // The override is shared by the whole process. Left in place, it would break the ModelSources
    // test below, which expects the real hub address at its start.
    void TearDown() override { models::set_hosts_for_tests(std::nullopt); }

    fs::path models_dir() const { return dir.path() / "models"; }

    // An entry served from `path` on the test server.
    ModelEntry entry(std::string id, const std::string& path, std::string local_name,
                     ModelKind kind = ModelKind::Whisper, std::optional<std::string> pin = std::nullopt) {
        ModelEntry e;
        e.id = std::move(id);
        // The host name is a placeholder that the override replaces; only the path decides which
        // route answers.
        e.source = "https://models.example" + path;
        e.local_name = std::move(local_name);
        e.sha256 = std::move(pin);
        // This size matters in two tests: it is the total reported when the server declares no
        // length (3 * 1048576 bytes), and it bounds how much an archive may unpack to (12 MB for
        // 3).
        e.ram_mb = 3;
        e.kind = kind;
        return e;
    }

    // Answers GET alone; a test that needs HEAD adds its own route. The response is captured by
    // value, so it lives on in the route after this call returns.
    void serve(const std::string& path, ServerResponse response) {
        server.route("GET", path, [response](const ServerRequest&) { return response; });
    }

    TestServer server;
    TempDir dir;
};

TEST_F(ModelDownload, ASingleFileStreamsToDiskWithProgressWhetherOrNotItsLengthIsDeclared) {
    // Larger than the 256 KB allowed between two progress calls, so a correct download reports at
    // least three times: 700 / 256 rounds up to 3.
    const std::string body = pseudo_random_bytes(700 * 1024);
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "no declared length");
        const std::string name = declared ? "declared.bin" : "undeclared.bin";
        ServerResponse r = ServerResponse::trickle(body, 48 * 1024, std::chrono::milliseconds(0));
        r.undeclared_length = !declared;
        serve("/files/" + name, r);
        ProgressLog progress;
        auto got = models::download_entry(entry(name, "/files/" + name, name, ModelKind::Whisper, sha256_hex(body)),
                                          models_dir(), progress.callback());
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, DownloadResult::Installed);
        EXPECT_EQ(read_file(models_dir() / name), body);
        // The bytes are collected under the .downloading name, which must be gone once the model
        // has its final name.
        EXPECT_FALSE(fs::exists(models_dir() / (name + ".downloading")));

        const auto calls = progress.snapshot();
        ASSERT_FALSE(calls.empty());
        // Starting from zero with a strict comparison also rules out a first call that reports no
        // bytes and repeated calls without an advance.
        uint64_t previous = 0;
        for (const auto& [done, total] : calls) {
            EXPECT_GT(done, previous);
            EXPECT_LE(done - previous, 256u * 1024u);
            // With a declared length the total is the true 716800 bytes. Without one it falls back
            // to the entry's 3 MB, 3145728, which the last call does not reach.
            EXPECT_EQ(total, declared ? body.size() : 3u * 1048576u);
            previous = done;
        }
        EXPECT_EQ(calls.back().first, body.size());
    }
    EXPECT_EQ(listing(models_dir()), (std::set<std::string>{"declared.bin", "undeclared.bin"}));
}

// Model hosts answer with a redirect to their storage: only the body of the
// final answer is the model.
TEST_F(ModelDownload, ARedirectIsFollowedAndOnlyTheFinalBodyIsWritten) {
    const std::string body = pseudo_random_bytes(90 * 1024);
    server.route("GET", "/releases/r.bin", [](const ServerRequest&) {
        // The redirect carries a body of its own. If it were written ahead of the model, both the
        // checksum and the comparison of the file would fail.
        return ServerResponse::redirect(302, "/storage/r.bin", "<html>moved</html>");
    });
    serve("/storage/r.bin", ServerResponse::trickle(body, 16 * 1024, std::chrono::milliseconds(0)));
    auto got = models::download_entry(entry("r", "/releases/r.bin", "r.bin", ModelKind::Whisper, sha256_hex(body)),
                                      models_dir(), nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(read_file(models_dir() / "r.bin"), body);
}

// A cancel reaches a download whose server has not answered yet.
TEST_F(ModelDownload, ACancelStopsADownloadStillWaitingForItsAnswer) {
    server.route("GET", "/late/l.bin", [](const ServerRequest&) {
        return ServerResponse::slow(std::chrono::seconds(60), ServerResponse::text("late"));
    });
    auto running = std::async(std::launch::async, [&] {
        return models::download_entry(entry("late", "/late/l.bin", "l.bin"), models_dir(), nullptr);
    });
    // The cancel may only be sent once the request has reached the server; before that there might
    // be no download for it to act on.
    ASSERT_TRUE(eventually([&] { return server.request_count("/late/l.bin") == 1; }, std::chrono::seconds(20)));
    models::cancel_downloads();
    // The request itself would wait a minute; the cancel ends it within a
    // few of libcurl's once-a-second progress calls.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The wait above has a limit, while get has none. Should that wait fail, the test still blocks
    // on leaving, because the destructor of a future from std::async waits for its thread.
    auto got = running.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download cancelled");
    EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
}

TEST_F(ModelDownload, FailuresSayWhatWentWrongAndLeaveNothingOnDisk) {
    const std::string body = pseudo_random_bytes(40 * 1024);
    serve("/files/tampered.bin", ServerResponse::trickle(body, 8192, std::chrono::milliseconds(0)));
    // The digest of an unrelated text: well formed, but it cannot match the body served.
    const std::string pin = sha256_hex("what the catalogue expects");

    struct Case {
        const char* name;
        ModelEntry entry;
        std::string message;
    };
    // The helper builds only https sources, so the two special sources are set by hand afterwards.
    // This one is neither an https address nor an hf: repository, and fails with the same text as
    // a refused connection.
    ModelEntry odd_source = entry("streaming", "/", "streaming-folder", ModelKind::Moonshine);
    odd_source.source = "moonshine-voice:tiny-streaming";
    ModelEntry other_hub_kind = entry("hub-parakeet", "/", "hub-parakeet", ModelKind::NemoTransducer);
    other_hub_kind.source = "hf:owner/parakeet";
    // The expected texts are compared in full. The checksum message shows the first 12 hex digits
    // of each digest, expected first and received second.
    const std::vector<Case> cases = {
        {"not found", entry("missing", "/files/missing.bin", "missing.bin"),
         "HTTP 404 Not Found downloading " + server.url("/files/missing.bin")},
        {"wrong digest", entry("tampered", "/files/tampered.bin", "tampered.bin", ModelKind::Whisper, pin),
         fmt::format("checksum mismatch for tampered (expected {}…, got {}…) — download discarded", pin.substr(0, 12),
                     sha256_hex(body).substr(0, 12))},
        {"neither an address nor a repository", odd_source, "start download"},
        {"hub model of another kind", other_hub_kind, "hf: download only implemented for Qwen3 models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = models::download_entry(c.entry, models_dir(), nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.message);
        // All cases share one folder, so a file left by any of them also fails the cases after it.
        // The claim has to be released on failure too.
        EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
        EXPECT_EQ(models::claimed_download(), std::nullopt);
    }
    // This call takes a model id instead of an entry, and an id that is not known fails with its
    // own message.
    auto unknown = models::download("no-such-model", models_dir(), nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown model: no-such-model");
}

TEST_F(ModelDownload, NobodyListeningFailsToStart) {
    // Replaces the override from SetUp with a port where nothing listens; TearDown clears it like
    // the other one.
    models::set_hosts_for_tests(models::HostOverride{fmt::format("https://127.0.0.1:{}", dead_port()), server.ca_pem()});
    auto got = models::download_entry(entry("gone", "/files/gone.bin", "gone.bin"), models_dir(), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "start download");
    EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
}

// A body that breaks off, a disk that fills up (the partial file is a link
// to /dev/full, which takes no byte) or a host that stalls: the download
// fails with the reason, and no partial file or archive is left to hold
// the space.
TEST_F(ModelDownload, AFailureMidwayLeavesNoPartialFileBehind) {
    const std::string body = pseudo_random_bytes(300 * 1024);
    ServerResponse cut = ServerResponse::trickle(body, 16 * 1024, std::chrono::milliseconds(0));
    // The server breaks off after 100 KB of a 300 KB body. The same response serves both paths,
    // once for a single file and once for an archive.
    cut.cut_after = 100 * 1024;
    serve("/files/cut.bin", cut);
    serve("/a/cut.tar.bz2", cut);
    serve("/files/full.bin", ServerResponse::trickle(body, 16 * 1024, std::chrono::milliseconds(0)));
    serve("/a/full.tar.bz2", ServerResponse::trickle(body, 16 * 1024, std::chrono::milliseconds(0)));
    // 64 bytes every 2 s: far below the limit of 1 KB a second over 1 s.
    serve("/files/stalled.bin", ServerResponse::trickle(body.substr(0, 640), 64, std::chrono::seconds(2)));

    struct Case {
        const char* name;
        ModelEntry entry;
        std::string full_disk_file;  // linked to /dev/full when set
        std::string reason;          // models::failure_reason of the error; empty: not checked
    };
    // The two kinds name their partial files differently: a single file appends .downloading to
    // its local name, an archive appends .downloading.tar.bz2. The links to the full disk have to
    // use exactly these names to be hit. The cut cases leave the reason empty because only the
    // failure itself matters there.
    const std::vector<Case> cases = {
        {"a single file cut short", entry("cut", "/files/cut.bin", "cut.bin"), "", ""},
        {"an archive cut short", entry("cut-pack", "/a/cut.tar.bz2", "cut-pack", ModelKind::Moonshine), "", ""},
        {"a single file on a full disk", entry("full", "/files/full.bin", "full.bin"), "full.bin.downloading",
         "disk full"},
        {"an archive on a full disk", entry("full-pack", "/a/full.tar.bz2", "full-pack", ModelKind::Moonshine),
         "full-pack.downloading.tar.bz2", "disk full"},
        {"a stalled host", entry("stalled", "/files/stalled.bin", "stalled.bin"), "",
         "the model host stopped sending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The link must exist before the download opens its partial file, so that the writes go
        // through it and fail with "no space left". The listing below would show a link left
        // behind as well.
        if (!c.full_disk_file.empty()) fs::create_symlink("/dev/full", models_dir() / c.full_disk_file);
        const bool stalls = c.entry.id == "stalled";
        // The server sends 32 bytes a second on average and would need about 20 seconds for the
        // 640 bytes. The strict limit applies to this case alone and is reset before the
        // assertions, so a failing one cannot leave it on.
        if (stalls) models::set_low_speed_limit_for_tests(models::LowSpeedLimit{1024, std::chrono::seconds(1)});
        auto got = models::download_entry(c.entry, models_dir(), nullptr);
        if (stalls) models::set_low_speed_limit_for_tests(std::nullopt);
        ASSERT_FALSE(got);
        // That text would mean the transfer never began, and the case would then not test a
        // failure midway.
        EXPECT_NE(got.error(), "start download");
        if (!c.reason.empty()) {
            EXPECT_EQ(models::failure_reason(got.error()), c.reason) << got.error();
        }
        EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
        EXPECT_EQ(models::claimed_download(), std::nullopt);
    }
    // Cleaning up must delete the link and not the device it points to.
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(ModelDownload, AnArchiveIsUnpackedIntoPlaceOverAStagingFolderLeftBehind) {
    serve("/a/moon.tar.bz2", ServerResponse::trickle(tar_bz2("moon-folder", {{"encode.int8.onnx", "encoder"},
                                                                            {"tokens/list.txt", "a b c"}}),
                                                     4096, std::chrono::milliseconds(0)));
    // A staging folder with the name this download will use. The exact listing at the end shows
    // that neither the folder nor its stale file reached the installed model.
    write_file(models_dir() / ".staging-moon-folder" / "stale.txt", "from an earlier run");
    auto got = models::download_entry(entry("moon", "/a/moon.tar.bz2", "moon-folder", ModelKind::Moonshine),
                                      models_dir(), nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(read_file(models_dir() / "moon-folder" / "encode.int8.onnx"), "encoder");
    // The folders count as entries of their own, so this also proves that the archive and the
    // staging folder are gone.
    EXPECT_EQ(listing(models_dir()), (std::set<std::string>{"moon-folder", "moon-folder/encode.int8.onnx",
                                                             "moon-folder/tokens", "moon-folder/tokens/list.txt"}));
}

TEST_F(ModelDownload, ABrokenOrWrongArchiveLeavesNoArchiveAndNoStagingFolder) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
        std::set<std::string> left;
    };
    // The cases fail at successive stages. Random bytes stop tar itself; a wrong top folder is
    // noticed after unpacking; in the last case the top folder is right and is already in its
    // final place when the marker turns out to be missing. That is why only this case leaves
    // files.
    const std::vector<Case> cases = {
        {"not an archive", pseudo_random_bytes(5000), "tar extraction failed for para", {}},
        {"another top folder", tar_bz2("elsewhere", {{"encoder.int8.onnx", "x"}}),
         "archive for para did not contain para-folder/", {}},
        {"no marker inside", tar_bz2("para-folder", {{"decoder.int8.onnx", "x"}}),
         "extracted model para but marker file missing (dir_or_file mismatch?)",
         {"para-folder", "para-folder/decoder.int8.onnx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is served anew with the bytes of each case.
        serve("/a/para.tar.bz2", ServerResponse::trickle(c.bytes, 4096, std::chrono::milliseconds(0)));
        auto got = models::download_entry(entry("para", "/a/para.tar.bz2", "para-folder", ModelKind::NemoTransducer),
                                          models_dir(), nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.message);
        EXPECT_EQ(listing(models_dir()), c.left);
        EXPECT_FALSE(models::is_downloaded("para", models_dir()));
        // Clears what the last case leaves; for the others there is nothing to remove, which
        // remove_all accepts.
        fs::remove_all(models_dir() / "para-folder");
    }
}

// A small archive that unpacks to far more than a model of its size holds
// is stopped, and nothing of it stays.
TEST_F(ModelDownload, AnArchiveThatUnpacksBeyondItsBoundIsStoppedAndRemoved) {
    // 40 MB of zero bytes compress to almost nothing, so the download looks harmless and only the
    // unpacked size gives it away.
    const std::string bomb = tar_bz2("bomb-folder", {{"encode.int8.onnx", std::string(40u << 20, '\0')}});
    ASSERT_FALSE(bomb.empty());
    // Keeps the test honest: with an archive this small, the failure cannot come from the size of
    // the download.
    ASSERT_LT(bomb.size(), 64u * 1024);
    serve("/a/bomb.tar.bz2", ServerResponse::trickle(bomb, 4096, std::chrono::milliseconds(0)));
    // A catalogue size of 3 MB: at most 12 MB unpacked.
    auto got = models::download_entry(entry("bomb", "/a/bomb.tar.bz2", "bomb-folder", ModelKind::Moonshine),
                                      models_dir(), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "archive for bomb unpacks to more than 12 MB — extraction stopped");
    EXPECT_EQ(models::failure_reason(got.error()), "the archive is too large");
    EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
}

// A cancel (the quit makes one) during the extraction ends tar at once and
// removes the archive and the staging folder.
TEST_F(ModelDownload, ACancelDuringTheExtractionEndsTarAndRemovesWhatItMade) {
    // Stands in for a tar that takes long: it writes into the staging
    // folder (its fifth argument), notes its process id and waits.
    const fs::path fake_tar = dir.path() / "slow-tar";
    const fs::path pid_file = dir.path() / "tar.pid";
    // The process id goes into a temporary file that is then renamed, so the test never sees the
    // file before its content is complete. The exec makes sleep take over the shell's process id,
    // so the noted id is the process that has to end.
    write_file(fake_tar, fmt::format("#!/bin/sh\nmkdir -p \"$5/pack\"\necho part > \"$5/pack/encode.int8.onnx\"\n"
                                     "echo $$ > '{}.tmp' && mv '{}.tmp' '{}'\nexec sleep 60\n",
                                     pid_file.string(), pid_file.string(), pid_file.string()));
    // Written as a plain file, the script needs the execute permission before it can be started in
    // place of tar.
    fs::permissions(fake_tar, fs::perms::owner_all);
    models::set_tar_for_tests(fake_tar);
    serve("/a/pack.tar.bz2", ServerResponse::trickle(tar_bz2("pack", {{"encode.int8.onnx", "x"}}), 4096,
                                                     std::chrono::milliseconds(0)));
    auto running = std::async(std::launch::async, [&] {
        return models::download_entry(entry("pack", "/a/pack.tar.bz2", "pack", ModelKind::Moonshine), models_dir(),
                                      nullptr);
    });
    // Once this file exists the extraction is under way, so the cancel below meets a running tar
    // and not the download before it.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(20)));
    const pid_t tar_pid = std::stoi(read_file(pid_file));
    // Shows that there was something in the staging folder to remove; without it the empty listing
    // at the end would prove little.
    EXPECT_TRUE(listing(models_dir()).contains(".staging-pack/pack/encode.int8.onnx"));
    models::cancel_downloads();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto got = running.get();
    models::set_tar_for_tests(std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download cancelled");
    // Signal 0 delivers nothing and only asks whether the process exists. It would still succeed
    // for an ended process nobody has waited for, so this also requires that the child was reaped.
    EXPECT_EQ(::kill(tar_pid, 0), -1) << "tar is still running";
    EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
}

// What a download killed with the program left behind (partial files, an
// archive, a staging folder, a hub model's partial file) goes at the next
// start; installed models stay.
TEST_F(ModelDownload, LeftoversOfAKilledDownloadAreRemovedAndModelsKept) {
    // Four leftovers and three files to keep. The partial file inside qwen shows that model
    // folders are searched too, and that the encoder next to it survives.
    for (const char* name : {"ggml-base.bin.downloading", "moon.downloading.tar.bz2", ".staging-moon/moon/x.onnx",
                             "qwen/encoder.int8.onnx", "qwen/tokenizer_merges.txt.downloading", "ggml-tiny.bin",
                             "moon/encode.int8.onnx"})
        write_file(models_dir() / name, "bytes");
    // The staging folder counts once, however much it holds: two partial downloads at the top, one
    // staging folder and one partial file in qwen make 4.
    EXPECT_EQ(models::remove_leftovers(models_dir()), 4u);
    EXPECT_EQ(listing(models_dir()), (std::set<std::string>{"ggml-tiny.bin", "moon", "moon/encode.int8.onnx", "qwen",
                                                             "qwen/encoder.int8.onnx"}));
    // A models folder that does not exist yet counts as having nothing to remove and is no error.
    EXPECT_EQ(models::remove_leftovers(dir.path() / "no-such-folder"), 0u);
}

TEST(ModelFailureReasons, TheReasonShownIsShortForKnownFailuresAndTheErrorOtherwise) {
    // The errors carry ids, addresses and numbers that vary, so the reason has to be found from
    // the fixed part of the text. The last case matches none and comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"No space left on device (os error 28)", "disk full"},
        {"Disk quota exceeded (os error 122)", "disk full"},
        {"checksum mismatch for m (expected 0123456789ab…, got ba9876543210…) — download discarded",
         "checksum mismatch"},
        {"HTTP 404 Not Found downloading https://h/m.bin", "not found"},
        {"download stalled: the model host sent less than 1024 bytes a second for 60 s",
         "the model host stopped sending"},
        {"start download", "no connection to the model host"},
        {"tar extraction failed for m", "tar extraction failed for m"},
    };
    for (const auto& [error, reason] : cases) EXPECT_EQ(models::failure_reason(error), reason) << error;
}

TEST_F(ModelDownload, ACancelStopsADownloadMidwayAndRemovesItsPartialFile) {
    const std::string body = pseudo_random_bytes(4 * 1024 * 1024);
    // 4 MB in pieces of 64 KB are 64 pieces; at 25 ms each the transfer takes about 1.6 seconds,
    // long enough for the cancel to arrive midway.
    serve("/slow/file.bin", ServerResponse::trickle(body, 64 * 1024, std::chrono::milliseconds(25)));
    serve("/slow/pack.tar.bz2", ServerResponse::trickle(body, 64 * 1024, std::chrono::milliseconds(25)));
    const std::vector<ModelEntry> cases = {
        entry("slow-file", "/slow/file.bin", "file.bin"),
        entry("slow-pack", "/slow/pack.tar.bz2", "pack", ModelKind::Moonshine),
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.id);
        ProgressLog progress;
        auto running = std::async(std::launch::async,
                                  [&] { return models::download_entry(e, models_dir(), progress.callback()); });
        // The first progress call proves that body bytes have arrived, unlike the earlier test
        // that cancels before any answer.
        ASSERT_TRUE(eventually([&] { return !progress.snapshot().empty(); }, std::chrono::seconds(20)));
        EXPECT_FALSE(listing(models_dir()).empty());  // the partial file is there meanwhile
        models::cancel_downloads();
        auto got = running.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "download cancelled");
        // Had the transfer finished before the cancel took effect, the last call would report the
        // full size.
        EXPECT_LT(progress.snapshot().back().first, body.size());
        EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
        EXPECT_EQ(models::claimed_download(), std::nullopt);
    }
}

TEST_F(ModelDownload, OneDownloadPerModelAndARequestForAnotherModelTakesOver) {
    // Slow enough, at about 1.6 seconds, that model-a is still loading while the second request
    // and the takeover run.
    serve("/slow/a.bin", ServerResponse::trickle(pseudo_random_bytes(4 * 1024 * 1024), 64 * 1024,
                                                 std::chrono::milliseconds(25)));
    const std::string b_body = pseudo_random_bytes(10000, 3);
    serve("/fast/b.bin", ServerResponse::trickle(b_body, 4096, std::chrono::milliseconds(0)));
    const ModelEntry a = entry("model-a", "/slow/a.bin", "a.bin");
    ProgressLog progress;
    auto first = std::async(std::launch::async, [&] { return models::download_entry(a, models_dir(), progress.callback()); });
    ASSERT_TRUE(eventually([&] { return !progress.snapshot().empty(); }, std::chrono::seconds(20)));

    // Asking again for the model being loaded succeeds without starting anything. It returns at
    // once and leaves the running download and its claim alone.
    auto again = models::download_entry(a, models_dir(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, DownloadResult::NotStarted);
    EXPECT_EQ(models::claimed_download(), "model-a");

    // Waits on the first model from a third thread. It must be released although that download
    // ends by cancellation and not by success.
    auto waited = std::async(std::launch::async, [&] { models::wait_for_download("model-a"); });
    // A request for a different model cancels the running one and then completes itself, so both
    // outcomes can be checked after this single call.
    auto other = models::download_entry(entry("model-b", "/fast/b.bin", "b.bin"), models_dir(), nullptr);
    ASSERT_TRUE(other) << other.error();
    auto got = first.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download cancelled");
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The cancelled model's partial file is gone and only the second model remains.
    EXPECT_EQ(listing(models_dir()), std::set<std::string>{"b.bin"});
}

TEST_F(ModelDownload, AQwen3ModelComesFromTheHubFileByFileAgainstOneTotal) {
    const std::vector<std::string> files = {"conv_frontend.onnx",   "encoder.int8.onnx",
                                            "decoder.int8.onnx",    "tokenizer/merges.txt",
                                            "tokenizer/vocab.json", "tokenizer/tokenizer_config.json"};
    uint64_t sum = 0;
    unsigned seed = 1;
    for (const auto& f : files) {
        // The bodies grow from 21000 to 26000 bytes, 141000 in all. With different sizes, a total
        // taken from one file or from a multiple of it would not match the sum.
        const std::string body = pseudo_random_bytes(20000 + seed * 1000, seed);
        ++seed;
        sum += body.size();
        const std::string path = "/owner/qwen/resolve/main/" + f;
        serve(path, ServerResponse::trickle(body, 4096, std::chrono::milliseconds(0)));
        // The helper registers GET only. HEAD requests let the sizes of all files be known before
        // the first body is fetched, which a constant total in every progress call depends on.
        server.route("HEAD", path, [body](const ServerRequest&) {
            return ServerResponse::trickle(body, 4096, std::chrono::milliseconds(0));
        });
    }
    ModelEntry qwen = entry("qwen", "/", "qwen-folder", ModelKind::Qwen3Asr);
    // The repository name becomes the start of the path, and each file is requested below
    // resolve/main, as in the routes above.
    qwen.source = "hf:owner/qwen";
    ProgressLog progress;
    auto got = models::download_entry(qwen, models_dir(), progress.callback());
    ASSERT_TRUE(got) << got.error();
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(models_dir() / "qwen-folder" / f)) << f;
    const auto calls = progress.snapshot();
    ASSERT_FALSE(calls.empty());
    // Every call carries the sum over all files, and the count of bytes done runs on from file to
    // file until it reaches that sum.
    for (const auto& call : calls) EXPECT_EQ(call.second, sum);
    EXPECT_EQ(calls.back().first, sum);
    for (const auto& name : listing(models_dir())) EXPECT_EQ(name.find(".downloading"), std::string::npos) << name;
}

// A hub model whose fourth file is missing: the three fetched before it
// (the encoder among them, which marks a model as installed) go too.
TEST_F(ModelDownload, AHubModelThatFailsHalfwayLeavesNoFolderThatLooksInstalled) {
    // The tokenizer files have no route, so the server answers 404 for them and the model cannot
    // be completed.
    for (const char* f : {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx"})
        serve(std::string("/owner/half/resolve/main/") + f,
              ServerResponse::trickle(pseudo_random_bytes(5000), 4096, std::chrono::milliseconds(0)));
    ModelEntry half = entry("half", "/", "half-folder", ModelKind::Qwen3Asr);
    half.source = "hf:owner/half";
    auto got = models::download_entry(half, models_dir(), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(models::failure_reason(got.error()), "not found") << got.error();
    // The folder must go as a whole, including files that were fetched correctly.
    EXPECT_EQ(listing(models_dir()), std::set<std::string>{});
}

TEST(ModelSources, TestHostsReplaceTheOriginAndKeepThePath) {
    EXPECT_EQ(models::hub_base(), "https://huggingface.co");
    // No connection is made in this test, so an empty certificate and an unused port are enough.
    models::set_hosts_for_tests(models::HostOverride{"https://localhost:9", ""});
    EXPECT_EQ(models::source_url("https://github.com/k2-fsa/x/releases/a.tar.bz2"), "https://localhost:9/k2-fsa/x/releases/a.tar.bz2");
    // A source that is not an https address has no origin to replace and passes through unchanged.
    EXPECT_EQ(models::source_url("moonshine-voice:tiny"), "moonshine-voice:tiny");
    EXPECT_EQ(models::hub_base(), "https://localhost:9");
    models::set_hosts_for_tests(std::nullopt);
    EXPECT_EQ(models::source_url("https://github.com/a"), "https://github.com/a");
}

}  // namespace models_download_test
