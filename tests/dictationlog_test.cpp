/*
 * Checks that finished dictations are kept on disk in two forms, as lines of JSON in one log and
 * as WAV files in a folder beside it. Two sample records, one full and one nearly empty, are
 * paired with the exact line each must produce, so most log tests compare whole files byte for
 * byte. A temporary home gives the tests their own data and settings folders, and captured log
 * records show which failures are reported there. Log failures go back to the caller, while a
 * recording that cannot be saved gives a warning and no name. Recordings are read back with
 * libsndfile and compared sample by sample.
 */
#include "dictationlog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_home.h"

using testsupport::read_file;

namespace {

namespace fs = std::filesystem;
using dictationlog::DictationEntry;

// Sets the optional fields too, so that its line shows the place of every key. Keep it in step
// with kFullLine, which spells out the same values by hand.
DictationEntry full_entry() {
    DictationEntry e;
    e.ts = "2025-03-04T10:20:30.123456+01:00";
    e.duration_ms = 2350;
    e.backend = "Whisper";
    e.model = "ggml-base.en.bin";
    e.stt_engine = "ggml-base.en.bin";
    e.cleanup_enabled = true;
    e.cleanup_model = "gpt-4o-mini";
    e.style = "casual";
    e.app = "Notes";
    e.continuation = true;
    e.replaced = "earlier text";
    e.streaming_preview = "grusse aus";
    e.raw = "say \"hi\"\\\n\tthen\x01 Grüße aus 東京";
    e.corrected = "Say \"hi\". Grüße aus 東京.";
    e.llm_cleaned = "Say \"hi\". Grüße aus 東京.";
    e.typed = "Say \"hi\". Grüße aus 東京.";
    e.audioFile = "2025-03-04T10-20-30.123456+01-00.wav";
    e.latency = nlohmann::ordered_json::parse(R"({"total_ms":812,"spans":[{"name":"stt","ms":400}]})");
    return e;
}

// The order of the keys is part of the check, since the line is compared as text and not as parsed
// JSON. "replaced" comes right after "continuation", "latency" comes last, and one line feed ends
// the record.
const std::string kFullLine =
    R"({"ts":"2025-03-04T10:20:30.123456+01:00","duration_ms":2350,"backend":"Whisper",)"
    R"("model":"ggml-base.en.bin","stt_engine":"ggml-base.en.bin","cleanup_enabled":true,)"
    R"("cleanup_model":"gpt-4o-mini","style":"casual","app":"Notes","continuation":true,)"
    R"("replaced":"earlier text","streaming_preview":"grusse aus",)"
    R"("raw":"say \"hi\"\\\n\tthen\u0001 Grüße aus 東京","corrected":"Say \"hi\". Grüße aus 東京.",)"
    R"("llm_cleaned":"Say \"hi\". Grüße aus 東京.","typed":"Say \"hi\". Grüße aus 東京.",)"
    R"("audioFile":"2025-03-04T10-20-30.123456+01-00.wav",)"
    R"("latency":{"total_ms":812,"spans":[{"name":"stt","ms":400}]}})"
    "\n";

// What a dictation judged to hold no speech leaves behind.
DictationEntry blank_entry() {
    // Sets only four fields; the rest keep their defaults, which kBlankLine then shows.
    DictationEntry e;
    e.ts = "2025-03-04T10:21:00+01:00";
    e.backend = "Mlx";
    e.model = "whisper-large-v3-turbo";
    e.app = "Safari";
    return e;
}

// Fields left unset are written in three ways: plain texts as "", llm_cleaned as null, and
// replaced, audioFile and latency not at all. A reader has to cope with all three.
const std::string kBlankLine =
    R"({"ts":"2025-03-04T10:21:00+01:00","duration_ms":0,"backend":"Mlx","model":"whisper-large-v3-turbo",)"
    R"("stt_engine":"","cleanup_enabled":false,"cleanup_model":"","style":"","app":"Safari","continuation":false,)"
    R"("streaming_preview":"","raw":"","corrected":"","llm_cleaned":null,"typed":""})"
    "\n";

// ---- the log -------------------------------------------------------------

TEST(DictationLog, WritesOneCompactLinePerRecordInKeyOrder) {
    testsupport::TempHome home;
    testsupport::LogCapture cap;
    const fs::path log = home.data() / "dictation.jsonl";
    // The data folder must not exist yet, so that the first record proves the logger creates it.
    ASSERT_FALSE(fs::exists(home.data()));

    // With no mask the file's mode is exactly what the logger asks for, here 0666. The mask
    // belongs to the whole process, so it is put back before any assertion can leave the test.
    mode_t old_mask = ::umask(0);
    dictationlog::log_dictation(full_entry());
    dictationlog::log_dictation(blank_entry());
    ::umask(old_mask);

    EXPECT_EQ(dictationlog::log_path(), log);
    // The second record is appended directly after the first, with no separator but the line feed
    // that ends each one.
    EXPECT_EQ(read_file(log), kFullLine + kBlankLine);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(cap.records().empty());
}

TEST(DictationLog, TextCutInsideACharacterKeepsTheRecordWithReplacementCharacters) {
    testsupport::TempHome home;
    DictationEntry e = blank_entry();
    e.raw = "Gr\xC3";                 // "Grü" cut after the first byte of "ü"
    // An unfinished character becomes one replacement character however many of its bytes are
    // there: two bytes here give one U+FFFD, not two.
    e.streaming_preview = "\xE6\x9D";  // two of the three bytes of "東"
    e.corrected = "ok \xFF end";
    dictationlog::log_dictation(e);

    const std::string text = read_file(home.data() / "dictation.jsonl");
    // Stops here if nothing was written, since parsing an empty text would throw and hide the
    // reason.
    ASSERT_FALSE(text.empty()) << "the record was dropped";
    auto line = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(line["raw"], "Gr\uFFFD");
    EXPECT_EQ(line["streaming_preview"], "\uFFFD");
    EXPECT_EQ(line["corrected"], "ok \uFFFD end");
    EXPECT_EQ(line["app"], "Safari");
}

TEST(DictationLog, FirstRecordBringsOverTheLogOfTheSettingsFolder) {
    testsupport::TempHome home;
    fs::create_directories(home.settings());
    // The stream is a temporary, so it is closed and its line is on disk before the first record
    // is logged.
    std::ofstream(home.settings() / "dictation.jsonl") << "{\"ts\":\"old\"}\n";

    // Two records, because only the first may move the old log. The second has to append to the
    // moved file, leaving the old line first and the two new ones behind it.
    dictationlog::log_dictation(blank_entry());
    dictationlog::log_dictation(blank_entry());

    EXPECT_FALSE(fs::exists(home.settings() / "dictation.jsonl"));
    EXPECT_EQ(read_file(home.data() / "dictation.jsonl"), "{\"ts\":\"old\"}\n" + kBlankLine + kBlankLine);
}

// The caller gets the error text and a flag that is true only for the first failure in a row. The
// flag lets a caller tell the user once instead of at every dictation, so a saved record has to
// arm it again. The steps below depend on this order, because each failure's flag follows from the
// call before it.
TEST(DictationLog, FailuresGoToTheCallerOnceAsTheFirstAndAreNotLogged) {
    testsupport::TempHome home;
    testsupport::LogCapture cap;
    const fs::path log = home.data() / "dictation.jsonl";

    // A text that is not UTF-8 is still logged, its stray bytes replaced.
    DictationEntry bad = blank_entry();
    // Neither byte can begin a UTF-8 character, so each gets a U+FFFD of its own.
    bad.raw = "broken \xff\xfe utf-8";
    EXPECT_TRUE(dictationlog::log_dictation(blank_entry()));
    EXPECT_TRUE(dictationlog::log_dictation(bad));
    std::string expected_bad = kBlankLine;
    // The 8 characters replaced are the empty field as written, "raw":"", with its quotes and
    // colon. The rest of the line must stay as in kBlankLine.
    expected_bad.replace(expected_bad.find("\"raw\":\"\""), 8, "\"raw\":\"broken \uFFFD\uFFFD utf-8\"");
    EXPECT_EQ(read_file(log), kBlankLine + expected_bad);

    // A full disk (the log is a link to /dev/full, which takes no byte),
    // then a log that cannot be opened: the first failure is the first,
    // the next are not, until a record goes in again.
    fs::remove(log);
    fs::create_symlink("/dev/full", log);
    auto full = dictationlog::log_dictation(blank_entry());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error, std::strerror(ENOSPC));
    EXPECT_TRUE(full.error().first);
    // Removes the link and not the device it points to; the check near the end of the test
    // confirms that /dev/full is still there.
    fs::remove(log);
    // A folder in the log's place makes opening it for writing fail, which is another kind of
    // failure than the full disk but still part of the same run of failures.
    fs::create_directories(log);
    auto unopenable = dictationlog::log_dictation(blank_entry());
    ASSERT_FALSE(unopenable);
    EXPECT_FALSE(unopenable.error().first);
    EXPECT_TRUE(fs::is_directory(log));

    // The folder is empty, so a plain remove is enough to clear the path for a record that
    // succeeds and ends the run.
    fs::remove(log);
    EXPECT_TRUE(dictationlog::log_dictation(blank_entry()));
    fs::remove(log);
    fs::create_symlink("/dev/full", log);
    auto again = dictationlog::log_dictation(blank_entry());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().first) << "a failure after a saved record is told again";
    fs::remove(log);
    EXPECT_TRUE(dictationlog::log_dictation(blank_entry()));
    EXPECT_TRUE(fs::exists("/dev/full"));

    // Neither the failures nor the replaced bytes leave a record in the program's own log; telling
    // the user is up to the caller.
    EXPECT_TRUE(cap.records().empty());
}

// A log whose last line was cut short (a full disk, a crash mid-write):
// the next record starts on a line of its own, so it is not lost with the
// partial line; an intact log gets no blank line.
TEST(DictationLog, ARecordAfterACutLineStartsOnAFreshLine) {
    testsupport::TempHome home;
    const fs::path log = home.data() / "dictation.jsonl";
    // The first 40 bytes of a record, with neither its closing brace nor its line feed.
    const std::string cut = kBlankLine.substr(0, 40);
    testsupport::write_file(log, kBlankLine + cut);
    dictationlog::log_dictation(blank_entry());
    dictationlog::log_dictation(blank_entry());
    // Only the first new record needs the extra line feed. The second finds the log ending in one
    // and adds nothing before itself.
    EXPECT_EQ(read_file(log), kBlankLine + cut + "\n" + kBlankLine + kBlankLine);

    // Its readers see every whole record.
    std::istringstream in(read_file(log));
    // Three lines parse: the whole record from the start and the two new ones. The cut line is
    // refused by accept, which returns false instead of throwing.
    int parsed = 0;
    for (std::string line; std::getline(in, line);)
        if (nlohmann::json::accept(line)) ++parsed;
    EXPECT_EQ(parsed, 3);

    // A log that can be written but not read is still appended to.
    fs::permissions(log, fs::perms::owner_write);
    dictationlog::log_dictation(blank_entry());
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(log), kBlankLine + cut + "\n" + kBlankLine + kBlankLine + kBlankLine);
}

TEST(DictationLog, ConcurrentRecordsStayWholeLines) {
    testsupport::TempHome home;
    // 1600 records in all. The text is stored twice in each line and grows from 6000 to 13363
    // characters, so lines reach more than 26000 bytes and a record written in pieces would be
    // likely to mix with its neighbours.
    constexpr int kThreads = 8, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) {
                DictationEntry e = blank_entry();
                // The label "thread:index" is enough to work out the text the record must hold:
                // the index gives its length and the thread its letter.
                e.app = std::to_string(t) + ":" + std::to_string(i);
                e.raw = std::string(6000 + 37 * i, static_cast<char>('a' + t));
                e.corrected = e.raw;
                dictationlog::log_dictation(e);
            }
        });
    for (auto& th : threads) th.join();

    std::istringstream in(read_file(home.data() / "dictation.jsonl"));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            // Lines parsed so far equal the zero-based index of the failing one. Leaving the test
            // here is fine because the threads have been joined.
            FAIL() << "line " << seen.size() << " does not parse: " << e.what();
        }
        const std::string app = j.at("app");
        const int t = std::stoi(app.substr(0, app.find(':')));
        const int i = std::stoi(app.substr(app.find(':') + 1));
        // Rebuilds the text from the label, which also catches a line that is valid JSON but holds
        // another record's text.
        EXPECT_EQ(j.at("raw"), std::string(6000 + 37 * i, static_cast<char>('a' + t))) << app;
        // A label seen twice means a record was written twice; the count after the loop catches
        // the ones that are missing.
        EXPECT_TRUE(seen.insert(app).second) << app;
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kRecords});
}

// ---- kept recordings -----------------------------------------------------

struct WavFile {
    // Must be zeroed before opening: libsndfile expects the format field to be 0 when it reads a
    // file that describes itself.
    SF_INFO info{};
    std::vector<short> samples;
};

WavFile read_wav(const fs::path& path) {
    WavFile out;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
    if (!f) {
        // With no handle to ask, sf_strerror(nullptr) gives the error of the failed open. The
        // empty result then fails the caller's comparisons too.
        ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
        return out;
    }
    out.samples.resize(static_cast<size_t>(out.info.frames * out.info.channels));
    // sf_read_short counts single samples and not frames, so this comparison holds for mono files
    // only, the one kind written here.
    EXPECT_EQ(sf_read_short(f, out.samples.data(), static_cast<sf_count_t>(out.samples.size())), out.info.frames);
    sf_close(f);
    return out;
}

TEST(DictationAudio, KeepsMono16kPcm16WithClampedTruncatedSamples) {
    testsupport::TempHome home;
    testsupport::LogCapture cap;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Samples are limited to -1 to 1, multiplied by 32767 and cut toward zero. So 0.99999 gives
    // 32766.67 and is stored as 32766, 0.5 gives 16383.5 and becomes 16383, and -2 becomes -32767,
    // never -32768. NaN is stored as silence and the infinities as full scale.
    const std::vector<float> samples = {1.5f, -2.0f, 0.99999f, 0.0f, -1.0f, 1.0f, 0.5f, -0.5f, -0.0f, nan, inf, -inf};
    const std::vector<short> expected = {32767, -32767, 32766, 0, -32767, 32767, 16383, -16383, 0, 0, 32767, -32767};

    auto name = dictationlog::save_audio("2025-03-04T10:20:30.123456+01:00", samples);
    // The file name is the time stamp with its colons turned into hyphens; the dot and the plus
    // sign stay. The assertion also guards the use of *name below.
    ASSERT_EQ(name, "2025-03-04T10-20-30.123456+01-00.wav");
    EXPECT_EQ(dictationlog::audio_dir(), home.data() / "audio");

    auto wav = read_wav(home.data() / "audio" / *name);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.samplerate, 16000);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav.samples, expected);
    EXPECT_TRUE(cap.records().empty());
}

TEST(DictationAudio, LongRecordingIsWhole) {
    testsupport::TempHome home;
    // Sixteenths of full scale: exact in float, so the expected value needs
    // only the truncation toward zero.
    std::vector<float> samples(20011);
    std::vector<short> expected(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // Runs through -16 to 16 again and again, so both ends of the range occur. For k = 1 the
        // value is 2047.9375 and 2047 is stored; for k = -1 it is -2047.
        int k = static_cast<int>(i % 33) - 16;
        samples[i] = static_cast<float>(k) / 16.0f;
        expected[i] = static_cast<short>(std::trunc(k * 32767.0 / 16.0));
    }
    auto name = dictationlog::save_audio("2025-01-01T00:00:00+00:00", samples);
    ASSERT_TRUE(name);
    auto wav = read_wav(dictationlog::audio_dir() / *name);
    EXPECT_EQ(wav.info.frames, static_cast<sf_count_t>(samples.size()));
    EXPECT_EQ(wav.samples, expected);

    // The same time stamp again replaces the file.
    const std::vector<float> shorter = {0.25f, -0.25f};
    ASSERT_EQ(dictationlog::save_audio("2025-01-01T00:00:00+00:00", shorter), name);
    // Exactly two samples come back, so nothing of the longer recording is left behind them. 0.25
    // × 32767 is 8191.75, cut to 8191.
    EXPECT_EQ(read_wav(dictationlog::audio_dir() / *name).samples, (std::vector<short>{8191, -8191}));
}

TEST(DictationAudio, EmptyRecordingKeepsNothing) {
    testsupport::TempHome home;
    testsupport::LogCapture cap;
    EXPECT_EQ(dictationlog::save_audio("2025-03-04T10:20:30+01:00", {}), std::nullopt);
    const fs::path audio = home.data() / "audio";
    // Whether the folder itself is created is left open; what counts is that it holds no file.
    EXPECT_TRUE(!fs::exists(audio) || fs::is_empty(audio));
    EXPECT_TRUE(cap.records().empty());
}

TEST(DictationAudio, UnwritableFolderWarnsAndKeepsNothing) {
    testsupport::TempHome home;
    fs::create_directories(home.data());
    // A plain file takes the folder's name, so the folder can be neither created nor written into.
    std::ofstream(home.data() / "audio") << "not a folder";
    testsupport::LogCapture cap;
    const std::vector<float> samples = {0.1f, 0.2f};

    EXPECT_EQ(dictationlog::save_audio("2025-03-04T10:20:30+01:00", samples), std::nullopt);

    auto warnings = cap.messages(logging::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string path = (home.data() / "audio" / "2025-03-04T10-20-30+01-00.wav").string();
    // The warning names the full path in quotes and then the reason. The reason's wording is not
    // fixed here, only that there is one.
    const std::string head = "[dictationlog] could not save raw audio \"" + path + "\": ";
    EXPECT_TRUE(warnings[0].starts_with(head)) << warnings[0];
    EXPECT_GT(warnings[0].size(), head.size()) << "no error text";
    // The file in the way is the user's and must not be removed to make room.
    EXPECT_TRUE(fs::is_regular_file(home.data() / "audio"));
}

}  // namespace
