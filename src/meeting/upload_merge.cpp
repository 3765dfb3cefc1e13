// A finished meeting's reply from the platform read into the session's cloud
// part. The reply's members are snake_case; a member of the wrong kind counts
// as absent and an element without what identifies it is dropped. Its texts
// are kept in the meeting's file and shown: they come without controls.
#include <optional>
#include <string>
#include <vector>

#include "meeting/upload_api.h"
#include "textutil.h"

namespace meeting::upload {

namespace {

using session::ActionItem;
using session::CloudLine;
using session::CloudSpeaker;
using session::MeetingNotes;
using session::PrimarySpeaker;
using session::Source;

// Reads the JSON reply of a finished meeting into the transcript, speakers, primary speaker, notes
// and notes error of a session record. Small readers fetch one member each and check its kind
// first, so a missing or mistyped member becomes an absent value, a zero or an empty list instead
// of an exception. The readers for the larger parts build on them and decide which members an
// entry cannot do without. The pointers passed between them point into the reply, which has to
// outlive their use. fill_result runs the parts one after another, and none depends on another's
// outcome.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// An empty string is still a present value: "" comes back as an empty text, while null, a number
// or a missing member gives no value. Callers that need no such distinction add value_or("").
std::optional<std::string> text(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return textutil::writable_text(value->get_ref<const std::string&>());
}

std::optional<double> number(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// A non-negative integer written without a decimal point or exponent; the
// JSON reader keeps those as integers, anything else as a float.
uint64_t millis(const Json& object, const char* name) {
    // 1500 gives 1500, while -5, 1500.0 and "1500" give 0. An integer too large for 64 bits is
    // read by the JSON parser as a float and so ends as 0 as well.
    const Json* value = member(object, name);
    if (!value) return 0;
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    if (value->is_number_integer()) {
        const int64_t n = value->get<int64_t>();
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    return 0;
}

// The match is exact, so "Mic" or an unknown name gives no source, and the callers then drop the
// whole entry.
std::optional<Source> source(const Json& object) {
    const auto name = text(object, "source");
    if (name == "mic") return Source::Mic;
    if (name == "system") return Source::System;
    return std::nullopt;
}

const Json* array(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_array() ? value : nullptr;
}

// Elements that are not strings are skipped one by one and the rest keep their order; empty
// strings stay in.
std::vector<std::string> texts(const Json& object, const char* name) {
    std::vector<std::string> out;
    if (const Json* list = array(object, name))
        for (const Json& element : *list)
            if (element.is_string()) out.push_back(textutil::writable_text(element.get_ref<const std::string&>()));
    return out;
}

std::vector<CloudLine> transcript(const Json& reply) {
    std::vector<CloudLine> lines;
    const Json* list = array(reply, "transcript");
    if (!list) return lines;
    for (const Json& element : *list) {
        const auto from = source(element);
        // The source is the one member a line needs; an element that is not an object has none and
        // goes the same way. {"source":"mic"} alone still gives a line, with empty texts, no role
        // and both times 0.
        if (!from) continue;
        CloudLine line;
        line.source = *from;
        line.speaker = text(element, "speaker").value_or("");
        line.label = text(element, "label").value_or("");
        line.role = text(element, "role");
        line.startMs = millis(element, "start_ms");
        line.endMs = millis(element, "end_ms");
        line.text = text(element, "text").value_or("");
        lines.push_back(std::move(line));
    }
    return lines;
}

// A speaker needs both an id and a known source. The id only has to be a string, and entries
// sharing one are all kept, in the reply's order.
std::vector<CloudSpeaker> speakers(const Json& reply) {
    std::vector<CloudSpeaker> out;
    const Json* list = array(reply, "speakers");
    if (!list) return out;
    for (const Json& element : *list) {
        auto id = text(element, "id");
        const auto from = source(element);
        if (!id || !from) continue;
        CloudSpeaker speaker;
        speaker.id = std::move(*id);
        speaker.source = *from;
        speaker.label = text(element, "label").value_or("");
        speaker.role = text(element, "role");
        speaker.talkS = number(element, "talk_s").value_or(0.0);
        out.push_back(std::move(speaker));
    }
    return out;
}

// Only "speaker" decides whether there is a result. The other members stay absent when missing, so
// a confidence that was not given differs from one of 0.
std::optional<PrimarySpeaker> primary_speaker(const Json& reply) {
    const Json* object = member(reply, "primary_speaker");
    if (!object || !object->is_object()) return std::nullopt;
    auto speaker = text(*object, "speaker");
    if (!speaker) return std::nullopt;
    PrimarySpeaker primary;
    primary.speaker = std::move(*speaker);
    primary.label = text(*object, "label");
    primary.method = text(*object, "method");
    primary.confidence = number(*object, "confidence");
    primary.voiceSimilarity = number(*object, "voice_similarity");
    const Json* updated = member(*object, "voiceprint_updated");
    // The kind is checked before get<bool>, which throws on anything but a boolean; 1 or "true"
    // therefore count as false.
    primary.voiceprintUpdated = updated && updated->is_boolean() && updated->get<bool>();
    return primary;
}

// An object, even an empty one, gives notes with empty fields; null or a missing member gives
// none. A record can thus tell empty notes from no notes.
std::optional<MeetingNotes> notes(const Json& reply) {
    const Json* object = member(reply, "notes");
    if (!object || !object->is_object()) return std::nullopt;
    MeetingNotes notes;
    notes.summary = text(*object, "summary").value_or("");
    notes.keyPoints = texts(*object, "key_points");
    notes.decisions = texts(*object, "decisions");
    if (const Json* items = array(*object, "action_items")) {
        for (const Json& element : *items) {
            // An action item comes in two forms: a bare string is the task itself, without owner
            // or due, and an object needs a "task" string. Other elements are skipped.
            if (element.is_string()) {
                notes.actionItems.push_back(
                    ActionItem{textutil::writable_text(element.get_ref<const std::string&>()), std::nullopt, std::nullopt});
            } else if (auto task = text(element, "task")) {
                notes.actionItems.push_back(ActionItem{std::move(*task), text(element, "owner"), text(element, "due")});
            }
        }
    }
    notes.openQuestions = texts(*object, "open_questions");
    return notes;
}

}  // namespace

// Each of the five fields is replaced, not merged, so a member missing from this reply clears what
// an earlier one had set. A null reply, which is how the client reports an empty body, leaves them
// all empty. The record's other fields are not touched.
void fill_result(session::CloudMeeting& record, const Json& reply) {
    record.transcript = transcript(reply);
    record.speakers = speakers(reply);
    record.primarySpeaker = primary_speaker(reply);
    record.notes = notes(reply);
    record.notesError = text(reply, "notes_error");
}

}  // namespace meeting::upload
