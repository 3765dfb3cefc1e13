// Meetings: the store of session files in the meetings folder (one lock
// shared by every copy), and the recorder that owns the one recording the
// program can have at a time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting/runner.h"
#include "meeting/session.h"
#include "meeting/upload.h"

namespace platform::framework {
class AppHandle;
}

namespace commands {
struct Call;
struct Reply;
}

namespace meeting {

// One line of the meetings list.
struct MeetingRow {
    std::string id;
    std::string title;
    std::string startedAt;
    std::optional<std::string> endedAt;
    session::SessionStatus status = session::SessionStatus::Running;
    uint64_t segmentCount = 0;
    bool mic = false;
    bool system = false;
    bool hasSummary = false;
    std::optional<session::CloudState> cloudState;
    bool operator==(const MeetingRow&) const = default;
};
// Compact, keys in field order; `endedAt` null while absent, `cloudState`
// left out without a cloud part.
nlohmann::ordered_json row_json(const MeetingRow& row);

class MeetingStore {
public:
    // The store of `dir`, with a new lock.
    explicit MeetingStore(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }
    // The lock every copy shares: held by `delete_meeting` and `finalize`,
    // and by callers across a load, change and save of a finished meeting.
    std::mutex& lock() const { return *lock_; }

    std::expected<std::filesystem::path, std::string> path_for(std::string_view id) const;
    std::expected<std::filesystem::path, std::string> audio_dir(std::string_view id) const;

    // No lock taken.
    std::expected<session::MeetingSession, std::string> load(std::string_view id) const;
    // `<id>.json.tmp` then renamed over `<id>.json`; owner-only. No lock.
    std::expected<void, std::string> save(const session::MeetingSession& session) const;
    // The audio folder, then the session file; under the lock.
    std::expected<void, std::string> delete_meeting(std::string_view id) const;
    // Status "finalized" and `endedAt`, unless already finalized; under the lock.
    std::expected<session::MeetingSession, std::string> finalize(std::string_view id, const std::string& ended_at) const;
    // Every readable session that holds something, newest first.
    std::vector<MeetingRow> list() const;
    bool holds_nothing(const session::MeetingSession& session) const;
    // The ids of the sessions that hold nothing.
    std::vector<std::string> sweep_empty() const;

private:
    std::filesystem::path dir_;
    std::shared_ptr<std::mutex> lock_;
};

// The application's sink: events on the application handle, transcription
// with `runner::transcribe_chunk`, the settings' language, the output route.
// Its interrupt ends a transcription in the engine slot at once (the engine
// is interrupted); one on the kept on-device engine or a sidecar ends when
// the quit stops their servers.
class AppSink : public runner::MeetingSink {
public:
    explicit AppSink(platform::framework::AppHandle& app) : app_(&app) {}
    void emit_status(const runner::MeetingStatus& status) override;
    void emit_segment(const std::string& meeting_id, session::Source source, bool partial, uint64_t start_ms,
                      uint64_t end_ms, const std::string& text, std::optional<uint64_t> seq) override;
    void emit_finalized(const session::MeetingSession& session) override;
    std::optional<std::string> transcribe(std::span<const float> samples) override;
    std::string language() override;
    std::string audio_route() override;
    void interrupt() override;

private:
    platform::framework::AppHandle* app_;
    runner::TranscriptionStop stop_;
};

class MeetingManager {
public:
    explicit MeetingManager(MeetingStore store);
    ~MeetingManager();

    const MeetingStore& store() const { return store_; }

    // Starts a recording (blocking: run it off the main thread).
    std::expected<runner::MeetingStatus, std::string> begin(platform::framework::AppHandle& app, bool system_audio);
    // The same with a sink of the caller's (tests).
    std::expected<runner::MeetingStatus, std::string> begin_with(std::shared_ptr<runner::MeetingSink> sink,
                                                                 bool system_audio);
    // Stops the recording, finalizes it and hands it to the uploader; with
    // nothing recording, the meetings whose stops could not save them (saved
    // now; the last one saved answered), the meeting stopped last or one
    // left running. Meetings earlier stops could not save are saved at every
    // stop, before the recording's own. A failure to save is answered as
    // `stop_files_error`.
    std::expected<session::MeetingSession, std::string> stop(runner::MeetingSink& sink);
    std::optional<runner::MeetingStatus> status();
    bool is_active();
    void wake_uploader();
    // A stopped meeting's first cloud progress: its chunk files, and the
    // chunks the recording could not write, to upload.
    std::expected<session::MeetingSession, std::string> hand_to_uploader(const std::string& id,
                                                                         uint32_t lost_chunks = 0);

    // The quit, once the speech servers are gone: ends the transcriptions a
    // stop went on without (`MeetingSink::interrupt`; each changes nothing
    // on its way out) and joins them, waiting up to `limit`; true when none
    // is left.
    bool end_stopped(std::chrono::milliseconds limit);

    // Start-up: the upload thread's wake handle.
    void set_uploader(std::shared_ptr<upload::WakeHandle> wake);
    // The upload thread: true while the meeting records or is being stopped.
    bool is_live(std::string_view id);

private:
    // A meeting a stop could not save: as it ended, every segment it held
    // (its file has them only as far as its last save) and the chunks it
    // could not write. Kept until a stop saves it, or its file is deleted.
    struct Unsaved {
        session::MeetingSession session;
        uint32_t lost_chunks = 0;
    };

    std::expected<session::MeetingSession, std::string> stop_live(runner::Live recording, const std::string& id,
                                                                  runner::MeetingSink& sink);
    // A stopped meeting, finalized in its file: handed to the uploader, made
    // the meeting stopped last, and the windows told its status and, when
    // `announce`, that it was finalized.
    enum class Announce { StatusOnly, Finalized };
    std::expected<session::MeetingSession, std::string> hand_over_stopped(const std::string& id, uint32_t lost_chunks,
                                                                          capture::Health& health,
                                                                          runner::MeetingSink& sink,
                                                                          Announce announce = Announce::Finalized);
    // A stop's failure to save: logged, and answered as `stop_files_error`.
    static std::string stop_failed(std::string_view id, std::string_view failure);
    // Keeps `ended` for the next stops, after those kept before, and makes
    // it the meeting stopped last; the failure answered.
    std::string keep_unsaved(Unsaved ended, const std::string& failure);
    // The meetings kept by stops that could not save them, saved now in the
    // order they ended: the last one saved, else the last failure (those
    // stay kept); none when none is kept, or their files are gone or closed
    // since.
    std::optional<std::expected<session::MeetingSession, std::string>> save_unsaved(runner::MeetingSink& sink);
    // `droppedFrames` of a finalized meeting, under the store lock.
    void write_dropped(const std::string& id, uint64_t dropped);
    void keep_straggler(runner::Live& recording, std::thread thread);

    MeetingStore store_;
    std::mutex start_mutex_;  // one begin or stop at a time
    std::mutex live_mutex_;
    std::optional<runner::Live> live_;
    // Under `live_mutex_`: the meeting a begin is starting, from before its
    // files are written until it is live (or the start failed).
    std::optional<std::string> starting_;
    std::mutex finalizing_mutex_;
    std::optional<std::string> finalizing_;
    std::mutex uploader_mutex_;
    std::shared_ptr<upload::WakeHandle> uploader_;
    std::mutex last_stopped_mutex_;
    std::optional<std::string> last_stopped_;
    std::vector<Unsaved> unsaved_;  // under `last_stopped_mutex_`, in the order they ended
    // Transcriber threads a stop went on without, until they are joined.
    struct Straggler {
        std::thread thread;
        std::shared_ptr<runner::ThreadEnd> end;
        std::shared_ptr<runner::MeetingSink> sink;
    };
    std::mutex stragglers_mutex_;
    std::vector<Straggler> stragglers_;
};

// The meetings folder: `meetings` in the data folder.
std::filesystem::path meetings_dir();

// Start-up, before the windows: the folder made, the store built, meetings
// left running by an earlier run finalized (each logged).
void recover_at_startup(const MeetingStore& store);
// The set-up step: meetings that recorded nothing removed.
void sweep_at_setup(const MeetingStore& store);

// The application's recorder (from `AppState`); none before start-up made it.
std::shared_ptr<MeetingManager> manager_of(platform::framework::AppHandle& app);
// `MeetingManager::stop` off the async runtime's workers, waited for; a
// failure of the work itself is "could not stop the meeting: {}".
std::expected<session::MeetingSession, std::string> stop_blocking(platform::framework::AppHandle& app);

// What a start whose files could not be written answers, from the write's
// failure ("write PATH: reason (os error N)"): a full disk in plain words,
// else the system's reason without the path.
std::string start_files_error(std::string_view failure);
// The same for a stop that could not save the meeting: "Couldn’t save the
// meeting: …".
std::string stop_files_error(std::string_view failure);

// Creates `dir` and its missing parents owner-only (0700), and makes `dir`
// itself owner-only; "create {dir}: {reason}" when it cannot.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The menu-bar item's neighbours: whether a meeting records, and its stop.
void install();

// The recording commands: meeting_start and meeting_stop (blocking pool),
// meeting_status (main thread).
std::expected<commands::Reply, nlohmann::ordered_json> cmd_start(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_stop(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_status(commands::Call& call);

// The library of the Meetings page (main thread): meeting_list (wakes the
// uploader), meeting_get, meeting_delete (the platform's copy removed in the
// background), meeting_open_folder and meeting_capabilities.
std::expected<commands::Reply, nlohmann::ordered_json> cmd_list(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_get(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_delete(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_open_folder(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_capabilities(commands::Call& call);
// meeting_summarize and the voice profile's commands (blocking pool).
std::expected<commands::Reply, nlohmann::ordered_json> cmd_summarize(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_voiceprint_status(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_voiceprint_consent(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_voiceprint_set_consent(commands::Call& call);
std::expected<commands::Reply, nlohmann::ordered_json> cmd_voiceprint_reset(commands::Call& call);

}  // namespace meeting
