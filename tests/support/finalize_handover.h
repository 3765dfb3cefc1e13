// Hands a stopped dictation to the finalization the way the session does at a
// manual stop, in-process: the settings snapshot, the write target stored at
// the start (the simulated desk's application and its focused field), an open
// trace, the session lock, and the samples the capture gives at its stop.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app.h"
#include "axcaret.h"
#include "config.h"
#include "finalize/pipeline.h"
#include "latency.h"
#include "support/writer_faults.h"

namespace testsupport {

// `recorded`: the settings recorded at the start (the current ones unless given).
inline finalize::pipeline::Result hand_over(platform::framework::AppHandle& app, app::AppState& st, uint64_t id,
                                            std::vector<float> samples,
                                            std::optional<config::AppConfig> recorded = {}) {
    st.session_id = id;
    {
        std::lock_guard l(st.session_config_mutex);
        st.session_config = std::make_pair(
            id, std::make_shared<const config::AppConfig>(recorded ? *recorded : st.settings_copy()));
    }
    st.target_pid = writer::kPid;
    {
        std::lock_guard l(st.saved_field_mutex);
        st.saved_field = axcaret::macos::focused_element();
    }
    {
        std::lock_guard l(st.target_bundle_id_mutex);
        st.target_bundle_id = "org.example.Editor";
    }
    latency::begin(id);
    latency::event_for(id, "manual_stop");
    auto guard = st.session_lock->try_lock_owned();
    if (!guard) return std::unexpected(std::string("the session lock is held"));
    finalize::pipeline::set_audio_stop_for_tests([samples = std::move(samples)] { return samples; });
    auto result = finalize::pipeline::run(app, std::move(*guard), id);
    finalize::pipeline::set_audio_stop_for_tests(nullptr);
    return result;
}

}  // namespace testsupport
