/*
 * Gathers build facts and storage figures as JSON for the pages, and carries out small desktop
 * actions. The figures come from a walk over the audio folder combined with the line count and
 * size of the dictation log, and unreadable parts count as zero instead of failing the whole
 * answer. The actions report failure as a message in std::expected. Copying a dictation reads the
 * history shared through the app state, under its mutex.
 */
#include "data_commands.h"

#include "app.h"
#include "build_profile.h"
#include "config.h"
#include "data.h"
#include "desktop_words.h"
#include "dictationlog.h"
#include "platform/launcher.h"
#include "platform_url.h"
#include "textunits.h"
#include "tray.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace data {

namespace fs = std::filesystem;

OrderedJson app_info() {
    OrderedJson links = OrderedJson::object();
    // The links are present but null, so a page can look each one up without first testing that
    // the key exists.
    links["help"] = nullptr;
    links["feedback"] = nullptr;
    links["releases"] = nullptr;
    links["privacy"] = nullptr;
    OrderedJson j = OrderedJson::object();
    // Development builds (Debug trees) are not production builds: the main
    // window then offers its developer tools.
    j["isProd"] = !build_profile::development();
    j["version"] = kVersion;
    j["platform"] = std::string(desktop_words::platform());
    j["platformUrl"] = platform_url::base_url();
    j["buildProfile"] = kBuildProfile;
    j["maxRecordingSecs"] = kMaxRecordingSecs;
    j["links"] = std::move(links);
    // The keys this desktop registers for the program's own shortcuts, for
    // the pages' key hints.
    OrderedJson keys = OrderedJson::object();
    keys["openWindow"] = platform::framework::shortcut_keys(app::kOpenWindowShortcut);
    j["keys"] = std::move(keys);
    return j;
}

OrderedJson data_usage() {
    const fs::path dir = config::persistent_data_dir();
    const fs::path audio = dictationlog::audio_dir();
    uint64_t files = 0, bytes = 0;
    std::error_code ec;
    // A missing or unreadable folder sets ec, and the loop ends with the totals reached so far,
    // zero if it never opened.
    for (fs::directory_iterator it(audio, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        // Requires a name before the dot and the exact lower-case ending: "a.wav" counts, while
        // ".wav" and "a.WAV" do not.
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "wav") != 0) continue;
        ++files;
        // The entry's own size: a symbolic link counts as itself.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
    }
    config::migrate_into_persistent("dictation.jsonl");
    const uint64_t count = dictation_count(dir / "dictation.jsonl");
    config::migrate_into_persistent("dictation.jsonl");
    std::error_code size_ec;
    uint64_t log_bytes = fs::file_size(dir / "dictation.jsonl", size_ec);
    // On failure file_size returns the largest value of its type, which must not reach the page as
    // a size.
    if (size_ec) log_bytes = 0;

    OrderedJson j = OrderedJson::object();
    j["dataDir"] = textunits::lossy_utf8(dir.string());
    j["dictations"] = count;
    j["dictationLogBytes"] = log_bytes;
    j["audioFiles"] = files;
    j["audioBytes"] = bytes;
    return j;
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || program.front() != '/')
        return std::unexpected(fmt::format("{} is not an absolute path", program));
    // These pointers borrow from program and args, which stay alive through the spawn call. The
    // list must end in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number directly, so rc is used here and not errno.
    if (rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
    // Without a waitpid the finished child would remain a zombie. The thread holds only the pid,
    // and a wait interrupted by a signal is repeated.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<void, std::string> open_data_folder() {
    auto launcher = platform::launcher::system();
    if (!launcher) return std::unexpected(std::string("no program here opens folders"));
    return launcher->open(config::persistent_data_dir().string());
}

std::expected<void, std::string> copy_recent_dictation(platform::framework::AppHandle& app, const std::string& text) {
    auto state = app.state<app::AppState>();
    bool found = false;
    {
        // The lock covers just the search, so the clipboard call below does not hold up other
        // users of the history.
        std::lock_guard lock(state->history_mutex);
        for (const auto& entry : state->history)
            if (entry == text) {
                found = true;
                break;
            }
    }
    if (!found) return std::unexpected(std::string("That dictation is gone from Recent."));
    if (!tray::copy_to_clipboard(text)) return std::unexpected(std::string("Couldn’t copy it. Try again."));
    return {};
}

}  // namespace data
