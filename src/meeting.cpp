// The meeting recorder: one recording at a time, its start and stop, the
// hand-over of a stopped meeting to the upload thread, and the sink through
// which the recording reports to the pages.
#include "meeting.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app.h"
#include "logging.h"
#include "meeting/system_audio.h"
#include "platform/framework.h"
#include "runtime.h"
#include "timeutil.h"
#include "tray.h"

namespace meeting {

namespace fw = platform::framework;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A recorder thread's body: an uncaught failure is reported and ends only
// the thread (stop goes on without it).
template <class F>
auto guarded(F body) {
    return [body = std::move(body)]() mutable {
        try {
            body();
        } catch (...) {
            logging::report_panic(std::current_exception());
        }
    };
}

// How long a stop lets the transcriber go on with the segments still
// waiting before it goes on without them (they stay audio, uploaded whole).
constexpr auto kTranscriptionGrace = std::chrono::seconds(2);
// How long the recorder, when it goes, waits for the transcriptions it ends.
constexpr auto kQuitJoin = std::chrono::seconds(5);

// Ends a recording's captures and threads: the stop flag, the microphone,
// the system audio, then the segmenter (which reads the frames still in the
// channel and writes the last chunks and segments). The transcriber gets
// `grace` for the jobs left; then they are dropped and the live session is
// closed (written one last time, with any segment an earlier save failed
// to keep). The transcriber, when still inside a transcription, is handed
// back to be joined later: it ends as soon as that returns, touching nothing.
std::optional<std::thread> end_recording(runner::Live& recording, const MeetingStore& store,
                                         std::chrono::steady_clock::duration grace) {
    recording.stop->store(true, std::memory_order_release);
    if (recording.mic) recording.mic->stop();
    if (recording.system) recording.system->stop();
    if (recording.segmenter.joinable()) recording.segmenter.join();

    bool ended = !recording.transcriber.joinable();
    if (!ended && recording.transcriber_end) ended = recording.transcriber_end->wait_for(grace);
    if (!ended && recording.jobs) {
        const size_t left = recording.jobs->abandon();
        logging::info("[meeting] stopped without transcribing {} more segment(s); their audio is kept", left);
    }
    if (recording.jobs && recording.jobs->dropped() > 0)
        logging::info("[meeting] {} segment(s) were not transcribed: the transcription fell behind",
                      recording.jobs->dropped());

    {
        auto& live = *recording.session;
        std::lock_guard saving(live.save_mutex);
        session::MeetingSession last;
        {
            std::lock_guard lock(live.mutex);
            live.closed = true;
            last = live.value;
        }
        if (auto saved = store.save(last); !saved)
            logging::warn("[meeting] could not save the session: {}", saved.error());
    }

    if (!recording.transcriber.joinable()) return std::nullopt;
    if (ended || (recording.transcriber_end && recording.transcriber_end->ended())) {
        recording.transcriber.join();
        return std::nullopt;
    }
    return std::move(recording.transcriber);
}

OJson session_value(const session::MeetingSession& session) { return OJson::parse(session::to_compact_json(session)); }

// A start's or a stop's file that could not be written, from the write's
// failure ("write PATH: reason (os error N)"), after `lead`: a full disk in
// plain words, else the system's reason without the path.
std::string files_error(std::string_view lead, std::string_view failure) {
    for (const int full : {ENOSPC, EDQUOT})
        if (failure.find(std::strerror(full)) != std::string_view::npos)
            return fmt::format("{}: the disk is full. Free up some space, then try again.", lead);
    std::string_view reason = failure;
    if (const auto at = reason.rfind(": "); at != std::string_view::npos) reason.remove_prefix(at + 2);
    if (const auto number = reason.rfind(" (os error "); number != std::string_view::npos && reason.ends_with(")"))
        reason = reason.substr(0, number);
    return fmt::format("{}: its files couldn’t be saved ({}).", lead, reason);
}

}  // namespace

std::string start_files_error(std::string_view failure) { return files_error("Couldn’t start the meeting", failure); }

std::string stop_files_error(std::string_view failure) { return files_error("Couldn’t save the meeting", failure); }

std::string MeetingManager::stop_failed(std::string_view id, std::string_view failure) {
    logging::warn("[meeting] could not save {} at its stop: {}", id, failure);
    return stop_files_error(failure);
}

std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        if (part.empty() || built == built.root_path()) continue;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        const int error = errno;
        std::error_code ec;
        if (error == EEXIST && fs::is_directory(built, ec)) continue;
        return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(error)));
    }
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(errno)));
    return {};
}

// ---- AppSink -------------------------------------------------------------------

void AppSink::emit_status(const runner::MeetingStatus& status) {
    app_->emit("meeting-status", runner::status_json(status));
}

void AppSink::emit_segment(const std::string& meeting_id, session::Source source, bool partial, uint64_t start_ms,
                           uint64_t end_ms, const std::string& text, std::optional<uint64_t> seq) {
    app_->emit("meeting-segment", runner::segment_json(meeting_id, source, partial, start_ms, end_ms, text, seq));
}

void AppSink::emit_finalized(const session::MeetingSession& session) {
    app_->emit("meeting-finalized", session_value(session));
}

std::optional<std::string> AppSink::transcribe(std::span<const float> samples) {
    return runner::transcribe_chunk(*app_, samples, &stop_);
}

void AppSink::interrupt() { stop_.request(); }

std::string AppSink::language() {
    auto state = app_->try_state<app::AppState>();
    if (!state) return "en";
    return state->settings_copy().language;
}

std::string AppSink::audio_route() { return system_audio::output_route(); }

// ---- MeetingManager ----------------------------------------------------------

MeetingManager::MeetingManager(MeetingStore store) : store_(std::move(store)) {}

MeetingManager::~MeetingManager() {
    // A recording still live when the manager goes: its captures and threads
    // end here rather than outlive what they report to.
    std::optional<runner::Live> recording;
    {
        std::lock_guard lock(live_mutex_);
        recording = std::move(live_);
        live_.reset();
    }
    if (recording) {
        if (auto straggler = end_recording(*recording, store_, kTranscriptionGrace))
            keep_straggler(*recording, std::move(*straggler));
    }
    // Ended and joined: nothing of a recording outlives its recorder.
    if (end_stopped(kQuitJoin)) return;
    // A sink that cannot end its transcription (none of the program's): its
    // thread touches only what it shares with the recording.
    logging::warn("[meeting] a meeting transcription did not end when the recorder went — left to end alone");
    std::lock_guard lock(stragglers_mutex_);
    for (auto& straggler : stragglers_)
        if (straggler.thread.joinable()) straggler.thread.detach();
}

std::expected<runner::MeetingStatus, std::string> MeetingManager::begin(fw::AppHandle& app, bool system_audio) {
    return begin_with(std::make_shared<AppSink>(app), system_audio);
}

std::expected<runner::MeetingStatus, std::string> MeetingManager::begin_with(std::shared_ptr<runner::MeetingSink> sink,
                                                                             bool system_audio) {
    // One begin or stop at a time: two starts never both record.
    std::lock_guard start(start_mutex_);
    if (is_active()) return std::unexpected(std::string("a meeting is already recording"));

    auto health = std::make_shared<capture::Health>();
    capture::StopFlag stop = capture::make_stop_flag();
    auto [frames_tx, frames_rx] = capture::make_frame_channel();

    std::optional<capture::SystemAudioCapture> mic;
    std::optional<capture::SystemAudioCapture> system;
    std::optional<std::string> mic_error;
    std::optional<std::string> system_error;
    if (auto started = capture::start_mic(frames_tx, health, stop)) mic.emplace(std::move(*started));
    else mic_error = started.error();
    if (system_audio) {
        if (auto started = system_audio::imp::start(frames_tx, health, stop)) system.emplace(std::move(*started));
        else system_error = started.error();
    } else {
        system_error = "system audio was not requested";
    }
    // Only the captures hold senders from here on.
    frames_tx.reset();

    // Every failure from here on ends whatever started (a device that opens
    // late sees the raised flag and lets go at once).
    auto stop_captures = [&] {
        stop->store(true, std::memory_order_release);
        if (mic) mic->stop();
        if (system) system->stop();
    };

    if (!mic && !system) {
        stop_captures();
        session::MeetingSession s = runner::new_session();
        s.sources.mic = false;
        s.sources.system = false;
        s.sources.micReason = mic_error;
        s.sources.systemReason = system_error;
        s.endedAt = runner::now_iso();
        s.status = session::SessionStatus::Finalized;
        s.error = "no audio source could be started";
        if (auto saved = store_.save(s); !saved) {
            logging::warn("[meeting] could not save {}: {}", s.id, saved.error());
            return std::unexpected(start_files_error(saved.error()));
        }
        runner::MeetingStatus status;
        {
            std::lock_guard h(health->mutex);
            status = runner::status_of(s, *health, false);
        }
        sink->emit_status(status);
        std::string reason = mic_error      ? *mic_error
                             : system_error ? *system_error
                                            : std::string("no audio source could be started");
        logging::warn("[meeting] no audio source could be started: {}", reason);
        return std::unexpected(std::move(reason));
    }

    session::MeetingSession s = runner::new_session();
    s.sources.mic = mic.has_value();
    s.sources.system = system.has_value();
    if (!mic) s.sources.micReason = mic_error;
    if (!system) s.sources.systemReason = system_error;

    // The upload thread takes this meeting for a live one from before any of
    // its files exist until it is live (and then while it records).
    {
        std::lock_guard lock(live_mutex_);
        starting_ = s.id;
    }
    auto fail = [&](std::string error) -> std::expected<runner::MeetingStatus, std::string> {
        stop_captures();
        {
            std::lock_guard lock(live_mutex_);
            starting_.reset();
        }
        logging::warn("[meeting] could not start {}: {}", s.id, error);
        return std::unexpected(std::move(error));
    };
    // A file the start could not write: what it wrote goes (the meeting
    // never recorded), and the user hears why in plain words.
    auto files_failed = [&](const std::string& error) {
        (void)fail(error);
        (void)store_.delete_meeting(s.id);
        return std::expected<runner::MeetingStatus, std::string>(std::unexpect, start_files_error(error));
    };

    if (auto saved = store_.save(s); !saved) return files_failed(saved.error());
    auto spool = upload::Spool::open(store_, s.id);
    if (!spool) return fail(spool.error());

    upload::UploadState state;
    state.title = s.title;
    state.startedAt = timeutil::rfc3339_local(std::chrono::system_clock::now());
    // The platform's meeting protocol knows these client values.
    state.client = upload::ClientInfo{"macos", "1.0.0", system ? "coreaudio_tap" : "mic_only", system.has_value()};
    state.language = sink->language();

    if (auto made = make_private_dirs(spool->dir()); !made) return files_failed(made.error());
    {
        std::error_code ec;
        if (!fs::is_regular_file(spool->dir() / "upload.json", ec)) {
            if (auto written = spool->save_state(state); !written) return files_failed(written.error());
        }
    }

    auto live_session = std::make_shared<runner::LiveSession>();
    live_session->value = s;
    auto jobs = std::make_shared<runner::JobQueue>(runner::kJobSlots);
    auto transcriber_end = std::make_shared<runner::ThreadEnd>();
    MeetingStore store_copy = store_;
    std::shared_ptr<upload::WakeHandle> wake;
    {
        std::lock_guard lock(uploader_mutex_);
        wake = uploader_;
    }

    std::thread segmenter;
    std::thread transcriber;
    try {
        runner::SegmenterInputs inputs{
            .frames = std::move(frames_rx),
            .jobs = jobs,
            .spool = *spool,
            .sink = sink,
            .session = live_session,
            .health = health,
            .stop = stop,
            .wake = wake,
        };
        segmenter = std::thread(guarded([inputs = std::move(inputs)]() mutable {
            runner::run_segmenter(std::move(inputs));
        }));
        transcriber = std::thread([body = guarded([jobs, store_copy, sink, live_session, health]() mutable {
                                       runner::run_transcriber(jobs, store_copy, sink, live_session, health);
                                   }),
                                   transcriber_end]() mutable {
            body();
            transcriber_end->mark();
        });
    } catch (const std::system_error& e) {
        auto failed = fail(fmt::format("could not start the meeting's threads: {}", e.what()));
        if (segmenter.joinable()) segmenter.join();
        return failed;
    }

    runner::MeetingStatus status;
    {
        std::lock_guard session_lock(live_session->mutex);
        std::lock_guard health_lock(health->mutex);
        status = runner::status_of(live_session->value, *health, true);
    }
    {
        std::lock_guard lock(live_mutex_);
        live_.emplace(runner::Live{live_session, health, stop, std::move(mic), std::move(system), std::move(segmenter),
                                   std::move(transcriber), jobs, transcriber_end, sink});
        starting_.reset();
    }
    sink->emit_status(status);
    logging::info("[meeting] started {} (mic={} system={})", status.id, status.sources.mic, status.sources.system);
    return status;
}

std::expected<session::MeetingSession, std::string> MeetingManager::stop(runner::MeetingSink& sink) {
    std::lock_guard start(start_mutex_);

    std::optional<runner::Live> recording;
    std::string id;
    {
        std::lock_guard lock(live_mutex_);
        if (live_) {
            recording = std::move(live_);
            live_.reset();
            {
                std::lock_guard session_lock(recording->session->mutex);
                id = recording->session->value.id;
            }
            // Marked as being stopped before it leaves the live slot: the
            // upload thread never sees it in neither.
            std::lock_guard finalizing(finalizing_mutex_);
            finalizing_ = id;
        }
    }
    if (recording) {
        // Meetings earlier stops could not save go first, so that the one
        // stopped now is the one stopped last (and the windows show it).
        (void)save_unsaved(sink);
        return stop_live(std::move(*recording), id, sink);
    }
    if (auto saved = save_unsaved(sink)) return std::move(*saved);

    std::optional<std::string> last;
    {
        std::lock_guard lock(last_stopped_mutex_);
        last = last_stopped_;
    }
    if (last) {
        std::error_code ec;
        if (auto path = store_.path_for(*last); path && fs::exists(*path, ec)) {
            auto loaded = store_.load(*last);
            if (!loaded) return std::unexpected(loaded.error());
            capture::Health none;
            sink.emit_status(runner::status_of(*loaded, none, false));
            return *loaded;
        }
        std::lock_guard lock(last_stopped_mutex_);
        last_stopped_.reset();
    }

    // A meeting an earlier run left recording.
    for (const MeetingRow& row : store_.list()) {
        if (row.status != session::SessionStatus::Running) continue;
        if (auto finalized = store_.finalize(row.id, runner::now_iso()); !finalized)
            return std::unexpected(stop_failed(row.id, finalized.error()));
        capture::Health none;
        return hand_over_stopped(row.id, 0, none, sink, Announce::StatusOnly);
    }
    return std::unexpected(std::string("no meeting is recording"));
}

std::expected<session::MeetingSession, std::string> MeetingManager::stop_live(runner::Live recording,
                                                                              const std::string& id,
                                                                              runner::MeetingSink& sink) {
    if (auto straggler = end_recording(recording, store_, kTranscriptionGrace))
        keep_straggler(recording, std::move(*straggler));
    uint64_t dropped = 0;
    {
        std::lock_guard lock(recording.health->mutex);
        dropped = recording.health->dropped_frames;
    }
    const std::string ended_at = runner::now_iso();
    auto finalized = store_.finalize(id, ended_at);
    // The lost frames are in the file before the upload thread may take the
    // meeting for a stopped one.
    if (finalized && dropped > 0) write_dropped(id, dropped);
    {
        std::lock_guard lock(finalizing_mutex_);
        finalizing_.reset();
    }

    Unsaved ended;
    {
        std::lock_guard lock(recording.session->mutex);
        ended.lost_chunks = recording.session->lost_chunks;
        if (!finalized) ended.session = recording.session->value;
    }
    if (!finalized) {
        ended.session.status = session::SessionStatus::Finalized;
        ended.session.endedAt = ended_at;
        if (dropped > 0) ended.session.droppedFrames = dropped;
        return std::unexpected(keep_unsaved(std::move(ended), finalized.error()));
    }
    return hand_over_stopped(id, ended.lost_chunks, *recording.health, sink);
}

std::expected<session::MeetingSession, std::string> MeetingManager::hand_over_stopped(const std::string& id,
                                                                                       uint32_t lost_chunks,
                                                                                       capture::Health& health,
                                                                                       runner::MeetingSink& sink,
                                                                                       Announce announce) {
    auto handed = hand_to_uploader(id, lost_chunks);
    // Finalized, whether the hand-over went or not: the next stop answers it.
    {
        std::lock_guard lock(last_stopped_mutex_);
        last_stopped_ = id;
    }
    if (!handed) return std::unexpected(stop_failed(id, handed.error()));
    runner::MeetingStatus status;
    {
        std::lock_guard lock(health.mutex);
        status = runner::status_of(*handed, health, false);
    }
    sink.emit_status(status);
    if (announce == Announce::Finalized) sink.emit_finalized(*handed);
    logging::info("[meeting] stopped {} ({} segments, {} dropped frames)", id, handed->segments.size(),
                  handed->droppedFrames);
    return handed;
}

std::string MeetingManager::keep_unsaved(Unsaved ended, const std::string& failure) {
    auto said = stop_failed(ended.session.id, failure);
    std::lock_guard lock(last_stopped_mutex_);
    // Stopped last, saved or not: should its file be deleted before a stop
    // saves it, the next stop does not answer the meeting before it.
    last_stopped_ = ended.session.id;
    unsaved_.push_back(std::move(ended));
    return said;
}

std::optional<std::expected<session::MeetingSession, std::string>> MeetingManager::save_unsaved(
    runner::MeetingSink& sink) {
    // Only a stop (one at a time, under `start_mutex_`) keeps or saves them.
    std::vector<Unsaved> kept;
    {
        std::lock_guard lock(last_stopped_mutex_);
        kept = std::exchange(unsaved_, {});
    }
    std::optional<std::expected<session::MeetingSession, std::string>> answer;
    std::optional<std::string> failure;
    for (Unsaved& meeting : kept) {
        const std::string id = meeting.session.id;
        std::expected<void, std::string> saved;
        {
            std::lock_guard lock(store_.lock());
            // Deleted since, or closed another way: nothing of it is left to save.
            auto stored = store_.load(id);
            if (!stored || stored->status != session::SessionStatus::Running) {
                logging::info("[meeting] {} was deleted or closed before it could be saved", id);
                continue;
            }
            saved = store_.save(meeting.session);
        }
        if (!saved) {
            // Kept again, in its place; the next stop tries it again.
            failure = keep_unsaved(std::move(meeting), saved.error());
            continue;
        }
        capture::Health none;
        answer = hand_over_stopped(id, meeting.lost_chunks, none, sink);
    }
    if (answer) return answer;
    if (failure) return std::unexpected(std::move(*failure));
    return std::nullopt;
}

void MeetingManager::write_dropped(const std::string& id, uint64_t dropped) {
    std::lock_guard lock(store_.lock());
    auto loaded = store_.load(id);
    if (!loaded || loaded->droppedFrames == dropped) return;
    loaded->droppedFrames = dropped;
    if (auto saved = store_.save(*loaded); !saved)
        logging::warn("[meeting] could not record the dropped frames of {}: {}", id, saved.error());
}

void MeetingManager::keep_straggler(runner::Live& recording, std::thread thread) {
    std::lock_guard lock(stragglers_mutex_);
    // The ones that have ended since are joined on the way.
    std::erase_if(stragglers_, [](Straggler& kept) {
        if (!kept.end->ended()) return false;
        kept.thread.join();
        return true;
    });
    stragglers_.push_back(Straggler{std::move(thread), recording.transcriber_end, recording.sink});
}

bool MeetingManager::end_stopped(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::lock_guard lock(stragglers_mutex_);
    for (auto& straggler : stragglers_)
        if (straggler.sink && !straggler.end->ended()) straggler.sink->interrupt();
    bool all = true;
    for (auto& straggler : stragglers_) {
        // The recorder going on that very thread (its transcription held the
        // application's last reference): it ends as soon as this returns.
        if (straggler.thread.get_id() == std::this_thread::get_id()) {
            all = false;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!straggler.end->wait_for(until > now ? until - now : std::chrono::steady_clock::duration::zero())) {
            all = false;
            continue;
        }
        if (straggler.thread.joinable()) straggler.thread.join();
    }
    std::erase_if(stragglers_, [](const Straggler& kept) { return !kept.thread.joinable(); });
    return all;
}

std::optional<runner::MeetingStatus> MeetingManager::status() {
    std::lock_guard lock(live_mutex_);
    if (!live_) return std::nullopt;
    std::lock_guard session_lock(live_->session->mutex);
    std::lock_guard health_lock(live_->health->mutex);
    return runner::status_of(live_->session->value, *live_->health, true);
}

bool MeetingManager::is_active() {
    std::lock_guard lock(live_mutex_);
    return live_.has_value();
}

void MeetingManager::wake_uploader() {
    std::lock_guard lock(uploader_mutex_);
    if (uploader_) uploader_->wake();
}

void MeetingManager::set_uploader(std::shared_ptr<upload::WakeHandle> wake) {
    std::lock_guard lock(uploader_mutex_);
    uploader_ = std::move(wake);
}

bool MeetingManager::is_live(std::string_view id) {
    {
        std::lock_guard lock(live_mutex_);
        if (starting_ && *starting_ == id) return true;
        if (live_) {
            std::lock_guard session_lock(live_->session->mutex);
            if (live_->session->value.id == id) return true;
        }
    }
    // Checked after the live slot: stop names the meeting here before it
    // takes it out of that slot.
    std::lock_guard lock(finalizing_mutex_);
    return finalizing_ && *finalizing_ == id;
}

std::expected<session::MeetingSession, std::string> MeetingManager::hand_to_uploader(const std::string& id,
                                                                                      uint32_t lost_chunks) {
    // Chunks that could not be written count as parts the upload lacks.
    size_t chunks = lost_chunks;
    if (auto spool = upload::Spool::open(store_, id)) chunks += spool->chunks().size();
    session::MeetingSession handed;
    {
        std::lock_guard lock(store_.lock());
        auto loaded = store_.load(id);
        if (!loaded) return std::unexpected(loaded.error());
        if (!loaded->cloud && chunks > 0) {
            session::CloudMeeting cloud;
            cloud.state = session::CloudState::Uploading;
            cloud.uploaded = 0;
            cloud.total = static_cast<uint32_t>(chunks);
            loaded->cloud = std::move(cloud);
            if (auto saved = store_.save(*loaded); !saved) return std::unexpected(saved.error());
        }
        handed = std::move(*loaded);
    }
    wake_uploader();
    return handed;
}

// ---- The application's recorder -----------------------------------------------

std::shared_ptr<MeetingManager> manager_of(fw::AppHandle& app) {
    auto state = app.try_state<app::AppState>();
    return state ? state->meetings : nullptr;
}

std::expected<session::MeetingSession, std::string> stop_blocking(fw::AppHandle& app) {
    auto work = [&app]() -> std::expected<session::MeetingSession, std::string> {
        auto manager = manager_of(app);
        if (!manager) return std::unexpected(std::string("no meeting is recording"));
        AppSink sink(app);
        return manager->stop(sink);
    };
    try {
        // Joining the recording's threads never holds a runtime worker.
        if (runtime::on_worker()) return runtime::run_blocking(work);
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("could not stop the meeting: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("could not stop the meeting: the stop failed unexpectedly"));
    }
}

void install() {
    auto& neighbours = tray::menu_neighbours();
    neighbours.meeting_is_active = [](fw::AppHandle& app) {
        auto manager = manager_of(app);
        return manager && manager->is_active();
    };
    neighbours.meeting_stop = [](fw::AppHandle& app) -> std::optional<std::string> {
        auto stopped = stop_blocking(app);
        if (!stopped) return stopped.error();
        return std::nullopt;
    };
}

}  // namespace meeting
