// What the finalization's exits and follow-ups call in subsystems that are
// built elsewhere: the dictionary words, the correction follower, the
// command-mode message, the assistant, the refine offer, the overlay's rest
// and the sidecars' unload. Each slot is empty until its owner
// installs a function; an empty slot does nothing and answers the neutral
// value named beside it. Tests install fakes and put them back with `reset`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "axcaret.h"
#include "finalize/contract.h"
#include "platform/framework.h"
#include "secret.h"
#include "stt/engine.h"

namespace finalize::exit_hooks {

struct Slots {
    // ---- Dictionary: the words of the user's entries, in order (empty).
    std::function<std::vector<std::string>()> dictionary_words;
    // ---- Correction follower: before a new write, be done with the
    // previous dictation (it is judged as the user left it); follow the
    // newly written text.
    std::function<void()> correction_forget;
    std::function<void(bool auto_learn, axcaret::Element field, const std::string& text, const std::string& language,
                       const std::optional<std::string>& bundle_id, const std::string& base_url,
                       const secret::SecretString& token)>
        correction_track;
    // ---- Voice commands: a message shown on the overlay.
    std::function<void(fw::AppHandle&, const std::string& text)> command_message;
    // ---- Assistant: rewrites the selection as instructed (runs detached).
    std::function<void(fw::AppHandle&, const std::string& instruction, const std::string& selected, uint32_t pid,
                       axcaret::Element field, const std::optional<std::string>& bundle_id)>
        agent_run;
    // ---- Refine offer: the request body (none), and the offer itself.
    std::function<std::optional<nlohmann::json>(const std::string& written, const std::string& unbeautified,
                                                const stt::StyleContext& style, const std::string& language,
                                                const std::string& dictation_id,
                                                const std::optional<std::string>& refine_key)>
        refine_request_body;
    std::function<void(fw::AppHandle&, const std::string& base_url, const secret::SecretString& token,
                       const nlohmann::json& body, const std::string& written, axcaret::Element field, uint32_t pid,
                       const std::optional<std::string>& bundle_id)>
        refine_offer;
    // ---- Overlay: put it at rest (the page's own close is the normal way).
    std::function<void(fw::AppHandle&)> rest_overlay;
    // ---- Local sidecars: unload the plan's models (returns at once).
    std::function<void(const MlxLazy&)> mlx_unload_all;
};

Slots& slots();
void reset();

}  // namespace finalize::exit_hooks
