// The fault matrix of a dictation's finalization: one stopped dictation runs
// through the whole road (engine, guards, write target, writer, records,
// trace, the user's clipboard) on the simulated desktop, once per fault.
// Every row names the outcome it must end in, and every row is held to the
// same three promises: nothing counts as written unless the field shows it,
// the text is never lost (field, clipboard or history), and the user's
// clipboard is never left overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "config.h"
#include "finalize/exit_hooks.h"
#include "finalize/pipeline.h"
#include "finalize/pipeline_exits.h"
#include "finalize/pipeline_transcribe.h"
#include "hotkey_tap.h"
#include "latency.h"
#include "platform/key_events.h"
#include "platform/keycodes.h"
#include "stt/manager.h"
#include "support/finalize_road.h"
#include "support/writer_faults.h"

// Rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
namespace fp = finalize::pipeline;
namespace tw = testsupport::writer;
namespace ke = platform::key_events;
using fp::WriteOutcome;
using testsupport::speech;

// A dictation long enough in content words for the drift guard to judge it,
// said in the first person.
const std::string kLong = "I will send the quarterly budget report to finance before the meeting on Thursday";

class FinalizeFaults : public testsupport::FinalizeRoad {};

// What a row must end in.
struct Want {
    bool ok = true;                      // the finalization's own result
    const char* status = "ok";           // how the dictation's trace closed
    std::optional<WriteOutcome> outcome;  // what the write reported; none: nothing was written
    tw::Field field = tw::Field::TextOnce;
    tw::Clip clip = tw::Clip::UserBack;
    int pastes = -1;                     // the ⌘Vs posted; -1: not checked
    const char* log = nullptr;           // a line showing the path taken
    bool has_text = true;                // the dictation produced a text to keep
    bool in_history = true;
    std::optional<std::string> text;     // the text to find; none: what the engine said
};

struct Row {
    std::string name;
    std::function<void(FinalizeFaults&)> arrange;    // before the dictation stops
    std::function<void(FinalizeFaults&)> at_write;   // re-anchored, the write is next
    std::function<void(FinalizeFaults&)> after;      // inside the 600 ms before the restore
    double seconds = 1.5;
    Want want;
};

void app_switch_during_transcription(FinalizeFaults& f) {
    f.script->during = [&f] { f.desk->other_app_takes_focus(); };
}
void polished_cleanup(FinalizeFaults& f, std::string said, std::string answer) {
    f.env->state->settings.polish = "medium";
    f.env->state->settings.style = "polished";
    f.script->text = std::move(said);
    f.script->cleaned = std::move(answer);
}

// The writer's own fault rows, met through the whole finalization: each
// row's fault is set up when the write target has been re-anchored and the
// write is next, and the row's outcome is the pipeline's outcome too.
Row from_writer(const tw::Row& w) {
    Row r;
    r.name = std::string("writer: ") + w.name;
    // An app switch is a real one: the application was left during the
    // transcription and brought back before the write.
    if (w.app_switch) r.arrange = app_switch_during_transcription;
    r.at_write = [before = w.before](FinalizeFaults& f) {
        finalize::Contract scratch = f.desk->contract();
        before(*f.desk, scratch);
    };
    if (w.after) r.after = [after = w.after](FinalizeFaults& f) { after(*f.desk); };
    r.want.outcome = w.want;
    r.want.field = w.field;
    r.want.clip = w.clipboard;
    r.want.pastes = w.pastes;
    return r;
}

std::vector<Row> fault_rows() {
    std::vector<Row> rows;
    for (const auto& w : tw::writer_fault_rows()) rows.push_back(from_writer(w));

    // The front application.
    rows.push_back({.name = "the front application changed during transcription: brought back and written",
                    .arrange = app_switch_during_transcription,
                    .want = {.outcome = WriteOutcome::Pasted, .pastes = 1, .log = "[reanchor]"}});
    rows.push_back({.name = "the dictation's application quit during transcription: kept on the clipboard",
                    .arrange =
                        [](FinalizeFaults& f) {
                            f.script->during = [&f] {
                                f.desk->other_app_takes_focus();
                                f.desk->desktop->quit(tw::kPid);
                            };
                        },
                    .want = {.status = "foreground-failed",
                             .field = tw::Field::Unchanged,
                             .clip = tw::Clip::Text,
                             .pastes = 0}});

    // The engine.
    rows.push_back({.name = "the engine fails: the on-device chain transcribes it",
                    .arrange =
                        [](FinalizeFaults& f) {
                            f.script->error = "STT API error (500 Internal Server Error): upstream";
                            f.local->text = "the report is ready, said on this machine";
                            std::filesystem::create_directories(config::models_dir());
                            std::ofstream(config::models_dir() / "ggml-base.bin") << "model";
                        },
                    .want = {.outcome = WriteOutcome::Pasted,
                             .log = "remote STT failed: STT API error (500 Internal Server Error): upstream",
                             .text = "the report is ready, said on this machine"}});
    rows.push_back({.name = "the engine times out and nothing on this machine can transcribe: the audio is kept",
                    .arrange =
                        [](FinalizeFaults& f) {
                            f.script->error = "Failed to send request: Timeout was reached";
                            f.env->state->settings.keepRecordings = true;
                        },
                    .want = {.ok = false,
                             .status = "aborted",
                             .field = tw::Field::Unchanged,
                             .pastes = 0,
                             .log = "no engine could transcribe; kept the audio as",
                             .has_text = false,
                             .in_history = false}});
    rows.push_back({.name = "the engine hears a filler in a short dictation: dropped",
                    .arrange = [](FinalizeFaults& f) { f.script->text = "Thank you."; },
                    .seconds = 1.0,
                    .want = {.status = "blank-transcript",
                             .field = tw::Field::Unchanged,
                             .pastes = 0,
                             .log = "is a known hallucination — dropped",
                             .has_text = false,
                             .in_history = false}});
    rows.push_back({.name = "the same words after a long dictation are written",
                    .arrange = [](FinalizeFaults& f) { f.script->text = "Thank you."; },
                    .seconds = 3.0,
                    .want = {.outcome = WriteOutcome::Pasted, .pastes = 1}});
    rows.push_back({.name = "a blank-audio marker is dropped",
                    .arrange = [](FinalizeFaults& f) { f.script->text = "[BLANK_AUDIO]"; },
                    .seconds = 5.0,
                    .want = {.status = "blank-transcript",
                             .field = tw::Field::Unchanged,
                             .pastes = 0,
                             .has_text = false,
                             .in_history = false}});

    // The clean-up: the guards keep the raw text.
    rows.push_back(
        {.name = "the clean-up loops: the raw text is written",
         .arrange =
             [](FinalizeFaults& f) {
                 polished_cleanup(f, kLong, "the report the report the report the report is ready for the meeting");
             },
         .want = {.outcome = WriteOutcome::Pasted, .log = "[cleanup] kept offline text (loop, "}});
    rows.push_back({.name = "the clean-up drifts away from what was said: the raw text is written",
                    .arrange =
                        [](FinalizeFaults& f) {
                            polished_cleanup(f, kLong, "Sunny weather is expected across the coast all weekend.");
                        },
                    .want = {.outcome = WriteOutcome::Pasted,
                             .log = "[cleanup] kept offline text (diverged, "}});
    rows.push_back(
        {.name = "the clean-up changes who speaks: the raw text is written",
         .arrange =
             [](FinalizeFaults& f) {
                 polished_cleanup(f, kLong,
                                  "The quarterly budget report will be sent to finance before the meeting on Thursday");
             },
         .want = {.outcome = WriteOutcome::Pasted, .log = "[cleanup] kept offline text (author-shift, "}});
    rows.push_back({.name = "the clean-up finishes a sentence the speaker trailed off: the raw text is written",
                    .arrange =
                        [](FinalizeFaults& f) {
                            polished_cleanup(f, "we should move the launch because the vendor",
                                             "We should move the launch because the vendor has not delivered the "
                                             "parts we ordered last month.");
                        },
                    .want = {.outcome = WriteOutcome::Pasted,
                             .log = "[cleanup] kept offline text (invented-completion, "}});
    return rows;
}

TEST_F(FinalizeFaults, EveryFaultEndsAsIntendedAndKeepsTheTextAndTheUsersClipboard) {
    for (const auto& row : fault_rows()) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        if (row.arrange) row.arrange(*this);
        // The correction follower lets go of the previous dictation right
        // before the write, after the re-anchor: the moment for the faults
        // that strike just before the ⌘V. The writer's virtual time starts
        // there too.
        finalize::exit_hooks::slots().correction_forget = [this, &row] {
            desk->clock->start();
            if (row.at_write) row.at_write(*this);
        };
        const std::string before = desk->value();
        const std::string text = row.want.text.value_or(script->text);
        const std::size_t copies_before = tw::occurrences(before, text);

        const auto result = finalize(11, speech(row.seconds));
        if (row.after) row.after(*this);
        ASSERT_TRUE(desk->pass_restore_window());

        // The row's own outcome.
        EXPECT_EQ(result.has_value(), row.want.ok) << (result ? "" : result.error());
        const auto t = traces();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0]["status"], row.want.status);
        EXPECT_EQ(write_outcome(), row.want.outcome ? std::optional<std::string>(fp::name_of(*row.want.outcome))
                                                    : std::nullopt);
        if (row.want.pastes >= 0) {
            EXPECT_EQ(desk->pastes_posted(), row.want.pastes);
        }
        if (row.want.log) {
            EXPECT_TRUE(logged(row.want.log)) << row.want.log;
        }
        const std::string after = field_value().value_or(before);
        switch (row.want.field) {
            case tw::Field::TextOnce: EXPECT_EQ(tw::occurrences(after, text), copies_before + 1) << after; break;
            case tw::Field::Unchanged: EXPECT_EQ(after, before); break;
            case tw::Field::Changed: EXPECT_NE(after, before); break;
        }
        const auto items = desk->keys->board->items();
        const bool on_clipboard = fp::squash_ws(desk->clipboard_text().value_or("")) == fp::squash_ws(text);
        switch (row.want.clip) {
            case tw::Clip::UserBack: EXPECT_EQ(items, desk->user_items); break;
            case tw::Clip::Text: EXPECT_TRUE(on_clipboard) << desk->clipboard_text().value_or("<none>"); break;
            case tw::Clip::OtherCopy: EXPECT_EQ(items, tw::kOtherCopy); break;
        }
        EXPECT_EQ(history_front() == text, row.want.in_history);

        // Nothing counts as written unless the field shows it.
        const bool shown = after != before && (tw::occurrences(after, text) > copies_before ||
                                               row.want.field == tw::Field::Changed);
        const auto recs = records();
        for (const auto& rec : recs) {
            if (rec["typed"] != "") {
                EXPECT_TRUE(shown) << "recorded as typed, but the field does not show it: " << after;
                EXPECT_EQ(rec["typed"], text);
            }
        }
        if (row.want.outcome && fp::landed(*row.want.outcome)) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0]["typed"], text);
        }
        if (!shown && row.want.has_text) {
            EXPECT_FALSE(env->events_named("dictation-unwritten").empty()) << "the user is not told where the text is";
        }

        // The text is never lost: the field, the clipboard or the history.
        if (row.want.has_text) {
            EXPECT_TRUE(shown || on_clipboard || history_front() == text) << "the text is lost";
        }

        // The user's clipboard is never left overwritten: back as it was,
        // or given up only for the dictation itself when its write was not
        // confirmed (the user is told to press ⌘V), or for what another
        // application copied since.
        const auto reported = write_outcome();
        const bool confirmed = reported && (*reported == fp::name_of(WriteOutcome::Pasted) ||
                                            *reported == fp::name_of(WriteOutcome::TypedFallback));
        // A paste nobody saw arrive is not shown as pasted: the pill says
        // that it is kept under Recent.
        if (reported && *reported == fp::name_of(WriteOutcome::PastedUnverified)) {
            const auto unwritten = env->events_named("dictation-unwritten");
            ASSERT_EQ(unwritten.size(), 1u);
            EXPECT_EQ(unwritten[0].payload, "unverified");
        }
        const bool user_back = items == desk->user_items;
        const bool gave_way_to_text = !confirmed && on_clipboard;
        const bool newer_copy = row.want.clip == tw::Clip::OtherCopy && items == tw::kOtherCopy;
        EXPECT_TRUE(user_back || gave_way_to_text || newer_copy) << "the user's clipboard is left overwritten";
        EXPECT_FALSE(fp::pending_restore_for_tests() && !gave_way_to_text) << "a restore is still pending";
        if (!row.want.ok) {
            auto st = env->events_named("status-changed");
            ASSERT_FALSE(st.empty());
            EXPECT_EQ(st.back().payload, "error") << "a failed finalization shows its failure on the pill";
        }
    }
}

// The wait for a typing burst before the write reads the key-downs the key
// layer's tap sees: here the tap on the simulated keyboard.
TEST_F(FinalizeFaults, TheWriteWaitsOutATypingBurstSeenByTheKeyTap) {
    using clock = std::chrono::steady_clock;
    auto key = [this](ke::Type type) {
        return desk->keys->events->push({type, *platform::keycodes::code_of("A"), 0, tw::kOtherPid, u"a"});
    };
    auto listen = [this] {
        auto tap = desk->keys->events->create_tap(ke::Level::Hid, hotkey::macos::tap_callback);
        hotkey::macos::reset_last_key_down_for_tests();
        fp::set_typing_idle_source(hotkey::macos::ms_since_last_key_down);
        return tap;
    };

    {
        auto tap = listen();
        ASSERT_TRUE(tap);
        EXPECT_EQ(fp::typing_idle_ms(), UINT64_MAX) << "no key seen yet: nobody is typing";
        ASSERT_TRUE(key(ke::Type::KeyUp));
        EXPECT_EQ(fp::typing_idle_ms(), UINT64_MAX) << "only a key going down counts";
        ASSERT_TRUE(key(ke::Type::KeyDown));
        EXPECT_LT(fp::typing_idle_ms(), 60'000u) << "a key just went down";
    }

    // A key goes down while the dictation is transcribed: the write waits
    // until 300 ms have passed since.
    {
        auto tap = listen();
        clock::time_point pressed, writing;
        script->during = [&] {
            pressed = clock::now();
            key(ke::Type::KeyDown);
        };
        finalize::exit_hooks::slots().correction_forget = [&] { writing = clock::now(); };
        ASSERT_TRUE(finalize(21, speech(1.5)));
        EXPECT_GE(writing - pressed, 300ms);
        EXPECT_EQ(tw::occurrences(desk->value(), tw::kText), 1u);
    }

    // The user keeps typing: after 500 ms the write goes ahead anyway.
    TearDown();
    SetUp();
    {
        auto tap = listen();
        std::atomic<bool> typing{true};
        std::thread typist;
        script->during = [&] {
            key(ke::Type::KeyDown);
            typist = std::thread([&] {
                while (typing) {
                    key(ke::Type::KeyDown);
                    std::this_thread::sleep_for(40ms);
                }
            });
        };
        finalize::exit_hooks::slots().correction_forget = [&] { typing = false; };
        ASSERT_TRUE(finalize(22, speech(1.5)));
        typing = false;
        if (typist.joinable()) typist.join();
        EXPECT_TRUE(logged("[write] idle guard: user still typing after 500ms — pasting anyway"));
        EXPECT_EQ(tw::occurrences(desk->value(), tw::kText), 1u);
    }
}

}  // namespace
