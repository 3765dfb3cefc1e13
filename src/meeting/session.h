// One recorded meeting as a plain value: who recorded, the transcript cut on
// this machine, the summary and the cloud result the uploader merges in. The
// same record is the session file `<id>.json` (indented) and the compact JSON
// the pages get; both carry the same camelCase keys in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonstrict.h"

namespace meeting::session {

// The audio source of a segment, a cloud line or a frame.
enum class Source { Mic, System };
// "mic" / "system".
std::string_view source_name(Source source);

enum class SessionStatus { Running, Finalized };
std::string_view status_name(SessionStatus status);

enum class CloudState { Uploading, Processing, Done, Failed, SignedOut, VerifyEmail, Unavailable, Empty };
// "uploading", "processing", "done", "failed", "signedOut", "verifyEmail",
// "unavailable", "empty".
std::string_view cloud_state_name(CloudState state);

struct SessionSources {
    bool mic = false;
    bool system = false;
    std::optional<std::string> systemReason;
    std::optional<std::string> micReason;
    bool operator==(const SessionSources&) const = default;
};

struct MeetingSegment {
    uint64_t seq = 0;
    Source source = Source::Mic;
    uint64_t startMs = 0;
    uint64_t endMs = 0;
    std::string text;
    bool operator==(const MeetingSegment&) const = default;
};

struct CloudLine {
    Source source = Source::Mic;
    std::string speaker;
    std::string label;
    std::optional<std::string> role;
    uint64_t startMs = 0;
    uint64_t endMs = 0;
    std::string text;
    bool operator==(const CloudLine&) const = default;
};

struct CloudSpeaker {
    std::string id;
    Source source = Source::Mic;
    std::string label;
    std::optional<std::string> role;
    double talkS = 0;
    bool operator==(const CloudSpeaker&) const = default;
};

struct PrimarySpeaker {
    std::string speaker;
    std::optional<std::string> label;
    std::optional<std::string> method;
    std::optional<double> confidence;
    std::optional<double> voiceSimilarity;
    bool voiceprintUpdated = false;
    bool operator==(const PrimarySpeaker&) const = default;
};

struct ActionItem {
    std::string task;
    std::optional<std::string> owner;
    std::optional<std::string> due;
    bool operator==(const ActionItem&) const = default;
};

struct MeetingNotes {
    std::string summary;
    std::vector<std::string> keyPoints;
    std::vector<std::string> decisions;
    std::vector<ActionItem> actionItems;
    std::vector<std::string> openQuestions;
    bool operator==(const MeetingNotes&) const = default;
};

struct CloudMeeting {
    CloudState state = CloudState::Uploading;
    std::optional<std::string> meetingId;
    std::optional<std::string> stage;
    std::optional<std::string> error;
    uint32_t uploaded = 0;
    uint32_t total = 0;
    std::vector<CloudLine> transcript;
    std::vector<CloudSpeaker> speakers;
    std::optional<PrimarySpeaker> primarySpeaker;
    std::optional<MeetingNotes> notes;
    std::optional<std::string> notesError;
    bool operator==(const CloudMeeting&) const = default;
};

struct MeetingSession {
    std::string id;
    std::string title;
    std::string startedAt;
    std::optional<std::string> endedAt;
    SessionStatus status = SessionStatus::Running;
    SessionSources sources;
    std::vector<MeetingSegment> segments;
    std::optional<std::string> summary;
    std::optional<std::string> summaryError;
    std::optional<std::string> error;
    uint64_t droppedFrames = 0;
    std::optional<CloudMeeting> cloud;

    // The transcript as plain text for the summary: "[mm:ss] Mic: text"
    // lines ("[h:mm:ss]" from one hour on), empty segments left out.
    std::string transcript() const;

    bool operator==(const MeetingSession&) const = default;
};

// Reads a session document strictly: unknown keys are skipped; a listed key
// twice, a missing required key, a wrong type, a negative, fractional or too
// large number, or an unknown enumeration text makes the whole document
// unreadable. The error names the key or the expected record and the place.
std::expected<MeetingSession, std::string> parse(std::string_view json);

// The document both forms write, keys in field order.
nlohmann::ordered_json to_json(const MeetingSession& session);
// The file form: indented by two spaces, no newline at the end.
std::string to_file_json(const MeetingSession& session);
// The compact form for the pages: the same document without whitespace.
std::string to_compact_json(const MeetingSession& session);

// The comparable form of a segment's text: letters, digits and white space
// kept, runs of white space made one space, lower case.
std::string normalise(std::string_view text);

// "mtg-" then lower-case ASCII letters and digits, 5 to 52 bytes in all;
// otherwise "invalid meeting id: {id}".
std::expected<void, std::string> check_id(std::string_view id);

// The strict reading the session file and the upload state share.
namespace strict = ::jsonstrict;

// Writes `text` to `path` owner-only (0600, set on the open file too, since a
// temporary file an earlier failure left may be wider; a link is not
// followed), flushed to the disk (a failed flush is not an error). The errno
// of the failed step otherwise. The callers rename the file into place.
std::expected<void, int> write_owner_only(const std::filesystem::path& path, std::string_view text);

}  // namespace meeting::session
