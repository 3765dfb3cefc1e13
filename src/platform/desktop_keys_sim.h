// Keys and clipboard of the simulated desktop: the simulated key poster
// delivers its keystrokes to the desktop's focused field (typed text is
// inserted, BackSpace deletes, ⌘V inserts the simulated clipboard's text),
// and every keystroke is handed to the desktop's key hooks.
#pragma once

#include <memory>

#include "platform/desktop_sim.h"
#include "platform/key_events.h"
#include "platform/key_poster_sim.h"
#include "platform/pasteboard.h"

namespace platform::desktop_keys_sim {

class DesktopTarget : public key_poster::SimTarget {
public:
    DesktopTarget(std::shared_ptr<desktop_sim::Desktop> desktop, std::shared_ptr<pasteboard::Pasteboard> board)
        : desktop_(std::move(desktop)), board_(std::move(board)) {}
    void type_text(const std::string& utf8) override;
    void paste() override;
    void backspace() override;
    int32_t focused_pid() override;

private:
    std::shared_ptr<desktop_sim::Desktop> desktop_;
    std::shared_ptr<pasteboard::Pasteboard> board_;
};

// The simulated keyboard, poster and clipboard of one desktop.
struct SimKeys {
    std::shared_ptr<desktop_sim::Desktop> desktop;
    std::shared_ptr<key_events::SimSource> events = std::make_shared<key_events::SimSource>();
    std::shared_ptr<key_poster::SimPoster> poster = std::make_shared<key_poster::SimPoster>();
    std::shared_ptr<pasteboard::SimPasteboard> board = std::make_shared<pasteboard::SimPasteboard>();
};

// Builds the simulated keys of `desktop` and installs them as the
// process-wide key events, key poster and pasteboard.
std::shared_ptr<SimKeys> install(std::shared_ptr<desktop_sim::Desktop> desktop);

}  // namespace platform::desktop_keys_sim
