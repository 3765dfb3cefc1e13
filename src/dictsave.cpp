/*
 * Holds proposed words in a queue and saves, merges or withdraws them while a card on the main
 * thread shows the oldest. A proposal passes the dictionary's checks, then either commits at once
 * or joins the queue; from there the committer thread, an Undo or the quit removes it under
 * `mutex_`, so one word has one outcome. Saving, deleting and drawing happen after that lock is
 * released, on copies. Whatever reaches outside goes through the replaceable `Services`, so the
 * queue works with or without a running application.
 */
#include "dictsave.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app_session.h"
#include "autolearn.h"
#include "commands_inline.h"
#include "desktop_words.h"
#include "logging.h"
#include "platform/framework.h"
#include "popup.h"
#include "textutil.h"

namespace dictsave {

namespace {

std::string trimmed(std::string_view s) { return std::string(textutil::trim_white_space(s)); }

// A blank form becomes none: "  " trims to "" and yields nullopt, so later code need only test for
// presence.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t = trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// Equality that ignores case for ASCII letters only; other bytes must match exactly. "Berlin" and
// "berlin" are one word, "Über" and "über" are two.
bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The card's buttons all send one action to one target, declared once.
const popup::RuntimeClass& undo_target_class() {
    static const popup::RuntimeClass c{"KelvorLearnedUndoTarget", "NSObject", {"undo:"}};
    return c;
}

// The radius is half the height, which makes the card's ends full half circles; change the two
// together.
constexpr double kCardHeight = 48;
constexpr double kCardRadius = 24;

}  // namespace

// The card's views, made once on the main thread and kept.
struct Queue::Card {
    popup::View panel, effect, card, tint;
    popup::View learned, misheard, arrow, word, cancel, close, ring;
};

Queue::Queue(Services services) : services_(std::move(services)) {}

// The flag is set under `mutex_` so that the committer cannot miss it between testing `stop_` and
// starting to wait. Words still in the queue are not committed here; that takes `commit_all`.
Queue::~Queue() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (committer_.joinable()) committer_.join();
}

void Queue::set_services(Services services) {
    std::lock_guard lock(services_mutex_);
    services_ = std::move(services);
}

// Copies the clock function and calls it outside `services_mutex_`. Callers may hold `mutex_`
// here, so the lock order is `mutex_` first, then `services_mutex_`, and a supplied clock must not
// call back into the queue.
Clock::time_point Queue::now() const {
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(services_mutex_);
        clock = services_.now;
    }
    return clock ? clock() : Clock::now();
}

// Returns a copy, so a service can run for long, or replace the services itself, without holding
// the lock. A call already under way finishes with the set it copied.
Services Queue::services() const {
    std::lock_guard lock(services_mutex_);
    return services_;
}

// Without `post_main` the task is dropped, so a queue with no main thread simply shows no card.
void Queue::post(std::function<void()> task) {
    auto s = services();
    if (s.post_main) s.post_main(std::move(task));
}

void Queue::spawn(std::function<void()> task) {
    auto s = services();
    if (s.spawn) s.spawn(std::move(task));
    else std::thread(std::move(task)).detach();
}

void Queue::emit_changed() {
    if (auto s = services(); s.changed) s.changed();
}

void Queue::propose(const std::string& word_in, const std::optional<std::string>& misheard_in, Save save) {
    const std::string word = trimmed(word_in);
    if (word.empty()) return;
    const std::optional<std::string> misheard = trimmed_or_none(misheard_in);
    // Neither the card nor the file takes what is not one word on one line.
    auto fault = dictionary::entry_fault(word, misheard);
    // The form to be stored travels in `save.local` and may differ from the one shown on the card,
    // so it is judged too, before anything is queued or written.
    if (!fault && save.local) fault = dictionary::entry_fault(word, save.local->misheard);
    if (fault) {
        dictionary::log_refused("the word", word, *fault);
        return;
    }
    const auto s = services();
    if (!s.ready || !s.ready()) {
        // No card can be shown yet: the word is kept at once.
        commit(Pending{word, misheard, std::move(save), std::nullopt, 0});
        return;
    }
    std::optional<Pending> front;
    {
        std::lock_guard lock(mutex_);
        // A word already waiting is merged instead of queued twice. It keeps its first spelling,
        // its place, its number and its window's start: proposed at 0 s and again at 3 s, it still
        // falls due at 5 s.
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return same_word(p.word, word); });
        if (it != queue_.end()) {
            if (save.local) it->save.local = std::move(save.local);
            for (auto& e : save.platform) {
                // Platform copies are joined by id, so an Undo deletes each copy once, however
                // often the same one was proposed.
                const bool known = std::any_of(it->save.platform.begin(), it->save.platform.end(),
                                               [&](const PlatformEntry& k) { return k.id == e.id; });
                if (!known) it->save.platform.push_back(std::move(e));
            }
            if (!it->misheard) it->misheard = misheard;
        } else {
            // Only a word that enters an empty queue starts its window now. One behind others gets
            // its start when it reaches the front, so its five seconds run while the card shows
            // it.
            const bool first = queue_.empty();
            queue_.push_back(Pending{word, misheard, std::move(save),
                                     first ? std::optional<Clock::time_point>(now()) : std::nullopt, next_seq_++});
        }
        // The card is given the front word, not necessarily the new one. A merge may have added a
        // misheard form to it, and `show_now` works out the time it has left.
        front = queue_.front();
    }
    logging::info("[dictionary] \"{}\" waits {}s for an Undo", textutil::excerpt(word), kWindow.count());
    show(std::move(front));
    wake_.notify_all();
}

// Called without `mutex_`, since the save may write a file. By now the word has left the queue or
// never entered it, so a failed save is logged and reported through `failed`, not tried again. The
// pages are told of a change in either case.
void Queue::commit(const Pending& p) {
    if (p.save.local) {
        const auto s = services();
        auto added = s.add ? s.add(p.word, p.save.local->misheard, p.save.local->source)
                           : std::expected<void, std::string>(std::unexpected("the dictionary is not available"));
        if (added) {
            logging::info("[dictionary] saved \"{}\"", textutil::excerpt(p.word));
        } else {
            logging::warn("[dictionary] could not save \"{}\": {}", textutil::excerpt(p.word),
                          textutil::excerpt(added.error()));
            if (s.failed) s.failed(p, added.error());
        }
    }
    if (!p.save.platform.empty()) logging::info("[dictionary] kept the learned \"{}\"", textutil::excerpt(p.word));
    emit_changed();
}

// The task owns its copy of the word, so the main thread draws the card without touching the queue
// or its lock.
void Queue::show(std::optional<Pending> p) {
    post([this, p = std::move(p)] { show_now(p); });
}

// A running committer makes a second call do nothing; the check and the start share `mutex_`, so
// two callers cannot both start one.
void Queue::start() {
    std::lock_guard lock(mutex_);
    if (committer_.joinable()) return;
    committer_ = std::thread([this] {
        logging::set_thread_name("dictionary-committer");
        run_committer();
    });
}

// Taking and releasing the mutex closes a gap: the committer holds it from reading the clock until
// its wait begins. After this it either reads the moved clock or is already waiting and receives
// the notification.
void Queue::wake() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

bool Queue::commit_due() {
    bool any = false;
    for (;;) {
        Pending taken;
        std::optional<Pending> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || !queue_.front().queued_at) break;
            const auto t = now();
            // Exactly five seconds is enough: a word queued at 0 s stays at 4.9 s and goes at 5.0
            // s.
            if (t - *queue_.front().queued_at < kWindow) break;
            taken = std::move(queue_.front());
            queue_.pop_front();
            if (!queue_.empty()) {
                // The next word's window starts at the moment this one is taken, not when it was
                // proposed. With A proposed at 0 s and B at 2 s, A goes at 5 s and B at 10 s. Even
                // if the clock jumps a minute, B still gets its own window.
                if (!queue_.front().queued_at) queue_.front().queued_at = t;
                next = queue_.front();
            }
        }
        // Runs outside the lock, so proposals and Undos go on during the file write. The word is
        // already out of the queue, so an Undo arriving now finds nothing to withdraw.
        commit(taken);
        show(std::move(next));
        any = true;
    }
    return any;
}

// Sleeps until the front word is due, or without limit when none has a running window. Each
// wake-up, even a spurious one, recomputes the due time from the queue, so a word added or
// withdrawn meanwhile is taken into account.
void Queue::run_committer() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        std::optional<Clock::time_point> due;
        if (!queue_.empty() && queue_.front().queued_at) due = *queue_.front().queued_at + kWindow;
        if (due && now() >= *due) {
            // `commit_due` locks `mutex_` itself, and the mutex is not recursive, so it must be
            // released here.
            lock.unlock();
            commit_due();
            lock.lock();
            continue;
        }
        // The wait is measured on our clock: a test's clock moves only when
        // it says, and wakes us after.
        if (due) wake_.wait_for(lock, *due - now());
        else wake_.wait(lock);
    }
}

void Queue::undo_pressed() {
    // The number is read at the press, before the new thread starts. If the card moves on to
    // another word in between, the Undo still applies to the one the user saw.
    const uint64_t seq = shown_.load();
    if (seq == 0) return;
    spawn([this, seq] { undo_seq(seq); });
}

void Queue::undo_seq(uint64_t seq) {
    Pending taken;
    std::optional<Pending> next;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.seq == seq; });
        if (it == queue_.end()) return;  // committed in the meantime
        const bool was_front = it == queue_.begin();
        taken = std::move(*it);
        queue_.erase(it);
        if (!queue_.empty()) {
            // Withdrawing the front word starts the window of the one behind it. Withdrawing a
            // word further back leaves the front's window running, and the card is redrawn with
            // the time that remains.
            if (was_front && !queue_.front().queued_at) queue_.front().queued_at = now();
            next = queue_.front();
        }
    }
    wake_.notify_all();
    show(std::move(next));
    logging::info("[dictionary] \"{}\" undone — not saved", textutil::excerpt(taken.word));
    // A word without platform copies was only ever in the queue, so removing it there completes
    // the Undo.
    if (taken.save.platform.empty()) {
        emit_changed();
        return;
    }
    spawn([this, taken = std::move(taken)] { delete_platform_copies(taken); });
}

// A failed deletion is logged and the loop goes on to the remaining copies. The pages are told
// once, after the last attempt.
void Queue::delete_platform_copies(const Pending& p) {
    const auto s = services();
    for (const auto& e : p.save.platform) {
        auto done = s.delete_learned ? s.delete_learned(e.base_url, secret::SecretString(e.token), e.id)
                                     : std::expected<void, std::string>(std::unexpected("no platform client"));
        if (done)
            logging::info("[dictionary] the platform's \"{}\" ({}) deleted", textutil::excerpt(p.word),
                          textutil::excerpt(e.id));
        else
            logging::warn("[dictionary] could not delete the platform's \"{}\": {}", textutil::excerpt(p.word),
                          textutil::excerpt(done.error()));
    }
    emit_changed();
}

// Empties the queue in one step, so the committer and a late Undo find nothing and no word is
// saved twice. The saves run on the calling thread, windows notwithstanding.
void Queue::commit_all() {
    std::deque<Pending> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(queue_);
    }
    for (const auto& p : all) commit(p);
}

std::vector<Pending> Queue::waiting() const {
    std::lock_guard lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

uint64_t Queue::shown_seq() const { return shown_.load(); }

std::shared_ptr<platform::panels::View> Queue::panel() const { return card_ ? card_->panel : nullptr; }

// Main thread only, through `show`. The views are built on the first word and reused, so every
// property that depends on the word must be set again on each call.
void Queue::show_now(const std::optional<Pending>& p) {
    if (!p) {
        // Clearing the number first makes a press during the fade-out do nothing.
        shown_ = 0;
        if (card_) popup::fade_out(card_->panel);
        return;
    }
    double remaining = static_cast<double>(kWindow.count());
    if (p->queued_at) {
        const double passed = std::chrono::duration<double>(now() - *p->queued_at).count();
        // Keeps the rest within 0 to 5 seconds: 1.2 s passed leaves 3.8, and 6 s passed leaves 0
        // instead of a negative countdown.
        remaining = std::clamp(remaining - passed, 0.0, remaining);
    }
    auto kit = platform::panels::system();
    if (!card_) {
        auto c = std::make_shared<Card>();
        std::tie(c->panel, c->effect) = popup::hud_panel(280, kCardHeight, kCardRadius);
        std::tie(c->card, c->tint) = popup::glass_card(c->panel, c->effect, 280, kCardHeight, kCardRadius);
        // Never the key window: the text field the user types in keeps the keyboard.
        c->panel->set("can_become_key", false);
        c->panel->set("can_become_main", false);
        c->learned = popup::label("Learned", false, 13, 0);
        c->misheard = popup::label("", true, 15, 0);
        c->misheard->set("strikethrough", true);
        c->arrow = popup::label("→", true, 15, 0);
        c->word = popup::label("", false, 15, 0.23);
        auto undo = [this] { undo_pressed(); };
        c->cancel = popup::capsule(undo, "Cancel", false);
        c->cancel->set("accessibility_label", "Cancel: don't learn this");
        c->cancel->set("refuses_first_responder", true);
        std::tie(c->close, c->ring) = popup::countdown_button(undo, "Don't learn this");
        // Where no symbol image is drawn, the close button still shows its cross.
        c->close->set("text", "✕");
        for (const auto& b : {c->cancel, c->close}) {
            b->set("target_class", undo_target_class().name);
            b->set("action_name", "undo:");
        }
        // Our panels place their views by frame in the panel itself.
        for (const auto& v : {c->learned, c->misheard, c->arrow, c->word, c->cancel, c->close}) c->panel->add_child(v);
        card_ = std::move(c);
    }
    auto& c = *card_;
    shown_ = p->seq;

    // Left to right: "Learned", the misheard form struck through and an
    // arrow (when there is one), the word, Cancel and the ring.
    const auto line = [&](const popup::View& v, double x, double width, double height) {
        // Centres a view vertically, rounded to a whole coordinate: in the 48-high card a text 20
        // high sits at y = 14, the 32-high ring at 8.
        v->set("frame", nlohmann::json::array({x, std::round((kCardHeight - height) / 2), width, height}));
    };
    double x = 16;
    const double learned_w = std::ceil(kit->text_width("Learned", 13, 0));
    line(c.learned, x, learned_w, 18);
    x += learned_w + 10;
    const bool has_misheard = p->misheard.has_value();
    c.misheard->set("text", has_misheard ? *p->misheard : "");
    c.misheard->set("hidden", !has_misheard);
    c.arrow->set("hidden", !has_misheard);
    c.arrow->set("text", has_misheard ? "→" : "");
    if (has_misheard) {
        const double mw = std::ceil(kit->text_width(*p->misheard, 15, 0));
        line(c.misheard, x, mw, 20);
        x += mw + 6;
        const double aw = std::ceil(kit->text_width("→", 15, 0));
        line(c.arrow, x, aw, 20);
        x += aw + 6;
    } else {
        // With no misheard form both views shrink to zero width and `x` stays put, so the word
        // follows "Learned" directly and nothing remains of an earlier word.
        line(c.misheard, x, 0, 20);
        line(c.arrow, x, 0, 20);
    }
    c.word->set("text", p->word);
    const double ww = std::ceil(kit->text_width(p->word, 15, 0.23));
    line(c.word, x, ww, 20);
    x += ww + 12;
    // The capsule's own width, the third number of its frame, is kept; 80 stands in when it has no
    // frame array.
    const auto cancel_frame = c.cancel->get("frame");
    const double cw = cancel_frame.is_array() ? cancel_frame[2].get<double>() : 80;
    line(c.cancel, x, cw, popup::kButtonHeight);
    x += cw + 4;
    line(c.close, x, 32, 32);
    x += 32;
    // Comes to `x` plus 16, a right margin equal to the left one. With "Learned" 52 wide, a word
    // of 40, no misheard form and Cancel at 80, `x` runs 16, 78, 130, 214, 246 and the card is 262
    // wide.
    const double width = std::ceil((x - 16) + 32);

    c.panel->set("accessibility_label", has_misheard ? fmt::format("Learned: {} becomes {}", *p->misheard, p->word)
                                                     : fmt::format("Learned: {}", p->word));
    for (const auto& v : {c.effect, c.card, c.tint})
        v->set("frame", nlohmann::json::array({0, 0, width, kCardHeight}));
    popup::style_glass(c.panel, c.card, c.tint);
    popup::place_above_pill(c.panel, width, kCardHeight);
    popup::fade_in(c.panel);
    // Given both the time left and the full window, so a card redrawn midway continues its
    // countdown and does not restart it.
    popup::run_countdown(c.ring, remaining, static_cast<double>(kWindow.count()));
}

namespace {

// What needs no application: the dictionary file and the platform.
Services detached_services() {
    // `ready` and `post_main` stay empty, so a queue with these services commits proposals at once
    // and shows no card.
    Services s;
    s.add = [](const std::string& word, const std::optional<std::string>& misheard,
               dictionary::DictSource source) -> std::expected<void, std::string> {
        auto done = dictionary::add(word, misheard, source);
        if (!done) return std::unexpected(done.error());
        return {};
    };
    s.delete_learned = [](const std::string& base, const secret::SecretString& token, const std::string& id) {
        return autolearn::delete_learned(base, token, id);
    };
    return s;
}

}  // namespace

// Never destroyed, because detached threads hold a plain pointer to it and may still be running
// while the process ends.
Queue& queue() {
    // Lives to the end of the process, with its committer.
    static Queue* q = new Queue(detached_services());
    return *q;
}


// The committer, an Undo and a platform deletion run on threads of their
// own that may outlive the application at the quit: they reach it only while
// it is there.
Services app_services(platform::framework::AppHandle& app) {
    Services s = detached_services();
    s.changed = [&app] {
        app::AppUse use;
        if (use) app.emit("dictionary-changed", nullptr);
    };
    s.failed = [&app](const Pending& p, const std::string& error) {
        app::AppUse use;
        if (!use) return;
        // Reports the form that was to be stored, from the local save, not the one on the card.
        const auto& misheard = p.save.local ? p.save.local->misheard : std::nullopt;
        using Json = platform::framework::Json;
        app.emit(kSaveFailedEvent, Json{{"word", p.word},
                                        {"misheardAs", misheard ? Json(*misheard) : Json(nullptr)},
                                        {"error", desktop_words::say(error)}});
    };
    // Once the sessions are closed, new words skip the card and are committed directly.
    s.ready = [] { return !app::sessions_closed(); };
    s.post_main = [&app](std::function<void()> task) {
        app::AppUse use;
        if (use) app.post_to_main(std::move(task));
    };
    return s;
}

void start(platform::framework::AppHandle& app) {
    // The services come first, so the committer's first word already has the application to report
    // to.
    queue().set_services(app_services(app));
    queue().start();
    // A dictionary file that could not be read is kept aside by the next
    // save: the user hears where its words went.
    dictionary::set_kept_aside_sink([&app](const std::string& kept_as) {
        app::AppUse use;
        if (!use) return;
        app.emit("toast", platform::framework::Json(desktop_words::say(dictionary::kept_aside_sentence(kept_as))));
        app.emit(kKeptAsideEvent, platform::framework::Json{{"keptAs", kept_as}});
    });
    // Words typed on the dictionary screen wait on the card too.
    commands_inline::dictionary_store().propose = [](const std::string& word,
                                                     const std::optional<std::string>& misheard) {
        // The empty platform list means an Undo of a typed word has nothing to delete remotely; it
        // just leaves the queue.
        propose(word, misheard, Save{{}, LocalSave{trimmed_or_none(misheard), dictionary::DictSource::Manual}});
    };
}

void commit_at_quit() { queue().commit_all(); }

// Saving and platform deletion still work afterwards; what goes is the card and the events to the
// pages.
void detach() { queue().set_services(detached_services()); }

void propose(const std::string& word, const std::optional<std::string>& misheard, Save save) {
    queue().propose(word, misheard, std::move(save));
}

}  // namespace dictsave
