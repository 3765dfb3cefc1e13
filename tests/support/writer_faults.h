// The writer's fault matrix and its fixture, shared by the writer's tests
// and the finalization pipeline's: a simulated desktop with one front
// application and a focused field, the simulated keyboard and clipboard,
// the user's own clipboard (a text item with its rich twin and an image
// item), and a virtual clock that the writer's polls and the delayed
// restore run on. Each row scripts one fault and says what must follow.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "finalize/contract.h"
#include "finalize/pipeline_clipboard.h"
#include "finalize/pipeline_write.h"
#include "keyboard.h"
#include "platform/accessibility.h"
#include "platform/desktop_keys_sim.h"
#include "platform/desktop_sim.h"
#include "platform/key_poster.h"
#include "platform/key_events.h"
#include "platform/pasteboard.h"
#include "platform/workspace.h"
#include "textunits.h"

namespace testsupport::writer {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace sim = platform::desktop_sim;
namespace pb = platform::pasteboard;
namespace kp = platform::key_poster;
using finalize::pipeline::WriteOutcome;

// Virtual time. Sleeps of the driver thread (the one that runs the writer)
// move time on and run what is scheduled; sleeps of other threads (the
// delayed restores, the workers) wait until the driver or `advance` gets
// there.
//
// Time moves in steps, from one due time to the next: a worker's wake-up or
// a scheduled action. At each step the workers whose time has come go first,
// and the clock waits (really, bounded) until every worker is done with what
// it had to do by then, asleep on the clock at a later time or finished;
// only then does an action due at that time run, or time move on. So a
// restore due at 630 ms has acted before a paste scheduled at 1 800 ms
// lands, and one due at 1 800 ms before the paste too, however the threads
// are scheduled.
class VirtualClock : public finalize::pipeline::WaitClock {
public:
    // `workers`: how many workers are alive, counted from before each one
    // starts (one not yet at its first sleep counts) until it has finished.
    explicit VirtualClock(std::function<std::size_t()> workers)
        : workers_(std::move(workers)), driver_(std::this_thread::get_id()) {}

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(m_);
        return t_;
    }
    void sleep_until(std::chrono::steady_clock::time_point target) override {
        if (std::this_thread::get_id() == driver_) {
            const auto from = now();
            if (target > from) advance(std::chrono::duration_cast<milliseconds>(target - from));
            return;
        }
        std::unique_lock lock(m_);
        const auto asleep = asleep_.insert(target);
        cv_.notify_all();  // an advance may be waiting for this worker
        // A real bound so that a forgotten advance cannot hang a thread.
        cv_.wait_for(lock, 20s, [&] { return t_ >= target; });
        asleep_.erase(asleep);
    }
    // Moves time on by `d`, step by step as above, running each scheduled
    // action when its time comes.
    void advance(milliseconds d) {
        std::unique_lock lock(m_);
        const auto end = t_ + d;
        for (;;) {
            settle(lock);
            if (auto due = scheduled_.begin(); due != scheduled_.end() && due->first <= t_) {
                auto action = std::move(due->second);
                scheduled_.erase(due);
                lock.unlock();
                action();
                lock.lock();
                continue;
            }
            if (t_ >= end) break;
            auto next = end;
            if (!scheduled_.empty()) next = std::min(next, scheduled_.begin()->first);
            if (auto woken = asleep_.upper_bound(t_); woken != asleep_.end()) next = std::min(next, *woken);
            t_ = next;
            cv_.notify_all();
        }
        auto tick = on_tick_;
        const auto elapsed = std::chrono::duration_cast<milliseconds>(t_ - origin_);
        lock.unlock();
        if (tick) tick(elapsed);
    }
    // Runs `action` when the virtual time is `offset` past the origin.
    void at(milliseconds offset, std::function<void()> action) {
        std::lock_guard lock(m_);
        scheduled_.emplace(origin_ + offset, std::move(action));
    }
    // Called after every advance with the time since the origin.
    void on_tick(std::function<void(milliseconds)> tick) {
        std::lock_guard lock(m_);
        on_tick_ = std::move(tick);
    }
    // The origin of `at` and of the tick times: now.
    void start() {
        std::lock_guard lock(m_);
        origin_ = t_;
    }
    milliseconds elapsed() {
        std::lock_guard lock(m_);
        return std::chrono::duration_cast<milliseconds>(t_ - origin_);
    }

private:
    // Until every worker alive sleeps on the clock past now. A worker's end
    // is not signalled: it is looked for every millisecond.
    void settle(std::unique_lock<std::mutex>& lock) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (workers_() > std::size_t(std::distance(asleep_.upper_bound(t_), asleep_.end()))) {
            if (std::chrono::steady_clock::now() > limit) return;
            cv_.wait_for(lock, 1ms);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point t_{std::chrono::hours(1)};
    std::chrono::steady_clock::time_point origin_{std::chrono::hours(1)};
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> scheduled_;
    // The due times of the workers asleep on the clock.
    std::multiset<std::chrono::steady_clock::time_point> asleep_;
    std::function<void(milliseconds)> on_tick_;
    std::function<std::size_t()> workers_;
    std::thread::id driver_;
};

// The delayed restores that have started and not finished: the writer's
// workers, the only threads besides the driver that sleep on its clock.
inline std::size_t restores_alive() {
    const uint64_t finished = finalize::pipeline::restores_finished_for_tests();
    return std::size_t(finalize::pipeline::restores_started_for_tests() - finished);
}

inline constexpr int kPid = 4242;       // the dictation's application
inline constexpr int kOtherPid = 5151;  // where the user moves to

// One desktop for one test. Installs itself as the process-wide
// accessibility, workspace, keys and pasteboard, and the writer's clock.
struct Desk {
    std::shared_ptr<sim::Desktop> desktop = sim::Desktop::create();
    std::shared_ptr<platform::desktop_keys_sim::SimKeys> keys;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(restores_alive);
    std::optional<keyboard::KeyboardHandle> keyboard;
    sim::ElementId field = 0;
    std::vector<pb::Item> user_items;
    uint64_t restores_before = 0;

    explicit Desk(std::u16string value = u"Dear team,", int64_t caret = -1) {
        platform::accessibility::set_system(desktop->accessibility());
        platform::workspace::set_system(desktop->workspace());
        keys = platform::desktop_keys_sim::install(desktop);
        keyboard::Limits limits;
        limits.key_hold = 1ms;
        limits.paste = 5s;
        limits.type_base = 5s;
        keyboard::set_limits_for_tests(limits);
        keyboard::cgevent_pid::reset_for_tests();
        keyboard = keyboard::KeyboardHandle::create(keys->poster);
        finalize::pipeline::reset_pending_restore_for_tests();
        finalize::pipeline::set_wait_clock_for_tests(clock);
        const int64_t at = caret < 0 ? int64_t(value.size()) : caret;
        field = desktop->put_front_field({kPid, "org.example.Editor", "Editor"}, std::move(value), at);
        desktop->launch({kOtherPid, "org.example.Chat", "Chat"});
        user_items = {{{"UTF8_STRING", "user's own note"}, {"text/html", "<b>user's own note</b>"}},
                      {{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}}};
        keys->board->other_app_copies(user_items);
        restores_before = finalize::pipeline::restores_finished_for_tests();
    }
    ~Desk() {
        // Let every delayed restore of this desk act before the desk goes.
        clock->advance(2s);
        settle_restores();
        keyboard.reset();
        finalize::pipeline::set_wait_clock_for_tests(nullptr);
        finalize::pipeline::reset_pending_restore_for_tests();
        keyboard::set_limits_for_tests(keyboard::Limits{});
        pb::set_general_for_tests(nullptr);
        kp::set_system_for_tests(nullptr);
        platform::key_events::set_system_for_tests(nullptr);
        platform::workspace::set_system(nullptr);
        platform::accessibility::set_system(nullptr);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // Waits (really, bounded) until every delayed restore started so far
    // has finished.
    bool settle_restores() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (finalize::pipeline::restores_finished_for_tests() < finalize::pipeline::restores_started_for_tests()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Waits (really, bounded) until `n` delayed restores in all have finished.
    bool wait_restores_finished(uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (finalize::pipeline::restores_finished_for_tests() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The 600 ms after a write pass, and the restore has acted.
    bool pass_restore_window() {
        clock->advance(finalize::pipeline::kRestoreDelay + 1ms);
        return settle_restores();
    }

    // The write target: the focused field of the dictation's application.
    finalize::Contract contract() {
        finalize::Contract c;
        c.field = axcaret::macos::focused_element();
        c.pid = kPid;
        c.id = 7;
        c.bundle_id = "org.example.Editor";
        return c;
    }
    std::string value() { return textunits::to_utf8(desktop->field(field)->value); }
    // Brings the other application to the front with a field of its own.
    sim::ElementId other_app_takes_focus() {
        return desktop->put_front_field({kOtherPid, "org.example.Chat", "Chat"}, u"", 0);
    }
    // The ⌘V key-downs the keyboard posted.
    int pastes_posted() {
        int n = 0;
        for (auto& k : keys->poster->log())
            if (k.kind == kp::SimKeystroke::Kind::Key && k.down && (k.flags & kp::kCommandFlag)) ++n;
        return n;
    }
    std::optional<std::string> clipboard_text() { return keys->board->text(); }
    // What a late ⌘V does when it finally arrives: the clipboard's text at the caret.
    void late_paste_lands() {
        if (auto t = keys->board->text()) desktop->insert_text_utf8(*t);
    }
};

// What the clipboard must hold once the restore window has passed.
enum class Clip {
    UserBack,   // the user's own items, every type, in order
    Text,       // the dictated text, for a manual ⌘V
    OtherCopy,  // what another application copied meanwhile
};

// What the field must show.
enum class Field {
    TextOnce,   // the dictated text, exactly once more than before
    Unchanged,  // nothing was written
    Changed,    // the application reshaped what was pasted
};

inline const std::string kText = "the report is ready";
inline const std::vector<pb::Item> kOtherCopy = {{{"UTF8_STRING", "copied in another app"}}};

struct Row {
    const char* name;
    // Before the write: faults, focus, the contract.
    std::function<void(Desk&, finalize::Contract&)> before;
    // After the write, inside the 600 ms before the restore.
    std::function<void(Desk&)> after;
    WriteOutcome want;
    Field field;
    Clip clipboard;
    int pastes = -1;  // the ⌘Vs posted; -1: not checked
    // The write comes after the dictation's application had to be brought
    // back to the front (the contract's reactivated flag).
    bool app_switch = false;
};

inline std::vector<Row> writer_fault_rows() {
    using K = kp::SimPoster::PasteFault;
    auto none = [](Desk&, finalize::Contract&) {};
    auto unreadable_after_paste = [](Desk& d) {
        d.desktop->add_key_hook([desktop = d.desktop.get()](const sim::KeyStroke& k) {
            if (k.key == "v") desktop->fail_reads_for(60s);
        });
    };
    return {
        {"clean paste", none, nullptr, WriteOutcome::Pasted, Field::TextOnce, Clip::UserBack, 1},
        {"⌘V dropped once, the repost lands",
         [](Desk& d, finalize::Contract&) { d.keys->poster->set_next_paste_fault(K::Drop); }, nullptr,
         WriteOutcome::Pasted, Field::TextOnce, Clip::UserBack, 2},
        {"every ⌘V dropped: typed instead",
         [](Desk& d, finalize::Contract&) {
             d.keys->poster->set_next_paste_fault(K::Drop);
             d.clock->on_tick([&d](milliseconds) { d.keys->poster->set_next_paste_fault(K::Drop); });
         },
         nullptr, WriteOutcome::TypedFallback, Field::TextOnce, Clip::UserBack, 3},
        {"⌘V late: lands after the repost, the extra copy is taken out",
         [](Desk& d, finalize::Contract&) {
             d.keys->poster->set_next_paste_fault(K::Drop);
             d.clock->at(1300ms, [&d] { d.late_paste_lands(); });
         },
         nullptr, WriteOutcome::Pasted, Field::TextOnce, Clip::UserBack, 2},
        {"⌘V duplicated by the application",
         [](Desk& d, finalize::Contract&) { d.keys->poster->set_next_paste_fault(K::Duplicate); }, nullptr,
         WriteOutcome::Pasted, Field::TextOnce, Clip::UserBack, 1},
        {"field unreadable after the ⌘V", [=](Desk& d, finalize::Contract&) { unreadable_after_paste(d); }, nullptr,
         WriteOutcome::PastedUnverified, Field::TextOnce, Clip::UserBack},
        {"field unreadable from the start",
         [](Desk& d, finalize::Contract&) { d.desktop->fail_reads_for(60s); }, nullptr,
         WriteOutcome::PastedUnverified, Field::TextOnce, Clip::UserBack},
        {"unreadable after an app switch: left on the clipboard",
         [=](Desk& d, finalize::Contract&) { unreadable_after_paste(d); }, nullptr, WriteOutcome::ManualPaste,
         Field::TextOnce, Clip::Text, -1, /*app_switch=*/true},
        {"focus moved to another app before the write",
         [](Desk& d, finalize::Contract&) { d.other_app_takes_focus(); }, nullptr, WriteOutcome::ManualPaste,
         Field::Unchanged, Clip::Text, 0},
        {"keyboard cannot post the ⌘V",
         [](Desk& d, finalize::Contract&) { d.keys->poster->set_post_failure(true); }, nullptr,
         WriteOutcome::ManualPaste, Field::Unchanged, Clip::Text},
        {"another app copies during the restore window", none,
         [](Desk& d) { d.keys->board->other_app_copies(kOtherCopy); }, WriteOutcome::Pasted, Field::TextOnce,
         Clip::OtherCopy},
        {"the user copies while the field is untouched: typed, the copy stays",
         [](Desk& d, finalize::Contract&) {
             d.keys->poster->set_next_paste_fault(K::Drop);
             d.clock->at(500ms, [&d] { d.keys->board->other_app_copies(kOtherCopy); });
         },
         nullptr, WriteOutcome::TypedFallback, Field::TextOnce, Clip::OtherCopy, 1},
        {"the clipboard refuses the staged text: typed",
         [](Desk& d, finalize::Contract&) { d.keys->board->fail_item_writes(1); }, nullptr,
         WriteOutcome::TypedFallback, Field::TextOnce, Clip::UserBack, 0},
        {"the user's clipboard cannot be read whole: typed, never staged over it",
         [](Desk& d, finalize::Contract&) { d.keys->board->fail_whole_reads(1); }, nullptr,
         WriteOutcome::TypedFallback, Field::TextOnce, Clip::UserBack, 0},
        {"the clipboard refuses and focus is elsewhere: history only",
         [](Desk& d, finalize::Contract&) {
             d.keys->board->fail_item_writes(1);
             d.other_app_takes_focus();
         },
         nullptr, WriteOutcome::HistoryOnly, Field::Unchanged, Clip::UserBack},
        {"the application shows the text with other white space",
         [](Desk& d, finalize::Contract&) {
             d.keys->poster->set_next_paste_fault(K::Drop);
             d.clock->at(100ms, [&d] { d.desktop->insert_text_utf8("\nthe  report\tis ready"); });
         },
         nullptr, WriteOutcome::Pasted, Field::TextOnce, Clip::UserBack, 1},
        {"a white-space-only change is no landing: reposted",
         [](Desk& d, finalize::Contract&) {
             d.keys->poster->set_next_paste_fault(K::Drop);
             d.clock->at(100ms, [&d] { d.desktop->insert_text_utf8("  "); });
         },
         nullptr, WriteOutcome::Pasted, Field::TextOnce, Clip::UserBack, 2},
        {"the application reshapes the pasted text",
         [](Desk& d, finalize::Contract&) {
             d.keys->poster->set_next_paste_fault(K::Drop);
             d.clock->at(100ms, [&d] { d.desktop->insert_text_utf8(" The report is ready."); });
         },
         nullptr, WriteOutcome::PastedUnverified, Field::Changed, Clip::UserBack},
    };
}

// Occurrences of `needle` in `hay` after white space is squeezed.
inline std::size_t occurrences(const std::string& hay, const std::string& needle) {
    return finalize::pipeline::count_squashed(finalize::pipeline::squash_ws(hay),
                                              finalize::pipeline::squash_ws(needle));
}

}  // namespace testsupport::writer
