// Thread "helper-suggest": every half second it decides whether to ask the
// platform for suggestions (new words heard, the pace, a hold after a
// failure, a retry from the page), sends the rolling transcript with the
// notes and the suggestions already shown, and hands the accepted ones or
// the failure to the helper window as events.
#include <fmt/format.h>

#include <thread>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "http.h"
#include "logging.h"
#include "meeting/helper.h"
#include "meeting/helper_listener.h"
#include "pinning.h"
#include "textunits.h"
#include "textutil.h"

namespace meeting::helper_listener {

namespace {

using SteadyClock = std::chrono::steady_clock;
using helper::HelperError;

// The stop flag is read between ticks, not during the sleep, so a stop that comes while the thread
// sleeps is noticed up to half a second later.
constexpr std::chrono::milliseconds kTick{500};
// Both paces count from the tick that started the last ask, not from its answer: a request that
// took 8 s leaves 10 of the 18.
constexpr std::chrono::seconds kPace{18};
constexpr std::chrono::seconds kPaceAfterOther{10};
constexpr std::chrono::seconds kAvailabilityHold{18};
constexpr uint64_t kRequestLimitSecs = 10;
constexpr std::string_view kSuggestPath = "/v1/meetings/helper/suggest";
// A reply holds at most a few suggestions of 140 characters and a topic.
constexpr std::size_t kMaxReply = 64 * 1024;
constexpr size_t kPreviousKept = 20;

// Guards g_timing, which a test may replace while a helper thread is starting.
std::mutex g_timing_mutex;
std::optional<SuggestTiming> g_timing;

// Returns a copy, so the lock is not held while the thread sleeps and a later change reaches only
// threads started after it.
SuggestTiming timing() {
    std::lock_guard lock(g_timing_mutex);
    if (g_timing) return *g_timing;
    return {[] { return SteadyClock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// A failed emit is only logged: an exception leaving the thread's body would end the process. The
// caller isn't told, so hold, pace and the kept suggestions go on as if the window had heard.
void emit_event(fw::AppHandle& app, const std::string& name, const fw::Json& payload) {
    try {
        app.emit(name, payload);
    } catch (const std::exception& e) {
        logging::debug("[helper] {} not sent: {}", name, e.what());
    }
}

// What one ask came to.
struct Outcome {
    // The kind says which field counts: response for Delivered, error for Failed, reason for
    // Unavailable, none for Stopped.
    enum class Kind { Delivered, Failed, Stopped, Unavailable } kind = Kind::Delivered;
    helper::SuggestResponse response;
    HelperError error;
    std::string reason;  // Unavailable

    static Outcome stopped() { return of(Kind::Stopped); }
    static Outcome unavailable(std::string reason) {
        Outcome o = of(Kind::Unavailable);
        o.reason = std::move(reason);
        return o;
    }
    static Outcome failed(HelperError error) {
        Outcome o = of(Kind::Failed);
        o.error = std::move(error);
        return o;
    }
    static Outcome delivered(helper::SuggestResponse response) {
        Outcome o = of(Kind::Delivered);
        o.response = std::move(response);
        return o;
    }

private:
    static Outcome of(Kind kind) {
        Outcome o;
        o.kind = kind;
        return o;
    }
};

// Everything of the ask that needs the application, under one use of it.
class Ask {
public:
    // Keeps references only, so an Ask must not outlive the call that made it; run_suggest builds
    // and runs it in one expression.
    Ask(fw::AppHandle& app, Shared& shared, const capture::StopFlag& stop) : app_(app), shared_(shared), stop_(stop) {}

    Outcome run() {
        std::optional<std::string> language;
        {
            // This use ends with the block, before any network work, so none is held during the
            // request; run_suggest takes another before it emits.
            app::AppUse use;
            if (!use) return Outcome::stopped();
            // Checked before the flags are cleared: when suggestions are unavailable, the words
            // already heard still count as new once the hold is over.
            if (auto reason = availability(app_)) return Outcome::unavailable(*reason);
            // Cleared before the transcript is copied, so a flag raised from here on survives for
            // a later tick; clearing after the copy could lose a line that came in between. A
            // failed request does not raise them again: the next ask then needs new words or a
            // retry.
            shared_.new_text.store(false, std::memory_order_release);
            shared_.other_spoke.store(false, std::memory_order_release);
            if (auto state = app_.try_state<app::AppState>())
                language = helper::primary_language(state->settings_copy().language);
        }
        const helper::SuggestRequest request = copy_request(std::move(language));
        // The last look at the flag before the request; a stop during the send takes effect once
        // run has returned.
        if (stopped()) return Outcome::stopped();

        auto token = auth::current_device_token();
        if (!token || token->view().empty()) return failure(HelperError::signed_out());

        // The path begins with a slash, so slashes at the end of the base are removed first to
        // avoid a doubled one.
        std::string base = auth::server_url();
        while (!base.empty() && base.back() == '/') base.pop_back();
        const std::string url = base + std::string(kSuggestPath);
        // The device token goes to the platform and nowhere else.
        if (!pinning::is_platform(url)) {
            logging::warn("[helper] {} is not the platform — nothing sent", url);
            return failure(HelperError::offline());
        }
        auto client = http::client_for(url, kRequestLimitSecs, kMaxReply);
        if (!client) {
            logging::warn("[helper] no HTTP client: {}", client.error());
            return failure(HelperError::offline());
        }
        http::Request out;
        out.method = "POST";
        out.url = url;
        out.headers = {{"Authorization", "Bearer " + std::string(token->view())},
                       {"Content-Type", "application/json"}};
        // The replace handler writes U+FFFD for invalid UTF-8 in the notes or the transcript; the
        // default one would throw out of the thread.
        out.body = helper::to_json(request).dump(-1, ' ', false, helper::Json::error_handler_t::replace);
        const auto sent = SteadyClock::now();
        auto reply = client->send(out);
        if (!reply) {
            logging::info("[helper] suggest failed: {}", reply.error().with_causes());
            // An answer past its cap came: the platform is not offline.
            if (reply.error().is_too_large()) return failure(HelperError::too_large(reply.error().message));
            return failure(HelperError::offline());
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent).count();
        // Redirects count as failures too: 200 and 299 pass, 304 does not.
        if (reply->status < 200 || reply->status > 299) {
            logging::info("[helper] suggest {} in {} ms: 0 suggestion(s)", reply->status, ms);
            return failure(HelperError::from_status(reply->status));
        }
        auto raw = helper::parse_response(reply->body);
        if (!raw) {
            logging::debug("[helper] unreadable suggestions: {}", textutil::excerpt(raw.error()));
            return failure(HelperError::unreadable());
        }
        // May hold no suggestion at all; that is still Delivered, and run_suggest decides whether
        // the window hears of it.
        Outcome done = Outcome::delivered(helper::accept(*raw));
        logging::info("[helper] suggest {} in {} ms: {} suggestion(s)", reply->status, ms,
                      done.response.suggestions.size());
        return done;
    }

private:
    bool stopped() const { return stop_->load(std::memory_order_acquire); }
    static Outcome failure(HelperError error) { return Outcome::failed(std::move(error)); }

    // Each lock alone, in this order: session id, notes, lines, previous.
    helper::SuggestRequest copy_request(std::optional<std::string> language) {
        helper::SuggestRequest request;
        {
            std::lock_guard lock(shared_.session_id_mutex);
            request.session_id = shared_.session_id;
        }
        {
            std::lock_guard lock(shared_.notes_mutex);
            // Trimmed before it is cut, so leading blanks don't use up the limit.
            request.notes =
                textunits::truncate_scalars(textutil::trim_white_space(shared_.notes), helper::kNotesLimit);
        }
        {
            std::lock_guard lock(shared_.lines_mutex);
            request.transcript.assign(shared_.lines.begin(), shared_.lines.end());
        }
        request.language = std::move(language);
        {
            std::lock_guard lock(shared_.previous_mutex);
            // Skips the oldest: with 23 kept, copying starts at index 3; with 12, at 0.
            const size_t from = shared_.previous.size() > kPreviousKept ? shared_.previous.size() - kPreviousKept : 0;
            request.previous.assign(shared_.previous.begin() + static_cast<std::ptrdiff_t>(from),
                                    shared_.previous.end());
        }
        return request;
    }

    fw::AppHandle& app_;
    Shared& shared_;
    const capture::StopFlag& stop_;
};

}  // namespace

void run_suggest(fw::AppHandle& app, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop) {
    const SuggestTiming clock = timing();
    auto stopped = [&] { return stop->load(std::memory_order_acquire); };
    std::optional<SteadyClock::time_point> last_ask;
    std::optional<SteadyClock::time_point> hold;

    if (stopped()) return;
    for (;;) {
        clock.sleep(kTick);
        if (stopped()) return;
        // One reading serves the whole round: the hold and the next pace both start here, however
        // long the ask takes.
        const auto now = clock.now();
        const bool new_text = shared->new_text.load(std::memory_order_acquire);
        const bool other_spoke = shared->other_spoke.load(std::memory_order_acquire);
        // Taken and cleared in one step, so a retry causes one ask, and one that arrives during an
        // ask waits for the next tick.
        const bool retry = shared->retry.exchange(false, std::memory_order_acq_rel);

        bool ask = false;
        // A retry passes over the hold, the pace and the need for new words, but Ask still checks
        // availability.
        if (retry) {
            ask = true;
        } else if (hold && now < *hold) {
            ask = false;
        } else if (!new_text) {
            ask = false;
        } else if (!last_ask) {
            ask = true;
        } else {
            // Whole seconds: 9.9 s counts as 9.
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *last_ask);
            // With the other side heard, 10 s after the last ask is enough and 9.9 s is not;
            // otherwise 18 s must have passed.
            ask = since >= kPace || (other_spoke && since >= kPaceAfterOther);
        }
        if (!ask) continue;

        Outcome outcome = Ask(app, *shared, stop).run();
        // An answer that arrives after the stop is dropped whole: no event, and nothing added to
        // the previous suggestions.
        if (outcome.kind == Outcome::Kind::Stopped || stopped()) return;

        app::AppUse use;
        if (!use) return;
        switch (outcome.kind) {
            case Outcome::Kind::Unavailable:
                // Not an error: the page learns it, and the next ask waits.
                emit_event(app, "helper-availability", fw::Json{{"suggestions", false}, {"reason", outcome.reason}});
                // The continue goes to the next tick without touching last_ask, as no request was
                // made; only the hold delays the next try.
                hold = now + kAvailabilityHold;
                continue;
            case Outcome::Kind::Failed:
                // last_ask is set below as well, so an ordinary ask waits for both the hold and
                // the pace.
                hold = now + outcome.error.hold();
                emit_event(app, "helper-error", outcome.error.to_json());
                break;
            case Outcome::Kind::Delivered: {
                const auto& accepted = outcome.response.suggestions;
                if (!accepted.empty()) {
                    // The lock ends with this block, before the event goes out.
                    std::lock_guard lock(shared->previous_mutex);
                    for (const auto& s : accepted) shared->previous.push_back(s.text);
                    // Drops from the front: 19 kept and 3 accepted make 22, so the oldest 2 leave.
                    if (shared->previous.size() > kPreviousKept)
                        shared->previous.erase(shared->previous.begin(),
                                               shared->previous.end() - static_cast<std::ptrdiff_t>(kPreviousKept));
                }
                // A topic alone is worth an event; an answer with neither sends nothing, yet still
                // counts for the pace.
                if (!accepted.empty() || !outcome.response.topic.empty())
                    emit_event(app, "helper-suggestions", helper::to_json(outcome.response));
                break;
            }
            case Outcome::Kind::Stopped: return;
        }
        last_ask = now;
    }
}

void set_suggest_timing_for_tests(std::optional<SuggestTiming> timing) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = std::move(timing);
}

}  // namespace meeting::helper_listener
