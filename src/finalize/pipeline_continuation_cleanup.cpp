// The clean-up of a dictation that continues the previous one: the previous
// passage and the new text are cleaned up together into one passage, and
// the guards judge the result against the two passages as they were said.
#include <memory>
#include <mutex>

#include "app.h"
#include "finalize/neighbours.h"
#include "finalize/pipeline_continuation.h"
#include "textutil.h"

namespace finalize::pipeline {

std::string merge_instruction(std::string_view capped_previous) {
    std::string out =
        "The document ALREADY contains this previous passage immediately before the new dictation (the same author "
        "dictated it moments ago): <previous>";
    out += capped_previous;
    out += "</previous>\n";
    out +=
        "The new text continues that passage into a single coherent piece of writing. Beautify the WHOLE passage like "
        "a rewrite, not a patch: repair the seam, fix grammar, punctuation, and transitions, and REPHRASE sentences on "
        "either side of the join whenever it makes the passage read more naturally. Do NOT simply glue the two texts "
        "together with a period — the combined result must read as one well-written passage. Keep every fact, name, "
        "number, and intent from both parts: nothing added, nothing dropped. Output ONLY the combined passage. The new "
        "dictated text to merge in follows immediately after this instruction.";
    return out;
}

cleanup::ModelCall continued_model_call(fw::AppHandle& app, uint64_t id, config::SttBackend backend,
                                        const std::optional<MlxLazy>& mlx, const std::string& level,
                                        const std::string& instruction, const std::optional<std::string>& fragment) {
    if (backend == config::SttBackend::Mlx && mlx) {
        return [id, level, instruction, fragment](const std::string& text) -> std::optional<std::string> {
            auto answer = neighbours::mlx_cleanup(id, text, level, instruction, fragment);
            if (!answer) return std::nullopt;
            return *answer;
        };
    }
    // The installed engine: only the text and the level reach it. The call
    // may outlive this dictation on the clean-up thread, so it holds the
    // state itself.
    std::shared_ptr<app::AppState> state = app.try_state<app::AppState>();
    return [state, level](const std::string& text) -> std::optional<std::string> {
        if (!state) return std::nullopt;
        std::lock_guard lock(state->engine_mutex);
        if (!state->engine) return std::nullopt;
        std::string answer = state->engine->cleanup(text, level);
        if (textutil::trim_white_space(answer).empty()) return std::nullopt;
        return answer;
    };
}

cleanup::CleanupOutcome run_cleanup_continued(fw::AppHandle& app, uint64_t id, config::SttBackend backend,
                                              const std::optional<MlxLazy>& mlx, const std::string& new_text,
                                              const styles::StyleSpec& style,
                                              const continuation::PreviousDictation& previous) {
    std::string instruction = merge_instruction(continuation::cap_prev(previous.text));
    if (style.prompt) instruction = *style.prompt + "\n\n" + instruction;
    const std::string input = previous.text + " " + new_text;
    const std::optional<std::string> fragment = neighbours::dictionary_prompt_fragment();
    const std::string level = styles::level_word(style.guard);
    // The answer is the merged passage: it is judged against both passages,
    // not against the new one alone, which it necessarily outgrows.
    return cleanup::run_guarded_with_baseline(input, input, true, style.guard,
                                              continued_model_call(app, id, backend, mlx, level, instruction, fragment));
}

}  // namespace finalize::pipeline
