// Settings sync benchmark: one sync pass (`settings_sync::sync_pass`) with a
// large dictionary and the full settings on both sides, against the fake
// platform on loopback.
//
// The local side: 5 000 words in dictionary.json, 500 tombstones, five custom
// styles and twenty per-app styles in config.json. The remote document: 5 000
// terms (4 000 of them the local words in other letter case, 1 000 new, which
// the pass imports up to its limit of 1 000), 500 removals, seven custom
// styles and twenty per-app styles newer than config.json (so they are
// applied and saved), and another client's keys carried through. Each
// iteration starts again from those files and that document (restored
// outside the timing); the pass pulls, applies, merges, imports, and pushes
// about 6 000 terms back.
//
// Reported as "program_ms": the pass's wall time minus the time the fake
// platform spent in its route handlers, the median of five passes
// ("fastest_ms" beside it); "wall_ms" and "server_ms" are the means. The
// server's TLS and HTTP parsing in its own thread are counted in the
// program's share: a bound from above. Two more rows time the document's
// reading and writing alone at that size.
//
// Target: at most 100 ms beyond the server's own time; the run fails
// (SkipWithError) when the median is above it. Measured on the shared build
// machine (8 cores), Release tree:
// - with the dictionary file's first reader (`dictionary::parse`), load
//   average 4-17, three runs: median 107-188 ms, fastest pass 100-124 ms,
//   over the target. The pass reads dictionary.json five times, and that
//   reader's duplicate-field watch used the JSON library's parser callback,
//   which looks through the whole list again at the end of every entry: one
//   read of 6 000 words cost about 30 ms (5.5 ms without the callback; 750 ms
//   against 64 ms in a Debug tree, where the pass took about 4 s);
// - with that reader watching the plain parser's events instead, load
//   average 2-5, five runs: median 72, 78, 81, 83, 86 ms (fastest passes
//   71-86 ms), 0.3 ms of it the server's.
// The document itself reads in about 2.6 ms and writes in about 0.8 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app.h"
#include "auth.h"
#include "config.h"
#include "dictionary.h"
#include "support/auth_env.h"
#include "sync.h"

namespace {

namespace fs = std::filesystem;
namespace ss = settings_sync;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;

constexpr int kWords = 5000;
constexpr int kShared = 4000;
constexpr int kTombstones = 500;
constexpr double kLimitMs = 100.0;
constexpr const char* kEmail = "bench@example.com";
constexpr int64_t kConfigTime = 1'700'000'000;

std::string local_word(int i) {
    return fmt::format("Term{:05d} Alpha", i);
}

// The remote side's spelling of a shared word, or a word of its own.
std::string remote_word(int i) {
    return i < kShared ? fmt::format("term{:05d} alpha", i) : fmt::format("Remote{:05d} Beta", i);
}

std::vector<dictionary::DictEntry> local_entries() {
    std::vector<dictionary::DictEntry> out;
    out.reserve(kWords);
    for (int i = 0; i < kWords; ++i)
        out.push_back({local_word(i), i % 10 ? std::nullopt : std::optional<std::string>("heard"),
                       dictionary::DictSource::Manual, "2024-01-01T10:00:00+00:00"});
    return out;
}

dictionary::Tombstones local_tombstones() {
    dictionary::Tombstones out;
    for (int i = 0; i < kTombstones; ++i) out[fmt::format("gone{:05d} local", i)] = kConfigTime - 1000 + i;
    return out;
}

ss::SyncDoc remote_doc() {
    ss::SyncDoc d;
    d.updated_at = kConfigTime + 60;
    d.updated_by = "phone";
    d.language = "de";
    d.default_style = "formal";
    d.default_polish = "light";
    d.custom_styles.emplace();
    for (int i = 0; i < 7; ++i)
        d.custom_styles->push_back({fmt::format("r{}", i), fmt::format("Remote style {}", i),
                                    std::string(400, static_cast<char>('a' + i))});
    d.style_per_app.emplace();
    for (int i = 0; i < 20; ++i) (*d.style_per_app)[fmt::format("com.remote.app{}", i)] = "casual";
    std::string dict;
    for (int i = 0; i < kWords; ++i) {
        if (i) dict += ", ";
        dict += remote_word(i);
    }
    d.dictionary = std::move(dict);
    d.dictionary_removed.emplace();
    for (int i = 0; i < kTombstones; ++i) (*d.dictionary_removed)[fmt::format("gone{:05d} remote", i)] = kConfigTime;
    d.profile = "writes short sentences";
    d.history_tail.emplace();
    for (int i = 0; i < 50; ++i)
        d.history_tail->push_back({fmt::format("h{}", i), kConfigTime + i, std::string(200, 'x'), "Mail", "formal"});
    d.snippets.emplace();
    for (int i = 0; i < 50; ++i)
        d.snippets->push_back({fmt::format("s{}", i), fmt::format("trig{}", i), std::string(200, 'y'), "2026-01-01"});
    d.offline_mode = false;
    d.other["x_client"] = OJson::parse(R"({"theme":"dark","order":[3,1,2]})");
    return d;
}

config::AppConfig local_settings() {
    config::AppConfig c = config::AppConfig::make_default_for_ram(16ull << 30);
    c.language = "en";
    c.languages = {"en"};
    c.style = "casual";
    for (int i = 0; i < 5; ++i)
        c.customStyles.push_back({fmt::format("l{}", i), fmt::format("Local style {}", i), std::string(400, 'p')});
    for (int i = 0; i < 20; ++i) c.stylePerApp[fmt::format("com.local.app{}", i)] = "formal";
    return c;
}

void set_config_time(int64_t secs) {
    const auto when =
        std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
    fs::last_write_time(config::config_path(), when);
}

void BM_SyncPass5000Words(benchmark::State& state) {
    testsupport::AuthEnv env;
    env.seed_session(kEmail, true);
    auto app_state = std::make_shared<app::AppState>();
    app_state->auth = auth::AuthState::create();
    const config::AppConfig settings = local_settings();
    const std::vector<dictionary::DictEntry> entries = local_entries();
    const dictionary::Tombstones tombstones = local_tombstones();
    const std::string pulled = ss::write_doc(remote_doc());

    double wall_total = 0, server_total = 0;
    std::vector<double> program_ms;
    for (auto _ : state) {
        {
            std::lock_guard lock(app_state->settings_mutex);
            app_state->settings = settings;
        }
        if (auto saved = config::save_config(settings); !saved) {
            state.SkipWithError(("config.json: " + saved.error().message).c_str());
            return;
        }
        set_config_time(kConfigTime);
        const fs::path dict = dictionary::default_path();
        if (auto saved = dictionary::save_to(dict, entries); !saved) {
            state.SkipWithError(("dictionary.json: " + saved.error()).c_str());
            return;
        }
        if (auto saved = dictionary::save_tombstones_to(dict, tombstones); !saved) {
            state.SkipWithError(("tombstones: " + saved.error()).c_str());
            return;
        }
        env.platform.set_sync_doc(kEmail, pulled);

        const auto server_before = env.platform.handler_time();
        const auto began = Clock::now();
        const ss::PassResult result = ss::sync_pass(*app_state);
        const auto wall = Clock::now() - began;
        const auto server = env.platform.handler_time() - server_before;

        if (!result.outcome) {
            state.SkipWithError(("the pass failed: " + result.outcome.error()).c_str());
            return;
        }
        if (!result.settings_changed) {
            state.SkipWithError("the pass did not apply the newer settings");
            return;
        }
        const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
        const double server_ms = std::chrono::duration<double, std::milli>(server).count();
        state.SetIterationTime((wall_ms - server_ms) / 1000.0);
        wall_total += wall_ms;
        server_total += server_ms;
        program_ms.push_back(wall_ms - server_ms);
    }
    if (env.platform.sync_puts(kEmail).size() != program_ms.size()) {
        state.SkipWithError("a pass pushed nothing");
        return;
    }
    std::sort(program_ms.begin(), program_ms.end());
    const double median = program_ms[program_ms.size() / 2];
    if (median > kLimitMs) {
        state.SkipWithError(fmt::format("the pass took {:.1f} ms beyond the server's own (median of {}, fastest "
                                        "{:.1f} ms); the limit is {} ms",
                                        median, program_ms.size(), program_ms.front(), kLimitMs)
                                .c_str());
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["program_ms"] = median;
    state.counters["fastest_ms"] = program_ms.front();
    state.counters["wall_ms"] = wall_total / n;
    state.counters["server_ms"] = server_total / n;
    state.counters["pushed_bytes"] = static_cast<double>(env.platform.sync_puts(kEmail).back().size());
}
BENCHMARK(BM_SyncPass5000Words)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The document alone at that size: read from the reply body, written back.
void BM_SyncDocRead5000Words(benchmark::State& state) {
    const std::string body = ss::write_doc(remote_doc());
    for (auto _ : state) {
        auto doc = ss::read_doc(body);
        if (!doc) {
            state.SkipWithError(doc.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SyncDocRead5000Words)->Unit(benchmark::kMillisecond);

void BM_SyncDocWrite5000Words(benchmark::State& state) {
    const ss::SyncDoc doc = remote_doc();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = ss::write_doc(doc);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SyncDocWrite5000Words)->Unit(benchmark::kMillisecond);

}  // namespace
