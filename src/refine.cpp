/*
 * Asks the platform for a clearer wording of freshly written text, keeps a usable answer as the
 * single current offer, and carries the user's decision through to the field and the outcome
 * report. A worker thread sends the request, stores the answer in the slot under a new generation
 * number, posts the panel to the main thread and then polls until the offer is settled. The
 * buttons run on threads of their own and find the offer by the generation the panel last showed.
 * These threads meet only at the mutex-guarded slot, so an offer must be taken out before it is
 * acted on or reported. The finalization reaches this code through the hooks that install() fills.
 */
#include "refine.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app.h"
#include "autolearn.h"
#include "axcaret.h"
#include "correction.h"
#include "finalize/exit_hooks.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "platform/framework.h"
#include "textunits.h"
#include "textutil.h"

namespace refine {

namespace fw = platform::framework;
using namespace std::chrono;

// Incremented before use, so the first offer is 1 and 0 stays free to mean that no panel has been
// shown.
std::atomic<uint64_t> REFINE_GENERATION{0};
// Set by panel::show on the main thread and read by the buttons. It can trail REFINE_GENERATION,
// because an offer gets its number before its panel is drawn.
std::atomic<uint64_t> REFINE_PANEL_GENERATION{0};

namespace {

// The offer on display.
struct Live {
    // Its field is watched for focus while the offer is up, and searched for the written text when
    // the offer is used.
    agent::Target target;
    std::string written;
    std::string new_text;
    // Empty when the answer carried no string id; the offer is still shown then.
    std::optional<std::string> refine_id;
    std::string base_url;
    secret::SecretString token;
    // Not owned. The code posts through it only while holding an app::AppUse.
    fw::AppHandle* app = nullptr;
    // Start of both the display limit and the reported shown_ms. It is set before the panel is
    // posted, so the main thread's delay counts as shown time.
    Clock::time_point offered_at;
    uint64_t generation = 0;
};

// The one hand-over point: whoever takes the offer out of the slot (a
// button, the watcher, a newer offer) decides its outcome and reports it;
// everyone else finds it gone or replaced and does nothing.
struct Slot {
    std::mutex m;
    std::optional<Live> live;
};
// Allocated once and never freed, so a detached thread still running at process exit finds a live
// mutex.
Slot& offer_slot() {
    static auto* s = new Slot;
    return *s;
}

// Takes the offer out when it is still generation `g`.
std::optional<Live> take(uint64_t g) {
    auto& s = offer_slot();
    std::lock_guard lock(s.m);
    // Check and removal share one lock. If a button and the watcher both call take(3), the first
    // gets the offer and the second finds the slot empty; once offer 4 has replaced it, take(3)
    // returns nothing either.
    if (!s.live || s.live->generation != g) return std::nullopt;
    // A plain move would leave the optional engaged with a moved-from offer; the exchange really
    // empties the slot.
    return std::exchange(s.live, std::nullopt);
}

std::mutex g_timing_mutex;
Timing g_timing;

// The module's threads, counted so that tests can wait for them.
struct Threads {
    std::mutex m;
    std::condition_variable idle;
    int running = 0;
};
Threads& threads() {
    static auto* t = new Threads;
    return *t;
}

// Nobody joins these threads, so `body` has to own what it uses or point to something that
// outlives it.
void spawn(std::string name, std::function<void()> body) {
    {
        // Counted before the thread starts, so a waiter cannot see zero in between. A report
        // started from an offer or button thread is likewise counted before its parent leaves.
        std::lock_guard lock(threads().m);
        ++threads().running;
    }
    std::thread([name = std::move(name), body = std::move(body)] {
        logging::run_guarded(name, body);
        std::lock_guard lock(threads().m);
        --threads().running;
        threads().idle.notify_all();
    }).detach();
}

// A suggestion is a dictation's length of JSON; an outcome's answer is
// not read at all.
constexpr std::size_t kMaxReply = 1024 * 1024;
constexpr std::size_t kMaxOutcomeReply = 64 * 1024;

// Removes every trailing slash, so that "base//" plus "/v1/refine" has a single slash at the join.
std::string without_trailing_slashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string status_text(int status) {
    const auto phrase = http::reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

// A missing key, a null and a value of another type all give nullopt, so an unexpected answer does
// not throw here.
std::optional<std::string> string_at(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Called once `g` has been taken, so the slot is either empty or holds another offer.
void hide_after(uint64_t g, fw::AppHandle* app) {
    if (!app) return;
    auto& s = offer_slot();
    std::lock_guard lock(s.m);
    // A newer offer keeps the panel up with its own suggestion. Posting
    // under the lock keeps this hide ahead of a newer offer's show.
    if (s.live && s.live->generation != g) return;
    app::AppUse use;  // the watch may end after the application went
    if (!use) return;
    // panel::hide compares `g` again on the main thread, where a newer show may have run by then.
    app->post_to_main([g] { panel::hide(g); });
}

// Blocks on the network, hence the separate thread. A failure is logged and the outcome dropped;
// there is no second try.
void send_report(const Live& offer, const std::string& outcome, uint64_t shown_ms) {
    auto item = autolearn::platform_url(offer.base_url, "refine", offer.refine_id);
    if (!item) {
        logging::warn("[refine] outcome {} not sent: {}", outcome, textutil::excerpt(item.error()));
        return;
    }
    const std::string url = *item + "/outcome";
    // The device token goes to the platform only.
    if (!pinning::is_platform(url)) {
        logging::warn("[refine] outcome {} not sent: {} is not the platform", outcome, textutil::excerpt(url));
        return;
    }
    auto client = http::client_for(url, 10, kMaxOutcomeReply);
    if (!client) {
        logging::warn("[refine] outcome {}: no HTTP client: {}", outcome, client.error());
        return;
    }
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + std::string(offer.token.view())},
                   {"Content-Type", "application/json"}};
    // For example {"outcome":"used","shown_ms":3200}.
    req.body = nlohmann::json{{"outcome", outcome}, {"shown_ms", shown_ms}}.dump();
    auto res = client->send(req);
    if (!res) {
        logging::warn("[refine] outcome {} failed: {}", outcome, res.error().with_causes());
        return;
    }
    if (res->status < 200 || res->status > 299) {
        logging::warn("[refine] outcome {} HTTP {}", outcome, status_text(res->status));
        return;
    }
    logging::info("[refine] outcome {} after {} ms", outcome, shown_ms);
}

// Reports what became of an offer, on a thread of its own; an offer
// without a refine id is not reported.
void report(Live offer, std::string outcome, Clock::duration elapsed) {
    if (!offer.refine_id) return;
    // Clamped at zero because a negative count would wrap to a huge unsigned number.
    const auto shown_ms = uint64_t(std::max<int64_t>(0, duration_cast<milliseconds>(elapsed).count()));
    spawn("refine-report", [offer = std::move(offer), outcome = std::move(outcome), shown_ms] {
        send_report(offer, outcome, shown_ms);
    });
}

// Where the written text lies right before the caret: its UTF-16 start and
// length, or why it is not there.
std::expected<axcaret::Range, std::string> written_before_caret(const agent::Target& target,
                                                                const std::string& written) {
    // Only reads the field, so each refusal below leaves the user's text as it was.
    if (!target.field) return std::unexpected(std::string("there is no field to replace in"));
    auto units = axcaret::macos::read_full_units(target.field);
    if (!units) return std::unexpected(std::string("the field's text cannot be read"));
    auto caret = axcaret::macos::selected_range_of(target.field);
    if (!caret) return std::unexpected(std::string("the caret cannot be read"));
    if (caret->length != 0) return std::unexpected(std::string("something else is selected"));
    const std::string not_before = "the pasted text is not before the caret";
    const int64_t size = int64_t(units->size());
    int64_t at = caret->location;
    // Text and caret come from two separate calls and the field may change between them; this
    // bound keeps the indexing below valid.
    if (at < 0 || at > size) return std::unexpected(not_before);
    // Not between the two halves of a surrogate pair.
    if (at > 0 && at < size && (*units)[at - 1] >= 0xD800 && (*units)[at - 1] <= 0xDBFF &&
        (*units)[at] >= 0xDC00 && (*units)[at] <= 0xDFFF)
        return std::unexpected(not_before);
    // Spaces the user put after the dictation stay where they are.
    while (at > 0 && textutil::is_white_space(char32_t((*units)[at - 1]))) --at;
    // Trimmed to match the caret position, which has just stepped back over white space. With "Hi
    // there." and two spaces before a caret at 11, `at` becomes 9, the wanted text is 9 units
    // long, and the result is start 0, length 9.
    const std::u16string want = textunits::to_utf16(textutil::trim_white_space(written));
    const int64_t len = int64_t(want.size());
    // An empty text would match anywhere, and a text longer than `at` would make the start
    // negative, which the cast turns into a huge index. Both are ruled out before the comparison.
    if (len == 0 || len > at || units->compare(std::size_t(at - len), std::size_t(len), want) != 0)
        return std::unexpected(not_before);
    return axcaret::Range{at - len, len};
}

void use_this(uint64_t g) {
    // The replacement reaches the application: the quit waits for it.
    app::AppUse use;
    // Checked before take(), so a press that comes too late leaves the offer untaken.
    if (!use) return;
    auto offer = take(g);
    if (!offer) return;
    // Measured before the replacement, so the time spent selecting and pasting is not counted as
    // shown time.
    const auto elapsed = Clock::now() - offer->offered_at;

    // Gives the reason why nothing was replaced, or nullopt on success. The old text is located,
    // then selected, then pasted over; a failed step ends the sequence.
    auto replace = [&]() -> std::optional<std::string> {
        auto range = written_before_caret(offer->target, offer->written);
        if (!range) return range.error();
        // Comes before the selection, and track() follows the paste, so tracking starts again with
        // the new text.
        correction::forget();
        auto selected = axcaret::macos::select_range_verified(offer->target.field, range->location, range->length);
        if (!selected) {
            return selected.error() == axcaret::SelectFailure::MayStillLand
                       ? std::string("the selection did not settle")
                       : std::string("the pasted text could not be selected");
        }
        std::shared_ptr<app::AppState> state = offer->app ? offer->app->try_state<app::AppState>() : nullptr;
        if (!state || !agent::paste_once(*state, offer->new_text, offer->target,
                                         agent::SelectionExpectation{*selected, *range}))
            return std::string("the replacement paste was refused");
        // Read now rather than at offer time, so a setting changed while the panel was up applies.
        const config::AppConfig settings = state->settings_copy();
        correction::track(settings.autoLearnEnabled, offer->target.field, offer->new_text, settings.language,
                          offer->target.bundle_id, offer->base_url, offer->token);
        return std::nullopt;
    };

    if (auto reason = replace()) {
        // A press that could not replace the text counts as dismissed; the reason goes to the log
        // only.
        logging::warn("[refine] not used: {}", *reason);
        hide_after(g, offer->app);
        report(std::move(*offer), "dismissed", elapsed);
        return;
    }
    // Comes before report(), which takes the offer by move.
    hide_after(g, offer->app);
    report(std::move(*offer), "used", elapsed);
}

// Leaves the field alone, so it needs no app::AppUse of its own; hide_after obtains one for the
// panel.
void keep_mine(uint64_t g) {
    auto offer = take(g);
    if (!offer) return;
    const auto elapsed = Clock::now() - offer->offered_at;
    hide_after(g, offer->app);
    report(std::move(*offer), "dismissed", elapsed);
}

void run_offer(fw::AppHandle* app, std::string base_url, secret::SecretString token, nlohmann::json body,
               std::string written, agent::Target target) {
    const std::string url = without_trailing_slashes(base_url) + "/v1/refine";
    // Checked before the token is put into a request.
    if (!pinning::is_platform(url)) {
        logging::warn("[refine] {} is not the platform — nothing asked", url);
        return;
    }
    auto client = http::client_for(url, 25, kMaxReply);
    if (!client) {
        logging::warn("[refine] no HTTP client: {}", client.error());
        return;
    }
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + std::string(token.view())}, {"Content-Type", "application/json"}};
    // Invalid UTF-8 in the dictation becomes the replacement character; the default handler would
    // throw.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto res = client->send(req);
    if (!res) {
        logging::warn("[refine] /v1/refine failed: {}", res.error().with_causes());
        return;
    }
    if (res->status < 200 || res->status > 299) {
        logging::warn("[refine] /v1/refine HTTP {}", status_text(res->status));
        return;
    }
    auto parsed = jsonutil::parse(res->body);
    if (!parsed) {
        logging::warn("[refine] /v1/refine returned an unreadable body: {}", textutil::excerpt(parsed.error()));
        return;
    }
    // The text is cleaned inside the parsed answer, so the comparison, the panel and the paste all
    // use the same cleaned string.
    nlohmann::json& answer = *parsed;
    // Controls of the suggestion never reach the panel or the user's field.
    if (answer.is_object())
        if (auto it = answer.find("text"); it != answer.end() && it->is_string())
            *it = textutil::writable_text(it->get_ref<const std::string&>());
    if (!answer.is_object()) {
        logging::warn("[refine] /v1/refine returned an unreadable body: not a JSON object");
        return;
    }

    // Only a JSON true counts as changed. The text must also differ after normalising: "See you."
    // against "See you" differs by a final full stop alone and is not offered.
    const auto changed = answer.find("changed");
    const std::optional<std::string> text = string_at(answer, "text");
    const bool offers = changed != answer.end() && changed->is_boolean() && changed->get<bool>() && text &&
                        !textutil::trim_white_space(*text).empty() &&
                        same_text::normalise(*text) != same_text::normalise(written);
    if (!offers) {
        if (string_at(answer, "reason") == std::optional<std::string>("too_long"))
            logging::info("[refine] too long to refine — nothing offered");
        else
            logging::info("[refine] no change offered");
        return;
    }

    Live live;
    live.target = std::move(target);
    live.written = written;
    live.new_text = *text;
    live.refine_id = string_at(answer, "refine_id");
    live.base_url = base_url;
    live.token = token;
    live.app = app;
    const uint64_t g = ++REFINE_GENERATION;
    live.generation = g;
    live.offered_at = Clock::now();
    // Copied first, because `live` is moved into the slot and another thread may take it as soon
    // as the lock is released.
    const std::string suggestion = live.new_text;
    const std::string id_text = textutil::excerpt(live.refine_id.value_or("none"));
    std::optional<Live> previous;
    {
        auto& s = offer_slot();
        std::lock_guard lock(s.m);
        // Swapping under the lock is also how the older offer is taken: its watcher then sees
        // another generation and ends. Its panel is not hidden, since the new suggestion is shown
        // in the same one.
        previous = std::exchange(s.live, std::move(live));
    }
    if (previous) {
        const auto elapsed = Clock::now() - previous->offered_at;
        report(std::move(*previous), "dismissed", elapsed);
    }
    const std::string body_text = string_at(body, "text").value_or(written);
    logging::info("[refine] offered {} chars for a {} char dictation (id {})", textunits::scalar_count(suggestion),
                  textunits::scalar_count(body_text), id_text);
    const Timing t = timing();
    {
        // Held just for the posting. Kept through the watch below, it would make a quit wait for
        // the whole showing.
        app::AppUse use;
        if (!use) return;
        app->post_to_main([suggestion, g, shown_for = t.shown_for] { panel::show(suggestion, g, shown_for); });
    }

    // Watch until a button, a newer offer, the focus leaving the field or
    // the end of the showing decides.
    for (;;) {
        // Read afresh on each pass. With the default 200 ms step, an offer left alone for 8
        // seconds is noticed up to about one step late.
        std::this_thread::sleep_for(timing().watch_step);
        axcaret::Element field;
        Clock::time_point offered_at;
        {
            auto& s = offer_slot();
            std::lock_guard lock(s.m);
            if (!s.live || s.live->generation != g) return;
            field = s.live->target.field;
            offered_at = s.live->offered_at;
        }
        // Asked outside the lock: an application that is slow to answer
        // must not hold up the buttons.
        const char* outcome = nullptr;
        // Only a definite "no focus" dismisses. An unknown answer or a missing field keeps the
        // watch going until the time is up.
        if (field && axcaret::macos::element_has_focus(field) == std::optional<bool>(false))
            outcome = "dismissed";
        else if (Clock::now() - offered_at >= timing().shown_for)
            outcome = "ignored";
        if (!outcome) continue;
        // A button or a newer offer may have won while the focus was being asked; then there is
        // nothing left to report.
        auto offer = take(g);
        if (!offer) return;
        const auto elapsed = Clock::now() - offer->offered_at;
        hide_after(g, app);
        report(std::move(*offer), outcome, elapsed);
        return;
    }
}

}  // namespace

std::optional<nlohmann::json> request_body(const std::string& written, const std::string& transcript,
                                           const stt::StyleContext& style, const std::string& language,
                                           const std::string& dictation_id,
                                           const std::optional<std::string>& refine_key) {
    if (textutil::trim_white_space(written).empty()) return std::nullopt;
    // Counts Unicode scalars, not bytes; exactly kMaxChars is still accepted.
    if (textunits::scalar_count(std::string_view(written)) > kMaxChars) return std::nullopt;
    // These five keys are always sent, with an empty tone_prompt when the style has none. The keys
    // added below are left out when they have no value.
    nlohmann::json body = {
        {"dictation_id", dictation_id},
        {"text", written},
        {"tone", style.style},
        {"tone_prompt", style.style_prompt.value_or("")},
        {"language", language},
    };
    if (!textutil::trim_white_space(transcript).empty()) body["transcript"] = transcript;
    if (style.translate_to) body["translate_to"] = *style.translate_to;
    if (style.polish) body["polish"] = *style.polish;
    if (style.app)
        if (auto app = style.app->to_json()) body["app"] = *app;
    if (refine_key && !refine_key->empty()) body["refine_key"] = *refine_key;
    return body;
}

void offer(fw::AppHandle& app, const std::string& base_url, const secret::SecretString& token,
           const nlohmann::json& body, const std::string& written, agent::Target target) {
    // Everything but the application handle is owned by the thread, since the caller's references
    // may be gone before the answer arrives. The lambda is mutable so that its copies can be moved
    // on.
    spawn("refine-offer", [app = &app, base_url, token, body, written, target = std::move(target)]() mutable {
        run_offer(app, std::move(base_url), std::move(token), std::move(body), std::move(written), std::move(target));
    });
}

void press_use_this() {
    // Read at the press, not in the new thread: a newer suggestion shown in between would
    // otherwise be accepted without the user having chosen it.
    const uint64_t g = REFINE_PANEL_GENERATION.load();
    if (g == 0) return;
    spawn("refine-use", [g] { use_this(g); });
}

void press_keep_mine() {
    // Fixed at the press for the same reason, so a late thread cannot dismiss a newer suggestion.
    const uint64_t g = REFINE_PANEL_GENERATION.load();
    if (g == 0) return;
    spawn("refine-keep", [g] { keep_mine(g); });
}

void install() {
    auto& slots = finalize::exit_hooks::slots();
    slots.refine_request_body = [](const std::string& written, const std::string& transcript,
                                   const stt::StyleContext& style, const std::string& language,
                                   const std::string& dictation_id, const std::optional<std::string>& refine_key) {
        return request_body(written, transcript, style, language, dictation_id, refine_key);
    };
    slots.refine_offer = [](fw::AppHandle& app, const std::string& base_url, const secret::SecretString& token,
                            const nlohmann::json& body, const std::string& written, axcaret::Element field,
                            uint32_t pid, const std::optional<std::string>& bundle_id) {
        // Packs the hook's separate field, bundle id and pid into the target that the offer keeps.
        offer(app, base_url, token, body, written, agent::Target{std::move(field), bundle_id, int32_t(pid)});
    };
}

Timing timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

void set_timing_for_tests(Timing t) {
    std::lock_guard lock(g_timing_mutex);
    // A watch already running picks this up on its next pass; a countdown already posted keeps its
    // old duration.
    g_timing = t;
}

bool wait_idle_for_tests(milliseconds limit) {
    std::unique_lock lock(threads().m);
    // Returns at once when nothing runs, and tests the count again after each wake-up.
    return threads().idle.wait_for(lock, limit, [] { return threads().running == 0; });
}

bool reset_for_tests(milliseconds limit) {
    // An offer whose answer arrives after the slot was emptied takes it
    // again and would be watched for its whole showing: the slot is emptied
    // until every thread has ended.
    const auto end = Clock::now() + limit;
    bool idle = false;
    // The slot is emptied at least once, even with a zero limit, and then about every 10 ms.
    // Offers dropped here are not reported.
    do {
        {
            auto& s = offer_slot();
            std::lock_guard lock(s.m);
            s.live.reset();
        }
        idle = wait_idle_for_tests(milliseconds(10));
    } while (!idle && Clock::now() < end);
    REFINE_GENERATION = 0;
    REFINE_PANEL_GENERATION = 0;
    set_timing_for_tests(Timing{});
    return idle;
}

namespace same_text {

// Serves only to compare texts. A single full stop goes, so "Wait..." becomes "Wait..", and empty
// input stays empty.
std::string normalise(std::string_view text) {
    std::string out = axcaret::normalize_ws(text);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

}  // namespace same_text

}  // namespace refine
