// A finished meeting's reply from the platform read into the session's cloud
// part: the full reply of a real-looking meeting, and a table of the lenient
// readings (wrong kinds absent, elements without their key dropped).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "meeting/upload_api.h"

namespace upload_merge_test {

namespace fs = std::filesystem;
using meeting::session::ActionItem;
using meeting::session::CloudLine;
using meeting::session::CloudMeeting;
using meeting::session::CloudSpeaker;
using meeting::session::CloudState;
using meeting::session::MeetingNotes;
using meeting::session::PrimarySpeaker;
using meeting::session::Source;
using meeting::upload::fill_result;
using Json = nlohmann::json;

// Reads a reply stored under the source tree. A file that cannot be opened leaves the text empty,
// and the parse of an empty text throws, so a missing fixture fails the test instead of passing as
// an empty reply.
Json fixture(const std::string& name) {
    std::ifstream in(fs::path(KELVOR_SOURCE_DIR) / "tests/fixtures/meeting" / name);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// The record the worker makes for "done" before the merge.
CloudMeeting done_record() {
    CloudMeeting record;
    // The result members stay at their defaults here, so this same record serves as the start of a
    // merge and as the expected value when a reply adds nothing.
    record.state = CloudState::Done;
    record.meetingId = "rm-7f3a";
    record.uploaded = 4;
    record.total = 4;
    return record;
}

// Each call starts from a fresh record because fill_result changes its argument in place.
CloudMeeting merged(const Json& reply) {
    CloudMeeting record = done_record();
    fill_result(record, reply);
    return record;
}

TEST(MeetingCloudMerge, AFullReplyFillsTheResultAndKeepsTheProgress) {
    CloudMeeting record = done_record();
    // Marker texts: the merge must leave alone what the reply's result does not own, even on a
    // "done" record.
    record.error = "kept";
    record.stage = "kept too";
    fill_result(record, fixture("cloud_done.json"));

    EXPECT_EQ(record.state, CloudState::Done);
    EXPECT_EQ(record.meetingId, "rm-7f3a");
    EXPECT_EQ(record.uploaded, 4u);
    EXPECT_EQ(record.total, 4u);
    EXPECT_EQ(record.error, "kept");
    EXPECT_EQ(record.stage, "kept too");

    // Values go by position: source, speaker, label, role, start and end in milliseconds, text. A
    // role that is absent is nullopt, not an empty text.
    const std::vector<CloudLine> lines = {
        {Source::Mic, "S1", "You", "host", 0, 4200, "Shall we start with the budget?"},
        {Source::System, "S2", "Speaker 2", std::nullopt, 4800, 9100, "Yes — the numbers came in this morning."},
        // A fractional start and a negative end read as 0.
        {Source::System, "S3", "Speaker 3", std::nullopt, 0, 0, "I’ll send the sheet."},
    };
    EXPECT_EQ(record.transcript, lines);

    // By position: id, source, label, role, talk time in seconds. The third speaker shows the two
    // kinds of absence: its label falls back to an empty text, its role to nullopt.
    const std::vector<CloudSpeaker> speakers = {
        {"S1", Source::Mic, "You", "host", 42.0},
        {"S2", Source::System, "Speaker 2", std::nullopt, 61.25},
        {"S3", Source::System, "", std::nullopt, 0.0},  // "talk_s" as a text is absent
    };
    EXPECT_EQ(record.speakers, speakers);

    // By position: speaker, label, method, confidence, voice similarity, and whether the
    // voiceprint was updated.
    EXPECT_EQ(record.primarySpeaker, (PrimarySpeaker{"S1", "You", "voiceprint", 0.93, 0.871, true}));

    MeetingNotes notes;
    notes.summary = "Budget review ahead of the quarter.";
    notes.keyPoints = {"Numbers arrived this morning", "Sheet goes out today"};
    notes.decisions = {"Keep the travel line as it is"};
    // Owner and due date are optional one by one; an item needs its task alone.
    notes.actionItems = {{"Book the follow-up", std::nullopt, std::nullopt},
                         {"Send the sheet", "Speaker 3", "2026-01-09"},
                         {"Check the totals", std::nullopt, std::nullopt}};
    notes.openQuestions = {"Who signs off?"};
    EXPECT_EQ(record.notes, notes);
    // The error stands beside the notes: partial notes are kept together with the reason they are
    // partial.
    EXPECT_EQ(record.notesError, "partial notes: the end was cut");
}

// The second reply has a status and nothing else, so equality with the plain record shows that
// transcript, speakers, notes and their error are cleared, not left over or appended to.
TEST(MeetingCloudMerge, TheMergeReplacesAnEarlierResult) {
    CloudMeeting record = done_record();
    fill_result(record, fixture("cloud_done.json"));
    fill_result(record, Json{{"status", "done"}});
    EXPECT_EQ(record, done_record());
}

struct Case {
    // The name becomes part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    const char* reply;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    CloudMeeting (*expected)();
};

// Applies one edit on top of the plain record, so an expected value states just what the reply
// changes.
CloudMeeting with(auto edit) {
    CloudMeeting record = done_record();
    edit(record);
    return record;
}

// The replies stay text until a test body parses them, so a malformed one fails its own case and
// not the start of the program.
const Case kCases[] = {
    {"NothingButDone", R"({"status":"done"})", [] { return done_record(); }},
    {"NotAnObject", R"(["transcript"])", [] { return done_record(); }},
    {"NullReply", "null", [] { return done_record(); }},
    {"MembersOfTheWrongKind",
     R"({"transcript":{},"speakers":"S1","primary_speaker":[],"notes":"none","notes_error":5})",
     [] { return done_record(); }},
    {"LineWithOnlyASource", R"({"transcript":[{"source":"mic"}]})",
     [] { return with([](CloudMeeting& r) { r.transcript = {CloudLine{Source::Mic, "", "", std::nullopt, 0, 0, ""}}; }); }},
    {"LinesWithoutAKnownSource", R"({"transcript":[{"source":"Mic","text":"a"},{"text":"b"},{"source":1},null]})",
     [] { return done_record(); }},
    {"IntegerAndFractionalTimes",
     R"({"transcript":[{"source":"system","start_ms":1500,"end_ms":1500.0},{"source":"mic","start_ms":1.5e3,"end_ms":"9"}]})",
     [] {
         // The integer 1500 is taken, but 1500.0 and 1.5e3 are floating-point numbers in JSON
         // terms and read as 0, as the text "9" does. The lines themselves stay, since their
         // source is known.
         return with([](CloudMeeting& r) {
             r.transcript = {CloudLine{Source::System, "", "", std::nullopt, 1500, 0, ""},
                             CloudLine{Source::Mic, "", "", std::nullopt, 0, 0, ""}};
         });
     }},
    {"LineTextsOfTheWrongKind", R"({"transcript":[{"source":"mic","speaker":3,"label":null,"role":false,"text":["x"]}]})",
     [] { return with([](CloudMeeting& r) { r.transcript = {CloudLine{}}; }); }},
    {"SpeakersNeedAnIdAndASource",
     R"({"speakers":[{"source":"mic","label":"A","talk_s":3},{"id":"S1","label":"B"},{"id":5,"source":"mic"},{"id":"S2","source":"system"}]})",
     [] { return with([](CloudMeeting& r) { r.speakers = {CloudSpeaker{"S2", Source::System, "", std::nullopt, 0}}; }); }},
    {"IntegerTalkTime", R"({"speakers":[{"id":"S1","source":"mic","talk_s":42}]})",
     [] { return with([](CloudMeeting& r) { r.speakers = {CloudSpeaker{"S1", Source::Mic, "", std::nullopt, 42.0}}; }); }},
    {"PrimaryWithoutSpeaker",
     R"({"primary_speaker":{"label":"You","method":"voiceprint","confidence":0.9,"voiceprint_updated":true}})",
     [] { return done_record(); }},
    {"PrimaryWithSpeakerOnlyAndATextFlag", R"({"primary_speaker":{"speaker":"S1","voiceprint_updated":"true","confidence":"high"}})",
     [] {
         // The speaker alone is enough to keep the entry. The text "true" is not a boolean, so the
         // flag stays false, and "high" is not a number, so the confidence is absent.
         return with([](CloudMeeting& r) {
             r.primarySpeaker = PrimarySpeaker{"S1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
         });
     }},
    {"PrimaryWithIntegerScores", R"({"primary_speaker":{"speaker":"S2","confidence":1,"voice_similarity":0}})",
     [] { return with([](CloudMeeting& r) { r.primarySpeaker = PrimarySpeaker{"S2", std::nullopt, std::nullopt, 1.0, 0.0, false}; }); }},
    {"EmptyNotes", R"({"notes":{}})", [] { return with([](CloudMeeting& r) { r.notes = MeetingNotes{}; }); }},
    {"NullNotesAreAbsent", R"({"notes":null,"notes_error":null})", [] { return done_record(); }},
    {"ActionItemsOfEveryShape", R"({"notes":{"action_items":["Call Ana",{"task":"Send","owner":"Bo","due":3},{"owner":"Bo"},7]}})",
     [] {
         // Four elements give two items: a bare text becomes the task, and the numeric due date is
         // dropped without its item. The object without a task and the 7 go.
         return with([](CloudMeeting& r) {
             r.notes = MeetingNotes{};
             r.notes->actionItems = {ActionItem{"Call Ana", std::nullopt, std::nullopt},
                                     ActionItem{"Send", "Bo", std::nullopt}};
         });
     }},
    {"TextListsSkipOtherKinds",
     R"({"notes":{"summary":7,"key_points":["a",1,"b"],"decisions":"c","open_questions":[{"q":"d"},"e"]}})",
     [] {
         // The optional must hold a value before its members are set through the arrow. The lone
         // text "c" does not become a list of one, and the numeric summary stays empty.
         return with([](CloudMeeting& r) {
             r.notes = MeetingNotes{};
             r.notes->keyPoints = {"a", "b"};
             r.notes->openQuestions = {"e"};
         });
     }},
    {"NotesErrorWithoutNotes", R"({"notes_error":"notes failed"})",
     [] { return with([](CloudMeeting& r) { r.notesError = "notes failed"; }); }},
};

class MeetingCloudMergeCases : public ::testing::TestWithParam<Case> {};

// Whole records are compared, so a reading that disturbs an unrelated member, such as the
// progress, fails too.
TEST_P(MeetingCloudMergeCases, ReadsLeniently) {
    EXPECT_EQ(merged(Json::parse(GetParam().reply)), GetParam().expected());
}

// Names each test after its case instead of its index, so a failure points at the reply.
INSTANTIATE_TEST_SUITE_P(Replies, MeetingCloudMergeCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace upload_merge_test
