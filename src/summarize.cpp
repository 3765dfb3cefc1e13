// The summary run: the limits checked before anything is sent, the request
// to "/v1/summarize-selection", and what the panel shows for each outcome.
// Also the summarize shortcut's entry.
#include "summarize.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "hotkey_tap.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "platform/accessibility.h"
#include "platform/framework.h"
#include "stt/engine.h"
#include "textunits.h"
#include "textutil.h"

namespace summarize::live {

// Claimed with `exchange(true)`; whoever got false back owns the run and must lower the flag
// again.
std::atomic<bool> SUMMARY_RUNNING{false};
// Raised by each new run and by Close, so a run can tell that it was closed by comparing its own
// number.
std::atomic<uint64_t> SUMMARY_GENERATION{0};
// Number of the latest state shown, 0 once the panel is closed or dismissed. Run numbers are
// incremented before use and start at 1, so 0 is free for that.
std::atomic<uint64_t> PANEL_GENERATION{0};

namespace {

constexpr std::string_view kPath = "/v1/summarize-selection";
constexpr uint64_t kTimeoutSecs = 120;
// A summary is a few lines of JSON.
constexpr std::size_t kMaxReply = 1024 * 1024;

std::mutex g_shown_mutex;
// Filled from a successful answer until a button takes it, Close is pressed or a new run starts.
// Run and button threads both reach it, hence the mutex.
std::optional<Shown> g_shown;

// Why the request gave no answer.
struct PostError {
    // Decides the sentence the user sees: Unreachable becomes Offline, Status 413 becomes TooLong,
    // the rest becomes Failed.
    enum class Kind { Unreachable, Status, Other } kind = Kind::Other;
    int status = 0;
    std::string text;  // for the log
};

// What a readable answer said.
struct Answer {
    // NoSummary is the default so that a missing, blank or wrongly typed summary needs no branch
    // of its own.
    enum class Kind { Summary, TooShort, Empty, NoSummary } kind = Kind::NoSummary;
    std::string summary;
};

// Makes one attempt and blocks until it ends. The address is checked before the token is put into
// a header, and that order has to stay.
std::expected<Answer, PostError> post(const std::string& body, const secret::SecretString& token) {
    std::string base = auth::server_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + std::string(kPath);
    // The device token goes to the platform only.
    if (!pinning::is_platform(url))
        return std::unexpected(PostError{PostError::Kind::Other, 0,
                                         fmt::format("{} failed: {} is not the platform", kPath, url)});
    auto client = http::client_for(url, kTimeoutSecs, kMaxReply);
    if (!client)
        return std::unexpected(PostError{PostError::Kind::Other, 0, fmt::format("no HTTP client: {}", client.error())});
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + std::string(token.view())}, {"Content-Type", "application/json"}};
    req.body = body;
    auto res = client->send(req);
    if (!res) {
        // Failing to connect and running out of time both count as unreachable, so the user is
        // told to check the connection.
        const auto kind = res.error().is_connect() || res.error().is_timeout() ? PostError::Kind::Unreachable
                                                                               : PostError::Kind::Other;
        return std::unexpected(PostError{kind, 0, fmt::format("{} failed: {}", kPath, res.error().with_causes())});
    }
    // A redirect such as 302 is an error here just like 500. The status is kept because `run`
    // treats 413 apart.
    if (res->status < 200 || res->status > 299)
        return std::unexpected(
            PostError{PostError::Kind::Status, res->status, fmt::format("{} HTTP {}", kPath, res->status)});
    auto parsed = jsonutil::parse(res->body);
    if (!parsed)
        return std::unexpected(PostError{PostError::Kind::Other, 0,
                                         fmt::format("unreadable {} body: {}", kPath, textutil::excerpt(parsed.error()))});
    const nlohmann::json& reply = *parsed;
    Answer a;
    // Valid JSON that is no object, such as `[]`, skips the lookups and stays NoSummary.
    if (reply.is_object()) {
        // Looked at before the summary: a reply with "too_short" and a summary counts as TooShort.
        // An unknown reason is ignored and the summary is still read.
        const auto reason = reply.find("reason");
        if (reason != reply.end() && reason->is_string()) {
            if (*reason == "too_short") return Answer{Answer::Kind::TooShort, {}};
            if (*reason == "empty") return Answer{Answer::Kind::Empty, {}};
        }
        const auto summary = reply.find("summary");
        if (summary != reply.end() && summary->is_string()) {
            // Controls of the answer never reach the panel, the clipboard or a field.
            const std::string clean = textutil::writable_text(summary->get_ref<const std::string&>());
            // Trimmed after the cleaning, so a summary of which only white space is left counts as
            // none.
            std::string trimmed(textutil::trim_white_space(clean));
            if (!trimmed.empty()) return Answer{Answer::Kind::Summary, std::move(trimmed)};
        }
    }
    return a;
}

}  // namespace

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Summary: return "summary";
        case Outcome::NothingSelected: return "nothing_selected";
        case Outcome::TooShort: return "too_short";
        case Outcome::TooLong: return "too_long";
        case Outcome::Offline: return "offline";
        case Outcome::Failed: return "failed";
    }
    return "failed";
}

// No sentence means that `finish` leaves the panel alone; `run` draws the summary itself.
std::optional<std::string_view> outcome_sentence(Outcome o) {
    switch (o) {
        case Outcome::Summary: return std::nullopt;
        case Outcome::NothingSelected: return "Select some text to summarize.";
        case Outcome::TooShort: return "Select more text to summarize.";
        case Outcome::TooLong: return "Select less text to summarize.";
        case Outcome::Offline: return "Couldn\u2019t reach Tovira. Check your connection.";
        case Outcome::Failed: return "Couldn\u2019t summarize this.";
    }
    return std::nullopt;
}

// An `ordered_json` keeps the order of insertion, so the assignments below must stay alphabetical,
// "after" before "before" included. A new key goes in at its place.
nlohmann::ordered_json request_body(const Picked& picked, const std::string& language) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // Without an application id the name is not sent either.
    if (picked.app) {
        stt::AppRef ref;
        ref.id = *picked.app;
        ref.name = picked.name;
        // Its keys come sorted already.
        if (auto app = ref.to_json(); app && app->is_object()) body["app"] = *app;
    }
    body["context"] = {{"after", polish::first_chars(picked.after)}, {"before", polish::last_chars(picked.before)}};
    body["language"] = language;
    body["length"] = "short";
    body["text"] = picked.text;
    return body;
}

std::optional<Shown> shown_summary() {
    std::lock_guard lock(g_shown_mutex);
    return g_shown;
}

void store_shown(Shown shown) {
    std::lock_guard lock(g_shown_mutex);
    g_shown = std::move(shown);
}

// Comparing and removing happen under one lock, so of two quick presses, say Copy and Replace, one
// gets the summary and the other finds nothing.
std::optional<Shown> take_shown(uint64_t generation) {
    std::lock_guard lock(g_shown_mutex);
    if (!g_shown || g_shown->generation != generation) return std::nullopt;
    std::optional<Shown> out = std::move(g_shown);
    // Moving out of an optional leaves it engaged, with `generation` still readable. Without the
    // reset a second press under the same number would match and receive an emptied summary.
    g_shown.reset();
    return out;
}

void clear_shown() {
    std::lock_guard lock(g_shown_mutex);
    g_shown.reset();
}

// Ends a run that has nothing to display but a sentence; for a summary it only writes the log
// line.
void finish(platform::framework::AppHandle& app, uint64_t generation, Outcome outcome) {
    logging::info("[summarize] outcome {}", outcome_name(outcome));
    if (auto sentence = outcome_sentence(outcome)) panel::message(app, generation, std::string(*sentence));
}

// Claims the flag, takes a number, checks the text, shows the loading state, posts, and then
// checks the number again before showing a result. It waits for the network, so it must not be
// called on the main thread.
void run(platform::framework::AppHandle& app, Picked picked) {
    // Test and claim are one atomic step, so of two threads arriving together just one goes on.
    if (SUMMARY_RUNNING.exchange(true)) {
        logging::info("[summarize] already running");
        return;
    }
    // Whatever happens below, the flag goes down at the end.
    struct Lower {
        // Declared after the claim, so a refused second call does not lower the flag of the run
        // still under way.
        ~Lower() { SUMMARY_RUNNING = false; }
    } lower;
    const uint64_t g = ++SUMMARY_GENERATION;
    // The panel may still show the previous summary for a moment; with the slot empty, a Copy
    // pressed then does nothing.
    clear_shown();

    if (textutil::trim_white_space(picked.text).empty()) {
        finish(app, g, Outcome::NothingSelected);
        return;
    }
    // The limit itself is allowed: 60000 passes, 60001 is refused without a request.
    if (textunits::scalar_count(std::string_view(picked.text)) > kMaxChars) {
        finish(app, g, Outcome::TooLong);
        return;
    }
    panel::show(app, g, panel::Loading{});

    // Used only when there is no application state to read the setting from.
    std::string language = "en";
    if (auto state = app.try_state<app::AppState>()) language = state->settings_copy().language;
    const auto token = auth::current_device_token();
    if (!token) {
        logging::warn("[summarize] no bearer \u2014 not sent");
        finish(app, g, Outcome::Failed);
        return;
    }
    // Asked first because the counts walk the whole texts and would be computed even with the
    // level off. Sizes are logged, not the selected text.
    if (logging::enabled(logging::Level::Info))
        logging::info("[summarize] selection {} chars, context {} before / {} after, editable {}",
                      textunits::scalar_count(std::string_view(picked.text)),
                      textunits::scalar_count(std::string_view(picked.before)),
                      textunits::scalar_count(std::string_view(picked.after)), picked.editable);

    // A selection that is not UTF-8 goes with U+FFFD in its place.
    const auto answer =
        post(request_body(picked, language).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
             *token);

    // Close raises the number while the request is out: a run holding 5 then finds 6 and drops its
    // answer. This stands before the error handling so that a failure does not reopen the panel
    // either.
    if (SUMMARY_GENERATION.load() != g) {
        // Closed meanwhile: the panel is gone and stays gone.
        logging::info("[summarize] outcome closed");
        return;
    }
    if (!answer) {
        const PostError& e = answer.error();
        logging::warn("[summarize] {}", e.text);
        // The server can refuse a text that passed the check against `kMaxChars`; 413 then gives
        // the same sentence as the local limit.
        if (e.kind == PostError::Kind::Unreachable) finish(app, g, Outcome::Offline);
        else if (e.kind == PostError::Kind::Status && e.status == 413) finish(app, g, Outcome::TooLong);
        else finish(app, g, Outcome::Failed);
        return;
    }
    switch (answer->kind) {
        case Answer::Kind::Summary: {
            logging::info("[summarize] {} chars of summary", textunits::scalar_count(std::string_view(answer->summary)));
            finish(app, g, Outcome::Summary);
            // Read now because the next statement moves `picked` away.
            const bool editable = picked.editable;
            // Kept before the panel can show its buttons.
            store_shown(Shown{std::move(picked), answer->summary, &app, g});
            panel::summary(app, g, answer->summary, editable);
            break;
        }
        // Only the server decides that a text is too short; there is no lower limit on this side.
        case Answer::Kind::TooShort:
            finish(app, g, Outcome::TooShort);
            break;
        // The selection was not blank when it was sent, so this shows the general failure and not
        // "Select some text".
        case Answer::Kind::Empty:
            logging::info("[summarize] nothing to summarize");
            finish(app, g, Outcome::Failed);
            break;
        case Answer::Kind::NoSummary:
            logging::warn("[summarize] an answer with no summary");
            finish(app, g, Outcome::Failed);
            break;
    }
}

// Tries the editable selection first, since only that one allows Replace, then a read-only
// selection, and last reports that nothing is selected.
void from_shortcut(platform::framework::AppHandle& app) {
    if (auto selection = polish::live::capture()) {
        run(app, polish::live::for_summary(std::move(*selection)));
        return;
    }
    // No editable field holds a selection: read what the focused element of
    // another application has selected, for a summary without Replace.
    auto ax = platform::accessibility::system();
    if (auto focused = axcaret::macos::focused_element(); focused && ax) {
        const auto pid = ax->pid_of(focused);
        if (pid && *pid >= 1 && *pid != static_cast<int>(::getpid())) {
            if (auto text = axcaret::macos::selected_text(focused)) {
                // Field, range and surrounding text keep their defaults, so the request carries
                // empty context.
                Picked p;
                p.editable = false;
                p.pid = *pid;
                p.text = std::move(*text);
                p.app = focus::macos::running_app_string(*pid, "bundleIdentifier");
                if (p.app) p.name = focus::macos::running_app_string(*pid, "localizedName");
                run(app, std::move(p));
                return;
            }
        }
    }
    // Nothing selected anywhere.
    if (SUMMARY_RUNNING.exchange(true)) {
        logging::info("[summarize] already running");
        return;
    }
    // A fresh number also protects the new message: if message 4 is followed by message 5 within
    // three seconds, the timer of 4 finds 5 and does not hide it.
    const uint64_t g = ++SUMMARY_GENERATION;
    clear_shown();
    finish(app, g, Outcome::NothingSelected);
    // Ends the claim made above; left up, it would turn away every later summary as "already
    // running".
    SUMMARY_RUNNING = false;
}

}  // namespace summarize::live

namespace summarize {

void install() {
    app::session_hooks().summarize_from_shortcut = [](platform::framework::AppHandle& app) {
        try {
            // A thread of its own keeps the hook's caller from waiting on the request. It is
            // detached and holds `app` by reference, so the handle must outlive it.
            logging::spawn_named("summarize-shortcut", [&app] { live::from_shortcut(app); }).detach();
        } catch (const std::system_error& e) {
            // Covers a thread that could not be started; an exception thrown inside the thread
            // would not arrive here.
            logging::warn("[summarize] the summary could not be started ({})", e.what());
        }
    };
}

}  // namespace summarize
