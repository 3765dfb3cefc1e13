// The headless test harness: runs the program's real start-up with the
// headless framework and plays the pages over standard input and output.
//
// In (one JSON object per line):
//   {"window":"main","cmd":"get_config","args":{},"id":7}   a command call
//   {"quit":true}                                           the menu's Quit
//   {"close":"main"}  {"reopen":true}  {"exit":0}           window/run events
//   {"shortcut":"CommandOrControl+Shift+M"}                 a global shortcut
//   {"inspect":"main"}                                      a window's record
//   (KELVOR_HARNESS_RELEASE_MS=N in the environment: a hidden window's page
//   is given back after N ms instead of its configured delay)
//   {"menu":"quit"}                                         a menu-bar menu item
//   {"front":{…}}  {"field":{}}  {"faults":{"unreadable_field_ms":N}}
//   {"faults":{"accessibility":"denied"|"granted"}}
//                                 the simulated desktop (tools/harness_desktop.h)
//   keys, key posting and the clipboard of the simulated desktop: see
//   headless_keys.h ({"clipboard":…}, {"keys":…}, {"faults":{"paste":…}},
//   {"keyboard":…})
//   the hand-moved session clock: see harness_clock.h ({"clock":…})
//   {"engine":{"preview":…}}     the live preview's engine (harness_engines.h)
//   {"system_audio":…}           what the computer plays (harness_sound.h)
//   {"chooser":…}                the simulated file chooser (harness_chooser.h)
//   {"settings":{…}}             members laid over the settings in memory
//   {"screens":[[X,Y,W,H],…]}    the monitors' frames (harness_screens.h)
//   {"panels":{}}  {"press":NAME}  the floating panels on the screen, and a
//                                click on one of their buttons
//                                (harness_panels.h)
// Out (one JSON object per line):
//   {"ok":result} or {"err":error}  (with "id" when the call had one;
//   raw-bytes results as {"ok":null,"bytes":[...]})
//   {"event":name,"window":label or null,"payload":...}
//   {"clipboard":text}  the text the program put on the clipboard
// End of input waits for outstanding answers, then runs the quit path.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app.h"
#include "harness_desktop.h"
#include "hooks.h"
#include "jsonutil.h"
#include "models.h"
#include "process_end.h"
#include "server_override.h"
#include "platform/keystore.h"
#include "tray.h"
#include "headless_keys.h"
#include "harness_mic.h"
#include "harness_sound.h"
#include "harness_clock.h"
#include "harness_engines.h"
#include "harness_chooser.h"
#include "harness_screens.h"
#include "harness_panels.h"

namespace fw = platform::framework;
using Json = nlohmann::ordered_json;

namespace {

std::mutex g_out;

void print(const Json& line) {
    std::lock_guard lock(g_out);
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

Json patch_settings(fw::HeadlessApp& app, const Json& patch) {
    auto state = app.try_state<app::AppState>();
    if (!state) return {{"err", "the application is still starting"}};
    if (!patch.is_object()) return {{"err", "settings must be an object"}};
    std::lock_guard lock(state->settings_mutex);
    config::OrderedJson merged = config::to_json(state->settings);
    for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
    auto record = config::read_record(config::Json::parse(merged.dump()));
    if (!record) return {{"err", record.error().message}};
    state->settings = std::move(*record);
    return {{"settings", "set"}};
}

void read_input(fw::HeadlessApp& app, Pending& pending) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = jsonutil::parse<Json>(line);
        if (!parsed) {
            print({{"err", "the harness could not read this line: " + parsed.error()}});
            continue;
        }
        Json in = std::move(*parsed);
        if (!in.is_object()) {
            print({{"err", "the harness expects one JSON object per line"}});
            continue;
        }
        try {
        // The simulated desktop's inputs.
        if (harness_desktop::handle(in, print)) continue;
        // The microphone and the finalization stand-in (harness_mic.h).
        if (harness_mic::handle(app, in, print)) continue;
        // What the computer plays, for meetings (harness_sound.h).
        if (harness_sound::handle(in, print)) continue;
        // The hand-moved session clock (harness_clock.h).
        if (harness_clock::handle(in, print)) continue;
        if (harness_engines::handle(app, in, print)) continue;
        if (harness_chooser::handle(in, print)) continue;
        if (harness_panels::handle(app, in, print)) continue;
        if (harness_screens::handle(in, print)) continue;
        // {"settings":{…}}: members laid over the settings in memory, as no
        // page can set them (the mode's presets apply on every save).
        if (in.contains("settings")) {
            print(patch_settings(app, in["settings"]));
            continue;
        }
        if (in.value("quit", false)) break;
        // --- simulated keys and clipboard ---
        if (auto answer = headless_keys::handle(app, in)) {
            print(*answer);
            continue;
        }
        if (in.contains("faults")) {
            print({{"faults", "set"}});
            continue;
        }
        // --- end of simulated keys and clipboard ---
        if (in.contains("close")) {
            app.user_close(in["close"].get<std::string>());
        } else if (in.value("reopen", false)) {
            app.reopen();
        } else if (in.contains("exit")) {
            app.request_exit(in["exit"].get<int>());
        } else if (in.contains("shortcut")) {
            if (!app.fire_shortcut(in["shortcut"].get<std::string>())) print({{"err", "no such shortcut"}});
        } else if (in.contains("menu")) {
            if (!app.pick_menu_item(in["menu"].get<std::string>())) print({{"err", "no such enabled menu item"}});
        } else if (in.contains("inspect")) {
            const std::string label = in["inspect"].get<std::string>();
            app.post_to_main([&app, label] {
                auto w = app.window(label);
                if (!w) {
                    print({{"window", nullptr}});
                    return;
                }
                print({{"window",
                        {{"label", label},
                         {"visible", w->visible},
                         {"focused", w->focused},
                         {"fullscreen", w->fullscreen},
                         {"page", w->config.page},
                         {"released", app.page_released(label).value_or(false)},
                         {"policy", app.activation_policy() == fw::ActivationPolicy::Accessory ? "accessory"
                                                                                                 : "regular"}}}});
            });
        } else {
            std::optional<Json> id;
            if (in.contains("id")) id = in["id"];
            // Read before the call is counted: a member of the wrong type
            // throws here, and an uncounted call is never waited for.
            const std::string window = in.value("window", std::string("main"));
            const std::string cmd = in.value("cmd", std::string());
            {
                std::lock_guard lock(pending.mutex);
                ++pending.count;
            }
            app.invoke_from(window, cmd,
                            in.contains("args") ? in["args"] : Json::object(),
                            [&pending, id](fw::Responder::Answer answer) {
                                Json out;
                                if (answer.bytes) {
                                    out["ok"] = nullptr;
                                    out["bytes"] = *answer.bytes;
                                } else {
                                    out[answer.ok ? "ok" : "err"] = answer.value;
                                }
                                if (id) out["id"] = *id;
                                print(out);
                                std::lock_guard lock(pending.mutex);
                                --pending.count;
                                pending.cv.notify_all();
                            });
        }
        } catch (const Json::exception& e) {
            // A member of the wrong type ({"quit":[1]}, {"close":2}).
            print({{"err", "the harness could not read this line: " + jsonutil::exception_text(e)}});
        }
    }
    {
        std::unique_lock lock(pending.mutex);
        pending.cv.wait_for(lock, std::chrono::seconds(30), [&] { return pending.count == 0; });
    }
    app.post_to_main([&app] { tray::request_quit(app); });
}

// Tests point the platform at a loopback server: its address, and the PEM
// file of the CA that signed its certificate (the program takes the same
// variables in development builds only).
void apply_test_platform() {
    if (auto taken = server_override::apply_from_environment(); taken.error)
        std::fprintf(stderr, "kelvor-headless: %s\n", taken.error->c_str());
}

// Tests serve the model hosts from a loopback server: its origin, and the
// PEM file of the CA that signed its certificate.
void apply_test_model_hosts() {
    const char* origin = std::getenv("KELVOR_TEST_MODEL_HOST");
    if (!origin || !*origin) return;
    models::HostOverride hosts{origin, {}};
    if (const char* ca = std::getenv("KELVOR_TEST_MODEL_CA"); ca && *ca) {
        std::ifstream in(ca);
        std::stringstream pem;
        pem << in.rdbuf();
        hosts.ca_pem = pem.str();
    }
    models::set_hosts_for_tests(std::move(hosts));
}

// Tests without a Secret Service keep secrets in memory when they ask for it
// with KELVOR_TEST_KEYSTORE=memory; otherwise the real key store is used.
void apply_test_keystore() {
    if (const char* ks = std::getenv("KELVOR_TEST_KEYSTORE"); ks && std::string_view(ks) == "memory")
        platform::keystore::set_system_for_tests(platform::keystore::make_memory_store());
}

}  // namespace

int main() {
    apply_test_platform();
    apply_test_model_hosts();
    apply_test_keystore();
    // The simulated desktop the harness drives: its front application and
    // field, keys, key posting, clipboard.
    headless_keys::install(platform::desktop_sim::install());
    harness_clock::install_from_env();
    harness_chooser::install(print);
    Pending pending;
    std::thread reader;
    std::atomic<bool> reader_done{false};
    app::RunOptions options;
    options.headless = true;
    // The scripted microphone when asked for (KELVOR_HARNESS_MIC=scripted);
    // otherwise the system's.
    if (const char* mic = std::getenv("KELVOR_HARNESS_MIC"); mic && std::string_view(mic) == "scripted")
        options.audio_host = harness_mic::host();
    // The scripted system audio (KELVOR_HARNESS_SYSTEM_AUDIO=scripted).
    harness_sound::install_from_env();
    options.on_headless = [&](fw::HeadlessApp& app) {
        if (const char* ms = std::getenv("KELVOR_HARNESS_RELEASE_MS"); ms && *ms)
            app.set_release_delay(std::chrono::milliseconds(std::atoi(ms)));
        app.set_event_observer([](const std::optional<std::string>& window, const std::string& event,
                                  const Json& payload) {
            print({{"event", event}, {"window", window ? Json(*window) : Json(nullptr)}, {"payload", payload}});
        });
        // The clipboard is played by the harness: what is copied is printed.
        hooks::slots().clipboard_set_text = [](std::string_view text) {
            print({{"clipboard", std::string(text)}});
            return true;
        };
        reader = std::thread([&app, &pending, &reader_done] {
            read_input(app, pending);
            reader_done = true;
        });
    };
    int status = app::run_with(options);
    // The program ended on its own (Quit from the menu-bar item) while the
    // reader still waits for input: the application it would talk to is
    // gone, so the harness ends here with the program's status.
    if (!reader_done.load()) {
        std::cout << std::flush;
        std::_Exit(status);
    }
    if (reader.joinable()) reader.join();
    harness_clock::uninstall();
    // As the program ends: threads still at work keep what they use.
    process_end::now(status);
}
