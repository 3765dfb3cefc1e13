// The simulated key poster: a key sink that a simulated text field consumes.
// Every keystroke is recorded; the next ⌘V can be dropped, delayed or
// duplicated, typing and key creation can fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/key_poster.h"

namespace platform::key_poster {

// Where simulated keystrokes land (the simulated desktop's focused field).
class SimTarget {
public:
    virtual ~SimTarget() = default;
    virtual void type_text(const std::string& utf8) = 0;
    virtual void paste() = 0;  // inserts the clipboard's text at the caret
    virtual void backspace() = 0;
    // The process that has the keyboard focus (keys posted to another pid go nowhere).
    virtual int32_t focused_pid() { return 0; }
};

struct SimKeystroke {
    enum class Kind { Key, Text, Backspace } kind = Kind::Key;
    uint16_t code = 0;
    bool down = false;
    uint64_t flags = 0;
    int32_t pid = 0;  // 0: posted to the focused application
    std::string text;
};

class SimPoster : public Poster {
public:
    enum class PasteFault { None, Drop, Delay, Duplicate };

    SimPoster();

    void set_target(std::shared_ptr<SimTarget> target);
    // The fault applied to the next ⌘V only.
    void set_next_paste_fault(PasteFault fault, int delay_ms = 0);
    void set_simulator_error(std::string error);        // empty: simulator available
    void fail_text_after_chunks(int chunks);             // -1: never fails
    void set_post_failure(bool fail);                    // key events cannot be created
    void fail_key_ups(int n);                            // the next n key-ups are not posted
    void set_layout(Layout layout, std::map<uint16_t, std::u16string> command_layer);  // empty map: no data
    void set_text_delay_ms(int ms);                      // each typed chunk takes this long

    std::vector<SimKeystroke> log() const;
    int pastes_delivered() const { return pastes_->load(); }

    std::expected<std::unique_ptr<Simulator>, std::string> make_simulator() override;
    bool post_key(uint16_t code, bool down, uint64_t flags) override;
    bool post_key_to_pid(int32_t pid, uint16_t code, bool down, uint64_t flags) override;
    std::optional<std::u16string> translate_with_command(uint16_t code, Layout layout) override;

    // Used by the simulator.
    std::expected<void, std::string> sim_text(std::string_view utf8);
    std::expected<void, std::string> sim_backspace();

private:
    void deliver_paste();
    std::shared_ptr<SimTarget> target();

    mutable std::mutex mutex_;
    std::shared_ptr<SimTarget> target_;
    PasteFault fault_ = PasteFault::None;
    int fault_delay_ms_ = 0;
    std::string simulator_error_;
    int fail_after_ = -1;
    int chunks_typed_ = 0;
    bool post_fails_ = false;
    int key_up_failures_ = 0;
    int text_delay_ms_ = 0;
    std::map<uint16_t, std::u16string> layers_[2];
    std::vector<SimKeystroke> log_;
    std::shared_ptr<std::atomic<int>> pastes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace platform::key_poster
