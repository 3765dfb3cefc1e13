// The live helper's listening: its own captures into its own frame channel,
// the "helper-stt" thread that turns speech segments into transcript lines
// (echoes of the other party dropped, a rolling window of 180 s and 6000
// characters), the session id and notes the page gives, and availability.
#include "meeting/helper_listener.h"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "app.h"
#include "app_session.h"
#include "auth.h"
#include "logging.h"
#include "meeting/dedupe.h"
#include "meeting/runner.h"
#include "meeting/segmenter.h"
#include "meeting/system_audio.h"
#include "textunits.h"
#include "textutil.h"

namespace meeting::helper_listener {

// What one listening run owns. The flag is shared with both captures and with the two helper
// threads, so raising it ends all of them; the captures are joined by end(), the detached helper
// threads are not.
struct Live {
    capture::StopFlag stop;
    std::optional<capture::SystemAudioCapture> mic;
    std::optional<capture::SystemAudioCapture> system;
    bool system_audio = false;

    // Raises the flag, then stops the microphone and then the system audio
    // (each waits for its thread).
    void end() {
        // Raised before the first join, so the system capture is already winding down while the
        // microphone's thread is waited for. A second call is harmless, as stopped captures are no
        // longer joinable.
        stop->store(true, std::memory_order_release);
        if (mic) mic->stop();
        if (system) system->stop();
    }
};

namespace {

// System segments older than this before the newest are no echo source.
constexpr uint64_t kEchoWindowMs = 30000;
constexpr std::chrono::milliseconds kFrameWait{200};

using TestTranscriber = std::function<std::optional<std::string>(fw::AppHandle&, std::span<const float>)>;

// Guards the two test hooks below, which helper threads may read while a test sets them.
std::mutex g_hooks_mutex;
std::optional<TestTranscriber> g_transcriber;
std::optional<std::pair<std::string, std::string>> g_refused_thread;

// The app's transcription, or the test's.
std::optional<std::string> transcribe_with(fw::AppHandle& app, std::span<const float> samples) {
    std::optional<TestTranscriber> hook;
    {
        // The hook is copied out so that the lock is released before it runs; a slow transcription
        // would otherwise block the setters and thread starts.
        std::lock_guard lock(g_hooks_mutex);
        hook = g_transcriber;
    }
    if (hook) return (*hook)(app, samples);
    return runner::transcribe_chunk(app, samples);
}

// Starts a helper thread; counts it in `running` while its body runs.
std::thread spawn_counted(const std::string& name, std::shared_ptr<std::atomic<int>> running,
                          std::function<void()> body) {
    {
        std::lock_guard lock(g_hooks_mutex);
        if (g_refused_thread && g_refused_thread->first == name)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    g_refused_thread->second);
    }
    // Counted before the thread exists, so wait_threads_ended can't see zero between the start and
    // the body's first step.
    running->fetch_add(1);
    try {
        return logging::spawn_named(name, [running, body = std::move(body)] {
            // The destructor lowers the count however body() is left, by return or by exception.
            struct Done {
                std::shared_ptr<std::atomic<int>> running;
                ~Done() { running->fetch_sub(1); }
            } done{running};
            body();
        });
    } catch (...) {
        // No thread was started, so the count taken above has to be given back here.
        running->fetch_sub(1);
        throw;
    }
}

// Empties the lines and lowers the flags that run_stt raises, so nothing from a previous run looks
// like fresh speech. Callers that end a run must raise its stop flag first; see the second stop
// check in run_stt.
void clear_transcript(Shared& shared) {
    {
        std::lock_guard lock(shared.lines_mutex);
        shared.lines.clear();
    }
    shared.new_text.store(false, std::memory_order_release);
    shared.other_spoke.store(false, std::memory_order_release);
    shared.retry.store(false, std::memory_order_release);
}

// A failed emit is just logged, so the state change it announces stands regardless.
void emit_listening(fw::AppHandle& app, bool listening, bool system_audio) {
    try {
        app.emit("helper-listening",
                 fw::Json{{"listening", listening}, {"systemAudio", system_audio}, {"error", nullptr}});
    } catch (const std::exception& e) {
        logging::debug("[helper] helper-listening not sent: {}", e.what());
    }
}

size_t total_chars(const std::deque<helper::Line>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n += textunits::scalar_count(l.text);
    return n;
}

// The last `limit` characters of a text.
std::string last_chars(std::string_view text, size_t limit) {
    // Steps over whole characters from the front, so the cut never splits a UTF-8 sequence:
    // "héllo" with a limit of 3 skips two characters, three bytes, and gives "llo".
    size_t count = textunits::scalar_count(text);
    size_t at = 0;
    while (count > limit && at < text.size()) {
        at += textunits::utf8_scalar_at(text, at).length;
        --count;
    }
    return std::string(text.substr(at));
}

}  // namespace

// ---- The rolling transcript ---------------------------------------------------------

double line_time(uint64_t start_ms) { return std::round(static_cast<double>(start_ms) / 100.0) / 10.0; }

// Appends a line and trims the window from the front. Age is measured from the new line, not from
// the clock: with a 180 s window, a line at 200.0 removes leading lines before 20.0. Whole lines
// then go until the character total fits, but the newest is kept. The caller must hold the lock
// guarding `lines`.
void push_line(std::deque<helper::Line>& lines, helper::Line line) {
    const double cutoff = line.t - kWindowSeconds;
    lines.push_back(std::move(line));
    while (!lines.empty() && lines.front().t < cutoff) lines.pop_front();
    while (lines.size() >= 2 && total_chars(lines) > kWindowChars) lines.pop_front();
    // The size loop above stops at one line, so a single oversized one is shortened here to its
    // end, the most recent words.
    if (lines.size() == 1 && textunits::scalar_count(lines.front().text) > kWindowChars)
        lines.front().text = last_chars(lines.front().text, kWindowChars);
}

// Body of the "helper-stt" thread. It ends when the stop flag is raised or the channel closes, and
// transcribes on its own thread, so frames queue in the channel in the meantime.
void run_stt(capture::FrameReceiver frames, std::shared_ptr<Shared> shared, capture::StopFlag stop,
             Transcriber transcribe) {
    // One segmenter per source, because the frames arrive interleaved and mixing them would join
    // two speakers into one segment.
    segmenter::Segmenter mic_segmenter, system_segmenter;
    std::vector<dedupe::SystemSegment> recent;
    auto stopped = [&] { return stop->load(std::memory_order_acquire); };

    while (!stopped()) {
        chan::RecvStatus status = chan::RecvStatus::Timeout;
        // The wait is bounded so that the stop flag is looked at again at least every 200 ms while
        // no audio arrives.
        auto frame = frames.recv_for(kFrameWait, status);
        if (!frame) {
            if (status == chan::RecvStatus::Closed) return;
            continue;
        }
        const bool them = frame->source == capture::Source::System;
        auto segment = (them ? system_segmenter : mic_segmenter).push(frame->samples);
        if (!segment) continue;
        auto text = transcribe(segment->samples);
        if (!text) continue;
        // Transcription can take long; a stop raised in the meantime makes its text worthless.
        if (stopped()) return;

        if (them) {
            // Kept even when it is blank, as the echo check ignores segments without content
            // words. For a segment ending at 45000 ms, those that ended before 15000 are erased;
            // early on, the limit stays at 0 instead of wrapping.
            recent.push_back({*text, segment->end_ms});
            const uint64_t oldest = segment->end_ms > kEchoWindowMs ? segment->end_ms - kEchoWindowMs : 0;
            std::erase_if(recent, [&](const dedupe::SystemSegment& s) { return s.end_ms < oldest; });
        } else if (dedupe::is_echoed_mic_segment(*text, segment->end_ms, recent)) {
            logging::debug("[helper] dropped an echoed mic chunk");
            continue;
        }

        std::lock_guard lock(shared->lines_mutex);
        // Checked again under the lock because HelperListener::stop raises the flag before it
        // clears the lines under this same mutex. A line is thus either added before the clear and
        // removed by it, or not added at all.
        if (stopped()) return;
        const std::string_view trimmed = textutil::trim_white_space(*text);
        if (!trimmed.empty()) push_line(shared->lines, {std::string(trimmed), line_time(segment->start_ms), them});
        shared->new_text.store(true, std::memory_order_release);
        if (them) shared->other_spoke.store(true, std::memory_order_release);
    }
}

// ---- Availability --------------------------------------------------------------------

std::optional<std::string> availability(fw::AppHandle& app) {
    // The checks go from cheap to specific, and each failure gives the same text, so the caller
    // can't tell which condition was missing.
    auto state = app.try_state<app::AppState>();
    if (!state) return std::string(kNeedsCloud);
    if (state->settings_copy().mode == config::AppMode::Local) return std::string(kNeedsCloud);
    if (!state->auth || !state->auth->status().signed_in) return std::string(kNeedsCloud);
    auto token = auth::current_device_token();
    if (!token || token->view().empty()) return std::string(kNeedsCloud);
    return std::nullopt;
}

std::shared_ptr<HelperListener> listener_of(fw::AppHandle& app) { return app.try_state<HelperListener>(); }

// ---- The listener -------------------------------------------------------------------------

HelperListener::HelperListener() : shared_(std::make_shared<Shared>()) {}

HelperListener::~HelperListener() {
    std::unique_ptr<Live> live;
    {
        std::lock_guard lock(live_mutex_);
        // Taken out under the lock but ended outside it, since end() joins threads and would keep
        // mic_state waiting.
        live = std::move(live_);
    }
    if (live) live->end();
}

MicState HelperListener::mic_state() {
    std::lock_guard lock(live_mutex_);
    if (!live_) return {};
    return {true, live_->system_audio};
}

void HelperListener::set_session(const std::string& session_id, const std::string& notes) {
    // Held to the end of the function, so the id and the notes change as one for a reader that
    // takes this mutex. The lock order is session id first, then previous or notes; taking them
    // the other way round elsewhere could deadlock.
    std::lock_guard id_lock(shared_->session_id_mutex);
    if (session_id != shared_->session_id) {
        shared_->session_id = session_id;
        std::lock_guard previous_lock(shared_->previous_mutex);
        // Earlier suggestions belong to the old session. The same id again keeps them and updates
        // just the notes.
        shared_->previous.clear();
    }
    std::lock_guard notes_lock(shared_->notes_mutex);
    shared_->notes = notes;
}

std::expected<MicState, std::string> HelperListener::start(const std::string& session_id, const std::string& notes,
                                                           fw::AppHandle& app) {
    if (auto reason = availability(app)) return std::unexpected(*reason);
    // Serialises start, stop and shutdown for their whole length, joins included. live_mutex_ is
    // held briefly inside it, so mic_state stays quick while a start waits for the device.
    std::lock_guard change(change_mutex_);
    set_session(session_id, notes);
    {
        std::lock_guard lock(live_mutex_);
        // Already listening: the new session and notes have been applied above, and the running
        // captures are kept.
        if (live_) return MicState{true, live_->system_audio};
    }

    auto live = std::make_unique<Live>();
    live->stop = capture::make_stop_flag();
    auto [sender, receiver] = capture::make_frame_channel();
    auto health = std::make_shared<capture::Health>();

    std::string mic_error;
    // A microphone failure is not final here. start_mic leaves the stop flag alone when it fails,
    // so system audio can still start with it.
    if (auto mic = capture::start_mic(sender, health, live->stop)) {
        live->mic.emplace(std::move(*mic));
    } else {
        mic_error = mic.error();
        logging::warn("[helper] microphone could not start: {}", mic_error);
    }
    if (system_audio::imp::access() == 0) {
        if (auto system = system_audio::imp::start(sender, health, live->stop)) {
            live->system.emplace(std::move(*system));
            live->system_audio = true;
        } else {
            logging::warn("[helper] system audio could not start: {}", system.error());
        }
    }
    // The captures have their own senders. Dropping this one lets the channel close once they are
    // gone, which is how run_stt notices that no more frames can come.
    sender.reset();
    // With neither source running, the microphone's error is the one returned; the system audio's
    // is at most in the log.
    if (!live->mic && !live->system) return std::unexpected(mic_error);

    // Done before the threads start, so they never see lines left from an earlier run.
    clear_transcript(*shared_);

    // std::function requires a copyable body, so the receiver travels in a shared_ptr and is moved
    // out once, inside the thread.
    auto frames = std::make_shared<capture::FrameReceiver>(std::move(receiver));
    auto shared = shared_;
    auto stop = live->stop;
    try {
        spawn_counted("helper-stt", threads_, [frames, shared, stop, &app] {
            run_stt(std::move(*frames), shared, stop, [&app](std::span<const float> samples) {
                // The application may be going away (the quit stops the
                // helper; a transcription under way sees it here).
                app::AppUse use;
                if (!use) return std::optional<std::string>();
                return transcribe_with(app, samples);
            });
        }).detach();
    } catch (const std::system_error& e) {
        // Ends the captures already running, as live_ was never set and no later stop would find
        // them.
        live->end();
        return std::unexpected(fmt::format("could not start the helper transcript: {}", e.what()));
    }
    frames.reset();
    try {
        spawn_counted("helper-suggest", threads_, [shared, stop, &app] { run_suggest(app, shared, stop); }).detach();
    } catch (const std::system_error& e) {
        // The transcript thread is already running by now; the shared flag raised here ends it as
        // well.
        live->end();
        return std::unexpected(fmt::format("could not start the helper suggestions: {}", e.what()));
    }

    // Read before live is moved away and used after the lock is released.
    const bool system_on = live->system_audio;
    {
        std::lock_guard lock(live_mutex_);
        live_ = std::move(live);
    }
    emit_listening(app, true, system_on);
    logging::info("[helper] mic on (system audio: {})", system_on ? "on" : "off");
    return mic_state();
}

MicState HelperListener::stop(fw::AppHandle& app) {
    std::lock_guard change(change_mutex_);
    std::unique_ptr<Live> live;
    {
        std::lock_guard lock(live_mutex_);
        live = std::move(live_);
    }
    // The order matters: end() raises the flag, and the transcript is cleared afterwards, so a
    // transcription still under way can't put a line back.
    if (live) live->end();
    live.reset();
    clear_transcript(*shared_);
    emit_listening(app, false, false);
    logging::info("[helper] mic off");
    return mic_state();
}

// Like stop, but it neither clears the transcript nor tells the page, so it needs no application
// handle.
void HelperListener::shutdown() {
    std::lock_guard change(change_mutex_);
    std::unique_ptr<Live> live;
    {
        std::lock_guard lock(live_mutex_);
        live = std::move(live_);
    }
    if (live) live->end();
}

// The helper threads are detached and can't be joined, so their count is polled every 5 ms. The
// count is read before the deadline, so a limit of 0 still succeeds if nothing is running.
bool HelperListener::wait_threads_ended(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (threads_->load() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- Tests ----------------------------------------------------------------------------------

void set_transcriber_for_tests(std::optional<TestTranscriber> transcriber) {
    std::lock_guard lock(g_hooks_mutex);
    g_transcriber = std::move(transcriber);
}

void refuse_thread_for_tests(std::optional<std::pair<std::string, std::string>> name_and_error) {
    std::lock_guard lock(g_hooks_mutex);
    // The pair is the thread name to refuse and the error text to throw; an empty optional lets
    // all threads start again.
    g_refused_thread = std::move(name_and_error);
}

}  // namespace meeting::helper_listener
