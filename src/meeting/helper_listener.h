// The live meeting helper's listening half: captures the microphone and,
// where permitted, the system audio, transcribes speech segments on the
// device and keeps a short rolling transcript for the suggestions thread.
// One HelperListener is registered with the framework (app.manage) at
// start-up; it records nothing to disk.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting/capture.h"
#include "meeting/helper.h"
#include "platform/framework.h"

namespace meeting::helper_listener {

namespace fw = platform::framework;

// What the helper window and the suggestions thread share.
struct Shared {
    std::mutex session_id_mutex;
    std::string session_id;
    std::mutex notes_mutex;
    std::string notes;
    std::mutex previous_mutex;
    std::vector<std::string> previous;  // oldest first, at most 20
    std::mutex lines_mutex;
    std::deque<helper::Line> lines;  // the rolling transcript, oldest first
    std::atomic<bool> new_text{false};
    std::atomic<bool> other_spoke{false};
    std::atomic<bool> retry{false};
};

// The answer of helper_mic.
struct MicState {
    bool listening = false;
    bool system_audio = false;
    nlohmann::ordered_json to_json() const { return {{"listening", listening}, {"systemAudio", system_audio}}; }
};

struct Live;  // the running part (captures and the stop flag)

class HelperListener {
public:
    HelperListener();
    ~HelperListener();

    std::expected<MicState, std::string> start(const std::string& session_id, const std::string& notes,
                                               fw::AppHandle& app);
    MicState stop(fw::AppHandle& app);
    void set_session(const std::string& session_id, const std::string& notes);
    MicState mic_state();

    std::shared_ptr<Shared> shared() const { return shared_; }

    // At quit: stops the captures of a running helper and lets its threads
    // end, without an event or a log line.
    void shutdown();
    // Waits at most `limit` until no helper thread of this listener runs
    // (both end soon after a stop); false when one still does.
    bool wait_threads_ended(std::chrono::milliseconds limit);

private:
    std::shared_ptr<Shared> shared_;
    std::mutex live_mutex_;
    std::unique_ptr<Live> live_;
    // Start and stop one at a time (two quick helper_mic calls never both
    // start captures); the slot lock is taken only inside.
    std::mutex change_mutex_;
    std::shared_ptr<std::atomic<int>> threads_ = std::make_shared<std::atomic<int>>(0);
};

// Appends a line to the rolling transcript and applies the window: lines
// more than 180 s before the new one leave from the front (the front only),
// then the oldest lines while all texts hold more than 6000 characters, and
// a lone line longer than that keeps its last 6000.
void push_line(std::deque<helper::Line>& lines, helper::Line line);
inline constexpr double kWindowSeconds = 180.0;
inline constexpr size_t kWindowChars = 6000;

// A segment's start on its segmenter's clock as a line's time: seconds, one
// decimal, halves away from zero.
double line_time(uint64_t start_ms);

// Text of a segment's samples; none for no text or a failure.
using Transcriber = std::function<std::optional<std::string>(std::span<const float> samples)>;

// The body of thread "helper-stt": frames to segments to lines until the
// stop flag or the channel's end.
void run_stt(capture::FrameReceiver frames, std::shared_ptr<Shared> shared, capture::StopFlag stop,
             Transcriber transcribe);

// ---- Tests ---------------------------------------------------------------------

// How the helper transcribes (none: meeting::runner::transcribe_chunk).
void set_transcriber_for_tests(
    std::optional<std::function<std::optional<std::string>(fw::AppHandle&, std::span<const float>)>> transcriber);

// The clock and the pause between ticks of thread "helper-suggest" (none:
// the steady clock and a real sleep). Read when the thread starts.
struct SuggestTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
void set_suggest_timing_for_tests(std::optional<SuggestTiming> timing);

// The system refuses to start the helper thread of that name ("helper-stt",
// "helper-suggest") with `error` (none: threads start).
void refuse_thread_for_tests(std::optional<std::pair<std::string, std::string>> name_and_error);

// The reason suggestions cannot be asked for, or none.
inline constexpr const char* kNeedsCloud = "Suggestions need Cloud and a signed-in account.";
std::optional<std::string> availability(fw::AppHandle& app);

// The body of thread "helper-suggest".
void run_suggest(fw::AppHandle& app, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop);

// The listener registered with the framework, or null.
std::shared_ptr<HelperListener> listener_of(fw::AppHandle& app);

}  // namespace meeting::helper_listener
