/*
 * Turns poster calls into strokes for the key hooks followed by edits of the focused field, and
 * wires one desktop, clipboard and key source together for the whole process.
 */
#include "platform/desktop_keys_sim.h"

namespace platform::desktop_keys_sim {

void DesktopTarget::type_text(const std::string& utf8) {
    desktop_->key({"", true, 0, {}, 0});
    desktop_->insert_text_utf8(utf8);
}

void DesktopTarget::paste() {
    // The hooks run before the clipboard is read, so text a hook puts there is what gets pasted.
    desktop_->key({"v", true, uint32_t(key_poster::kCommandFlag), {}, 0});
    if (auto text = board_->text()) desktop_->insert_text_utf8(*text);
}

void DesktopTarget::backspace() {
    desktop_->key({"BackSpace", true, 0, {}, 0});
    desktop_->delete_backward();
}

int32_t DesktopTarget::focused_pid() {
    auto front = desktop_->front();
    return front ? front->pid : 0;
}

std::shared_ptr<SimKeys> install(std::shared_ptr<desktop_sim::Desktop> desktop) {
    auto keys = std::make_shared<SimKeys>();
    keys->desktop = std::move(desktop);
    // The target shares the board installed below, so a paste reads what other code copied.
    keys->poster->set_target(std::make_shared<DesktopTarget>(keys->desktop, keys->board));
    key_events::set_system_for_tests(keys->events);
    key_poster::set_system_for_tests(keys->poster);
    pasteboard::set_general_for_tests(keys->board);
    return keys;
}

}  // namespace platform::desktop_keys_sim
