#include "permissions.h"

#include "app.h"
#include "data_commands.h"
#include "hooks.h"
#include "logging.h"
#include "qol_support.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace permissions {

namespace ai = platform::audio_input;

namespace {

std::mutex g_host_mutex;
std::shared_ptr<ai::Host> g_host_for_tests;

std::shared_ptr<ai::Host> host() {
    std::lock_guard lock(g_host_mutex);
    return g_host_for_tests ? g_host_for_tests : ai::system_host();
}

std::atomic<uint64_t> g_probe_counter{0};

bool access_refused(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("permission") != std::string::npos || text.find("denied") != std::string::npos ||
           text.find("not permitted") != std::string::npos || text.find("access") != std::string::npos;
}

}  // namespace

void set_audio_host_for_tests(std::shared_ptr<ai::Host> h) {
    std::lock_guard lock(g_host_mutex);
    g_host_for_tests = std::move(h);
}

nlohmann::ordered_json PermissionsStatus::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["microphone"] = microphone;
    j["accessibility"] = accessibility;
    return j;
}

namespace {

std::string read_mic_status(ai::Host& h) {
    auto device = h.default_input_device();
    if (!device) return "undetermined";
    auto config = device->default_input_config();
    if (config) return "granted";
    return access_refused(config.error()) ? "denied" : "unsupported";
}

// The microphone's state is read on a thread of its own: the audio library
// answers only between the calls of the capture thread, and a stream that
// is opening on a sound server that stopped answering holds it for as long
// as the server hangs — the pages ask from the main thread. One reading at a
// time; a caller waits `kMicReadingWait` for a reading that ends after its
// call began, else the last answer stands. It lives until the process ends
// (a reading may still be waiting then).
struct MicReading {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    uint64_t finished = 0;
    std::string last = "undetermined";
};
constexpr auto kMicReadingWait = std::chrono::milliseconds(250);

MicReading& mic_reading() {
    static auto* r = new MicReading;
    return *r;
}

}  // namespace

std::string mac::mic_status() {
    auto h = host();
    if (!h) return "unsupported";
    MicReading& r = mic_reading();
    std::unique_lock l(r.m);
    // A reading already under way began before this call: the one after it
    // answers.
    const uint64_t wanted = r.finished + (r.running ? 2 : 1);
    auto start = [&r, &h] {
        r.running = true;
        std::thread([&r, h] {
            std::string status = read_mic_status(*h);
            std::lock_guard done(r.m);
            r.last = std::move(status);
            r.running = false;
            ++r.finished;
            r.cv.notify_all();
        }).detach();
    };
    if (!r.running) start();
    const auto deadline = std::chrono::steady_clock::now() + kMicReadingWait;
    while (r.finished < wanted) {
        if (!r.running) start();
        if (r.cv.wait_until(l, deadline) == std::cv_status::timeout && r.finished < wanted) {
            logging::warn("[permissions] the audio library is busy — the microphone's last known state stands");
            return r.last;
        }
    }
    return r.last;
}

PermissionsStatus status() {
    return {mac::mic_status(), hooks::accessibility_trusted() ? "granted" : "denied"};
}

PermissionsStatus request_microphone_access(platform::framework::AppHandle& app) {
    using namespace std::chrono;
    auto state = app.state<app::AppState>();
    const uint64_t mine = ++g_probe_counter;
    bool probing = false;
    steady_clock::time_point started;
    {
        std::lock_guard lock(state->mic_probe_mutex);
        if (!state->mic_probe && !state->recording->load() && mac::mic_status() == "undetermined") {
            if (state->audio_handle.start()) {
                state->mic_probe = mine;
                probing = true;
            }
        }
        started = steady_clock::now();
    }
    if (probing) {
        auto& shared = state->audio_handle.state();
        while (shared.device_rate.load() == 0 && steady_clock::now() - started < seconds(3))
            std::this_thread::sleep_for(milliseconds(5));
        std::lock_guard lock(state->mic_probe_mutex);
        if (state->mic_probe == mine) {
            state->mic_probe.reset();
            (void)state->audio_handle.stop();
        }
    } else {
        const auto first = steady_clock::now();
        while (true) {
            {
                std::lock_guard lock(state->mic_probe_mutex);
                if (!state->mic_probe || *state->mic_probe == mine) break;
            }
            if (steady_clock::now() - first >= seconds(10)) break;
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    return status();
}

bool request_accessibility_prompt() { return hooks::accessibility_prompt(); }

namespace {

struct SettingsProgram {
    const char* program;
    // The pane argument for microphone, accessibility, system audio, input
    // monitoring.
    const char* panes[4];
};

// The desktops' own settings programs, in the order they are looked for.
constexpr SettingsProgram kPrograms[] = {
    {"gnome-control-center", {"sound", "universal-access", "privacy", "keyboard"}},
    {"budgie-control-center", {"sound", "universal-access", "privacy", "keyboard"}},
    {"cinnamon-settings", {"sound", "accessibility", "sound", "keyboard"}},
    {"systemsettings", {"kcm_pulseaudio", "kcm_access", "kcm_pulseaudio", "kcm_keys"}},
    {"xfce4-settings-manager", {"--dialog=pavucontrol", "--dialog=accessibility-settings", "--dialog=pavucontrol",
                                "--dialog=keyboard-settings"}},
};

// What to do by hand on a desktop without a settings program of those, one
// sentence for each pane.
constexpr const char* kByHand[4] = {
    "Tovira couldn’t find this desktop’s settings app. Open your sound settings and check that your microphone is "
    "chosen as the input and isn’t muted.",
    "Tovira couldn’t find this desktop’s settings app. Open your accessibility settings and turn on assistive "
    "technologies (the screen reader support), then come back here.",
    "Tovira couldn’t find this desktop’s settings app. Open your sound settings and check that the speakers or "
    "headphones you hear the call on are chosen as the output.",
    "Tovira couldn’t find this desktop’s settings app. Open your keyboard settings and check that no other app uses "
    "Tovira’s shortcut.",
};

std::mutex g_programs_dir_mutex;
std::filesystem::path g_programs_dir = "/usr/bin";

std::filesystem::path programs_dir() {
    std::lock_guard lock(g_programs_dir_mutex);
    return g_programs_dir;
}

}  // namespace

std::expected<void, std::string> open_system_settings(std::string_view pane) {
    int index;
    if (pane == "microphone") index = 0;
    else if (pane == "accessibility") index = 1;
    else if (pane == "systemAudio" || pane == "system_audio") index = 2;
    else if (pane == "inputMonitoring" || pane == "input_monitoring") index = 3;
    else return std::unexpected(fmt::format("unknown settings pane {}", qol::debug_quoted(pane)));

    const auto dir = programs_dir();
    for (const auto& p : kPrograms) {
        const auto program = (dir / p.program).string();
        if (::access(program.c_str(), X_OK) != 0) continue;
        // The settings program stays open while the user works in it, so it
        // is not waited for here (the main thread would hang); only a failed
        // start is reported.
        if (auto started = data::spawn_detached(program, {p.panes[index]}); !started) {
            logging::warn("[permissions] could not start {}: {}", program, started.error());
            return std::unexpected(std::string(kByHand[index]));
        }
        return {};
    }
    logging::info("[permissions] no desktop settings program found in {}", dir.string());
    return std::unexpected(std::string(kByHand[index]));
}

void set_settings_programs_dir(std::filesystem::path dir) {
    std::lock_guard lock(g_programs_dir_mutex);
    g_programs_dir = dir.empty() ? std::filesystem::path("/usr/bin") : std::move(dir);
}

}  // namespace permissions
