// Words waiting to be learned. A word the platform learned from a correction,
// or one the user typed on the dictionary screen, is not saved at once: it
// waits five seconds on a small card above the overlay pill ("Learned", the
// word, Undo). When the window passes it is committed; Undo withdraws it (and
// deletes the platform's copy of a platform-learned word). Words wait in one
// first-in-first-out queue and the card shows the oldest; only its window
// runs. Whatever still waits at quit is committed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictionary.h"
#include "platform/panels.h"
#include "secret.h"

namespace platform::framework {
class AppHandle;
}

namespace dictsave {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kWindow{5};

// The platform's copy of a learned word, kept for a later deletion.
struct PlatformEntry {
    std::string id;
    std::string base_url;
    std::string token;
};

// Where a committed word goes in dictionary.json: its misheard form and its
// source.
struct LocalSave {
    std::optional<std::string> misheard;
    dictionary::DictSource source = dictionary::DictSource::Manual;
};

// What committing does: keep the platform's copies (nothing to send) and,
// when present, save the word locally.
struct Save {
    std::vector<PlatformEntry> platform;
    std::optional<LocalSave> local;
};

// One waiting word.
struct Pending {
    std::string word;                       // trimmed
    std::optional<std::string> misheard;    // trimmed, none when empty
    Save save;
    std::optional<Clock::time_point> queued_at;  // its window's start; none while behind others
    uint64_t seq = 0;
};

// What the queue needs of the rest of the program. Every member may be left
// empty: an empty `add` or `delete_learned` fails with "not available", an
// empty `changed` emits nothing, without `post_main` no card is shown (there
// is no main thread to show it on), an empty `spawn` starts a detached thread, an empty `now` reads the steady
// clock.
struct Services {
    std::function<std::expected<void, std::string>(const std::string& word, const std::optional<std::string>& misheard,
                                                   dictionary::DictSource source)>
        add;
    std::function<std::expected<void, std::string>(const std::string& base, const secret::SecretString& token,
                                                   const std::string& id)>
        delete_learned;
    // "dictionary-changed" to every page.
    std::function<void()> changed;
    // A word whose save failed: the user is told, naming it.
    std::function<void(const Pending& word, const std::string& error)> failed;
    // Whether the application handle exists (before it, proposals commit at once).
    std::function<bool()> ready;
    // The main thread's queue; the card is built and changed there only.
    std::function<void(std::function<void()>)> post_main;
    // A background thread for an Undo and for a platform deletion.
    std::function<void(std::function<void()>)> spawn;
    std::function<Clock::time_point()> now;
};

// The queue, its committer and its card. The program has one (`queue()`);
// tests make their own with their own services.
class Queue {
public:
    explicit Queue(Services services);
    ~Queue();  // stops and joins the committer when it runs
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void set_services(Services services);

    // Any thread.
    void propose(const std::string& word, const std::optional<std::string>& misheard, Save save);
    // Carries out a word's save, then tells the pages.
    void commit(const Pending& p);
    // Posts the card for `p` (or its hiding) to the main thread.
    void show(std::optional<Pending> p);
    // Starts the committer thread (once).
    void start();
    // The committer's step: commits the front word when its window has
    // passed, repeatedly; true when it committed something.
    bool commit_due();
    // Wakes the committer (a test moved its clock).
    void wake();
    // The card's Undo: withdraws the word the card shows, on a new thread.
    void undo_pressed();
    // Withdraws the waiting word with that number; nothing when it is gone.
    void undo_seq(uint64_t seq);
    // Takes every waiting word, in queue order, and commits each.
    void commit_all();

    std::vector<Pending> waiting() const;
    uint64_t shown_seq() const;
    // The card's panel once built (main thread), else null.
    std::shared_ptr<platform::panels::View> panel() const;

private:
    struct Card;
    void show_now(const std::optional<Pending>& p);
    void delete_platform_copies(const Pending& p);
    void emit_changed();
    Clock::time_point now() const;
    Services services() const;
    void post(std::function<void()> task);
    void spawn(std::function<void()> task);
    void run_committer();

    mutable std::mutex services_mutex_;
    Services services_;
    mutable std::mutex mutex_;  // the queue, `seq` and the stop flag
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    uint64_t next_seq_ = 1;
    bool stop_ = false;
    std::thread committer_;
    std::atomic<uint64_t> shown_{0};
    std::shared_ptr<Card> card_;  // main thread only
};

// The event that tells the pages a word was not saved:
// {"word", "misheardAs" (null when none), "error"}.
inline constexpr const char* kSaveFailedEvent = "dictionary-save-failed";
// The event that tells the pages the unreadable dictionary file was kept
// aside: {"keptAs": its new name}.
inline constexpr const char* kKeptAsideEvent = "dictionary-unreadable";

// The program's queue.
Queue& queue();
// Services of the running program: the dictionary's add, the
// platform deletion, "dictionary-changed" and the main thread of `app`.
Services app_services(platform::framework::AppHandle& app);
// The set-up's part: registers the application, starts the committer and
// sends the dictionary screen's words through the card.
void start(platform::framework::AppHandle& app);
// The quit's part: every waiting word is committed.
void commit_at_quit();
// The application is going: nothing reaches it any more, and later
// proposals commit at once.
void detach();

void propose(const std::string& word, const std::optional<std::string>& misheard, Save save);

}  // namespace dictsave
