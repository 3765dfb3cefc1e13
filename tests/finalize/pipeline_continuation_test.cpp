#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "continuation.h"
#include "dictationlog.h"
#include "finalize/pipeline_continuation.h"
#include "keyboard.h"
#include "platform/desktop_keys_sim.h"
#include "platform/desktop_sim.h"
#include "platform/headless.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/writer_faults.h"
#include "textunits.h"
#include "timeutil.h"

using namespace std::chrono_literals;
namespace p = finalize::pipeline;
namespace sim = platform::desktop_sim;
namespace ax = platform::accessibility;
namespace fw = platform::framework;
using continuation::PreviousDictation;
using p::WriteOutcome;

namespace {

using testsupport::writer::kPid;
const std::string kPrev = "We met on Monday to plan the budget.";
const std::string kNew = "Then we agreed to move the review to Thursday.";
const std::string kMerged = "We met on Monday to plan the budget, and agreed to move the review to Thursday.";
const std::u16string kIntro = u"Notes from the week. ";

// The writer's simulated desk (one application in front, its field, keys,
// clipboard and virtual time) with the keyboard in the application state.
struct ContinuationWriter : ::testing::Test {
    testsupport::TempHome home;
    testsupport::writer::Desk desk;
    std::shared_ptr<sim::Desktop> d = desk.desktop;
    app::AppState state;
    finalize::Contract contract;
    sim::ElementId field = 0;
    testsupport::LogCapture logs{logging::Level::Info};

    ContinuationWriter() {
        auto lim = keyboard::limits();
        lim.delete_verify = 40ms;
        lim.delete_poll = 5ms;
        keyboard::set_limits_for_tests(lim);
        keyboard::set_ax_ops(keyboard::default_ax_ops());
        axcaret::set_poll_timing({100ms, 5ms});
        state.keyboard = std::make_shared<const keyboard::KeyboardHandle>(*desk.keyboard);
    }
    ~ContinuationWriter() override {
        keyboard::set_ax_ops(keyboard::default_ax_ops());
        axcaret::set_poll_timing({});
    }

    // A field of the dictation's application holding `value`, the caret at
    // its end; `selection` tells whether its selected text can be set (the
    // selection replace); `caret` defaults to the end.
    void open_field(const std::u16string& value, bool selection = true, int64_t caret = -1) {
        sim::ElementSpec spec;
        spec.value = value;
        spec.selected_text_settable = selection;
        field = d->add_element(d->add_window(kPid, "Notes"), spec);
        d->focus(field);
        d->set_field(field, {value, caret < 0 ? static_cast<int64_t>(value.size()) : caret, 0});
        contract = desk.contract();
    }
    std::u16string value() { return d->field(field)->value; }
    PreviousDictation prev(const std::string& text = kPrev) {
        return {text, static_cast<int64_t>(textunits::utf16_length(text))};
    }
    p::ContinuationWrite write(const std::string& merged = kMerged, const PreviousDictation* pd = nullptr) {
        const PreviousDictation pv = pd ? *pd : prev();
        return p::write_continuation(state, contract, pv, merged, kNew);
    }
    bool logged(const std::string& part) {
        for (auto& r : logs.records())
            if (r.message.find(part) != std::string::npos) return true;
        return false;
    }
    // The range delete of the application: `apply` changes the field in
    // place of the plain removal of the selection, and the worker takes it
    // as applied.
    void faulty_range_delete(std::function<void(sim::FieldState&)> apply) {
        auto ops = keyboard::default_ax_ops();
        ops.set_selected_text = [this, apply](const keyboard::AxElement&, const std::u16string&) -> int32_t {
            auto s = *d->field(field);
            apply(s);
            s.selection_length = 0;
            d->set_field(field, s);
            return 0;
        };
        ops.undo_delete = [](auto&&...) { return axcaret::DeleteReadBack::Deleted; };
        keyboard::set_ax_ops(ops);
    }
};

const std::u16string P16 = textunits::to_utf16(kPrev);
const std::u16string M16 = textunits::to_utf16(kMerged);

}  // namespace

// A second dictation in the same field within the window: detected from the
// log, cleaned up together with the previous one, and the merged passage
// replaces the previous dictation.
TEST_F(ContinuationWriter, SecondDictationIsMergedAndRewritten) {
    nlohmann::ordered_json rec;
    rec["ts"] = timeutil::rfc3339_local(std::chrono::system_clock::now() - 20s);
    rec["typed"] = kPrev;
    testsupport::write_file(dictationlog::log_path(), rec.dump() + "\n");
    open_field(kIntro + P16);

    continuation::Request req;
    req.field = contract.field;
    req.pid = kPid;
    req.style_has_instruction = true;
    auto detected = continuation::detect(req);
    ASSERT_TRUE(detected);
    EXPECT_EQ(*detected, prev());

    auto out = write(kMerged, &*detected);
    EXPECT_TRUE(out.merged);
    EXPECT_EQ(out.outcome, WriteOutcome::Pasted);
    EXPECT_EQ(value(), kIntro + M16);
    EXPECT_TRUE(logged("[continuation] selected the previous dictation (36 units)"));
    EXPECT_TRUE(logged("[continuation] merged passage replaced the span"));
}

TEST_F(ContinuationWriter, ExplicitDeleteRemovesThePaddedSpan) {
    // Logged with 36 units, standing in the field with one space before the
    // caret: located as 37 units, all of which the delete removes.
    open_field(kIntro + P16 + u" ", /*selection=*/false);
    auto out = write();
    EXPECT_TRUE(out.merged);
    EXPECT_EQ(out.outcome, WriteOutcome::Pasted);
    EXPECT_TRUE(logged("the span is 37 units in the field, not the 36 we logged"));
    EXPECT_TRUE(logged("this field does not take an editing selection — explicit delete"));
    EXPECT_TRUE(logged("merged passage written (replaced 37 units)"));
    EXPECT_EQ(value(), kIntro + M16);
}

TEST_F(ContinuationWriter, SelectionThatDoesNotTakeOrIsStillInFlight) {
    // Refused: nothing in flight, so the range delete takes over.
    open_field(kIntro + P16);
    d->push_set_fault({sim::SetMode::Never, 0ms, ax::AxError::AttributeUnsupported});
    auto out = write();
    EXPECT_EQ(out, (p::ContinuationWrite{true, WriteOutcome::Pasted}));
    EXPECT_TRUE(logged("the selection did not take — explicit delete"));
    EXPECT_TRUE(logged("instant AX delete of 36 units"));
    EXPECT_EQ(value(), kIntro + M16);

    // Accepted but never seen: it may still land, so nothing is deleted or
    // pasted and the new dictation waits on the clipboard.
    open_field(kIntro + P16);
    d->push_set_fault({sim::SetMode::Never, 0ms, ax::AxError::Success});
    out = write();
    EXPECT_EQ(out, (p::ContinuationWrite{false, WriteOutcome::ManualPaste}));
    EXPECT_TRUE(logged("the selection is still in flight"));
    EXPECT_EQ(value(), kIntro + P16);
    EXPECT_EQ(desk.clipboard_text(), kNew);
}

TEST_F(ContinuationWriter, SelectionReplaceSelectsOnlyTheTrimmedSpan) {
    open_field(kIntro + P16 + u" ");
    auto out = write();
    EXPECT_TRUE(out.merged);
    EXPECT_TRUE(logged("selected the previous dictation (36 units)"));
    // The space after the previous dictation was not selected, so it stays.
    EXPECT_EQ(value(), kIntro + M16 + u" ");
}

TEST_F(ContinuationWriter, OverDeleteHandsTheUsersTextBack) {
    open_field(kIntro + P16, false);
    const int64_t start = static_cast<int64_t>(kIntro.size());
    // The application also takes the two units before the span (". ").
    faulty_range_delete([start](sim::FieldState& s) {
        s.value.erase(static_cast<std::size_t>(start - 2));
        s.caret = start - 2;
        s.selection_length = 0;
    });
    auto out = write();
    EXPECT_TRUE(out.merged);
    EXPECT_EQ(out.outcome, WriteOutcome::Pasted);
    EXPECT_TRUE(logged("the delete took 2 unit(s) of the user's own text — handing them back"));
    // The user's ". " is back exactly where it stood, right after the "k":
    // no space is put in front of handed-back text.
    EXPECT_EQ(value(), kIntro + M16);
}

TEST_F(ContinuationWriter, ShortDeleteIsFinishedWithBackspaces) {
    open_field(kIntro + P16, false);
    const int64_t start = static_cast<int64_t>(kIntro.size());
    // Three units of the span survive at its start, the caret after them.
    faulty_range_delete([start](sim::FieldState& s) {
        s.value.erase(static_cast<std::size_t>(start + 3));
        s.caret = start + 3;
        s.selection_length = 0;
    });
    auto out = write();
    EXPECT_TRUE(out.merged);
    EXPECT_EQ(out.outcome, WriteOutcome::Pasted);
    EXPECT_TRUE(logged("3 unit(s) of the previous dictation survived the delete"));
    EXPECT_EQ(value(), kIntro + M16);
}

// A delete of the wrong size that needs no repair, or whose leftover cannot
// be shown to be the previous dictation's: nothing more is deleted and the
// merged passage is written at the caret.
TEST_F(ContinuationWriter, MisSizedDeleteWithNothingToRepair) {
    const int64_t start = static_cast<int64_t>(kIntro.size());
    const int64_t span = static_cast<int64_t>(P16.size());
    struct Case {
        const char* name;
        std::u16string after_caret;
        std::function<void(sim::FieldState&)> apply;
        const char* log;
        std::u16string want;
    } cases[] = {
        // The application also took the text after the caret; the text
        // before the span is untouched, so none of the user's text in front
        // is to be handed back.
        {"more than the span, all of it after the caret", u" (draft)",
         [start](sim::FieldState& s) {
             s.value.erase(static_cast<std::size_t>(start));
             s.caret = start;
         },
         "but the text before it is untouched — not an over-delete", kIntro + M16},
        // Three units are left, but they are the end of the span, not its
        // start: no Backspace is sent for what cannot be shown to be ours.
        {"three units short, left at the wrong end", u"",
         [start, span](sim::FieldState& s) {
             s.value.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(span - 3));
             s.caret = start + 3;
         },
         "the field shrank 3 unit(s) less than the span, but what is left cannot be shown to be ours",
         kIntro + u"et. " + M16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_field(kIntro + P16 + c.after_caret, false, start + span);
        faulty_range_delete(c.apply);
        const auto backspaces_before = desk.keys->poster->log().size();
        auto out = write();
        EXPECT_TRUE(out.merged);
        EXPECT_EQ(out.outcome, WriteOutcome::Pasted);
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_EQ(value(), c.want);
        for (std::size_t i = backspaces_before; i < desk.keys->poster->log().size(); ++i)
            EXPECT_NE(desk.keys->poster->log()[i].kind, platform::key_poster::SimKeystroke::Kind::Backspace);
    }
}

TEST_F(ContinuationWriter, UnaccountedRemovalStagesTheMergedPassage) {
    const int64_t start = static_cast<int64_t>(kIntro.size());
    struct Case {
        const char* name;
        std::function<void(sim::FieldState&)> apply;
        const char* log;
    } cases[] = {
        {"five units short", [start](sim::FieldState& s) {
             s.value.erase(static_cast<std::size_t>(start + 5));
             s.caret = start + 5;
         }, "the loss cannot be reconstructed"},
        {"over-delete that changed the text before the caret", [start](sim::FieldState& s) {
             s.value = u"X" + s.value.substr(1, static_cast<std::size_t>(start - 3));
             s.caret = start - 2;
         }, "the loss cannot be reconstructed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_field(kIntro + P16, false);
        faulty_range_delete(c.apply);
        const std::u16string after_delete = [&] {
            auto s = sim::FieldState{kIntro + P16, static_cast<int64_t>((kIntro + P16).size()), 0};
            c.apply(s);
            return s.value;
        }();
        auto out = write();
        EXPECT_TRUE(out.merged);
        EXPECT_EQ(out.outcome, WriteOutcome::ManualPaste);
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(value(), after_delete);  // nothing written over it
        EXPECT_EQ(desk.clipboard_text(), kMerged);  // the merged passage waits on the clipboard
    }
}

// Every doubt before the delete writes the new dictation alone and keeps
// the previous dictation.
TEST_F(ContinuationWriter, ChangedSpanFallsBackToTheNewDictation) {
    struct Case {
        const char* name;
        std::u16string field;
        std::string merged;
        const char* log;
    } cases[] = {
        {"a line break after it", kIntro + P16 + u"\n", kMerged, "the span before the caret changed — not merging"},
        {"edited since", kIntro + u"We met on Tuesday to plan the budget.", kMerged,
         "the span before the caret changed — not merging"},
        {"the merge dropped the new text", kIntro + P16, "we met on monday, to plan the budget",
         "merge dropped one side"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_field(c.field);
        auto out = write(c.merged);
        EXPECT_FALSE(out.merged);
        EXPECT_EQ(out.outcome, WriteOutcome::Pasted);
        EXPECT_TRUE(logged(c.log));
        const std::u16string v = value();
        EXPECT_EQ(v.substr(0, c.field.size()), c.field);  // the previous text is untouched
        EXPECT_NE(v.find(textunits::to_utf16(kNew)), std::u16string::npos);
    }
}

TEST_F(ContinuationWriter, ReplaceThatCannotBeConfirmedDeletesNothingMore) {
    open_field(kIntro + P16);
    // The field goes unreadable as soon as the ⌘V arrives.
    int hook = d->add_key_hook([this](const sim::KeyStroke& k) {
        if (k.key == "v") d->fail_reads_for(60s);
    });
    auto out = write();
    d->remove_key_hook(hook);
    d->fail_reads_for(0ms);
    EXPECT_EQ(out, (p::ContinuationWrite{true, WriteOutcome::PastedUnverified}));
    EXPECT_TRUE(logged("the field went unreadable after the replace — not deleting anything"));
    EXPECT_EQ(value(), kIntro + M16);  // the paste over the selection landed; nothing else happened
}

TEST_F(ContinuationWriter, AppendingAppIsUndoneThenDeletedExplicitly) {
    open_field(kIntro + P16);
    // This application pastes after the selection instead of over it.
    int hook = d->add_key_hook([this](const sim::KeyStroke& k) {
        if (k.key != "v") return;
        auto s = *d->field(field);
        s.caret += s.selection_length;
        s.selection_length = 0;
        d->set_field(field, s);
    });
    auto out = write();
    d->remove_key_hook(hook);
    EXPECT_TRUE(out.merged);
    EXPECT_TRUE(logged("pastes BESIDE a selection"));
    EXPECT_TRUE(logged("paste undone after"));
    EXPECT_EQ(value(), kIntro + M16);
}

TEST_F(ContinuationWriter, NoKeyboardOrNoFieldNeverDeletes) {
    open_field(kIntro + P16);
    contract.field = nullptr;
    auto alone = write();
    EXPECT_FALSE(alone.merged);
    EXPECT_TRUE(logged("could not read the field or the caret (field=unreadable, caret=known)"));
    EXPECT_EQ(value().substr(0, (kIntro + P16).size()), kIntro + P16);

    open_field(kIntro + P16);
    {
        std::lock_guard lock(state.keyboard_mutex);
        state.keyboard.reset();
    }
    auto out = write();
    EXPECT_FALSE(out.merged);
    EXPECT_EQ(out.outcome, WriteOutcome::ManualPaste);
    EXPECT_EQ(desk.clipboard_text(), kNew);
    EXPECT_EQ(value(), kIntro + P16);
}
