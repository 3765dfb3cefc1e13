// The meeting session record: what the strict reader accepts and refuses,
// the exact bytes of both written forms, normalise and the id rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "meeting/session.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace meeting_session_test {

namespace ms = meeting::session;

// Sets nearly every optional part, so the fixture comparison and the round trips cover the whole
// format. A new field should be set here too, or these tests would only see its default.
ms::MeetingSession full_session() {
    ms::MeetingSession s;
    s.id = "mtg-0a1b2c";
    s.title = "Meeting — 2026-03-04 09:30";
    s.startedAt = "2026-03-04T09:30:00";
    s.endedAt = "2026-03-04T10:15:42";
    s.status = ms::SessionStatus::Finalized;
    s.sources = {true, false, "needs-permission: Allow screen and audio recording", "the microphone is busy"};
    // The texts mix quotes, a backslash, a newline, a tab, a control byte, a slash, DEL and
    // non-ASCII letters, so the fixture pins how each is escaped or left alone.
    s.segments = {
        {0, ms::Source::Mic, 1200, 4800, "Say \"hi\" to Zoë — path C:\\tmp\n\tand\x01 ünïcode 日本"},
        {1, ms::Source::System, 5000, 9000, "/slash stays, \x7f too"},
    };
    // Present but empty, which is not the same as unset: a writer that dropped it would make the
    // round trip return no summary and fail the comparison.
    s.summary = "";
    s.summaryError = "the summary timed out";
    s.error = "system audio stopped";
    // The largest 64-bit value would be damaged by a detour through a signed integer or a double.
    s.droppedFrames = UINT64_MAX;
    ms::CloudMeeting c;
    c.state = ms::CloudState::VerifyEmail;
    c.meetingId = "rm_42";
    c.stage = "diarize";
    c.error = "quota_exceeded";
    c.uploaded = 3;
    c.total = UINT32_MAX;
    c.transcript = {
        {ms::Source::System, "S1", "Alex", "host", 0, 2500, "Welcome."},
        {ms::Source::Mic, "S0", "You", std::nullopt, 2500, 4000, "Thanks."},
    };
    c.speakers = {
        {"S1", ms::Source::System, "Alex", "host", 12.5},
        {"S0", ms::Source::Mic, "You", std::nullopt, 2.0},
    };
    c.primarySpeaker = ms::PrimarySpeaker{"S0", "You", "voiceprint", 0.87, 0.1, true};
    ms::MeetingNotes n;
    n.summary = "Planning call.";
    n.keyPoints = {"Ship on Friday"};
    // The second item leaves both of its optional fields unset, so filled and unset forms appear
    // side by side.
    n.actionItems = {{"Send the deck", "Sam", "Friday"}, {"Book a room", std::nullopt, std::nullopt}};
    c.notes = n;
    c.notesError = "notes came late";
    s.cloud = c;
    return s;
}

// Sets just the id and the start time; everything else keeps its default, which makes it the base
// for tests that change one part.
ms::MeetingSession minimal_session() {
    ms::MeetingSession s;
    s.id = "mtg-x";
    s.startedAt = "2026-03-04T09:30:00";
    return s;
}

std::string fixture(const char* name) {
    return testsupport::read_file(std::filesystem::path(KELVOR_SOURCE_DIR) / "tests/fixtures/meeting" / name);
}

TEST(MeetingSessionWrite, FileFormIsByteExact) {
    // Whole strings are compared, so key order, indentation and any final newline count as part of
    // the format. An intended change to the writer needs the fixtures changed with it.
    EXPECT_EQ(ms::to_file_json(full_session()), fixture("session_full.json"));
    EXPECT_EQ(ms::to_file_json(minimal_session()), fixture("session_minimal.json"));
}

TEST(MeetingSessionWrite, CompactFormHasNoWhitespace) {
    // An unset endedAt is written as null, whereas an unset summary, error or cloud leaves out its
    // key altogether.
    EXPECT_EQ(ms::to_compact_json(minimal_session()),
              R"({"id":"mtg-x","title":"","startedAt":"2026-03-04T09:30:00","endedAt":null,"status":"running",)"
              R"("sources":{"mic":false,"system":false},"segments":[],"droppedFrames":0})");
    // The same keys in the same order as the file form: only whitespace differs.
    const std::string compact = ms::to_compact_json(full_session());
    // ordered_json keeps the keys in the order read; plain json would sort them and fail the
    // comparison even for a correct writer.
    EXPECT_EQ(compact, nlohmann::ordered_json::parse(fixture("session_full.json")).dump());
    // The newline inside a segment text is written as a backslash and an n, so no raw newline byte
    // may remain.
    EXPECT_EQ(compact.find("\n"), std::string::npos);
}

TEST(MeetingSessionWrite, OmissionRules) {
    // A cloud part with no lines, no speakers, and a primary speaker and
    // notes with nothing in them.
    ms::MeetingSession s = minimal_session();
    ms::CloudMeeting c;
    c.primarySpeaker = ms::PrimarySpeaker{"S0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
    c.notes = ms::MeetingNotes{};
    s.cloud = c;
    // Unset fields do not all behave alike: label, method and confidence become null, but the
    // voice similarity disappears. Likewise the empty transcript and speakers are left out of the
    // cloud part, while empty lists inside the notes are written as [].
    EXPECT_EQ(nlohmann::ordered_json::parse(ms::to_compact_json(s))["cloud"].dump(),
              R"({"state":"uploading","uploaded":0,"total":0,)"
              R"("primarySpeaker":{"speaker":"S0","label":null,"method":null,"confidence":null,)"
              R"("voiceprintUpdated":false},)"
              R"("notes":{"summary":"","keyPoints":[],"decisions":[],"actionItems":[],"openQuestions":[]}})");
    auto back = ms::parse(ms::to_file_json(s));
    ASSERT_TRUE(back) << back.error();
    // Omitted keys and nulls must both read back as the defaults they came from, or this equality
    // breaks.
    EXPECT_EQ(*back, s);
}

TEST(MeetingSessionWrite, RoundTrips) {
    ms::MeetingSession s = full_session();
    s.cloud->speakers[0].talkS = 1e-7;
    // This is the double next to 0.3 and needs 17 significant digits; a shorter form would read
    // back as 0.3 and fail.
    s.cloud->speakers[1].talkS = 0.30000000000000004;
    s.cloud->primarySpeaker->confidence = 123456789.125;
    for (const auto& text : {ms::to_file_json(s), ms::to_compact_json(s)}) {
        auto back = ms::parse(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, s);
    }
}

TEST(MeetingSessionWrite, FloatsInShortestForm) {
    ms::MeetingSession s = minimal_session();
    // The text holds number look-alikes and a backslash followed by a quote, which would trip a
    // rewrite of exponents that loses track of where a string ends.
    s.title = "1e+05 and \\\"1e-07";  // texts are left alone
    s.cloud = ms::CloudMeeting{};
    for (double v : {1e-7, 1e21, -2.5e-300, 0.1, 2.0, 1e16})
        s.cloud->speakers.push_back({"a", ms::Source::Mic, "L", {}, v});
    const std::string compact = ms::to_compact_json(s);
    EXPECT_NE(compact.find(R"("title":"1e+05 and \\\"1e-07")"), std::string::npos) << compact;
    std::string talk;
    // The value starts seven characters after the match, past talkS, its closing quote and the
    // colon, and runs to the next brace. This works only while talkS is the last key of a speaker.
    for (size_t at = compact.find("talkS"); at != std::string::npos; at = compact.find("talkS", at + 1))
        talk += compact.substr(at + 7, compact.find('}', at) - at - 7) + " ";
    // Exponents carry no plus sign and no leading zero, so 1e-7 rather than 1e-07, and a whole
    // number such as 2.0 keeps its fraction.
    EXPECT_EQ(talk, "1e-7 1e21 -2.5e-300 0.1 2.0 1e16 ");
    auto back = ms::parse(ms::to_file_json(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(MeetingSessionWrite, NumbersJsonCannotHoldStillReadBack) {
    ms::MeetingSession s = minimal_session();
    s.cloud = ms::CloudMeeting{};
    // JSON has no NaN or infinity. The plain number comes back as 0.0, the same as a missing
    // talkS, and the optional ones come back unset. The fields are checked one by one because the
    // session is not expected to survive unchanged.
    s.cloud->speakers.push_back({"a", ms::Source::Mic, "L", {}, std::nan("")});
    s.cloud->primarySpeaker = ms::PrimarySpeaker{"a", {}, {}, INFINITY, -INFINITY, false};
    auto back = ms::parse(ms::to_file_json(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->cloud->speakers.at(0).talkS, 0.0);
    EXPECT_FALSE(back->cloud->primarySpeaker->confidence);
    EXPECT_FALSE(back->cloud->primarySpeaker->voiceSimilarity);
}

TEST(MeetingSessionWrite, TextThatIsNotUtf8StillWrites) {
    ms::MeetingSession s = minimal_session();
    s.title = "bad \xff byte";
    const std::string text = ms::to_file_json(s);
    auto back = ms::parse(text);
    ASSERT_TRUE(back) << back.error();
    // The byte 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, whose three bytes are EF BF
    // BD, and the text around it stays.
    EXPECT_EQ(back->title, "bad \xEF\xBF\xBD byte");
}

TEST(MeetingSessionRead, DefaultsAndNullsAndUnknownKeys) {
    // The unknown key future appears twice and holds an id of its own, which must be mistaken
    // neither for a duplicate nor for the session's id.
    auto s = ms::parse(R"({"id":"mtg-a1","title":"T","startedAt":"s","status":"running",
        "sources":{"mic":true,"system":false,"systemReason":null,"extra":[1,{"x":2}]},
        "endedAt":null,"summary":null,"cloud":null,"future":{"nested":{"id":7}},"future":1})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->segments.size(), 0u);
    EXPECT_EQ(s->droppedFrames, 0u);
    EXPECT_FALSE(s->endedAt);
    EXPECT_FALSE(s->summary);
    EXPECT_FALSE(s->cloud);
    EXPECT_FALSE(s->sources.systemReason);
    // Unknown keys are accepted but not stored, so reading a session and writing it again loses
    // them.
    EXPECT_EQ(ms::to_compact_json(*s).find("future"), std::string::npos);
    EXPECT_EQ(ms::to_compact_json(*s).find("extra"), std::string::npos);

    // Here endedAt is missing rather than null, and the cloud parts carry little more than their
    // required keys.
    auto c = ms::parse(R"({"id":"mtg-a1","title":"T","startedAt":"s","status":"finalized",
        "sources":{"mic":true,"system":true},"cloud":{"state":"done","notes":{},
        "primarySpeaker":{"speaker":"S"},"speakers":[{"id":"a","source":"mic","label":"L"}]}})");
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->cloud);
    EXPECT_EQ(c->cloud->uploaded, 0u);
    EXPECT_TRUE(c->cloud->transcript.empty());
    // An empty notes object gives notes that are present with default content, not an unset value.
    EXPECT_EQ(c->cloud->notes, ms::MeetingNotes{});
    EXPECT_EQ(c->cloud->primarySpeaker, (ms::PrimarySpeaker{"S", {}, {}, {}, {}, false}));
    EXPECT_EQ(c->cloud->speakers.at(0).talkS, 0.0);
}

TEST(MeetingSessionRead, RefusalsNameTheKeyAndThePlace) {
    const std::string head = R"("id":"mtg-a1","title":"T","startedAt":"s",)";
    const std::string sources = R"("sources":{"mic":true,"system":false})";
    // The helpers nest: doc() adds the braces and the shared head, with_status() the status and
    // sources, with_cloud() a cloud value. The head ends in a comma, so a body starts with a key,
    // while the text given to with_status() brings its own leading comma or is empty.
    auto doc = [&](const std::string& body) { return "{" + head + body + "}"; };
    auto with_status = [&](const std::string& rest) { return doc(R"("status":"running",)" + sources + rest); };
    auto with_cloud = [&](const std::string& cloud) { return with_status(R"(,"cloud":)" + cloud); };
    struct Case {
        std::string json;
        std::vector<std::string> mentions;
    };
    // Several numbers sit just past a limit: 18446744073709551616 is one more than a u64 holds,
    // 4294967296 one more than a u32, and 1e400 is beyond a double. A null droppedFrames is
    // refused although a missing one reads as 0.
    const std::vector<Case> cases = {
        {R"({"id":"mtg-a1","title":"T","startedAt":"s","status":"running"})", {"missing field `sources`"}},
        {doc(R"("status":"running","status":"running",)" + sources), {"duplicate field `status`"}},
        {with_status(R"(,"segments":[{"seq":0,"source":"mic","startMs":0,"endMs":1,"text":"a","text":"b"}])"),
         {"duplicate field `text`", "segments[0]"}},
        {doc(R"("status":"paused",)" + sources), {"`status`", "unknown variant `paused`"}},
        {with_cloud(R"({"state":"queued"})"), {"`cloud.state`", "unknown variant `queued`"}},
        {with_cloud(R"({"stage":"x"})"), {"missing field `state`"}},
        {with_status(R"(,"droppedFrames":-1)"), {"`droppedFrames`", "u64"}},
        {with_status(R"(,"droppedFrames":1.5)"), {"`droppedFrames`", "floating point"}},
        {with_status(R"(,"droppedFrames":18446744073709551616)"), {"`droppedFrames`", "u64"}},
        {with_status(R"(,"droppedFrames":null)"), {"`droppedFrames`", "null"}},
        {with_cloud(R"({"state":"done","uploaded":4294967296})"), {"`cloud.uploaded`", "u32"}},
        {with_cloud(R"({"state":"done","speakers":[{"id":"a","source":"mic","label":"L","talkS":"1"}]})"),
         {"`cloud.speakers[0].talkS`", "f64"}},
        {doc(R"("status":"running","sources":[])"), {"struct SessionSources"}},
        {doc(R"("status":"running","sources":{"mic":1,"system":false})"), {"`sources.mic`", "a boolean"}},
        {with_status(R"(,"segments":{})"), {"`segments`", "a sequence"}},
        {with_status(R"(,"segments":[{"seq":0,"source":"both","startMs":0,"endMs":1,"text":""}])"),
         {"`segments[0].source`", "unknown variant `both`"}},
        {with_status(R"(,"segments":["x"])"), {"struct MeetingSegment"}},
        {with_cloud("7"), {"struct CloudMeeting"}},
        {with_cloud(R"({"state":"done","transcript":[1]})"), {"struct CloudLine"}},
        {with_cloud(R"({"state":"done","speakers":[null]})"), {"struct CloudSpeaker"}},
        {with_cloud(R"({"state":"done","primarySpeaker":[]})"), {"struct PrimarySpeaker"}},
        {with_cloud(R"({"state":"done","primarySpeaker":{"label":"x"}})"), {"missing field `speaker`"}},
        {with_cloud(R"({"state":"done","notes":"n"})"), {"struct MeetingNotes"}},
        {with_cloud(R"({"state":"done","notes":{"actionItems":[{"owner":"x"}]}})"), {"missing field `task`"}},
        {with_cloud(R"({"state":"done","notes":{"actionItems":[true]}})"), {"struct ActionItem"}},
        {with_cloud(R"({"state":"done","notes":{"keyPoints":[1]}})"), {"`cloud.notes.keyPoints[0]`", "a string"}},
        {"[]", {"struct MeetingSession"}},
        {with_status(R"(,"droppedFrames":1e400)"), {"number overflow"}},
        {doc(R"("status":"running",)" + sources + ","), {"parse error"}},
        {with_status("") + " x", {"parse error"}},
    };
    for (const auto& c : cases) {
        auto r = ms::parse(c.json);
        // The assertion has to stop the test here, because error() may only be read from a failed
        // result.
        ASSERT_FALSE(r) << c.json;
        for (const auto& m : c.mentions) EXPECT_NE(r.error().find(m), std::string::npos) << r.error() << "\n" << c.json;
        // Syntax errors and refused values alike must say where they happened.
        EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
    }
}

TEST(MeetingSessionRead, PlaceIsTheOffendingLine) {
    auto r = ms::parse("{\n  \"id\": \"mtg-a1\",\n  \"id\": \"mtg-a2\",\n  \"title\": \"T\"\n}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("duplicate field `id` at line 3"), std::string::npos) << r.error();
    auto m = ms::parse("{\n  \"id\": \"mtg-a1\",\n  \"title\": \"T\"\n}");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("missing field `startedAt` at line 4"), std::string::npos) << m.error();
}

// Duplicates are refused for known keys only; this holds at the top level and inside sources.
TEST(MeetingSessionRead, AKeyNotListedMayComeTwice) {
    auto s = ms::parse(R"({"id":"mtg-a1","title":"T","startedAt":"s","status":"running",)"
                       R"("sources":{"mic":true,"system":false,"x":1,"x":2},"y":1,"y":2})");
    EXPECT_TRUE(s) << s.error();
}

TEST(MeetingSessionNormalise, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Letters are lowered, punctuation and symbols dropped, and whitespace runs, Unicode spaces
    // included, become one space with none at the ends. In the emoji row, dropping the symbol
    // leaves two spaces, which must shrink to one. Number characters such as ½ stay.
    const Case cases[] = {
        {"  Hello,   WORLD!!  ", "hello world"},
        {"Ça va? ÉTÉ à Zürich", "ça va été à zürich"},
        {"?!… — ,.", ""},
        {"", ""},
        {"tab\tand\u00a0nbsp\u2003em\nline", "tab and nbsp em line"},
        {"Number 42, ½ and Ⅻ", "number 42 ½ and ⅻ"},
        {"emoji 🙂 gone", "emoji gone"},
        {"ΟΔΟΣ", "οδος"},  // the final sigma of full case mapping
        {"bad\xff byte", "bad byte"},
        {"日本語のテキスト。", "日本語のテキスト"},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::normalise(c.in), c.out) << c.in;
}

TEST(MeetingSessionId, Rule) {
    struct Case {
        std::string id;
        bool ok;
    };
    // After the prefix comes at least one lower-case ASCII letter or digit and nothing else, which
    // rules out dots and slashes. The length limit counts the prefix: 4 + 48 = 52 bytes pass, 53
    // do not.
    const std::vector<Case> cases = {
        {"mtg-a", true},
        {"mtg-0a1b2c3d4e5f60718293a4b5c6d7e8f9", true},
        {"mtg-" + std::string(48, 'z'), true},  // 52 bytes
        {"mtg-" + std::string(49, 'z'), false},  // 53 bytes
        {"mtg-", false},
        {"MTG-abc", false},
        {"mtg-Abc", false},
        {"mtg-a-b", false},
        {"mtg-a.b", false},
        {"mtg-a/b", false},
        {"mtg-../x", false},
        {"mtg-a b", false},
        {"mtg-é", false},
        {"abc-abc", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = ms::check_id(c.id);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (!r) {
            // The message repeats the refused id unchanged, even when it is empty.
            EXPECT_EQ(r.error(), "invalid meeting id: " + c.id);
        }
    }
}

TEST(MeetingSessionTranscript, LinesAndTimes) {
    ms::MeetingSession s = minimal_session();
    // Times come from the start of a segment and are cut to whole seconds: 3599999 ms gives 59:59,
    // where rounding would give 1:00:00. 3725000 ms is 3725 s, or 1:02:05. Hours appear only when
    // needed and are not padded.
    s.segments = {
        {0, ms::Source::Mic, 65'000, 66'000, "  first line \n"},
        {1, ms::Source::System, 3'000, 4'000, " \t "},
        {2, ms::Source::System, 3'599'999, 3'600'500, "edge"},
        {3, ms::Source::System, 3'725'000, 3'726'000, "second"},
        {4, ms::Source::Mic, 36'000'000, 36'000'001, "ten hours"},
    };
    // The segment holding only whitespace gets no line, the other texts are trimmed, and no
    // newline follows the last line.
    EXPECT_EQ(s.transcript(),
              "[01:05] Mic: first line\n[59:59] System: edge\n[1:02:05] System: second\n[10:00:00] Mic: ten hours");
    // With nothing but blank texts the result is empty, without a stray time stamp or newline.
    s.segments = {{0, ms::Source::Mic, 0, 1, "   "}};
    EXPECT_EQ(s.transcript(), "");
}

TEST(MeetingSessionNames, EnumTexts) {
    EXPECT_EQ(ms::source_name(ms::Source::System), "system");
    EXPECT_EQ(ms::status_name(ms::SessionStatus::Finalized), "finalized");
    // The position in this list is cast to the enum below, so the names must follow the order of
    // its values; a new state needs its name added at the matching place.
    const std::vector<std::string> states = {"uploading", "processing", "done",        "failed",
                                             "signedOut", "verifyEmail", "unavailable", "empty"};
    for (size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(ms::cloud_state_name(static_cast<ms::CloudState>(i)), states[i]);
        ms::MeetingSession s = minimal_session();
        s.cloud = ms::CloudMeeting{};
        s.cloud->state = static_cast<ms::CloudState>(i);
        // Reading the written name back checks that the reader and the writer agree on each state.
        auto back = ms::parse(ms::to_compact_json(s));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->cloud->state, s.cloud->state);
    }
}

}  // namespace meeting_session_test
