// Trigger to microphone: from the key event that completes a double tap of
// Control reaching the event tap, to the first 16 kHz sample the capture
// keeps for the new dictation. The whole road is the program's own: the key
// detector, the hotkey command thread, the session lock, the start set-up
// (sign-in check, microphone open and confirm, focus contract) and the
// capture thread, with the scripted microphone in real time and the
// simulated desktop. Between runs the dictation is stopped and handed to a
// finalization that only takes the samples back.
//
// Target: median and p99 under 50 ms over 200 runs (the "median_ms" and
// "p99_ms" counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app.h"
#include "app_session.h"
#include "hooks.h"
#include "hotkey_keys.h"
#include "platform/desktop_keys_sim.h"
#include "platform/desktop_sim.h"
#include "platform/keycodes.h"
#include "support/auth_env.h"
#include "support/scripted_audio.h"

namespace {

using namespace std::chrono_literals;
namespace ke = platform::key_events;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kControlFlag = 0x40000;
constexpr int kRuns = 200;

// One Control change reaching the tap from another application.
void control(ke::SimSource& keys, bool down) {
    ke::Event ev;
    ev.type = ke::Type::FlagsChanged;
    ev.code = *platform::keycodes::code_of("Control");
    ev.source_pid = 1;
    ev.flags = down ? kControlFlag : 0;
    keys.set_physical_flags(ev.flags);
    (void)keys.push(ev);
}

template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
    return v[at];
}

void BM_TriggerToCapture(benchmark::State& bench) {
    auto keys = platform::desktop_keys_sim::install(platform::desktop_sim::install());
    testsupport::AuthEnv env;
    env.seed_session("ann@example.com", true);
    auto state = std::make_shared<app::AppState>();
    state->auth = auth::AuthState::create();
    state->settings.soundsEnabled = false;
    state->settings.mediaAutoPause = false;
    state->settings.muteSystemAudio = false;
    auto device = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(48000, 1));
    device->set_speed(1.0);
    device->set_silence_after(true);
    device->set_buffer_frames(480);  // 10 ms buffers, as a usual device gives
    state->audio_handle = audio::AudioHandle::make(std::make_shared<testsupport::ScriptedHost>(device));
    env.app.manage(state);
    hooks::slots().finalize_dictation = [state](platform::framework::AppHandle&, asynclock::OwnedGuard guard,
                                                uint64_t) -> std::optional<std::string> {
        (void)state->audio_handle.stop();
        guard.release();
        return std::nullopt;
    };
    hotkey_keys::setup(*state, state->settings_copy());
    app::start_hotkey_handler(env.app, std::move(*state->hotkey_commands));
    state->hotkey_commands.reset();

    auto& shared = state->audio_handle.state();
    auto kept = [&] { return !shared.recent.lock()->empty(); };
    std::vector<double> ms;
    ms.reserve(kRuns);
    bool failed = false;
    for (auto _ : bench) {
        for (int run = 0; run < kRuns && !failed; ++run) {
            control(*keys->events, true);
            control(*keys->events, false);
            std::this_thread::sleep_for(40ms);
            control(*keys->events, true);
            const auto t0 = Clock::now();
            control(*keys->events, false);  // the release that completes the double tap
            if (!wait_until([&] { return state->recording->load() && kept(); })) {
                failed = true;
                break;
            }
            const auto t1 = Clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            bench.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
            (void)app::stop_recording_wait(env.app);
            if (!wait_until([&] {
                    return !state->recording->load() && !state->session_lock->is_locked() && !shared.recording.load();
                })) {
                failed = true;
                break;
            }
            // The capture keeps nothing while it does not record, and the next
            // start empties this buffer anyway: emptied here, so only the next
            // dictation's own samples fill it.
            shared.recent.lock()->clear();
            std::this_thread::sleep_for(5ms);
        }
    }
    if (failed || ms.empty()) {
        bench.SkipWithError("a dictation did not start or stop");
        return;
    }
    const double median = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
    bench.counters["runs"] = double(ms.size());
    bench.counters["median_ms"] = median;
    bench.counters["p99_ms"] = p99;
    bench.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    std::printf("trigger to first kept sample over %zu runs: median %.2f ms, p99 %.2f ms (target < 50 ms)\n",
                ms.size(), median, p99);
    hooks::reset();
}
BENCHMARK(BM_TriggerToCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
