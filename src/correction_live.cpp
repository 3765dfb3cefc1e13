// The correction follower: one thread named "correction" that follows the
// last written dictation in its field, fed by one unbounded channel.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "chan.h"
#include "config.h"
#include "finalize/exit_hooks.h"
#include "hotkey_tap.h"
#include "correction.h"
#include "logging.h"
#include "textunits.h"
#include "textutil.h"

namespace correction {

namespace live {

// A one-shot latch shared through a shared_ptr by a waiting caller and the follower thread.
// Because done stays true once set, a give() that comes before wait() is not lost, and the
// predicate ignores spurious wakeups. wait() returns nothing, so a caller cannot tell an answer
// from a timeout.
struct Ack {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void give() {
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock l(m);
        cv.wait_for(l, limit, [&] { return done; });
    }
};

namespace {

// The largest field text, in elements of Chars, that begin() agrees to follow. A longer field is
// refused at once, without the remaining retries.
constexpr std::size_t kMaxFieldChars = 200000;

std::mutex g_timing_mutex;
Timing g_timing;

Timing timing() {
    std::lock_guard l(g_timing_mutex);
    return g_timing;
}

// The process-wide sender and the thread's life. Never destroyed: a key may
// arrive while the process exits.
struct Follower {
    // Guards sender, stopped and running, which deliver() and stop_thread() must see as one state.
    // The two atomics below are read without it.
    std::mutex m;
    std::optional<chan::Sender<Msg>> sender;
    bool stopped = false;  // after shutdown: messages are dropped
    bool running = false;  // the thread has not ended yet
    std::condition_variable ended;
    std::atomic<bool> following{false};
    std::atomic<uint64_t> handled{0};
};
Follower& follower() {
    static auto* f = new Follower;
    return *f;
}

// When the config source gives no 32-digit value, the id is built from random digits, with the
// version digit forced to 4 and the variant digit to 8, 9, a or b. For example, a '7' at position
// 16 gives 7 & 3 = 3 and becomes 'b'. The dashes then split it 8-4-4-4-12.
std::string fresh_dictation_id() {
    std::string hex = config::uuid_v4_hex().value_or("");
    if (hex.size() != 32) {
        std::random_device rd;
        std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd() ^ uint64_t(Clock::now().time_since_epoch().count()));
        hex = fmt::format("{:016x}{:016x}", gen(), gen());
        hex[12] = '4';
        hex[16] = "89ab"[(hex[16] - '0') & 3];
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

Snapshot snapshot_of(const platform::accessibility::FieldState& state) {
    Snapshot s;
    s.text = to_chars(textunits::to_utf8(state.value));
    if (const auto& r = state.selection) {
        // Negative offsets are clamped to zero before the cast to an unsigned type. Start and end
        // are converted to scalar counts separately and subtracted, so that the pair indexes
        // s.text even where a character takes several units of the field's own text.
        const auto loc = std::size_t(std::max<int64_t>(0, r->location));
        const auto len = std::size_t(std::max<int64_t>(0, r->length));
        const std::size_t start = textunits::scalars_before(state.value, loc);
        s.selection = std::make_pair(start, textunits::scalars_before(state.value, loc + len) - start);
    }
    return s;
}

// Following begins when the written text sits right before the caret.
std::optional<Tracked> begin(Msg& msg) {
    if (!msg.auto_learn) return std::nullopt;
    const Chars written = to_chars(msg.text);
    const std::size_t n = written.size();
    // A field read just after the write may not show it yet (its caret or
    // text lag behind): a few reads, a moment apart, before giving up.
    std::optional<Snapshot> snap;
    std::size_t caret = 0;
    // At most three reads with two pauses of 40 ms, so a failing match holds the follower thread
    // for about 80 ms plus the reads. Messages queue up meanwhile.
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        snap = read(msg.field);
        bool found = false;
        if (snap && snap->selection) {
            if (snap->text.size() > kMaxFieldChars) return std::nullopt;
            // The end of the selection serves as the caret, clamped to the text. With "Hi there. "
            // and the caret at 10, the trailing space is skipped to 9; a written "there." has n =
            // 6, so the comparison starts at 3 and the followed range is 3 to 9.
            caret = std::min(snap->selection->first + snap->selection->second, snap->text.size());
            while (caret > 0 && textutil::is_white_space(snap->text[caret - 1])) --caret;
            // The test caret >= n must come first: the subtraction is unsigned and would wrap for
            // a caret nearer the start than the text is long.
            found = caret >= n && snap->text.compare(caret - n, n, written) == 0;
        }
        if (found) break;
        if (attempt == 2) return std::nullopt;
    }
    const Chars& text = snap->text;
    Tracked t;
    t.dictation_id = fresh_dictation_id();
    t.language = std::move(msg.language);
    t.app = std::move(msg.app);
    t.category = category_of(t.app);
    t.base_url = std::move(msg.base_url);
    t.token = std::move(msg.token);
    t.field = std::move(msg.field);
    t.initial_text = text;
    t.start = caret - n;
    t.end = caret;
    t.started_at = Clock::now();
    // Moved last, because text refers into this snapshot and initial_text must be copied from it
    // before it is emptied.
    t.last = std::move(*snap);
    return t;
}

// Needs a followed dictation. It may reset followed, after which t dangles, so each reset is
// followed by a return; run() then copies the outcome into the following flag.
void on_key(std::optional<Tracked>& followed, const Msg& msg) {
    Tracked& t = *followed;
    if (msg.key == KeyClass::Pointer) {
        t.last.reset();  // the caret may have moved without a key
        return;
    }
    // One step reads the field and asks whether it still has the focus.
    auto state = axcaret::macos::read_field_state(t.field, true);
    // Losing the focus ends the following after one final capture, whose result no longer matters.
    // An unreadable field, below, ends it without a capture.
    if (state && state->focused == false) {
        capture(t, true);
        followed.reset();
        return;
    }
    if (!state) {
        followed.reset();
        return;
    }
    std::optional<Snapshot> snap = snapshot_of(*state);
    // The state the key acted on: the one read at the previous key when the
    // text has changed since (this key landed before the read), else the
    // field as it is now (the key has not landed yet, or changes no text).
    std::optional<Snapshot> previous = std::move(t.last);
    t.last = *snap;
    const Snapshot& before = previous && previous->text != snap->text ? *previous : *snap;
    // Other keys have already refreshed t.last above, so a caret moved by them is known at the
    // next key. They leave last_key_at alone and do not prolong the quiet period.
    if (msg.key == KeyClass::Other) return;
    // Set before the range is checked, so a text, erase or paste key outside the dictation also
    // restarts the quiet period.
    t.last_key_at = msg.at;
    const Mapping m = Detector::map(t, before.text);
    if (m.state == Mapping::State::Lost || !before.selection) return;
    const std::size_t caret = before.selection->first, len = before.selection->second;
    const std::size_t s = m.start, e = m.end;
    bool counts = false;
    if (len == 0) {
        // An erase at the very end of the range still takes its last character. With a range of 3
        // to 9, an erase at caret 9 is noted here, although counts stays false there; at caret 3
        // it acts on what comes before the dictation and is ignored.
        if (msg.key == KeyClass::Erase && s < caret && caret <= e) t.erased_inside = true;
        counts = s < caret && caret < e;
    } else {
        // Half-open ranges must overlap: for a dictation at 3 to 9, a selection of 0 to 3 only
        // touches it and does not count, while 2 to 4 does. A selection covering all of 3 to 9
        // also marks the whole as replaced, whichever counted key acts on it.
        counts = caret + len > s && caret < e;
        if (counts && caret <= s && caret + len >= e) t.whole_replaced = true;
    }
    if (!counts) return;
    switch (msg.key) {
        case KeyClass::Text:
            t.typed += msg.printable;
            if (len > 0) t.typed_over_selection = true;
            break;
        case KeyClass::Erase: t.erased_inside = true; break;
        case KeyClass::Paste: t.pasted = true; break;
        case KeyClass::Other:
        case KeyClass::Pointer: break;
    }
}

// The thread's loop, and the sole owner of followed, which therefore needs no lock. With nothing
// followed it blocks until a message comes; otherwise it wakes at a deadline to judge the field. A
// closed channel ends it.
void run(chan::Receiver<Msg> rx) {
    logging::set_thread_name("correction");
    std::optional<Tracked> followed;
    auto drop = [&] {
        followed.reset();
        follower().following = false;
    };
    for (;;) {
        std::optional<Msg> msg;
        if (!followed) {
            msg = rx.recv();
            if (!msg) break;
        } else {
            const Timing tm = timing();
            auto deadline = followed->started_at + tm.limit;
            // The earlier of the two deadlines wins. If the limit were 60 s and the quiet period 5
            // s, a key at 58 s would give min(60, 63) = 60 s, so typing cannot extend the limit.
            if (followed->last_key_at) deadline = std::min(deadline, *followed->last_key_at + tm.quiet);
            chan::RecvStatus status = chan::RecvStatus::Value;
            msg = rx.recv_for(std::max(deadline - Clock::now(), Clock::duration::zero()), status);
            if (status == chan::RecvStatus::Closed) break;
            if (status == chan::RecvStatus::Timeout) {
                const auto now = Clock::now();
                bool keep = true;
                // The overall limit is tested first, since it calls for a final capture, which
                // ends the following even when there is nothing to report.
                if (now >= followed->started_at + tm.limit) keep = capture(*followed, true);
                else if (followed->last_key_at && now >= *followed->last_key_at + tm.quiet)
                    keep = capture(*followed, false);
                if (!keep) drop();
                else followed->last_key_at.reset();
                // By now the last key time is cleared if following goes on. Otherwise its expired
                // deadline would make the next wait time out at once and the loop would spin.
                continue;
            }
        }
        switch (msg->kind) {
            case Msg::Kind::Track:
                if (followed) {
                    // The earlier dictation gets its final capture before begin() replaces it, so
                    // its correction is not lost to the new one.
                    capture(*followed, true);
                    drop();
                }
                followed = begin(*msg);
                if (followed)
                    logging::info("[correction] following the dictation ({} chars)", followed->end - followed->start);
                else
                    logging::info("[correction] the dictation cannot be tracked in this field");
                follower().following = followed.has_value();
                break;
            case Msg::Kind::Settle:
                if (followed) {
                    capture(*followed, true);
                    drop();
                }
                break;
            case Msg::Kind::Forget:
                if (followed) {
                    drop();
                    logging::info("[correction] Kelvor is replacing the text — tracking ends, nothing sent");
                }
                break;
            case Msg::Kind::Key:
                if (followed) {
                    on_key(followed, *msg);
                    follower().following = followed.has_value();
                }
                break;
        }
        // Counted before a waiting sender is let go, so that what it does
        // next sees this message as handled.
        ++follower().handled;
        if (msg->ack) msg->ack->give();
    }
    // Leaving the loop drops a followed dictation without a last capture; a caller that wants it
    // judged must settle() before shutdown().
    drop();
}

bool deliver(Msg msg);

// Waits behind messages already queued, up to the ack limit, and not at all when delivery fails.
// The shared Ack outlives a caller that gave up, so a late give() still has a valid object.
void post_and_wait(Msg::Kind kind) {
    auto ack = std::make_shared<Ack>();
    Msg msg;
    msg.kind = kind;
    msg.ack = ack;
    if (deliver(std::move(msg))) ack->wait(timing().ack);
}

// Returns whether the thread ended within the limit, and at once when none is running. The wait
// releases f.m, which the thread needs to clear running.
bool stop_thread(std::chrono::milliseconds limit, bool for_good) {
    auto& f = follower();
    std::unique_lock l(f.m);
    f.stopped = for_good;
    f.sender.reset();  // the channel closes: the thread ends after its current message
    return f.ended.wait_for(l, limit, [&] { return !f.running; });
}

// The first message starts the thread. The mutex is held through the send, so stop_thread() cannot
// remove the sender halfway. False means the message was not queued.
bool deliver(Msg msg) {
    auto& f = follower();
    std::lock_guard l(f.m);
    if (f.stopped) return false;
    if (!f.sender) {
        if (f.running) return false;  // the previous thread is still ending
        auto [tx, rx] = chan::make<Msg>();
        try {
            std::thread([rx = std::move(rx)]() mutable {
                run(std::move(rx));
                auto& fl = follower();
                std::lock_guard l2(fl.m);
                fl.running = false;
                fl.ended.notify_all();
            }).detach();
        } catch (const std::system_error& e) {
            logging::warn("[correction] the follower thread could not be started ({})", e.what());
            return false;
        }
        // Set after the thread has started, yet still under f.m: the thread clears running under
        // the same mutex, so its clearing cannot come first and be overwritten.
        f.running = true;
        f.sender = std::move(tx);
    }
    return f.sender->send(std::move(msg));
}

}  // namespace

void send(Msg msg) { (void)deliver(std::move(msg)); }

void key(uint8_t kind, std::size_t printable, Clock::time_point at) {
    Msg msg;
    msg.kind = Msg::Kind::Key;
    // A kind of 3, or a number not listed, becomes Other, which refreshes the snapshot but is not
    // counted as an edit.
    msg.key = kind == 0   ? KeyClass::Text
              : kind == 1 ? KeyClass::Erase
              : kind == 2 ? KeyClass::Paste
              : kind == 4 ? KeyClass::Pointer
                          : KeyClass::Other;
    msg.printable = printable;
    msg.at = at;
    send(std::move(msg));
}

std::optional<Snapshot> read(const axcaret::Element& field) {
    auto state = axcaret::macos::read_field_state(field, false);
    if (!state) return std::nullopt;
    return snapshot_of(*state);
}

// Returns whether to keep following. It reads the field afresh; finding nothing keeps a non-final
// capture going, while a rejection or a report ends the following either way.
bool capture(Tracked& t, bool final) {
    auto j = judge(t, read(t.field));
    switch (j.kind) {
        case Judgement::Kind::Nothing: return !final;
        case Judgement::Kind::Rejected:
            logging::info("[correction] not sent: {}", j.reason);
            return false;
        case Judgement::Kind::Report:
            logging::info("[correction] sending ({}, {} → {} chars)", j.payload->detection_method,
                          textunits::scalar_count(std::string_view(j.payload->written)),
                          textunits::scalar_count(std::string_view(j.payload->corrected)));
            report(std::move(*j.payload), t.base_url, t.token);
            return false;
    }
    return false;
}

bool shutdown(std::chrono::milliseconds limit) { return stop_thread(limit, true); }

void set_timing_for_tests(Timing t) {
    // The follower copies the timing before each wait, so a wait already under way keeps its old
    // deadline.
    std::lock_guard l(g_timing_mutex);
    g_timing = t;
}

// The handled count is not reset, so compare differences across resets rather than absolute
// values.
void reset_for_tests() {
    (void)stop_thread(std::chrono::seconds(5), false);
    auto& f = follower();
    std::lock_guard l(f.m);
    f.stopped = false;
}

bool following_for_tests() { return follower().following.load(); }
uint64_t handled_for_tests() { return follower().handled.load(); }

}  // namespace live

void track(bool auto_learn, axcaret::Element field, std::string_view text, std::string language,
           std::optional<std::string> bundle_id, std::string base_url, secret::SecretString token) {
    // Trimming is needed for a match: begin() skips white space before the caret, so a written
    // text ending in a space would not be found. A blank text returns here and leaves an earlier
    // dictation followed.
    const std::string_view written = textutil::trim_white_space(text);
    if (written.empty()) return;
    live::Msg msg;
    msg.kind = live::Msg::Kind::Track;
    msg.text = std::string(written);
    msg.language = std::move(language);
    msg.app = std::move(bundle_id);
    msg.base_url = std::move(base_url);
    msg.token = std::move(token);
    msg.field = std::move(field);
    msg.auto_learn = auto_learn;
    live::send(std::move(msg));
}

void forget() { live::post_and_wait(live::Msg::Kind::Forget); }
void settle() { live::post_and_wait(live::Msg::Kind::Settle); }

void install() {
    auto& slots = finalize::exit_hooks::slots();
    slots.correction_forget = [] { settle(); };
    slots.correction_track = [](bool auto_learn, axcaret::Element field, const std::string& text,
                                const std::string& language, const std::optional<std::string>& bundle_id,
                                const std::string& base_url, const secret::SecretString& token) {
        track(auto_learn, std::move(field), text, language, bundle_id, base_url, token);
    };
    // Keystrokes are queued without waiting for an answer, and the follower discards them while
    // nothing is followed.
    hotkey::macos::set_keystroke_sink([](const hotkey::macos::Keystroke& k) { live::key(k.kind, k.printable, k.at); });
}

}  // namespace correction
