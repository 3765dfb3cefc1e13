// Every way a finalization ends, through the whole road on the simulated
// desktop: what the pill was told last, the menu-bar item, where the text
// was kept and what the user was told. No way out may leave the pill or the
// menu-bar item in a working state, and no way out drops what was said.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "finalize/pipeline.h"
#include "support/finalize_road.h"
#include "support/writer_faults.h"

// Rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;
namespace tw = testsupport::writer;
namespace nb = finalize::neighbours;

constexpr uint64_t kExitId = 31;

class FinalizeExits : public testsupport::FinalizeRoad {
public:
    void SetUp() override {
        FinalizeRoad::SetUp();
        nb::reset();
        env->app.set_status_item({});
    }
    void TearDown() override {
        nb::reset();
        fp::set_command_wait(60s);
        FinalizeRoad::TearDown();
    }

    std::vector<std::string> strings(const std::string& event) {
        std::vector<std::string> out;
        for (auto& e : env->events_named(event))
            out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        return out;
    }
    std::optional<std::string> last_status() {
        auto all = strings("status-changed");
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    std::string tray() { return env->app.status_item().value_or(platform::framework::StatusItem{}).tooltip; }

    // This program's own window takes the front (and the keyboard focus).
    void own_window_in_front() { desk->desktop->put_front_field({int(getpid()), "org.kelvor.Tovira", "Tovira"}, u"", 0); }
    // The dictation was started with a shortcut of command mode or of the
    // rewrite (the assistant).
    void command_dictation() { env->state->command_session = kExitId; }
    void assistant_dictation(bool with_selection) {
        env->state->assistant_session = kExitId;
        if (with_selection) desk->desktop->set_field(desk->field, {u"Dear team,", 0, 4});  // "Dear"
    }
};

struct ExitWant {
    bool ok = true;
    const char* trace = "ok";  // how the dictation's trace closed
    // The last status the pill was sent; none: the pill belongs to the
    // handler the dictation went to.
    std::optional<std::string> pill = "idle";
    std::optional<std::string> unwritten;  // "dictation-unwritten"; none: not sent
    bool in_history = true;                // the engine's text is under Recent
    const char* toast = nullptr;           // part of a toast the user must see; none: no toast at all
};

struct ExitRow {
    std::string name;
    std::function<void(FinalizeExits&)> arrange;
    double seconds = 1.5;
    ExitWant want;
};

std::vector<ExitRow> exit_rows() {
    std::vector<ExitRow> rows;
    rows.push_back({.name = "written at the caret"});
    rows.push_back({.name = "no audio: early blank",
                    .seconds = 0,
                    .want = {.trace = "blank", .in_history = false}});
    rows.push_back({.name = "a blank transcript",
                    .arrange = [](FinalizeExits& f) { f.script->text = "[BLANK_AUDIO]"; },
                    .seconds = 5,
                    .want = {.trace = "blank-transcript", .in_history = false}});
    rows.push_back({.name = "the dictation's application quit: kept on the clipboard",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.script->during = [&f] {
                                f.desk->other_app_takes_focus();
                                f.desk->desktop->quit(tw::kPid);
                            };
                        },
                    .want = {.trace = "foreground-failed", .unwritten = "clipboard", .toast = "on your clipboard"}});
    // With this program's own window in front the main window shows the
    // text and no toast is needed, but the pill must not claim it was pasted.
    rows.push_back({.name = "the application quit and this program's window is in front: the pill says it was kept",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.script->during = [&f] {
                                f.desk->desktop->quit(tw::kPid);
                                f.own_window_in_front();
                            };
                        },
                    .want = {.trace = "foreground-failed", .unwritten = "clipboard"}});
    rows.push_back({.name = "the focus went to this program's window right before the paste: the pill says it was kept",
                    .arrange =
                        [](FinalizeExits& f) {
                            finalize::exit_hooks::slots().correction_forget = [&f] { f.own_window_in_front(); };
                        },
                    .want = {.unwritten = "clipboard"}});
    // The paste went out, but no field could be read back (a window off the
    // accessibility bus): the pill must not say it was pasted.
    rows.push_back({.name = "the paste cannot be read back: the user's clipboard back, the text under Recent, the user told",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.desk->desktop->add_key_hook([&f](const platform::desktop_sim::KeyStroke& k) {
                                if (k.key == "v") f.desk->desktop->fail_reads_for(60s);
                            });
                        },
                    .want = {.unwritten = "unverified", .toast = "under Recent in the panel"}});
    rows.push_back({.name = "nothing can transcribe: the finalization fails and the pill says so",
                    .arrange = [](FinalizeExits& f) { f.script->error = "STT API error (503): down"; },
                    .want = {.ok = false, .trace = "aborted", .pill = "error", .in_history = false}});

    // Command mode and the rewrite shortcut, before their handlers exist.
    rows.push_back({.name = "command mode without its handler: kept in history, the user told",
                    .arrange = [](FinalizeExits& f) { f.command_dictation(); },
                    .want = {.trace = "command", .unwritten = "history", .toast = "under Recent in the panel"}});
    rows.push_back({.name = "the rewrite shortcut over a selection without its handler: kept in history, the user told",
                    .arrange = [](FinalizeExits& f) { f.assistant_dictation(true); },
                    .want = {.trace = "assistant", .unwritten = "history", .toast = "under Recent in the panel"}});
    rows.push_back({.name = "the rewrite shortcut without a selection goes to command mode, which has no handler",
                    .arrange = [](FinalizeExits& f) { f.assistant_dictation(false); },
                    .want = {.trace = "command", .unwritten = "history", .toast = "under Recent in the panel"}});

    // With their handlers: the handler tells the user; the menu-bar item rests.
    rows.push_back({.name = "command mode answers without a draft",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.command_dictation();
                            nb::slots().command_run = [](platform::framework::AppHandle&, uint64_t, const std::string&,
                                                         const std::optional<std::string>&) {
                                return std::optional<nb::Draft>();
                            };
                        },
                    .want = {.trace = "command", .pill = std::nullopt, .in_history = false}});
    rows.push_back({.name = "command mode drafts a text: written",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.command_dictation();
                            nb::slots().command_run = [](platform::framework::AppHandle&, uint64_t, const std::string&,
                                                         const std::optional<std::string>&) {
                                return std::optional<nb::Draft>(nb::Draft{tw::kText, std::nullopt, false});
                            };
                        }});
    rows.push_back({.name = "command mode does not answer in time",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.command_dictation();
                            fp::set_command_wait(20ms);
                            nb::slots().command_run = [](platform::framework::AppHandle&, uint64_t, const std::string&,
                                                         const std::optional<std::string>&) {
                                std::this_thread::sleep_for(200ms);
                                return std::optional<nb::Draft>();
                            };
                        },
                    .want = {.trace = "command", .pill = std::nullopt, .in_history = false}});
    rows.push_back({.name = "the rewrite shortcut hands the selection to its handler",
                    .arrange =
                        [](FinalizeExits& f) {
                            f.assistant_dictation(true);
                            finalize::exit_hooks::slots().agent_run =
                                [](platform::framework::AppHandle&, const std::string&, const std::string&, uint32_t,
                                   axcaret::Element, const std::optional<std::string>&) {};
                        },
                    .want = {.trace = "assistant", .pill = std::nullopt, .in_history = false}});
    return rows;
}

TEST_F(FinalizeExits, EveryExitLeavesThePillAndTheMenuBarAtRestAndKeepsWhatWasSaid) {
    for (const auto& row : exit_rows()) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        if (row.arrange) row.arrange(*this);
        const std::string before = desk->value();

        const auto result = finalize(kExitId, testsupport::speech(row.seconds));
        ASSERT_TRUE(desk->pass_restore_window());

        EXPECT_EQ(result.has_value(), row.want.ok) << (result ? "" : result.error());
        const auto t = traces();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0]["status"], row.want.trace);

        // The pill and the menu-bar item.
        if (row.want.pill) {
            EXPECT_EQ(last_status(), row.want.pill);
        }
        EXPECT_EQ(tray(), "Tovira") << "the menu-bar item is left in a working state";

        // Where the text is, and what the user was told.
        const auto unwritten = strings("dictation-unwritten");
        if (row.want.unwritten) {
            EXPECT_EQ(unwritten, std::vector<std::string>{*row.want.unwritten});
        } else {
            EXPECT_TRUE(unwritten.empty());
        }
        EXPECT_EQ(history_front() == tw::kText, row.want.in_history);
        const auto toasts = strings("toast");
        if (row.want.toast) {
            EXPECT_EQ(toasts.size(), 1u);
            if (!toasts.empty()) EXPECT_NE(toasts[0].find(row.want.toast), std::string::npos) << toasts[0];
        } else if (row.want.ok) {
            EXPECT_TRUE(toasts.empty()) << toasts.front();
        }
        if (row.want.unwritten == "unverified") {
            EXPECT_EQ(desk->keys->board->items(), desk->user_items) << "the user's clipboard came back";
        }
        if (row.want.unwritten == "history") {
            EXPECT_EQ(desk->value(), before) << "nothing was written";
            EXPECT_EQ(desk->keys->board->items(), desk->user_items) << "the user's clipboard is left alone";
        }
    }
}

}  // namespace

namespace {

// The quit cancels the backup timers still waiting and waits for one at
// work: none reaches for the application once it is gone (one that fired
// after a quit called into a freed window). Nor does one asked for by a
// dictation finishing after the quit began.
TEST_F(FinalizeExits, TheQuitCancelsTheOverlayBackupTimersStillWaiting) {
    std::atomic<int> rested{0};
    finalize::exit_hooks::slots().rest_overlay = [&](platform::framework::AppHandle&) { ++rested; };
    constexpr uint64_t kTimerId = 77;
    env->state->session_id.store(kTimerId);
    env->state->recording->store(false);

    fp::set_overlay_backup_delay(60s);
    fp::hide_overlay_later(env->app, kTimerId);
    fp::hide_overlay_later(env->app, kTimerId);
    EXPECT_TRUE(fp::cancel_overlay_timers(20s)) << "a cancelled timer kept waiting";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rested.load(), 0);

    fp::set_overlay_backup_delay(1ms);
    fp::hide_overlay_later(env->app, kTimerId);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rested.load(), 0) << "a timer started after the quit";

    // The next application of this process.
    fp::reopen_overlay_timers_for_tests();
    fp::hide_overlay_later(env->app, kTimerId);
    for (int i = 0; i < 2000 && rested.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rested.load(), 1);
    EXPECT_TRUE(fp::cancel_overlay_timers(20s));
    fp::reopen_overlay_timers_for_tests();
}

}  // namespace

namespace {

// The disk fills up after a record was saved (the log becomes a link to
// /dev/full, which takes no byte): the text still lands, each lost record
// is logged, and the user is told once, not on every dictation.
TEST_F(FinalizeExits, ARecordThatCannotBeSavedIsToldOnceAndTheTextStillLands) {
    const std::filesystem::path log = env->home.data() / "dictation.jsonl";
    ASSERT_TRUE(dictationlog::log_dictation(dictationlog::DictationEntry{}));
    std::filesystem::remove(log);
    std::filesystem::create_symlink("/dev/full", log);
    for (uint64_t id : {kExitId, kExitId + 1}) {
        ASSERT_TRUE(finalize(id, testsupport::speech(1.5)));
        ASSERT_TRUE(desk->pass_restore_window());
    }
    EXPECT_NE(desk->value().find(tw::kText), std::string::npos) << desk->value();
    const auto toasts = strings("toast");
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "⚠ Your dictation history couldn’t be saved: the disk is full.");
    int lost = 0;
    for (auto& r : env->logs.records())
        if (r.message == "[dictationlog] could not save the dictation record: No space left on device") ++lost;
    EXPECT_EQ(lost, 2);
    std::filesystem::remove(log);
}

}  // namespace
