// A meeting's upload spool: the chunk files it lists and in which order,
// and the upload state file as read, written and replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "meeting.h"
#include "meeting/upload.h"
#include "support/temp_home.h"

namespace upload_spool_test {

namespace fs = std::filesystem;
using meeting::MeetingStore;
using meeting::upload::Source;
using meeting::upload::Spool;
using meeting::upload::UploadState;

class UploadSpoolTest : public ::testing::Test {
protected:
    // Declaration order matters: the store is built from the folder's path and the spool from the
    // store.
    testsupport::TempDir tmp;
    MeetingStore store{tmp.path()};
    Spool spool = *Spool::open(store, "mtg-abc");
    // Four bytes are enough because the listing goes by file names. It is also called right after
    // the folder was removed, so it relies on write_file making the parent folder.
    void touch(const std::string& name) { testsupport::write_file(spool.dir() / name, "RIFF"); }
};

// Title, start and client are the members a state file must have; the rest keep their defaults,
// the language being null.
UploadState minimal_state() {
    UploadState s;
    s.title = "Meeting — 2026-01-01 10:00";
    s.startedAt = "2026-01-01T10:00:00";
    s.client = {"macos", "1.0.0", "mic_only", false};
    return s;
}

TEST_F(UploadSpoolTest, OpenNamesTheAudioFolderAndMakesNothing) {
    EXPECT_EQ(spool.id(), "mtg-abc");
    EXPECT_EQ(spool.dir(), tmp.path() / "mtg-abc.audio");
    EXPECT_FALSE(fs::exists(spool.dir()));
    EXPECT_TRUE(spool.chunks().empty());  // a missing folder lists nothing
}

TEST_F(UploadSpoolTest, ChunkNames) {
    struct Case {
        std::string name;
        Source source;
        uint32_t seq;
        uint64_t start, end;
        std::string route;
    };
    // The name is source, sequence, start, end and route, split at the first four dashes, so "a-b"
    // stays one route and an empty route is allowed. Zero padding is optional, a leading plus is
    // accepted, and the last row holds the largest 32-bit sequence and 64-bit end.
    const std::vector<Case> listed = {
        {"mic-00003-000045000-000060000-headphones.wav", Source::Mic, 3, 45000, 60000, "headphones"},
        {"system-7-100-200-a-b.wav", Source::System, 7, 100, 200, "a-b"},
        {"mic-00004-000045000-000060000-.wav", Source::Mic, 4, 45000, 60000, ""},
        {"mic-+5-+1-+2-bluetooth.wav", Source::Mic, 5, 1, 2, "bluetooth"},
        {"mic-4294967295-0-18446744073709551615-x.wav", Source::Mic, 4294967295u, 0, UINT64_MAX, "x"},
    };
    // The folder is emptied before each name, so the single chunk found must come from that name.
    for (const auto& c : listed) {
        fs::remove_all(spool.dir());
        touch(c.name);
        const auto chunks = spool.chunks();
        ASSERT_EQ(chunks.size(), 1u) << c.name;
        EXPECT_EQ(chunks[0].source, c.source) << c.name;
        EXPECT_EQ(chunks[0].seq, c.seq) << c.name;
        EXPECT_EQ(chunks[0].start_ms, c.start) << c.name;
        EXPECT_EQ(chunks[0].end_ms, c.end) << c.name;
        EXPECT_EQ(chunks[0].route, c.route) << c.name;
        EXPECT_EQ(chunks[0].path, spool.dir() / c.name) << c.name;
    }
    // The first name lacks a route. The next two go one past the 32-bit sequence and the 64-bit
    // end. Then come numbers with a minus, a sign without digits, a trailing letter and a space.
    // Source and extension must match exactly, case included, and the last route is not valid
    // UTF-8.
    const std::vector<std::string> passed_over = {
        "mic-00003-000045000-000060000.wav",
        "mic-4294967296-0-1-x.wav",
        "mic-1-0-18446744073709551616-x.wav",
        "mic--1-0-1-x.wav",
        "mic-+-0-1-x.wav",
        "mic-1a-0-1-x.wav",
        "mic- 1-0-1-x.wav",
        "both-1-0-1-x.wav",
        "Mic-1-0-1-x.wav",
        "mic-1-0-1-x.wav.tmp",
        "mic-1-0-1-x.WAV",
        "mic-1-0-1-x",
        ".wav",
        "upload.json",
        "mic-1-0-1-\xff.wav",
    };
    // All the names lie in the folder together: one wrongly accepted is enough to fail.
    fs::remove_all(spool.dir());
    for (const auto& name : passed_over) touch(name);
    EXPECT_TRUE(spool.chunks().empty());
    // The key holds the sequence without padding, so it does not depend on how the file name was
    // written.
    EXPECT_EQ(meeting::upload::chunk_key(Source::Mic, 3), "mic/3");
    EXPECT_EQ(meeting::upload::chunk_key(Source::System, 0), "system/0");
}

// The files are made out of order on purpose. Start comes first, so mic 2 at 15000 follows mic 10
// at 0; at the same start the microphone goes before the system, and then the lower sequence.
TEST_F(UploadSpoolTest, UploadOrderIsStartThenSourceThenSequence) {
    touch("system-00002-000015000-000030000-unknown.wav");
    touch("mic-00002-000015000-000030000-unknown.wav");
    touch("system-00001-000000000-000015000-unknown.wav");
    touch("mic-00010-000000000-000015000-unknown.wav");  // a later number at the same start
    touch("mic-00001-000000000-000015000-unknown.wav");
    touch("mic-1-0-15000-x.wav");  // same keys as mic 1 written unpadded: kept beside it
    std::vector<std::string> order;
    // The two files of mic 1 give the same text here, so their order between themselves is not
    // fixed by this test.
    for (const auto& c : spool.chunks())
        order.push_back(meeting::upload::chunk_key(c.source, c.seq) + "@" + std::to_string(c.start_ms));
    EXPECT_EQ(order, (std::vector<std::string>{"mic/1@0", "mic/1@0", "mic/10@0", "system/1@0", "mic/2@15000",
                                               "system/2@15000"}));
}

TEST_F(UploadSpoolTest, StateFileIsWrittenInKeyAndByteOrder) {
    UploadState s = minimal_state();
    s.language = "de";
    s.remoteId = "rm-1";
    s.generation = 2;
    s.recordingDone = true;
    // Keys sort as bytes, not as numbers: "mic/10" comes before "mic/2" because '1' is less than
    // '2'.
    s.acked = {"system/2", "mic/10", "mic/2"};
    s.rejected = {{"system/1", "too_large"}, {"mic/0", "bad_audio"}};
    // The whole text is compared: members in a set order that is not alphabetical, two spaces of
    // indent, and the dash of the title written as it is, not escaped.
    EXPECT_EQ(meeting::upload::state_json(s), R"({
  "title": "Meeting — 2026-01-01 10:00",
  "startedAt": "2026-01-01T10:00:00",
  "language": "de",
  "client": {
    "platform": "macos",
    "appVersion": "1.0.0",
    "captureMethod": "mic_only",
    "systemAudioAvailable": false
  },
  "remoteId": "rm-1",
  "generation": 2,
  "recordingDone": true,
  "endSent": false,
  "acked": [
    "mic/10",
    "mic/2",
    "system/2"
  ],
  "rejected": {
    "mic/0": "bad_audio",
    "system/1": "too_large"
  },
  "finished": false
})");
    // An absent language is written as null; the member is not left out.
    EXPECT_EQ(meeting::upload::state_json(minimal_state()).find(R"("language": null)") != std::string::npos, true);
    auto back = meeting::upload::parse_state(meeting::upload::state_json(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST_F(UploadSpoolTest, StateReading) {
    // A complete client shared by the rows below, so that each refused text has one thing wrong
    // with it.
    const std::string client = R"("client":{"platform":"macos","appVersion":"1.0.0","captureMethod":"coreaudio_tap",)"
                               R"("systemAudioAvailable":true})";
    // The three required members suffice, and an unknown one such as "future" is passed over, so a
    // file with more members than this code knows can still be read.
    auto least = meeting::upload::parse_state(R"({"title":"T","startedAt":"S",)" + client + R"(,"future":1})");
    ASSERT_TRUE(least) << least.error();
    UploadState expected;
    expected.title = "T";
    expected.startedAt = "S";
    expected.client = {"macos", "1.0.0", "coreaudio_tap", true};
    EXPECT_EQ(*least, expected);

    struct Case {
        std::string json;
        std::string mention;
    };
    // Unlike the platform's reply, this file is read strictly: a wrong kind or a repeated key
    // refuses the whole state, inside "rejected" too. 4294967296 is the first value past 32 bits.
    const std::vector<Case> refused = {
        {R"({"title":"T","startedAt":"S"})", "missing field `client`"},
        {R"({"title":"T","startedAt":"S","client":{"platform":"macos","appVersion":"1","captureMethod":"m"}})",
         "missing field `systemAudioAvailable`"},
        {R"({"startedAt":"S",)" + client + "}", "missing field `title`"},
        {R"({"title":"T","title":"U","startedAt":"S",)" + client + "}", "duplicate field `title`"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"generation":-1})", "`generation`"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"generation":4294967296})", "u32"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"acked":"mic/1"})", "`acked`"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"rejected":{"mic/1":"a","mic/1":"b"}})",
         "duplicate field `mic/1`"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"rejected":{"mic/1":2}})", "`rejected.mic/1`"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"finished":"yes"})", "`finished`"},
        {R"({"title":"T","startedAt":"S",)" + client + R"(,"language":5})", "`language`"},
        {"[]", "struct UploadState"},
        {"{", "parse error"},
    };
    for (const auto& c : refused) {
        auto r = meeting::upload::parse_state(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().find(c.mention), std::string::npos) << r.error();
        // Each error must also say where in the text the reading stopped.
        EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
    }
}

TEST_F(UploadSpoolTest, SaveAndLoad) {
    // The folder is not made here.
    auto w = spool.save_state(minimal_state());
    // Saving does not create the folder. The error names the temporary file because the state is
    // written there first and then renamed over upload.json.
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("write " + (spool.dir() / "upload.json.tmp").string() + ": ")) << w.error();
    auto missing = spool.load_state();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("mtg-abc: ")) << missing.error();

    fs::create_directories(spool.dir());
    UploadState s = minimal_state();
    // Saved twice, so the second save has to replace an existing file and not just create one.
    ASSERT_TRUE(spool.save_state(s));
    s.acked.insert("mic/0");
    ASSERT_TRUE(spool.save_state(s));
    EXPECT_EQ(*spool.load_state(), s);
    EXPECT_FALSE(fs::exists(spool.dir() / "upload.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((spool.dir() / "upload.json").c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Valid JSON without a required member: the error still starts with the meeting's id, as for a
    // file that is absent.
    testsupport::write_file(spool.dir() / "upload.json", R"({"title":"T"})");
    auto bad = spool.load_state();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("mtg-abc: ")) << bad.error();
    EXPECT_NE(bad.error().find("startedAt"), std::string::npos) << bad.error();

    // A rename that fails leaves the earlier file as it was.
    fs::remove(spool.dir() / "upload.json");
    // A folder that is not empty takes the state file's place. The temporary file can still be
    // written, but no file can be renamed over a folder, so the failure falls on the second step.
    fs::create_directories(spool.dir() / "upload.json" / "x");
    auto r = spool.save_state(s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().starts_with("write ")) << r.error();
    EXPECT_TRUE(fs::is_directory(spool.dir() / "upload.json"));
}

}  // namespace upload_spool_test
