// The speech profile builder: a thread that has the local sidecar script
// write the user profile from the dictation log once a day, and the speech
// pattern files from the confusion evidence, with a back-off after failures.
#include "app.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "config.h"
#include "jsonutil.h"
#include "logging.h"
#include "stt/child.h"
#include "stt/mlx.h"
#include "textunits.h"

namespace app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kProfileMaxAge{86'400};
constexpr std::chrono::seconds kRecordingRetry{60};

// The script writes here; a good result is moved into place afterwards.
fs::path scratch_for(const fs::path& target) {
    fs::path p = target;
    p += ".run";
    return p;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

struct Tools {
    fs::path python;
    fs::path script;
};

std::optional<Tools> find_tools() {
    auto& n = profile_neighbours();
    std::optional<fs::path> python = n.find_python ? n.find_python() : std::nullopt;
    if (!python) return std::nullopt;
    std::optional<fs::path> script = n.find_sidecar_script ? n.find_sidecar_script() : std::nullopt;
    if (!script) return std::nullopt;
    return Tools{std::move(*python), std::move(*script)};
}

void ask_sidecar_to_reload_profile() {
    if (auto& f = profile_neighbours().reload_cleanup_profile) f();
}

// Runs the script to its end with its output discarded; true on exit status 0.
bool run_script(const Tools& tools, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), tools.script.string());
    stt::child::SpawnOptions options;
    options.env = std::move(env);
    auto child = stt::child::Child::spawn(tools.python, args, options);
    if (!child) {
        logging::debug("[profile] {} could not be started: {}", tools.python.string(), child.error());
        return false;
    }
    auto status = child->wait();
    return status && status->success();
}

// Why a file holds nothing the builder can use, or none when it has at least
// one JSON object line.
std::optional<std::string> unusable_log(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return std::string("there is no dictation log yet");
    for (std::string line; std::getline(in, line);) {
        if (!textunits::is_utf8(line)) continue;
        auto value = jsonutil::parse<nlohmann::json>(line);
        if (value && value->is_object()) return std::nullopt;
    }
    return std::string("the dictation log holds no readable entry");
}

// Moves a run's output into place: it must be UTF-8 text (and JSON when
// asked); the target is replaced atomically. The error says why not.
std::expected<void, std::string> install(const fs::path& scratch, const fs::path& target, bool json) {
    auto text = config::read_text_file(scratch);
    if (!text) return std::unexpected(fmt::format("{} is unreadable ({})", scratch.filename().string(),
                                                  text.error().message));
    if (json)
        if (auto value = jsonutil::parse<nlohmann::json>(*text); !value)
            return std::unexpected(fmt::format("{} is not JSON ({})", scratch.filename().string(), value.error()));
    if (auto written = config::write_atomically(target, *text); !written)
        return std::unexpected(fmt::format("{} could not be written ({})", target.filename().string(),
                                           written.error().message));
    return {};
}

// The profile run; counts failures in `failures`.
void profile_run(const ProfileFiles& files, const std::string& repo, uint32_t& failures) {
    auto tools = find_tools();
    if (!tools) return;
    // A missing or unreadable log would give an empty profile in place of
    // the user's: the run waits for a log worth reading.
    if (auto why = unusable_log(files.dictation_log)) {
        logging::info("[profile] {} — the profile is left as it is", *why);
        return;
    }
    logging::info("[profile] generating user profile from {} (LLM: {})", files.dictation_log.string(), repo);

    // The script starts from the current profile, in a scratch copy.
    const fs::path scratch = scratch_for(files.profile);
    remove_quietly(scratch);
    std::string current;
    if (auto old = config::read_file(files.profile)) current = std::move(*old);
    std::optional<std::string> fault;
    if (auto seeded = config::write_atomically(scratch, current); !seeded)
        fault = fmt::format("its scratch file could not be written ({})", seeded.error().message);

    if (!fault && !run_script(*tools, {"--profile", "--llm-model", repo, "--log", files.dictation_log.string()},
                              {{stt::mlx::kProfileVariable, scratch.string()}}))
        fault = "the script failed";
    if (!fault)
        if (auto installed = install(scratch, files.profile, false); !installed) fault = installed.error();
    remove_quietly(scratch);

    if (fault) {
        ++failures;
        logging::warn("[profile] profile generation failed (attempt {})", failures);
        logging::debug("[profile] {} — the previous profile is kept", *fault);
        return;
    }
    failures = 0;
    logging::info("[profile] user profile updated");
    (void)config::write_atomically(files.stamp, "");
    ask_sidecar_to_reload_profile();
}

// The pattern run; never counted.
void pattern_run(const ProfileFiles& files) {
    auto tools = find_tools();
    if (!tools) return;
    std::error_code ec;
    if (!fs::exists(files.evidence, ec)) {
        logging::info("[patterns] no confusion evidence yet — the speech patterns are left as they are");
        return;
    }
    const fs::path patterns = scratch_for(files.patterns);
    const fs::path confusions = scratch_for(files.confusions);
    remove_quietly(patterns);
    remove_quietly(confusions);

    std::optional<std::string> fault;
    if (!run_script(*tools, {"--build-confusions", "--evidence", files.evidence.string(), "--patterns-out",
                             patterns.string(), "--confusions-out", confusions.string()}))
        fault = "the script failed";
    // Both outputs are checked before either replaces its file.
    if (!fault)
        if (auto text = config::read_text_file(patterns); !text) fault = "the speech patterns are unreadable";
    if (!fault)
        if (auto installed = install(confusions, files.confusions, true); !installed) fault = installed.error();
    if (!fault)
        if (auto installed = install(patterns, files.patterns, false); !installed) fault = installed.error();
    remove_quietly(patterns);
    remove_quietly(confusions);

    if (fault) {
        logging::warn("[patterns] confusion aggregation failed");
        logging::debug("[patterns] {} — the previous files are kept", *fault);
        return;
    }
    logging::info("[patterns] speech patterns rebuilt");
    ask_sidecar_to_reload_profile();
}

}  // namespace

ProfileNeighbours& profile_neighbours() {
    static ProfileNeighbours n;
    return n;
}

ProfileFiles profile_files() {
    // The clean-up server is told the same profile path at its launch.
    const fs::path profile = stt::mlx::profile_path();
    const fs::path dir = profile.parent_path();
    const fs::path data = config::persistent_data_dir();
    std::error_code ec;
    fs::create_directories(data, ec);
    ProfileFiles f;
    f.profile = profile;
    f.stamp = fs::path(f.profile).replace_extension("last");
    f.evidence = dir / "confusion-evidence.jsonl";
    f.patterns = dir / "speech-patterns.txt";
    f.confusions = dir / "confusions.json";
    f.dictation_log = data / "dictation.jsonl";
    return f;
}

bool profile_due(const fs::path& stamp, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(stamp.c_str(), &st) != 0) return true;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) return true;
    return now - mtime >= kProfileMaxAge;
}

std::chrono::seconds profile_wait(uint32_t failures) {
    if (failures == 0) return 3600s;
    return std::min(std::chrono::seconds(3600LL << std::min<uint32_t>(failures, 3)), std::chrono::seconds(21'600));
}

std::chrono::seconds profile_check(AppState& state, uint32_t& failures, std::chrono::system_clock::time_point now) {
    if (state.recording->load()) return kRecordingRetry;
    const ProfileFiles files = profile_files();
    if (profile_due(files.stamp, now)) {
        const config::AppConfig settings = state.settings_copy();
        const std::string repo = stt::mlx::cleanup_repo_for(settings.cleanupModel).value_or(kDefaultProfileRepo);
        config::migrate_into_persistent("dictation.jsonl");
        profile_run(files, repo, failures);
        pattern_run(files);
    }
    return profile_wait(failures);
}

void start_profile_builder(const std::shared_ptr<AppState>& state) {
    std::weak_ptr<AppState> weak = state;
    logging::spawn_named("kelvor-profile", [weak] {
        uint32_t failures = 0;
        for (;;) {
            std::chrono::seconds wait;
            {
                auto s = weak.lock();
                if (!s) return;
                wait = profile_check(*s, failures, std::chrono::system_clock::now());
            }
            // Sleeps in short steps so that a program that drops its state
            // (a test's run) lets the thread go.
            const auto until = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < until) {
                if (weak.expired()) return;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    30s, until - std::chrono::steady_clock::now()));
            }
        }
    }).detach();
}

}  // namespace app
