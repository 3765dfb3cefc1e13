// The harness's system audio: what the computer plays, as the meeting
// recorder hears it (included by kelvor_headless.cpp only).
//
// In (the members may be combined in one line):
//   {"system_audio":{"wav":PATH}}          every capture started from now on
//                                          plays PATH once, in real time at
//                                          the file's own rate and channels,
//                                          then silence; answers
//                                          {"system_audio":"ready"}
//   {"system_audio":{"unsupported":true}}  no sound server (false: back)
//   {"system_audio":{"permission":"denied"|"unknown"|"granted"}}
//                                          the recording permission ("unknown"
//                                          stays undecided)
//   {"system_audio":{"route":"headphones"}}  the output route
//                                          ("bluetooth", "headphones",
//                                          "built_in_speaker", "unknown")
// Every line but a WAV answers {"system_audio":"set"}; a line it cannot use
// answers {"err":…}.
// Only with KELVOR_HARNESS_SYSTEM_AUDIO=scripted in the environment (the
// system audio is then scripted from start-up); without a "system_audio"
// line it is supported, granted, routed "unknown" and plays silence.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "platform/system_audio.h"

namespace harness_sound {

using Json = nlohmann::ordered_json;

inline std::shared_ptr<platform::system_audio::SimSystemAudio>& layer() {
    static auto sim = std::make_shared<platform::system_audio::SimSystemAudio>();
    return sim;
}

// Installs the scripted system audio when the environment asks for it.
inline void install_from_env() {
    if (const char* v = std::getenv("KELVOR_HARNESS_SYSTEM_AUDIO"); v && std::string_view(v) == "scripted")
        platform::system_audio::set_for_tests(layer());
}

// True when the line was the system audio's.
inline bool handle(const Json& in, const std::function<void(const Json&)>& print) {
    if (!in.contains("system_audio")) return false;
    const Json& s = in["system_audio"];
    if (!s.is_object()) {
        print({{"err", "system_audio expects an object"}});
        return true;
    }
    auto& sim = *layer();
    if (s.contains("permission")) {
        using platform::system_audio::Access;
        const std::string p = s["permission"].is_string() ? s["permission"].get<std::string>() : "";
        if (p == "granted") sim.set_access(Access::Granted);
        else if (p == "denied") sim.set_access(Access::Denied);
        else if (p == "unknown") sim.set_access(Access::Unknown);
        else {
            print({{"err", "system_audio permission is \"granted\", \"denied\" or \"unknown\""}});
            return true;
        }
    }
    if (s.contains("unsupported")) sim.set_supported(!s["unsupported"].get<bool>());
    if (s.contains("route")) sim.set_route(s["route"].get<std::string>());
    if (s.contains("wav")) {
        if (auto played = sim.play_file(s["wav"].get<std::string>()); !played) {
            print({{"err", played.error()}});
            return true;
        }
        sim.set_silence_after(true);
        print({{"system_audio", "ready"}});
        return true;
    }
    print({{"system_audio", "set"}});
    return true;
}

}  // namespace harness_sound
