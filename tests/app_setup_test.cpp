// What the start-up wires together: every command of the table has its
// handler, and after the start-up's installs no slot through which one
// subsystem reaches another is left empty (an empty one answers in the
// feature's place with a failure).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"
#include "app_overlay.h"
#include "app_session.h"
#include "app_setup.h"
#include "commands.h"
#include "commands_inline.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "hooks.h"
#include "support/temp_home.h"
#include "tray.h"

namespace {

TEST(AppSetupWiring, EveryCommandOfTheTableHasItsHandler) {
    ASSERT_FALSE(commands::table().empty());
    for (const auto& c : commands::table()) EXPECT_TRUE(c.handler) << c.name;
}

// The installs change process-wide slots that other tests expect empty: they
// run in a child process of their own.
// The names of the empty slots go to `report`.
[[noreturn]] void install_and_check(const std::string& report) {
    app::install_neighbours();
    std::vector<std::string> empty;
    auto need = [&](bool filled, const char* name) {
        if (!filled) empty.push_back(name);
    };
#define KELVOR_NEED(expr) need(static_cast<bool>(expr), #expr)
    const auto& h = hooks::slots();
    KELVOR_NEED(h.drop_engine);
    KELVOR_NEED(h.reconcile_engine);
    KELVOR_NEED(h.drop_preview_engine);
    KELVOR_NEED(h.drop_preview_engine_if_current);
    KELVOR_NEED(h.cancel_live_stream);
    KELVOR_NEED(h.download_model_then_build);
    KELVOR_NEED(h.ensure_streaming_model);
    KELVOR_NEED(h.refresh_bar);
    KELVOR_NEED(h.refresh_menu);
    KELVOR_NEED(h.idle_bar_payload);
    KELVOR_NEED(h.configure_hotkeys);
    KELVOR_NEED(h.clipboard_set_text);
    KELVOR_NEED(h.accessibility_trusted);
    KELVOR_NEED(h.accessibility_prompt);
    KELVOR_NEED(h.media_is_playing);
    KELVOR_NEED(h.dictionary_entry_count);
    KELVOR_NEED(h.finalize_dictation);
    const auto& s = app::session_hooks();
    KELVOR_NEED(s.show_overlay);
    KELVOR_NEED(s.rest_overlay);
    KELVOR_NEED(s.command_mode_active);
    KELVOR_NEED(s.command_set_active);
    KELVOR_NEED(s.command_begin_capture);
    KELVOR_NEED(s.polish_from_shortcut);
    KELVOR_NEED(s.summarize_from_shortcut);
    KELVOR_NEED(s.meeting_helper_open);
    KELVOR_NEED(s.meeting_helper_close);
    KELVOR_NEED(s.mlx_spawn_sidecars);
    KELVOR_NEED(s.start_live_preview);
    const auto& o = app::overlay_neighbours();
    KELVOR_NEED(o.toggle_recording);
    KELVOR_NEED(o.set_command_mode);
    const auto& m = tray::menu_neighbours();
    KELVOR_NEED(m.meeting_is_active);
    KELVOR_NEED(m.meeting_stop);
    KELVOR_NEED(m.email_start_from_button);
    const auto& d = commands_inline::dictionary_store();
    KELVOR_NEED(d.lock);
    KELVOR_NEED(d.load_from);
    KELVOR_NEED(d.save_to);
    KELVOR_NEED(d.load_tombstones_from);
    KELVOR_NEED(d.save_tombstones_to);
    KELVOR_NEED(d.load);
    KELVOR_NEED(d.add);
    // (`propose` is the learned-word card's, filled when the set-up starts it.)
    const auto& e = finalize::exit_hooks::slots();
    KELVOR_NEED(e.dictionary_words);
    KELVOR_NEED(e.correction_forget);
    KELVOR_NEED(e.correction_track);
    KELVOR_NEED(e.command_message);
    KELVOR_NEED(e.agent_run);
    KELVOR_NEED(e.refine_request_body);
    KELVOR_NEED(e.refine_offer);
    KELVOR_NEED(e.rest_overlay);
    KELVOR_NEED(e.mlx_unload_all);
    const auto& n = finalize::neighbours::slots();
    KELVOR_NEED(n.mlx_plan);
    KELVOR_NEED(n.mlx_spawn_roles);
    KELVOR_NEED(n.mlx_answers_health);
    KELVOR_NEED(n.mlx_transcribe);
    KELVOR_NEED(n.mlx_cleanup);
    KELVOR_NEED(n.dictionary_prompt_fragment);
    KELVOR_NEED(n.command_run);
#undef KELVOR_NEED
    if (std::FILE* out = std::fopen(report.c_str(), "w")) {
        for (const auto& name : empty) std::fprintf(out, "%s\n", name.c_str());
        std::fclose(out);
    }
    std::_Exit(empty.empty() ? 0 : 1);
}

TEST(AppSetupWiring, TheStartUpLeavesNoSlotEmpty) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it names the report
    // after its parent, this process.
    auto report_of = [](pid_t parent) {
        return (std::filesystem::temp_directory_path() / ("kelvor-empty-slots-" + std::to_string(parent))).string();
    };
    const std::string report = report_of(::getpid());
    EXPECT_EXIT(install_and_check(report_of(::getppid())), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(testsupport::read_file(report), "") << "empty slots";
    std::filesystem::remove(report);
}

}  // namespace
