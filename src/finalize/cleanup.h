// Guarded clean-up: a language model tidies a transcript under a hard
// deadline and a fixed sequence of guards (loop, drift, meaning), each with
// one retry. Whenever the model is slow, silent, loops, drifts or changes
// the meaning, the text as sent (the offline text) is delivered instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "styles.h"

namespace finalize::cleanup {

struct CleanupOutcome {
    std::string text;
    // Empty when the answer is delivered; otherwise "timeout", "failed",
    // "loop", "diverged", "author-shift", "invented-completion" or "unchanged".
    std::string reason;
    bool cleaned = false;

    static CleanupOutcome fallback(std::string_view text, std::string reason) {
        return CleanupOutcome{std::string(text), std::move(reason), false};
    }
    bool operator==(const CleanupOutcome&) const = default;
};

// One model request: the text in, an answer or none (failure). Shared with a
// detached thread, so it must be safe to call from any thread and to outlive
// the caller.
using ModelCall = std::function<std::optional<std::string>(const std::string& text)>;

// How long the caller waits for the guarded pass.
inline constexpr std::chrono::milliseconds kDeadline{20000};

// Runs the guarded pass on a detached thread and waits for it at most
// `deadline`; a pass still running then is abandoned (it makes no further
// model call) and the offline text comes back with reason "timeout".
CleanupOutcome run_guarded_with_baseline(const std::string& text, const std::string& baseline, bool continued,
                                         styles::GuardFamily family, ModelCall model,
                                         std::chrono::milliseconds deadline = kDeadline);

// Whether the answer drifted too far from the baseline for this family.
bool drifted(std::string_view baseline, std::string_view answer, bool continued, styles::GuardFamily family);

// The pass itself, run on the clean-up thread: at most four model calls,
// none once `abandoned` is raised.
CleanupOutcome guarded_pass(const std::string& text, const std::string& baseline, bool continued,
                            styles::GuardFamily family, const ModelCall& model, const std::atomic<bool>& abandoned);

}  // namespace finalize::cleanup
