// The desktop's accessibility status: `IsEnabled` of `org.a11y.Status` on
// the accessibility bus launcher (`org.a11y.Bus`, `/org/a11y/bus`, session
// bus), which says whether an assistive tool is active. Chromium, Electron
// and Qt applications put their element trees on the accessibility bus
// only while it is on; assistive tools turn it on, and so does the program.
#pragma once

#include <chrono>
#include <optional>

namespace platform::accessibility_status {

// The status; none when no session bus or no launcher answers in time.
std::optional<bool> enabled(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// Sets the status; false when it could not be set.
bool set_enabled(bool on, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// For the program's run: turns the status on when it is off, and back off
// at the end only when this turned it on (the launcher keeps the status in
// the user's settings, so leaving it on would outlive the program).
class ForTheRun {
public:
    ForTheRun();
    ~ForTheRun();
    ForTheRun(const ForTheRun&) = delete;
    ForTheRun& operator=(const ForTheRun&) = delete;
    bool turned_on() const { return turned_on_; }

private:
    bool turned_on_ = false;
};

}  // namespace platform::accessibility_status
