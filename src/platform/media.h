// Our media-control layer: whether something is playing and play/pause
// commands for the desktop's media players. The Linux backend speaks MPRIS
// over the session D-Bus; `ScriptedMedia` plays a player in tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::media {

enum class Command { Play = 0, Pause = 1 };

class Media {
public:
    virtual ~Media() = default;
    // Whether a player is playing; none when no answer came within `timeout`.
    virtual std::optional<bool> is_playing(std::chrono::milliseconds timeout) = 0;
    // Sends a command; false when it could not be delivered.
    virtual bool send(Command command) = 0;
};

// The MPRIS backend; none when no session bus answers.
std::shared_ptr<Media> make_mpris();

// A player a test scripts.
class ScriptedMedia final : public Media {
public:
    std::optional<bool> is_playing(std::chrono::milliseconds timeout) override;
    bool send(Command command) override;

    void set_playing(bool playing);
    void set_answer_delay(std::chrono::milliseconds delay);
    void set_send_result(bool ok);
    std::vector<Command> commands();

private:
    std::mutex m_;
    bool playing_ = false;
    bool send_ok_ = true;
    std::chrono::milliseconds delay_{0};
    std::vector<Command> commands_;
};

}  // namespace platform::media
