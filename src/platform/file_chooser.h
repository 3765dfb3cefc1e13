// The desktop's file chooser: asks the user for one file to open. On this
// platform a GTK file chooser dialog on the main loop; a simulated chooser
// (a picked path, a cancel, or a chooser that cannot start) stands in for it
// in tests and in the headless harness.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::file_chooser {

// The picked path; none when the user cancelled; the error when no chooser
// could be shown.
using Picked = std::expected<std::optional<std::string>, std::string>;

class Chooser {
public:
    virtual ~Chooser() = default;
    // Blocks until the user answers; never call it on the main thread.
    virtual Picked pick(const std::string& title) = 0;
};

// The process-wide chooser: the GTK one unless tests installed another.
std::shared_ptr<Chooser> system();
void set_system_for_tests(std::shared_ptr<Chooser> chooser);

// A GTK file chooser dialog, run on the GTK main loop.
std::shared_ptr<Chooser> make_gtk();

// Answers from a queue; an empty queue answers "cancelled".
class SimChooser : public Chooser {
public:
    Picked pick(const std::string& title) override;
    void will_pick(std::string path);
    void will_cancel();
    void will_fail(std::string error);
    // The titles asked so far.
    std::size_t asked() const;

private:
    mutable std::mutex mutex_;
    std::deque<Picked> answers_;
    std::size_t asked_ = 0;
};

}  // namespace platform::file_chooser
