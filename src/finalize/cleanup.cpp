/*
 * Asks a language model to tidy a text and decides whether the answer may replace that text.
 * run_guarded_with_baseline starts guarded_pass on a detached thread and waits on a shared Handoff
 * until the deadline. The pass puts the answer through the loop, drift and meaning checks in that
 * order, asks once more where one fails, and returns either the accepted answer or the text as
 * sent with a reason. The model receives text, while the drift and meaning checks compare its
 * answer with baseline.
 */
#include "finalize/cleanup.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "finalize/guards.h"
#include "logging.h"
#include "textutil.h"

namespace finalize::cleanup {

namespace {

// Whole seconds are shortened for the log: 20000 ms reads 20s, 1500 ms stays 1500ms.
std::string written(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// What the waiting caller and the clean-up thread share.
struct Handoff {
    // Guards outcome and ended; abandoned is atomic because the pass reads it between model calls
    // without this lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<CleanupOutcome> outcome;
    bool ended = false;  // the thread is done, with or without an outcome
    std::atomic<bool> abandoned{false};
};

}  // namespace

bool drifted(std::string_view baseline, std::string_view answer, bool continued, styles::GuardFamily family) {
    using G = styles::GuardFamily;
    // Keeping fewer than a fifth of the content stems is drift whatever the family; the tighter
    // tests below apply only when continued is set.
    if (guards::kept_under(baseline, answer, 5)) return true;
    if (!continued) return false;
    switch (family) {
        // With 20 baseline words, 5 word edits give 0.25 and pass, while 6 give 0.30 and count as
        // drift.
        case G::Strict: return guards::divergence_too_high(baseline, answer, 0.25f);
        // Edits are not counted here: rewording passes as long as half of the baseline's stems
        // survive.
        case G::Rewrite: return guards::kept_under(baseline, answer, 2);
        default: return guards::divergence_too_high(baseline, answer, 0.55f);
    }
}

CleanupOutcome guarded_pass(const std::string& text, const std::string& baseline, bool continued,
                            styles::GuardFamily family, const ModelCall& model, const std::atomic<bool>& abandoned) {
    if (abandoned.load()) return CleanupOutcome::fallback(text, "timeout");

    // Every model call goes through here: none once the caller gave up, and a
    // blank answer is no answer.
    auto ask = [&]() -> std::optional<std::string> {
        // The flag is looked at before a call, so a call already running is not interrupted.
        if (abandoned.load() || !model) return std::nullopt;
        auto answer = model(text);
        if (!answer || textutil::trim_white_space(*answer).empty()) return std::nullopt;
        return answer;
    };

    auto answer = ask();
    if (!answer) return CleanupOutcome::fallback(text, "failed");

    if (auto phrase = guards::detect_loop(*answer)) {
        std::size_t words = 1;
        for (char c : *phrase) words += c == ' ';
        logging::warn("[cleanup] loop-guard: a {}-word phrase repeats \u2014 re-asking", words);
        auto retry = ask();
        if (!retry || guards::detect_loop(*retry)) {
            logging::warn("[cleanup] loop-guard: retry still loops \u2014 offline text");
            return CleanupOutcome::fallback(text, "loop");
        }
        answer = std::move(retry);
    }

    if (family != styles::GuardFamily::LoopOnly) {
        if (drifted(baseline, *answer, continued, family)) {
            logging::warn("[cleanup] divergence-guard: drifted ({} family) \u2014 re-asking", styles::family_name(family));
            auto retry = ask();
            // A retry is a new answer, so it has to pass the loop check again as well as the check
            // that caused it.
            if (!retry || guards::detect_loop(*retry) || drifted(baseline, *retry, continued, family)) {
                logging::warn("[cleanup] divergence-guard: retry still diverged \u2014 offline text");
                return CleanupOutcome::fallback(text, "diverged");
            }
            answer = std::move(retry);
        }
        if (auto reason = guards::meaning_violation(baseline, *answer)) {
            logging::warn("[cleanup] meaning-guard: {} \u2014 re-asking", *reason);
            auto retry = ask();
            if (!retry || guards::detect_loop(*retry) || drifted(baseline, *retry, continued, family) ||
                guards::meaning_violation(baseline, *retry)) {
                logging::warn("[cleanup] meaning-guard: retry still violates \u2014 offline text");
                // Reports the first answer's violation, even when the retry failed a different
                // check.
                return CleanupOutcome::fallback(text, *reason);
            }
            answer = std::move(retry);
        }
    }

    // A view into answer, which must stay untouched until the copy is made below.
    const std::string_view trimmed = textutil::trim_white_space(*answer);
    if (trimmed == baseline) return CleanupOutcome::fallback(text, "unchanged");
    return CleanupOutcome{std::string(trimmed), {}, true};
}

CleanupOutcome run_guarded_with_baseline(const std::string& text, const std::string& baseline, bool continued,
                                         styles::GuardFamily family, ModelCall model,
                                         std::chrono::milliseconds deadline) {
    auto handoff = std::make_shared<Handoff>();
    // Taken before the thread starts, so the start-up time counts against the deadline.
    const auto started = std::chrono::steady_clock::now();
    try {
        // Everything is captured by value because the thread may outlive the caller; the shared
        // handoff lives until the last side lets go.
        std::thread([handoff, text, baseline, continued, family, model = std::move(model)] {
            std::optional<CleanupOutcome> outcome;
            // An exception leaving a thread function would terminate the process, so it ends here
            // and the caller is still woken, without an outcome.
            try {
                outcome = guarded_pass(text, baseline, continued, family, model, handoff->abandoned);
            } catch (const std::exception& e) {
                logging::error("[cleanup] the clean-up thread failed: {}", e.what());
            } catch (...) {
                logging::error("[cleanup] the clean-up thread failed");
            }
            std::lock_guard lock(handoff->mutex);
            handoff->outcome = std::move(outcome);
            handoff->ended = true;
            handoff->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        logging::error("[cleanup] could not start the clean-up thread: {}", e.what());
        std::lock_guard lock(handoff->mutex);
        // No thread will ever signal, so this spares the caller the full wait.
        handoff->ended = true;
    }

    std::optional<CleanupOutcome> outcome;
    {
        std::unique_lock lock(handoff->mutex);
        // The predicate covers spurious wake-ups and a pass that ended before the wait began.
        handoff->cv.wait_until(lock, started + deadline, [&] { return handoff->ended; });
        if (handoff->ended) outcome = std::move(handoff->outcome);
        // From here a pass still running makes no further model call, and its
        // late outcome is dropped with the handoff.
        handoff->abandoned.store(true);
    }
    if (outcome) return std::move(*outcome);
    logging::warn("[cleanup] timed out after {} \u2014 delivering offline text", written(deadline));
    return CleanupOutcome::fallback(text, "timeout");
}

}  // namespace finalize::cleanup
