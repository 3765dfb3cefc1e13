// Meeting upload benchmark: the upload worker's throughput against the
// platform on loopback. One hour of a recorded meeting's microphone, 240
// chunk files of 15 s of 16 kHz 16-bit mono (480 044 bytes each, 115 MB),
// taken to the fake platform (the tests' loopback HTTPS server, made the
// platform so that the client is built with the platform's pinned roots as
// the worker's is) by one upload pass (`run_pass`): create, 240 chunk PUTs,
// end, and the result read back. Every chunk is read from disk and
// `upload.json` is saved after each, as in the program.
//
// Reported as "program_s": the pass's wall time minus the time the fake
// platform spent in its route handlers ("server_s"); "wall_s" beside it.
// The server's reading of the bodies (TLS and HTTP parsing in its own
// thread) is counted in the program's share: a bound from above.
//
// Target: at most 10 s for the hour beyond the server's own time; the run
// fails (SkipWithError) above it. Measured on the shared build machine (8
// cores, load average 6-8 from other builds), Debug build, median of 3:
// 2.49 s beyond the server's 0.026 s (2.51 s wall, about 44 MB/s); the
// client's CPU time is 0.68 s of it, the rest the loopback TLS round trips
// with the server's reading of each 480 kB body.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth.h"
#include "http.h"
#include "meeting.h"
#include "meeting/session.h"
#include "meeting/upload.h"
#include "meeting/upload_api.h"
#include "pinning.h"
#include "support/fake_platform.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace upload = meeting::upload;
using Clock = std::chrono::steady_clock;

constexpr const char* kMeeting = "mtg-benchhour";
constexpr uint32_t kChunks = 240;
constexpr uint64_t kChunkMs = 15000;
constexpr double kLimitS = 10.0;

// The hour's spool, written once: 240 chunks of a slowly gliding tone.
struct Hour {
    testsupport::TempDir dir;
    meeting::MeetingStore store{dir.path()};
    upload::Spool spool = *upload::Spool::open(store, kMeeting);
    std::string error;

    Hour() {
        meeting::session::MeetingSession s;
        s.id = kMeeting;
        s.title = "One hour";
        s.startedAt = "2026-03-02T09:00:00";
        s.endedAt = "2026-03-02T10:00:00";
        s.status = meeting::session::SessionStatus::Finalized;
        s.sources.mic = true;
        if (auto saved = store.save(s); !saved) error = saved.error();
        std::vector<float> samples(upload::kChunkSamples);
        for (uint32_t seq = 0; seq < kChunks && error.empty(); ++seq) {
            upload::PendingChunk chunk;
            chunk.seq = seq;
            chunk.start_ms = seq * kChunkMs;
            chunk.end_ms = chunk.start_ms + kChunkMs;
            const double hz = 200.0 + seq;
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
            if (auto written = upload::write_chunk(spool.dir(), upload::chunk_file_name(chunk, "built_in_speaker"),
                                                   samples);
                !written)
                error = written.error();
        }
    }

    // The state meeting start writes, with the recording ended.
    static upload::UploadState first_state() {
        upload::UploadState state;
        state.title = "One hour";
        state.startedAt = "2026-03-02T09:00:00";
        state.language = "en";
        state.client = {"macos", "1.0.0", "mic_only", false};
        state.recordingDone = true;
        return state;
    }
};

const Hour& hour() {
    static const Hour h;
    return h;
}

void BM_MeetingUploadHour(benchmark::State& state) {
    const Hour& h = hour();
    if (!h.error.empty()) {
        state.SkipWithError(("the hour's spool: " + h.error).c_str());
        return;
    }
    if (h.spool.chunks().size() != kChunks) {
        state.SkipWithError("the hour's spool does not list 240 chunks");
        return;
    }
    double wall_total = 0, server_total = 0;
    for (auto _ : state) {
        // A fresh platform each time: its server keeps every request's body.
        testsupport::FakePlatform platform;
        testsupport::AsPlatform as(platform.server());
        platform.add_account("bench@example.com", "pw", true);
        const std::string token = platform.issue_token("bench@example.com");
        platform.set_meetings_result(nlohmann::json{{"transcript", nlohmann::json::array()}});

        // The client as the worker builds it for a pass.
        const std::string base = auth::server_url() + "/v1";
        if (!pinning::is_platform(base)) {
            state.SkipWithError("the fake platform is not the platform");
            return;
        }
        http::ClientBuilder builder;
        builder.timeout(std::chrono::seconds(120));
        builder.connect_timeout(std::chrono::seconds(15));
        auto client = pinning::blocking(std::move(builder)).build();
        if (!client) {
            state.SkipWithError(("no client: " + client.error()).c_str());
            return;
        }
        upload::HttpApi api(base, token, std::make_shared<http::Client>(std::move(*client)));
        upload::UploadState upload_state = Hour::first_state();
        if (auto saved = h.spool.save_state(upload_state); !saved) {
            state.SkipWithError(saved.error().c_str());
            return;
        }

        const auto server_before = platform.handler_time();
        const auto began = Clock::now();
        const upload::PassResult result = upload::run_pass(api, h.spool, upload_state);
        const auto wall = Clock::now() - began;
        const auto server = platform.handler_time() - server_before;

        if (result.outcome != upload::PassOutcome::Finished ||
            result.record.state != meeting::session::CloudState::Done || result.record.uploaded != kChunks) {
            state.SkipWithError(fmt::format("the pass did not finish: {} of {} sent, error {}", result.record.uploaded,
                                            kChunks, result.record.error.value_or("none"))
                                    .c_str());
            return;
        }
        const double wall_s = std::chrono::duration<double>(wall).count();
        const double server_s = std::chrono::duration<double>(server).count();
        state.SetIterationTime(wall_s - server_s);
        wall_total += wall_s;
        server_total += server_s;
        if (wall_s - server_s > kLimitS) {
            state.SkipWithError(
                fmt::format("the hour took {:.2f} s beyond the server's own ({:.2f} s wall, {:.3f} s server); "
                            "the limit is {} s",
                            wall_s - server_s, wall_s, server_s, kLimitS)
                    .c_str());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["program_s"] = (wall_total - server_total) / n;
    state.counters["wall_s"] = wall_total / n;
    state.counters["server_s"] = server_total / n;
    state.counters["chunks"] = kChunks;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunks *
                            static_cast<int64_t>(44 + 2 * upload::kChunkSamples));
}
BENCHMARK(BM_MeetingUploadHour)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
