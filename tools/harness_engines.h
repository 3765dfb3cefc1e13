// The harness's stand-ins for the live preview's engine (included by
// kelvor_headless.cpp only). With the "mlx" backend the live preview builds
// no preview engine, so the harness places one to reach the last tier of the
// on-device chain; and it names the server program the preview's own
// builder starts.
//
// In:
//   {"engine":{"preview":{"server":PATH}}}
//       starts a sherpa-onnx server program PATH for the settings' live-preview
//       model (its files in the models folder) on a free loopback port, and
//       puts it into the preview engine slot; answers {"engine":{"preview":"ready"}}
//       or {"err":TEXT}
//   {"engine":{"preview_server":{"program":PATH,"port":N}}}
//       the program (and port, 16007 when left out) the live preview's own
//       builder starts its sherpa-onnx server with from now on; answers
//       {"engine":{"preview_server":"set"}}
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "app.h"
#include "config.h"
#include "models.h"
#include "stt/sherpa.h"
#include "stt/whisper.h"

namespace harness_engines {

using Json = nlohmann::ordered_json;

// True when the line was one of these.
inline bool handle(platform::framework::AppHandle& app, const Json& in, const std::function<void(const Json&)>& print) {
    if (!in.contains("engine")) return false;
    const Json& e = in["engine"];
    if (e.is_object() && e.contains("preview_server") && e["preview_server"].is_object() &&
        e["preview_server"].contains("program") && e["preview_server"]["program"].is_string()) {
        const Json& p = e["preview_server"];
        app::set_preview_server_for_tests(
            app::PreviewServer{p["program"].get<std::string>(), p.value("port", uint16_t{16007})});
        print({{"engine", {{"preview_server", "set"}}}});
        return true;
    }
    if (!e.is_object() || !e.contains("preview") || !e["preview"].is_object() || !e["preview"].contains("server") ||
        !e["preview"]["server"].is_string()) {
        print({{"err", "engine takes {\"preview\":{\"server\":PATH}}"}});
        return true;
    }
    auto state = app.state<app::AppState>();
    const std::string model = state->settings_copy().streamingModel;
    const models::ModelEntry* row = models::find_model(model);
    if (!row || row->kind == models::ModelKind::Whisper) {
        print({{"err", "the live-preview model " + model + " is not a sherpa-onnx model"}});
        return true;
    }
    auto port = stt::whisper::free_port();
    if (!port) {
        print({{"err", port.error().full()}});
        return true;
    }
    auto engine = stt::sherpa::SherpaEngine::create_with(e["preview"]["server"].get<std::string>(), *row,
                                                         config::models_dir(), *port);
    if (!engine) {
        print({{"err", engine.error().full()}});
        return true;
    }
    std::unique_ptr<stt::SttEngine> previous;
    {
        std::lock_guard lock(state->preview_engine_mutex);
        previous = std::exchange(state->preview_engine, std::move(*engine));
    }
    print({{"engine", {{"preview", "ready"}}}});
    return true;
}

}  // namespace harness_engines
