// The upload thread "meeting-upload": takes every recorded meeting to the
// platform pass by pass, keeps how far it came in the meeting's upload.json,
// and writes the progress and the result into the session's cloud part.
#include <algorithm>
#include <atomic>
#include <expected>
#include <variant>
#include <filesystem>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging.h"
#include "meeting.h"
#include "meeting/upload_api.h"
#include "textunits.h"
#include "textutil.h"

namespace meeting::upload {

// Kept in a named namespace of its own: the library is built in unity
// batches, where this file's helpers meet its neighbours'.
namespace worker_impl {

namespace fs = std::filesystem;
using session::CloudMeeting;
using session::CloudState;
using Clock = std::chrono::steady_clock;

constexpr size_t kTitleLimit = 200;
constexpr uint32_t kLastGeneration = 4;
constexpr auto kWaitRecording = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::seconds(15);
constexpr auto kGated = std::chrono::seconds(120);
constexpr auto kIdleWait = std::chrono::seconds(600);
constexpr auto kWaitFloor = std::chrono::milliseconds(200);
// The code in `rejected` of a chunk whose request was refused before it left.
constexpr std::string_view kNotSentCode = "not_sent";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "auto", "hinglish", or a tag: 2-3 lower-case letters, then parts of 2 to 8
// letters or digits, separated by "-" or "_".
bool sendable_language(std::string_view language) {
    if (language == "auto" || language == "hinglish") return true;
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= language.size(); ++i) {
        if (i == language.size() || language[i] == '-' || language[i] == '_') {
            parts.push_back(language.substr(start, i - start));
            start = i + 1;
        }
    }
    const auto first = parts.front();
    if (first.size() < 2 || first.size() > 3) return false;
    if (!std::ranges::all_of(first, [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto part = parts[i];
        if (part.size() < 2 || part.size() > 8) return false;
        if (!std::ranges::all_of(part, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c); })) return false;
    }
    return true;
}

Json create_body(const Spool& spool, const UploadState& state) {
    // nlohmann::json keeps object members in ascending key order.
    Json body = Json::object();
    body["title"] = textunits::truncate_scalars(state.title, kTitleLimit);
    body["client_ref"] = state.generation == 0 ? spool.id() : fmt::format("{}.{}", spool.id(), state.generation);
    body["started_at"] = state.startedAt;
    body["client"] = Json{{"platform", state.client.platform},
                          {"app_version", state.client.appVersion},
                          {"capture_method", state.client.captureMethod},
                          {"system_audio_available", state.client.systemAudioAvailable}};
    if (state.language && sendable_language(*state.language)) body["language"] = *state.language;
    return body;
}

CloudMeeting progress(const std::vector<SpooledChunk>& chunks, const UploadState& state, CloudState cloud_state) {
    CloudMeeting record;
    record.state = cloud_state;
    record.total = static_cast<uint32_t>(chunks.size());
    record.uploaded = static_cast<uint32_t>(std::ranges::count_if(
        chunks, [&](const SpooledChunk& chunk) { return state.acked.contains(chunk_key(chunk.source, chunk.seq)); }));
    record.meetingId = state.remoteId;
    return record;
}

std::optional<std::string> text_member(const Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const auto reason = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            return std::unexpected(reason);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// One pass's work, with the failure rule at hand.
class Pass {
public:
    Pass(MeetingsApi& api, const Spool& spool, UploadState& state) : api_(api), spool_(spool), state_(state) {}

    PassResult run() {
        chunks_ = spool_.chunks();
        if (chunks_.empty()) {
            if (!state_.recordingDone) return end_with(CloudState::Uploading, PassOutcome::WaitRecording);
            return finish(CloudState::Empty, std::nullopt);
        }

        if (!state_.remoteId) {
            auto reply = api_.create(create_body(spool_, state_));
            if (!reply) {
                if (auto ended = create_refused(reply.error())) return std::move(*ended);
            } else {
                auto remote = text_member(*reply, "meeting_id");
                if (!remote) return fail(retry("create returned no meeting_id"));
                // An id no request could carry (or megabytes long) is neither
                // kept nor shown: the platform's meeting is refused as one.
                if (!usable_meeting_id(*remote)) return create_refused(bad_meeting_id(*remote)).value();
                state_.remoteId = std::move(*remote);
            }
            if (auto saved = save(); !saved) return fail(retry(saved.error()));
        }

        for (const auto& chunk : chunks_) {
            const auto key = chunk_key(chunk.source, chunk.seq);
            if (state_.acked.contains(key) || state_.rejected.contains(key)) continue;
            auto bytes = read_whole(chunk.path);
            if (!bytes) return fail(retry(fmt::format("read {}: {}", key, bytes.error())));
            auto sent = api_.put_chunk(*state_.remoteId, chunk.source, chunk.seq, chunk.start_ms, chunk.end_ms,
                                       chunk.route, std::move(*bytes));
            if (sent) {
                state_.acked.insert(key);
            } else if (sent.error().kind == ApiError::Kind::Unsent) {
                // It would be refused the same way at every try: that part
                // of the meeting is left out, and the rest goes on.
                logging::warn("[meeting-upload] {} chunk {} not sent: {}", spool_.id(), key, sent.error().text);
                state_.rejected[key] = std::string(kNotSentCode);
            } else {
                auto failure = classify(sent.error());
                if (failure.kind != UploadFailure::Kind::Refused) return fail(failure);
                logging::warn("[meeting-upload] {} chunk {} refused: {}", spool_.id(), key, failure.text);
                state_.rejected[key] = failure.text;
            }
            if (auto saved = save(); !saved) return fail(retry(saved.error()));
        }

        if (!state_.recordingDone) return end_with(CloudState::Uploading, PassOutcome::WaitRecording);

        if (!state_.endSent) {
            auto ended = api_.end(*state_.remoteId);
            if (!ended) return fail(classify(ended.error()));
            state_.endSent = true;
            if (auto saved = save(); !saved) return fail(retry(saved.error()));
        }

        auto reply = api_.get(*state_.remoteId);
        if (!reply) return fail(classify(reply.error()));
        const auto status = text_member(*reply, "status");
        if (status == "done") {
            auto result = end_with(CloudState::Done, PassOutcome::Finished);
            fill_result(result.record, *reply);
            return result;
        }
        // The platform's reason is kept and shown as the meeting's error.
        if (status == "failed") {
            const auto why = text_member(*reply, "error");
            return finish(CloudState::Failed, why ? std::optional(textutil::excerpt(*why)) : std::nullopt);
        }
        if (status == "recording") {
            // The platform has not taken the end: the next pass sends it again.
            state_.endSent = false;
            (void)save();
            return end_with(CloudState::Processing, PassOutcome::Poll);
        }
        auto result = end_with(CloudState::Processing, PassOutcome::Poll);
        if (auto stage = text_member(*reply, "stage")) result.record.stage = textutil::excerpt(*stage);
        return result;
    }

private:
    static UploadFailure retry(std::string message) {
        return UploadFailure{UploadFailure::Kind::Retry, std::move(message), CloudState::Unavailable};
    }

    std::expected<void, std::string> save() { return spool_.save_state(state_); }

    PassResult end_with(CloudState cloud_state, PassOutcome outcome, std::optional<std::string> error = std::nullopt) {
        PassResult result{progress(chunks_, state_, cloud_state), outcome, unsent_notice()};
        result.record.error = std::move(error);
        return result;
    }

    // The chunks whose request could not be sent, said as the recording says
    // the chunks it could not write: the longer of the two sources' time.
    std::optional<std::string> unsent_notice() const {
        uint64_t unsent_ms[2] = {0, 0};
        size_t unsent = 0;
        for (const auto& chunk : chunks_) {
            const auto it = state_.rejected.find(chunk_key(chunk.source, chunk.seq));
            if (it == state_.rejected.end() || it->second != kNotSentCode) continue;
            unsent += 1;
            if (chunk.end_ms > chunk.start_ms)
                unsent_ms[chunk.source == Source::Mic ? 0 : 1] += chunk.end_ms - chunk.start_ms;
        }
        if (unsent == 0) return std::nullopt;
        return runner::unsent_audio_error(std::max(unsent_ms[0], unsent_ms[1]),
                                          "its file name holds a character that cannot be sent");
    }

    // The upload reached an end. `finished` is set by the worker only once
    // the record is kept in the session: until then the platform is asked
    // again, so a result that could not be written is never lost.
    PassResult finish(CloudState cloud_state, std::optional<std::string> error) {
        return end_with(cloud_state, PassOutcome::Finished, std::move(error));
    }

    // A create the platform refused: none when the pass goes on with a
    // remote meeting adopted, else how the pass ends.
    std::optional<PassResult> create_refused(const ApiError& error) {
        const auto failure = classify(error);
        if (failure.kind != UploadFailure::Kind::Refused) return fail(failure);
        // A conflict on the create can only be the "client_ref": a create
        // whose answer never came back (a kill, a lost connection) made the
        // platform's meeting under it. The platform names it: carry on there.
        const bool conflict = error.status == 409;
        if (conflict && error.meeting_id && usable_meeting_id(*error.meeting_id)) {
            logging::info("[meeting-upload] {}: the platform holds this meeting as {} ({}); going on there",
                          spool_.id(), *error.meeting_id, failure.text);
            state_.remoteId = *error.meeting_id;
            return std::nullopt;
        }
        // Unnamed: start over under the next reference.
        if (conflict && state_.generation < kLastGeneration) return fail(failure);
        logging::warn("[meeting-upload] {}: the platform refused the meeting: {}; asked again when the meetings are listed",
                      spool_.id(), failure.text);
        return end_with(CloudState::Failed, PassOutcome::Held, failure.text);
    }

    PassResult fail(const UploadFailure& failure) {
        switch (failure.kind) {
        case UploadFailure::Kind::Retry:
            return end_with(CloudState::Uploading, PassOutcome::Backoff, failure.text);
        case UploadFailure::Kind::Gate:
            return end_with(failure.gate, PassOutcome::Gated);
        case UploadFailure::Kind::Refused:
        case UploadFailure::Kind::Gone:
            break;
        }
        if (state_.generation >= kLastGeneration) return finish(CloudState::Failed, failure.text);
        // Give the remote meeting up and start over under the next generation.
        if (state_.remoteId) (void)api_.delete_meeting(*state_.remoteId);
        state_.remoteId.reset();
        state_.generation += 1;
        state_.acked.clear();
        state_.rejected.clear();
        state_.endSent = false;
        (void)save();
        return end_with(CloudState::Uploading, PassOutcome::RunAgain, failure.text);
    }

    MeetingsApi& api_;
    const Spool& spool_;
    UploadState& state_;
    std::vector<SpooledChunk> chunks_;
};

// The meetings with an unfinished upload, ids ascending by bytes.
std::vector<std::string> pending_ids(const MeetingStore& store) {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(store.dir(), ec);
    if (ec) return ids;
    constexpr std::string_view kSuffix = ".audio";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        auto id = name.substr(0, name.size() - kSuffix.size());
        auto spool = Spool::open(store, id);
        if (!spool) continue;
        auto state = spool->load_state();
        if (!state || state->finished) continue;
        ids.push_back(std::move(id));
    }
    std::ranges::sort(ids);
    return ids;
}

// Whether two records differ only in the text of an error both carry: a
// refusal or a failure that names its request anew each time. The pages
// show no more of it than that there is one.
bool only_error_text_differs(const CloudMeeting& stored, const CloudMeeting& next) {
    if (!stored.error || !next.error || *stored.error == *next.error) return false;
    CloudMeeting same_text = next;
    same_text.error = stored.error;
    return same_text == stored;
}

// The record goes into a finalized session, and a stored result is never
// replaced by progress; the audio the upload could not send goes into the
// session's status. The windows hear of it after the lock is released,
// unless all that changed is an error's text (the pages list the meetings
// again at each change, and a list asks the platform again).
// Success when the session holds what it should (saved now, or already), or
// when there is no session file to hold it; else why the record is not kept.
std::expected<void, std::string> write_record(const MeetingStore& store, UploadEnv& env, const std::string& id,
                                              const CloudMeeting& record,
                                              const std::optional<std::string>& unsent_notice) {
    std::optional<session::MeetingSession> saved;
    {
        std::lock_guard lock(store.lock());
        auto loaded = store.load(id);
        if (!loaded) {
            std::error_code ec;
            const auto path = store.path_for(id);
            if (path && fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return {};
            return std::unexpected(loaded.error());
        }
        auto session = std::move(*loaded);
        if (session.status != session::SessionStatus::Finalized)
            return std::unexpected(fmt::format("meeting {} is not finalized", id));
        // Chunks the recording could not write stay counted: the stop's
        // hand-over counted them, the spool never lists them.
        CloudMeeting next = record;
        if (session.cloud) next.total = std::max(next.total, session.cloud->total);
        bool cloud_changes = true;
        bool tell = true;
        if (session.cloud) {
            cloud_changes = *session.cloud != next &&
                            !(session.cloud->state == CloudState::Done && next.state != CloudState::Done);
            tell = cloud_changes && !only_error_text_differs(*session.cloud, next);
        }
        // Audio the upload could not send is said in the meeting's status,
        // after what the recording said of its own.
        bool status_changes = false;
        if (unsent_notice) {
            auto said = runner::with_unsent_audio_error(session.error, *unsent_notice);
            status_changes = session.error != said;
            if (status_changes) session.error = std::move(said);
        }
        if (!cloud_changes && !status_changes) return {};
        if (cloud_changes) session.cloud = std::move(next);
        if (auto written = store.save(session); !written) return std::unexpected(written.error());
        if (tell || status_changes) saved = std::move(session);
    }
    if (saved) env.publish(*saved);
    return {};
}

// Bumped by `retry_refused_uploads`; a loop that sees a new value lets its
// held meetings go.
std::atomic<uint64_t> refused_retry_round{0};

PassResult run_meeting(UploadEnv& env, const Spool& spool, UploadState& state) {
    for (;;) {
        auto client = env.api();
        PassResult result;
        if (auto* api = std::get_if<std::unique_ptr<MeetingsApi>>(&client)) {
            try {
                result = run_pass(**api, spool, state);
            } catch (const std::exception& error) {
                // The one upload thread outlives a pass that went wrong; the
                // meeting is tried again after the back-off.
                result = PassResult{progress(spool.chunks(), state, CloudState::Uploading), PassOutcome::Backoff, {}};
                result.record.error = error.what();
            }
        } else {
            const auto gate = std::get<CloudState>(client);
            result = PassResult{gated_cloud(spool, state, gate), PassOutcome::Gated, {}};
        }
        if (result.outcome != PassOutcome::RunAgain) return result;
    }
}

void loop(const MeetingStore& store, UploadEnv& env, WakeHandle& wake, const WorkerOptions& options) {
    std::map<std::string, Clock::time_point> due;
    std::map<std::string, uint32_t> failures;
    // Meetings whose create the platform refused: left until the next start
    // or until the meetings are listed, and then asked again at most once
    // per step of the back-off (a wake does not shorten it). A list during
    // the step is kept, and the meeting asked again when the step ends.
    struct Held {
        Clock::time_point until;
        bool listed = false;
    };
    std::map<std::string, Held> held;
    uint64_t retry_round = refused_retry_round.load();

    while (options.keep_going()) {
        std::optional<Clock::time_point> earliest;
        auto note = [&](Clock::time_point at) { earliest = earliest ? std::min(*earliest, at) : at; };
        if (const auto round = refused_retry_round.load(); round != retry_round) {
            retry_round = round;
            for (auto& [id, hold] : held) hold.listed = true;
        }

        for (const auto& id : pending_ids(store)) {
            if (auto it = held.find(id); it != held.end()) {
                if (!it->second.listed) continue;
                if (it->second.until > options.now()) {
                    note(it->second.until);
                    continue;
                }
                held.erase(it);
            }
            if (auto it = due.find(id); it != due.end() && it->second > options.now()) {
                note(it->second);
                continue;
            }
            auto spool = Spool::open(store, id);
            if (!spool) continue;
            auto state = spool->load_state();
            if (!state) continue;
            if (!state->recordingDone && !env.is_live(id)) {
                // Left over from a run that ended while it recorded.
                state->recordingDone = true;
                (void)spool->save_state(*state);
            }

            auto result = run_meeting(env, *spool, *state);
            const auto now = options.now();

            // The record first, `finished` after: an upload is marked finished
            // only once its end is kept in the session, so a result that could
            // not be written (a full disk, a kill between the two files, a
            // session left running) is fetched again.
            const auto kept = write_record(store, env, id, result.record, result.unsent_notice);
            if (result.outcome == PassOutcome::Finished) {
                std::expected<void, std::string> marked = kept;
                if (kept) {
                    state->finished = true;
                    marked = spool->save_state(*state);
                }
                if (!marked) {
                    result.outcome = PassOutcome::Backoff;
                    result.record.error = fmt::format("the result is not kept yet: {}", marked.error());
                }
            }

            std::optional<Clock::duration> next;
            switch (result.outcome) {
            case PassOutcome::Finished:
            case PassOutcome::RunAgain:
                break;
            case PassOutcome::Held: {
                auto& count = failures[id];
                held[id] = Held{now + backoff_delay(count), false};
                count += 1;
                break;
            }
            case PassOutcome::WaitRecording:
                next = kWaitRecording;
                break;
            case PassOutcome::Poll:
                next = kPoll;
                break;
            case PassOutcome::Gated:
                next = kGated;
                break;
            case PassOutcome::Backoff: {
                auto& count = failures[id];
                const auto delay = backoff_delay(count);
                count += 1;
                next = delay;
                logging::info("[meeting-upload] {}: {} — retry in {}s", id, result.record.error.value_or("retry"),
                              delay.count());
                break;
            }
            }
            if (result.outcome != PassOutcome::Backoff && result.outcome != PassOutcome::Held) failures.erase(id);
            if (next) {
                due[id] = now + *next;
                note(now + *next);
            } else {
                due.erase(id);
            }
        }

        std::unique_lock lock(wake.mutex);
        if (!wake.wake_flag) {
            const auto start = options.now();
            const auto until = earliest ? std::max(*earliest, start + kWaitFloor) : start + kIdleWait;
            if (options.on_wait) options.on_wait(until);
            // The distance on the loop's clock is waited in real time; a
            // notification without the flag looks at the clock again.
            for (auto now = options.now(); !wake.wake_flag && now < until; now = options.now())
                wake.cv.wait_for(lock, until - now);
        }
        if (wake.wake_flag) due.clear();
        wake.wake_flag = false;
    }
}

}  // namespace worker_impl

void retry_refused_uploads() { worker_impl::refused_retry_round.fetch_add(1); }

PassResult run_pass(MeetingsApi& api, const Spool& spool, UploadState& state) {
    return worker_impl::Pass(api, spool, state).run();
}

session::CloudMeeting gated_cloud(const Spool& spool, const UploadState& state, session::CloudState gate) {
    return worker_impl::progress(spool.chunks(), state, gate);
}

std::chrono::seconds backoff_delay(uint32_t failures) {
    switch (failures) {
    case 0:
        return std::chrono::seconds(5);
    case 1:
        return std::chrono::seconds(15);
    case 2:
        return std::chrono::seconds(60);
    case 3:
        return std::chrono::seconds(180);
    default:
        return std::chrono::seconds(600);
    }
}

void worker_loop(const MeetingStore& store, std::shared_ptr<UploadEnv> env, std::shared_ptr<WakeHandle> wake,
                 WorkerOptions options) {
    worker_impl::loop(store, *env, *wake, options);
}

void Uploader::spawn(const MeetingStore& store, std::shared_ptr<UploadEnv> env, std::shared_ptr<WakeHandle> wake) {
    try {
        logging::spawn_named("meeting-upload", [store, env = std::move(env), wake = std::move(wake)] {
            worker_loop(store, env, wake);
        }).detach();
    } catch (const std::system_error& error) {
        logging::error("[meeting-upload] the thread could not start: {}", error.what());
        logging::panic("spawn the meeting upload worker");
    }
}

}  // namespace meeting::upload
