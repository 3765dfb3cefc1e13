// The harness's microphone and finalization stand-in (included by
// kelvor_headless.cpp only).
//
// In:
//   {"mic":{"wav":PATH}}   the microphone plays PATH once, in real time at the
//                          file's own rate and channels, then silence; answers
//                          {"mic":"ready"} (set it before the dictation starts)
//   {"mic":{"none":true}}  no input device; answers {"mic":"none"}
//   {"mic":{"open":true}}  how many streams of the microphone are open now;
//                          answers {"mic":{"open":N}}
//   {"finalize":"record"}  finalization only takes the dictation's audio (as
//                          the real one does first), drops its live stream
//                          (ending the platform session), gives the session lock
//                          back and prints {"handoff":{"id":N,"samples":M}}
//                          (16 kHz samples); answers {"finalize":"record"}
// Only with KELVOR_HARNESS_MIC=scripted in the environment (the microphone is
// then scripted from start-up); without a "mic" line it delivers silence.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "app.h"
#include "hooks.h"
#include "support/scripted_audio.h"

namespace harness_mic {

using Json = nlohmann::ordered_json;

class MicHost : public platform::audio_input::Host {
public:
    MicHost() { set(silent()); }
    static std::shared_ptr<testsupport::ScriptedDevice> silent() {
        auto d = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
        d->set_speed(1.0);
        d->set_silence_after(true);
        return d;
    }
    void set(std::shared_ptr<testsupport::ScriptedDevice> d) {
        std::lock_guard l(mu_);
        device_ = std::move(d);
    }
    std::shared_ptr<platform::audio_input::Device> default_input_device() override {
        std::lock_guard l(mu_);
        return device_;
    }
    int streams_open() {
        std::lock_guard l(mu_);
        return device_ ? device_->streams_open() : 0;
    }

private:
    std::mutex mu_;
    std::shared_ptr<testsupport::ScriptedDevice> device_;
};

inline std::shared_ptr<MicHost>& host() {
    static auto h = std::make_shared<MicHost>();
    return h;
}

// True when the line was the harness microphone's or finalization's.
inline bool handle(platform::framework::AppHandle& app, const Json& in, const std::function<void(const Json&)>& print) {
    if (in.contains("mic")) {
        const Json& mic = in["mic"];
        if (mic.value("open", false)) {
            print({{"mic", {{"open", host()->streams_open()}}}});
            return true;
        }
        if (mic.value("none", false)) {
            host()->set(nullptr);
            print({{"mic", "none"}});
            return true;
        }
        auto wav = testsupport::read_wav(mic.at("wav").get<std::string>());
        auto d = std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(wav.rate, wav.channels));
        d->play(std::move(wav.samples));
        d->set_speed(1.0);
        d->set_silence_after(true);
        host()->set(std::move(d));
        print({{"mic", "ready"}});
        return true;
    }
    if (in.contains("finalize")) {
        auto* handle = &app;
        hooks::slots().finalize_dictation = [handle, print](platform::framework::AppHandle&,
                                                            asynclock::OwnedGuard guard,
                                                            uint64_t id) -> std::optional<std::string> {
            auto state = handle->state<app::AppState>();
            auto samples = state->audio_handle.stop();
            // Like the real finalization, which takes the dictation's live
            // stream and drops what it does not use: the stream's thread
            // ends the platform session and stops.
            state->cancel_live_stream();
            guard.release();
            print({{"handoff", {{"id", id}, {"samples", samples.size()}}}});
            return std::nullopt;
        };
        print({{"finalize", "record"}});
        return true;
    }
    return false;
}

}  // namespace harness_mic
