// File transcription without the running program: the WAV reader, the
// decoders (the real ffmpeg, a stand-in afconvert), the scratch folders, the
// chunk planner and loop, link checks, file names and the document.
#include "transcribe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless.h"
#include "stt/child.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace transcribe_test {

namespace fs = std::filesystem;
namespace fw = platform::framework;

namespace {

// Sets an environment variable for one test and puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
std::string chunk(const std::string& id, const std::string& body, std::optional<uint32_t> size = std::nullopt) {
    std::string c = id + le32(size.value_or(static_cast<uint32_t>(body.size()))) + body;
    return c;
}
std::string i16(std::initializer_list<int16_t> v) {
    std::string s;
    for (int16_t x : v) {
        s += static_cast<char>(static_cast<uint16_t>(x) & 0xFF);
        s += static_cast<char>(static_cast<uint16_t>(x) >> 8);
    }
    return s;
}
std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }
const std::string kFmt = chunk("fmt ", std::string(16, '\1'));

void make_executable(const fs::path& p, const std::string& script) {
    testsupport::write_file(p, script);
    ::chmod(p.c_str(), 0755);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

TEST(TranscribeWav, ChunksAreWalkedAndDataIsReadUpToTheEnd) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<float> samples;  // when it parses
        const char* error;           // otherwise
    };
    const std::vector<Case> cases = {
        {"plain", riff(kFmt + chunk("data", i16({16384, -32768, 1}))), {0.5f, -1.0f, 1.0f / 32768}, nullptr},
        {"LIST before data", riff(kFmt + chunk("LIST", std::string("INFOISFT\4\0\0\0abc\0", 16)) + chunk("data", i16({-16384}))),
         {-0.5f}, nullptr},
        // A chunk of odd size is followed by one pad byte.
        {"odd chunk padded", riff(kFmt + chunk("junk", "abc") + std::string(1, '\0') + chunk("data", i16({8192}))), {0.25f}, nullptr},
        // A data size past the end: the samples up to the end, the odd byte dropped.
        {"short data", riff(kFmt + chunk("data", i16({16384, 8192}) + "\x7f", 1000)), {0.5f, 0.25f}, nullptr},
        {"empty data", riff(kFmt + chunk("data", "")), {}, nullptr},
        {"not RIFF", "RIFX" + le32(4) + "WAVE", {}, "not a RIFF/WAVE file"},
        {"not WAVE", "RIFF" + le32(4) + "AVI ", {}, "not a RIFF/WAVE file"},
        {"too short", "RIFF", {}, "not a RIFF/WAVE file"},
        {"no data chunk", riff(kFmt), {}, "no data chunk in the WAV"},
        {"chunk runs past the end", riff(chunk("LIST", "ab", 100)), {}, "no data chunk in the WAV"},
        {"header cut inside", riff(kFmt + "dat"), {}, "no data chunk in the WAV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = transcribe::parse_wav_i16_mono(c.bytes);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.samples);
        }
    }
}

TEST(TranscribeSamples, TooLittleSoundAndTheLengthLimit) {
    testsupport::TempDir dir;
    for (std::size_t n : {0u, 1u, 3u}) {
        const fs::path temp = dir.path() / "transcode.f32";
        testsupport::write_file(temp, std::string(n, 'x'));
        auto got = transcribe::finalize_samples(std::string(n, '\0'), temp);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "That file has no sound in it.");
        EXPECT_FALSE(fs::exists(temp)) << "the decoder's file is removed";
    }
    // Trailing bytes that do not make a whole float are dropped; silence passes.
    auto five = transcribe::finalize_samples(std::string(9, '\0'), dir.path() / "gone");
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(five->size(), 2u);
    auto empty = transcribe::finalize_samples_f32({}, dir.path() / "gone");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "That file has no sound in it.");
}

TEST(TranscribeSamples, FourHoursPassOneSampleMoreIsRefused) {
    EXPECT_EQ(transcribe::length_refusal(230400000), std::nullopt);
    EXPECT_EQ(transcribe::length_refusal(230400001), "the file is 4.0 hours long — the absolute limit is 4 hours");
    EXPECT_EQ(transcribe::length_refusal(300000000), "the file is 5.2 hours long — the absolute limit is 4 hours");
}

TEST(TranscribeScratch, StaleLowercaseFoldersAreSweptOthersStay) {
    testsupport::TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    const std::string hex(32, 'a');
    const fs::path old_dir = tmp.path() / ("kelvor-" + std::string(31, '0') + "1");
    const fs::path recent = tmp.path() / ("kelvor-" + hex);
    const fs::path upper = tmp.path() / ("kelvor-" + std::string(32, 'A'));
    const fs::path other = tmp.path() / "kelvor-unrelated";
    for (const auto& d : {old_dir, recent, upper, other}) testsupport::write_file(d / "f", "x");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(old_dir, now - std::chrono::hours(48));
    fs::last_write_time(recent, now - std::chrono::hours(1));
    fs::last_write_time(upper, now - std::chrono::hours(48));
    fs::last_write_time(other, now - std::chrono::hours(48));

    fs::path made;
    {
        auto scratch = transcribe::private_tmp_dir();
        made = scratch.path();
        EXPECT_EQ(made.parent_path(), tmp.path());
        EXPECT_TRUE(transcribe::is_scratch_name(made.filename().string())) << made;
        struct stat st{};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        testsupport::write_file(made / "inside", "x");
    }
    EXPECT_FALSE(fs::exists(made)) << "removed with its contents when dropped";
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(upper));
    EXPECT_TRUE(fs::exists(other));
}

TEST(TranscribeTools, SearchPathThenTheUsualFolders) {
    testsupport::TempDir dir;
    make_executable(dir.path() / "kelvor-made-up-tool", "#!/bin/sh\n");
    testsupport::write_file(dir.path() / "not-executable-tool", "x");
    ScopedEnv env("PATH", "/nonexistent:" + dir.path().string());
    EXPECT_EQ(transcribe::find_tool("kelvor-made-up-tool"), dir.path() / "kelvor-made-up-tool");
    EXPECT_EQ(transcribe::find_tool("not-executable-tool"), std::nullopt);
    // Not on PATH, but in /usr/bin.
    EXPECT_EQ(transcribe::find_tool("env"), fs::path("/usr/bin/env"));
    EXPECT_EQ(transcribe::find_tool("afconvert"), std::nullopt) << "there is no afconvert on this system";
}

// The one PATH lookup: the first executable regular file in an absolute
// entry; an empty entry (the working folder) and relative ones are never
// searched, even when the program is there.
TEST(TranscribeTools, PathLookupSearchesAbsoluteEntriesOnly) {
    testsupport::TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", plain = dir.path() / "plain", odd = dir.path() / "odd";
    for (const auto& d : {a, b, plain, odd / "tool"}) fs::create_directories(d);
    make_executable(a / "tool", "#!/bin/sh\n");
    make_executable(b / "tool", "#!/bin/sh\n");
    testsupport::write_file(plain / "tool", "x");  // not executable
    ::chmod((odd / "tool").c_str(), 0755);           // a folder by that name
    make_executable(dir.path() / "tool", "#!/bin/sh\n");
    const std::string A = a.string(), B = b.string();
    struct Case {
        std::optional<std::string> path;
        std::string name;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {A + ":" + B, "tool", a / "tool"},
        {B + ":" + A, "tool", b / "tool"},
        {plain.string() + ":" + odd.string() + ":" + B, "tool", b / "tool"},
        {"::" + B, "tool", b / "tool"},
        {"", "tool", std::nullopt},          // the working folder (holding "tool") is not searched
        {":", "tool", std::nullopt},
        {".:a:" + plain.string(), "tool", std::nullopt},  // nor are relative entries
        {A, "missing", std::nullopt},
        {A, "a/tool", std::nullopt},
        {A, "", std::nullopt},
        {std::nullopt, "tool", std::nullopt},
    };
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(unset)") + " / " + c.name);
        EXPECT_EQ(stt::child::find_on_path(c.name, c.path), c.found);
    }
    fs::current_path(cwd);
}

class TranscribeDecode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!transcribe::find_tool("ffmpeg") || !transcribe::find_tool("sox")) GTEST_SKIP() << "needs ffmpeg and sox";
    }
    testsupport::TempDir dir;
};

TEST_F(TranscribeDecode, FfmpegReadsAFileWhoseNameLooksLikeAnOption) {
    // A one-second 440 Hz tone at 44.1 kHz stereo, named like an option and
    // given as a relative path.
    ASSERT_TRUE(run("cd '" + dir.path().string() + "' && sox -n -r 44100 -c 2 -- -tone.wav synth 1 sine 440"));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    auto got = transcribe::decode_file("-tone.wav");
    fs::current_path(cwd);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_NEAR(static_cast<double>(got->size()), 16000.0, 50.0);
    float peak = 0;
    for (float s : *got) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.3f);
}

TEST_F(TranscribeDecode, FailuresAndTheAfconvertRoute) {
    testsupport::write_file(dir.path() / "noise.mp3", "this is not audio");
    const transcribe::Decoders ffmpeg_only{transcribe::find_tool("ffmpeg"), std::nullopt};

    // Neither decoder: refused before any scratch folder is made.
    {
        testsupport::TempDir tmp;
        ScopedEnv env("TMPDIR", tmp.path().string());
        auto none = transcribe::decode_file(dir.path() / "noise.mp3", transcribe::Decoders{});
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error(), "neither ffmpeg nor afconvert found — install ffmpeg (brew install ffmpeg)");
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
    auto bad = transcribe::decode_file(dir.path() / "noise.mp3", ffmpeg_only);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Couldn’t read that file. Try an MP3, M4A, WAV or MP4.");
    auto path = transcribe::decode_file(std::string("a\xff.wav"), ffmpeg_only);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), "the file path is not valid UTF-8");

    // ffmpeg fails on the file; a stand-in afconvert writes a 16-bit WAV
    // (with a LIST chunk) to its last argument, and records its arguments.
    const std::string wav = riff(kFmt + chunk("LIST", "x") + std::string(1, '\0') + chunk("data", i16({16384, -16384})));
    testsupport::write_file(dir.path() / "made.wav", wav);
    const fs::path afconvert = dir.path() / "afconvert";
    make_executable(afconvert, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path() / "args").string() +
                                   "'\nfor last; do :; done\ncp '" + (dir.path() / "made.wav").string() +
                                   "' \"$last\"\n");
    testsupport::LogCapture logs(logging::Level::Warn);
    auto both = transcribe::decode_file(dir.path() / "noise.mp3", {transcribe::find_tool("ffmpeg"), afconvert});
    ASSERT_TRUE(both.has_value()) << both.error();
    EXPECT_EQ(*both, (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(logs.messages(logging::Level::Warn),
              std::vector<std::string>{"[transcribe] ffmpeg decode failed — trying afconvert"});
    const std::string args = testsupport::read_file(dir.path() / "args");
    EXPECT_TRUE(args.starts_with("-f\nWAVE\n-d\nLEI16@16000\n-c\n1\n" + (dir.path() / "noise.mp3").string() + "\n"))
        << args;
    EXPECT_TRUE(args.ends_with("/transcode.wav\n")) << args;

    // afconvert alone, failing.
    make_executable(afconvert, "#!/bin/sh\nexit 3\n");
    auto failed = transcribe::decode_file(dir.path() / "noise.mp3", {std::nullopt, afconvert});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Couldn’t read that file. Try an MP3, M4A, WAV or MP4.");
}

// Stand-in decoders for the ways a decode goes wrong other than a file that
// is not audio: each says what happened, leaves no scratch folder and no
// program running (the stand-in and what it started).
TEST(TranscribeDecodeFaults, EachFailureSaysWhatHappenedAndLeavesNothingBehind) {
    testsupport::TempDir dir;
    testsupport::TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    const std::string d = dir.path().string();
    const std::string full = "There isn’t enough free space in the temporary folder (" + tmp.path().string() +
                             ") to decode this file. Free some space, then try again.";
    const std::string gone = "That file was moved or deleted before it could be read. (No such file or directory)";
    struct Case {
        const char* name;
        std::string script;  // after "#!/bin/sh"; $3 is the input, the last argument the output
        bool input_exists;
        std::chrono::milliseconds deadline;
        std::uint64_t cap;
        std::string sentence;
    };
    const auto minute = std::chrono::milliseconds(60000);
    const std::uint64_t tenth_hour = 1600ull * 3600 * 4;  // 0.1 h of samples, in bytes
    const std::vector<Case> cases = {
        {"a full disk, said on failing", "echo 'av_interleaved_write_frame(): No space left on device' >&2\nexit 1",
         true, minute, tenth_hour, full},
        // ffmpeg ends with status 0 when only the trailer could not be written.
        {"a full disk, said on success",
         "for last; do :; done\nprintf 12345678 > \"$last\"\necho 'Error writing trailer of x: No space left on "
         "device' >&2\nexit 0",
         true, minute, tenth_hour, full},
        {"a file deleted after it was chosen", "exit 1", false, minute, tenth_hour, gone},
        {"a file deleted while it is read", "rm -f \"$3\"\nexit 1", true, minute, tenth_hour, gone},
        {"an input that never ends", "sleep 30 & echo $! > '" + d + "/started'\nwait", true,
         std::chrono::milliseconds(300), tenth_hour,
         "ffmpeg was still reading that file after 300 ms, so it was stopped. A stream, pipe or device that never "
         "ends can’t be transcribed: save the recording to a file, then try again."},
        {"an input whose sound never ends",
         "for last; do :; done\nhead -c 24000000 /dev/zero > \"$last\"\nsleep 30 & echo $! > '" + d +
             "/started'\nwait",
         true, minute, tenth_hour, "the file is more than 0.1 hours long — the absolute limit is 4 hours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = dir.path() / "talk.mp3";
        if (c.input_exists) testsupport::write_file(input, "sound");
        else fs::remove(input);
        fs::remove(dir.path() / "started");
        fs::remove(dir.path() / "pid");
        const fs::path ffmpeg = dir.path() / "ffmpeg";
        make_executable(ffmpeg, "#!/bin/sh\necho $$ > '" + d + "/pid'\n" + c.script + "\n");
        transcribe::Decoders decoders{ffmpeg, std::nullopt};
        decoders.deadline = c.deadline;
        decoders.output_cap = c.cap;
        const auto began = std::chrono::steady_clock::now();
        auto got = transcribe::decode_file(input, decoders);
        ASSERT_FALSE(got.has_value()) << got->size() << " samples";
        EXPECT_EQ(got.error(), c.sentence);
        // The stand-ins sleep 30 s: stopped long before.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "the scratch folder is removed";
        for (const char* file : {"pid", "started"}) {
            if (!fs::exists(dir.path() / file)) continue;
            const auto pid = static_cast<pid_t>(std::stol(testsupport::read_file(dir.path() / file)));
            // Killed with its group; on a busy machine it may take a moment
            // to be gone.
            EXPECT_TRUE(testsupport::eventually([&] { return !stt::child::running(pid); }, std::chrono::seconds(10)))
                << file << " " << pid << " still runs";
        }
    }
}

// ---- The chunk plan ---------------------------------------------------------

TEST(TranscribePlan, BoundaryLengthsAndEquallyLoudAudio) {
    struct Case {
        std::size_t n;
        std::vector<std::size_t> cuts;
    };
    // Equally loud everywhere: each cut at the start of its search range.
    const std::vector<Case> cases = {
        {1, {}},
        {9600000, {}},
        {9600001, {9120000}},
        {19200000, {9120000}},
        {19200001, {9120000, 18720000}},
        {57600000, {9120000, 18720000, 28320000, 37920000, 47520000}},  // one hour: six chunks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<float> levels((c.n + 1599) / 1600, 0.5f);
        EXPECT_EQ(transcribe::plan_cuts(c.n, levels), c.cuts);
    }
}

TEST(TranscribePlan, TheQuietestWindowInTheRangeWinsEarliestOnTies) {
    const std::size_t n = 20000000;
    std::vector<float> levels((n + 1599) / 1600, 0.5f);
    levels[6100] = 0.1f;  // 610 s: in the first range
    levels[6200] = 0.1f;  // a tie, later
    levels[5600] = 0.0f;  // 560 s: before the range
    levels[12000] = 0.2f; // 1,200 s: in the second range
    EXPECT_EQ(transcribe::plan_cuts(n, levels), (std::vector<std::size_t>{6100 * 1600, 12000 * 1600}));
}

TEST(TranscribePlan, DigitalSilenceGetsTheCutAtItsFirstWholeWindow) {
    std::vector<float> samples(9600001, 0.25f);
    for (std::size_t i = 9300500; i < 9400000; ++i) samples[i] = 0.0f;
    const auto levels = transcribe::window_levels(samples);
    ASSERT_EQ(levels.size(), 6001u);
    EXPECT_FLOAT_EQ(levels[0], 0.25f);
    EXPECT_EQ(levels[5813], 0.0f);
    EXPECT_GT(levels[5812], 0.0f) << "the window the silence starts inside is not silent";
    EXPECT_EQ(transcribe::plan_cuts(samples.size(), levels), std::vector<std::size_t>{9300800});

    // The chunk loop over the same audio: two parts with their progress.
    std::vector<std::size_t> sizes;
    std::vector<std::string> details;
    auto text = transcribe::transcribe_all(
        samples,
        [&](std::span<const float> part) -> transcribe::Result<std::string> {
            sizes.push_back(part.size());
            return sizes.size() == 1 ? std::string("  first part \n") : std::string("second");
        },
        [&](std::string_view stage, std::string_view detail) {
            EXPECT_EQ(stage, "transcribing");
            details.emplace_back(detail);
        });
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "first part\n\nsecond");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{9300800, 299201}));
    EXPECT_EQ(details, (std::vector<std::string>{"part 1 of 2, 0:00\u20139:41", "part 2 of 2, 9:41\u201310:00"}));
}

TEST(TranscribePlan, ChunkErrorsAndEmptyTexts) {
    std::vector<float> samples(9600001, 0.25f);
    auto none = [](std::string_view, std::string_view) {};
    int calls = 0;
    auto second_fails = transcribe::transcribe_all(
        samples,
        [&](std::span<const float>) -> transcribe::Result<std::string> {
            if (++calls == 2) return std::unexpected(std::string("the platform returned no transcript (empty audio?)"));
            return std::string("kept?");
        },
        none);
    ASSERT_FALSE(second_fails.has_value());
    EXPECT_EQ(second_fails.error(), "chunk 2/2 failed: the platform returned no transcript (empty audio?)");

    auto all_empty = transcribe::transcribe_all(
        samples, [](std::span<const float>) -> transcribe::Result<std::string> { return std::string(" \n"); }, none);
    ASSERT_FALSE(all_empty.has_value());
    EXPECT_EQ(all_empty.error(), "no speech was recognized in any chunk");

    // Up to ten minutes: one request, its text unchanged.
    std::vector<float> short_audio(16000, 0.1f);
    auto one = transcribe::transcribe_all(
        short_audio, [](std::span<const float>) -> transcribe::Result<std::string> { return std::string(" as is "); },
        [](std::string_view, std::string_view) { ADD_FAILURE() << "no part progress for one request"; });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, " as is ");
}

// A request that fails for a passing reason is sent again after a pause (on
// an injected wait); a final refusal is not. When a chunk still fails, the
// chunks before it are handed back with the place where they end.
TEST(TranscribePlan, FailedRequestsAreTriedAgainAfterABackOff) {
    using namespace std::chrono_literals;
    const std::string unreachable = "Couldn’t reach Tovira. Check your internet connection. (Connection refused)";
    const std::string busy = "Tovira couldn’t transcribe it (503 Service Unavailable). Try again in a minute.";
    const std::string refused = "Tovira couldn’t transcribe it (400 Bad Request). Try again in a minute.";
    const std::string switched = "the settings now keep audio on this Mac, so the rest of this file was not uploaded";
    std::vector<float> two_parts(9600001, 0.25f);  // cut at 9,120,000 (equally loud)
    std::vector<float> one_part(16000, 0.25f);
    struct Case {
        const char* name;
        const std::vector<float>* audio;
        std::vector<std::string> failures;  // the answers of the failing request, in order; then it succeeds
        std::size_t failing_call;           // the request (from 1) that gives them
        std::vector<std::chrono::milliseconds> waits;
        std::string result;  // the text, or the error
        bool ok;
        std::string partial;
    };
    const std::vector<Case> cases = {
        {"one request, no answer once", &one_part, {unreachable}, 1, {2s}, "one", true, ""},
        {"second part, busy three times", &two_parts, {busy, busy, busy}, 2, {2s, 6s, 18s}, "one\n\ntwo", true, ""},
        {"second part, busy every time", &two_parts, {busy, busy, busy, busy}, 2, {2s, 6s, 18s},
         "chunk 2/2 failed: " + busy, false, "one"},
        {"second part refused", &two_parts, {refused}, 2, {}, "chunk 2/2 failed: " + refused, false, "one"},
        {"settings switched", &two_parts, {switched}, 2, {}, "chunk 2/2 failed: " + switched, false, "one"},
        {"first part fails: nothing to keep", &two_parts, {refused}, 1, {}, "chunk 1/2 failed: " + refused, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t request = 0, failed = 0, calls = 0;
        std::vector<std::chrono::milliseconds> waits;
        transcribe::Retry retry;
        retry.wait = [&](std::chrono::milliseconds d) { waits.push_back(d); };
        transcribe::Partial partial;
        auto got = transcribe::transcribe_all(
            *c.audio,
            [&](std::span<const float>) -> transcribe::Result<std::string> {
                ++calls;
                if (failed == 0) ++request;  // a retry is the same request
                if (request == c.failing_call && failed < c.failures.size()) return std::unexpected(c.failures[failed++]);
                failed = 0;
                return std::string(request == 1 ? "one" : "two");
            },
            [](std::string_view, std::string_view) {}, retry, &partial);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
        EXPECT_EQ(got ? *got : got.error(), c.result);
        EXPECT_EQ(waits, c.waits);
        EXPECT_LE(calls, 2 + c.failures.size());
        EXPECT_EQ(partial.text, c.partial);
        EXPECT_EQ(partial.end, c.partial.empty() ? 0u : 9120000u);
    }

    struct Sentence {
        std::string error;
        bool retried;
    };
    const Sentence sentences[] = {
        {unreachable, true},
        {busy, true},
        {"Tovira couldn’t transcribe it (429 Too Many Requests). Try again in a minute.", true},
        {"Tovira couldn’t transcribe it (502 Bad Gateway). Try again in a minute.", true},
        {refused, false},
        {"Tovira couldn’t transcribe it (401 Unauthorized). Try again in a minute.", false},
        {switched, false},
        {"Sign in to use Cloud.", false},
        {"the platform returned no transcript (empty audio?)", false},
        {"Couldn’t transcribe it on this Mac. (the speech model on this Mac failed (503 Service Unavailable))", false},
    };
    for (const auto& s : sentences) EXPECT_EQ(transcribe::worth_retrying(s.error), s.retried) << s.error;
}

TEST(TranscribeText, ProgressTextsEndpointAndCredential) {
    EXPECT_EQ(transcribe::minutes_of(0), "0.0 min of audio");
    EXPECT_EQ(transcribe::minutes_of(57600000), "60.0 min of audio");
    EXPECT_EQ(transcribe::minutes_of(1440000), "1.5 min of audio");
    EXPECT_EQ(transcribe::part_detail(3, 6, 18720000, 28320000), "part 3 of 6, 19:30\u201329:30");
    EXPECT_EQ(transcribe::status_text(503), "503 Service Unavailable");

    config::AppConfig s;
    s.openaiEndpoint = "  https://platform.tovira.example/v1/// ";
    EXPECT_EQ(transcribe::endpoint_of(s), "https://platform.tovira.example/v1");
    // Nobody signed in, another host, or no URL: no bearer.
    EXPECT_FALSE(transcribe::credential_for("https://platform.tovira.example/v1").has_value());
    EXPECT_FALSE(transcribe::credential_for("https://elsewhere.example/v1").has_value());
    EXPECT_FALSE(transcribe::credential_for("").has_value());
}

TEST(TranscribeText, TheOnDeviceBackendsRefuseFilesWithoutUploading) {
    fw::HeadlessApp app(fw::Context{}, fw::Callbacks{});
    std::vector<float> samples(1600, 0.1f);
    config::AppConfig local;
    local.mode = config::AppMode::Local;
    auto a = transcribe::transcribe_pcm(app, local, samples);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(),
              "Files can’t be transcribed on this Mac yet. Switch to Cloud in Settings › Advanced › Where dictation "
              "runs to transcribe them.");
    config::AppConfig whisper;
    whisper.sttBackend = config::SttBackend::Whisper;
    auto b = transcribe::transcribe_pcm(app, whisper, samples);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().starts_with("Files can’t be transcribed with the speech model picked for this Mac"));
    // The cloud route with no application state: the live check refuses.
    auto c = transcribe::transcribe_pcm(app, config::AppConfig{}, samples);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "Sign in to use Cloud.");

    // Notes are never asked for while the transcript stays on this machine.
    auto n1 = transcribe::generate_notes(app, local, "text");
    ASSERT_FALSE(n1.has_value());
    EXPECT_EQ(n1.error(), "notes run on the Tovira platform, and On-device mode keeps the transcript on this Mac");
    auto n2 = transcribe::generate_notes(app, whisper, "text");
    ASSERT_FALSE(n2.has_value());
    EXPECT_EQ(n2.error(),
              "notes run on the Tovira platform, and the transcript stays on this Mac while an on-device STT engine is "
              "selected");

    // Signed out: the notes step has no bearer for the platform.
    config::AppConfig cloud;
    cloud.openaiEndpoint = "https://platform.tovira.example/v1";
    auto n3 = transcribe::generate_notes(app, cloud, "text");
    ASSERT_FALSE(n3.has_value());
    EXPECT_EQ(n3.error(), "not signed in — sign in to generate notes on the platform");

    EXPECT_EQ(transcribe::upload_refusal_now(app, true, true), "On-device mode keeps your words on this Mac");
    EXPECT_EQ(transcribe::upload_refusal_now(app, false, false),
              "an on-device speech engine is selected, so your words stay on this Mac");
}

TEST(TranscribeText, ModelScanKeepsOnlyGgmlBins) {
    testsupport::TempDir dir;
    // A name that is not UTF-8 is passed over.
    for (const char* f : {"ggml-base.bin", "ggml-.bin", "ggml.bin", "ggml-x.bin.part", "other.bin", "ggml-\xff.bin"})
        testsupport::write_file(dir.path() / f, "x");
    auto found = transcribe::ggml_models(dir.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{dir.path() / "ggml-.bin", dir.path() / "ggml-base.bin"}));
}

// ---- Links, titles, file names, the document --------------------------------

TEST(TranscribeLinks, CheckedLinksAndTheirRefusals) {
    struct Case {
        const char* text;
        const char* result;  // the checked link, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {"  https://Example.COM  ", "https://example.com/", true},
        {"http://example.com/a b", "http://example.com/a%20b", true},
        {"https://127.0.0.1:8080/clip.mp4", "https://127.0.0.1:8080/clip.mp4", true},
        {"http://localhost/v.webm", "http://localhost/v.webm", true},
        {"", "Paste a link first.", false},
        {" \t\n", "Paste a link first.", false},
        {"-https://example.com", "That isn’t a link. Paste one that starts with https://.", false},
        {"--exec=rm", "That isn’t a link. Paste one that starts with https://.", false},
        {"example.com/video", "That isn’t a link. Paste one that starts with https://.", false},
        {"ftp://example.com/a.mp3", "Only web links (https://) can be transcribed.", false},
        {"file:///etc/passwd", "Only web links (https://) can be transcribed.", false},
        {"javascript:alert(1)", "Only web links (https://) can be transcribed.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = transcribe::validate_media_url(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
        EXPECT_EQ(got ? *got : got.error(), c.result);
    }
    // The longest link a download takes passes; past it (a megabyte pasted by
    // mistake) the refusal says why, not the system's "Argument list too long".
    const std::string base = "https://example.com/";
    const std::string longest = base + std::string(transcribe::kMaxLinkBytes - base.size(), 'a');
    EXPECT_EQ(transcribe::validate_media_url(longest), longest);
    for (std::size_t size : {transcribe::kMaxLinkBytes + 1, std::size_t(1) << 20}) {
        auto got = transcribe::validate_media_url(base + std::string(size - base.size(), 'a'));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "That link is too long to download: " + std::to_string(size) +
                                   " characters, where at most 32768 can be handed to yt-dlp. Paste the address of "
                                   "the video’s page.");
    }
}

TEST(TranscribeFiles, TitlesSlugsAndTheDocument) {
    EXPECT_EQ(transcribe::title_of("/m/talk.final.mp3"), "talk.final");
    EXPECT_EQ(transcribe::title_of("/m/folder/"), "transcription");
    EXPECT_EQ(transcribe::title_of("/m/raw"), "raw");
    EXPECT_EQ(transcribe::title_of("/m/bad\xff.wav"), "bad\xEF\xBF\xBD");

    EXPECT_EQ(transcribe::slug_of("café: 2024"), "café--2024");
    EXPECT_EQ(transcribe::slug_of("https://example.com/a"), "https---example-com-a");
    EXPECT_EQ(transcribe::slug_of("Ünïcode_Ⅻ ٣"), "Ünïcode_Ⅻ-٣");
    EXPECT_EQ(transcribe::slug_of("a/b\\c"), "a-b-c");
    EXPECT_EQ(transcribe::file_name("20260102-030405", "talk.final"), "20260102-030405-talk-final.md");

    EXPECT_EQ(transcribe::document("Talk", "20260102-030405", 1440000, "", "Words."),
              "# Talk\n\n*Transcribed 20260102-030405 · 1.5 min audio*\n\n## Transcript\n\nWords.\n");
    EXPECT_EQ(transcribe::document("Talk", "20260102-030405", 96000, "## Summary\nS", "Words."),
              "# Talk\n\n*Transcribed 20260102-030405 · 0.1 min audio*\n\n## Summary\nS\n\n---\n\n## Transcript\n\nWords.\n");
}

// A link's user name, password, query and fragment may hold credentials:
// they stay out of the transcript's title and so out of its file name.
TEST(TranscribeFiles, ALinksTitleLeavesOutItsCredentialsAndQuery) {
    struct Case {
        const char* link;
        const char* title;
    };
    const Case cases[] = {
        {"https://user:pass@host.example/v/clip.mp4?token=abc", "https://host.example/v/clip.mp4"},
        {"https://host.example:8443/watch?v=1#t=30", "https://host.example:8443/watch"},
        {"https://a%40b:p%40ss@host.example/x", "https://host.example/x"},
        {"http://u@[::1]:8080/a/b.webm", "http://[::1]:8080/a/b.webm"},
        {"https://host.example?x=1", "https://host.example"},
        {"https://example.com/", "https://example.com/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(transcribe::link_title(c.link), c.title);
    }
    // Through the link check, as a job does it.
    auto checked = transcribe::validate_media_url(" https://ann:secret@Video.Example/talk.mp4?sig=XYZ&exp=1#t ");
    ASSERT_TRUE(checked.has_value()) << checked.error();
    const std::string name = transcribe::file_name("20260102-030405", transcribe::link_title(*checked));
    EXPECT_EQ(name, "20260102-030405-https---video-example-talk-mp4.md");
}

// File names fit the file system: the slug is cut (never inside a
// character) to leave room for the stamp, a copy number and ".md".
TEST(TranscribeFiles, FileNamesAreCutToTheLimitAndNumberedFromTheSecondCopy) {
    const std::string stamp = "20260102-030405";
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "é";
    struct Case {
        std::string title;
        unsigned copy;
        std::size_t max;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"talk", 1, 255, stamp + "-talk.md"},
        {"talk", 2, 255, stamp + "-talk-2.md"},
        {"talk", 12, 255, stamp + "-talk-12.md"},
        {std::string(240, 'x'), 1, 255, stamp + "-" + std::string(236, 'x') + ".md"},
        {std::string(240, 'x'), 3, 255, stamp + "-" + std::string(234, 'x') + "-3.md"},
        {accents, 1, 255, stamp + "-" + accents.substr(0, 236) + ".md"},
        {accents, 1, 254, stamp + "-" + accents.substr(0, 234) + ".md"},  // 235 would split a letter
        {"talk", 1, 10, stamp + "-.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 12) + " copy " + std::to_string(c.copy) + " max " + std::to_string(c.max));
        const std::string got = transcribe::file_name(stamp, c.title, c.copy, c.max);
        EXPECT_EQ(got, c.name);
        if (c.max >= 24) EXPECT_LE(got.size(), c.max);
    }
}

// Two transcripts of the same title in the same second both stay: the
// second gets a number, even when both are written at once, and nothing
// half-written or temporary is left in the folder.
TEST(TranscribeFiles, ATranscriptNeverReplacesAnother) {
    testsupport::TempDir dir;
    const std::string stamp = "20260102-030405";
    auto first = transcribe::write_new_transcript(dir.path(), stamp, "My talk", "first\n");
    auto second = transcribe::write_new_transcript(dir.path(), stamp, "My talk", "second\n");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(first->filename(), stamp + "-My-talk.md");
    EXPECT_EQ(second->filename(), stamp + "-My-talk-2.md");
    EXPECT_EQ(testsupport::read_file(*first), "first\n");
    EXPECT_EQ(testsupport::read_file(*second), "second\n");

    // Eight at once, of a title too long for the file system as it stands.
    const std::string long_title(300, 'y');
    std::vector<std::thread> writers;
    std::vector<transcribe::Result<fs::path>> saved(8, std::unexpected(std::string("not run")));
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            saved[i] = transcribe::write_new_transcript(dir.path(), stamp, long_title, "copy " + std::to_string(i));
        });
    for (auto& w : writers) w.join();
    std::set<fs::path> names;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(saved[i].has_value()) << saved[i].error();
        EXPECT_EQ(testsupport::read_file(*saved[i]), "copy " + std::to_string(i));
        EXPECT_LE(saved[i]->filename().string().size(), 255u);
        names.insert(*saved[i]);
    }
    EXPECT_EQ(names.size(), 8u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 10u);

    // A folder that is not there: the saving sentence, nothing made.
    auto nowhere = transcribe::write_new_transcript(dir.path() / "missing", stamp, "x", "text");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), "saving failed: No such file or directory");
}

TEST(TranscribeFiles, SavedIntoTheTranscriptionsFolderOrTheSavingSentence) {
    testsupport::TempDir home;
    ScopedEnv env("HOME", home.path().string());
    auto saved = transcribe::save_transcript("My talk", 16000, "", "Hello.");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->parent_path(),
              home.path() / "Library/Application Support/kelvor-voice-agent/logs/transcriptions");
    EXPECT_EQ(saved->parent_path(), transcribe::transcriptions_dir());
    EXPECT_TRUE(saved->filename().string().ends_with("-My-talk.md"));
    EXPECT_EQ(saved->filename().string().size(), std::string("20260102-030405-My-talk.md").size());
    EXPECT_TRUE(testsupport::read_file(*saved).starts_with("# My talk\n\n*Transcribed "));

    // A title longer than a file name may be (a 244-byte media file name):
    // the name is shortened, the heading keeps the whole title.
    const std::string title(240, 'x');
    auto long_title = transcribe::save_transcript(title, 16000, "", "Hello.");
    ASSERT_TRUE(long_title.has_value()) << long_title.error();
    const std::string name = long_title->filename().string();
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(15), "-" + std::string(236, 'x') + ".md");
    EXPECT_TRUE(testsupport::read_file(*long_title).starts_with("# " + title + "\n\n"));
}

// A transcription that failed part-way: what came back before is saved, the
// file ends with the line that says where and why it stops, and the failure
// names the file. With nothing transcribed the failure stays as it was.
TEST(TranscribeFiles, WhatWasTranscribedBeforeAFailureIsKept) {
    testsupport::TempDir home;
    ScopedEnv env("HOME", home.path().string());
    const std::string error = "chunk 5/12 failed: Couldn’t reach Tovira. Check your internet connection. (timed out)";
    const std::size_t two_hours = 7200 * 16000;
    transcribe::Partial partial{"One.\n\nTwo.", 38400000};
    const std::string message = transcribe::keep_partial("Long talk", two_hours, partial, error);
    const std::string lead = error + ". What was transcribed up to 40:00 is saved in ";
    ASSERT_TRUE(message.starts_with(lead)) << message;
    const fs::path path = message.substr(lead.size());
    EXPECT_EQ(path.parent_path(), transcribe::transcriptions_dir());
    const std::string doc = testsupport::read_file(path);
    EXPECT_TRUE(doc.starts_with("# Long talk\n\n*Transcribed ")) << doc;
    EXPECT_TRUE(doc.ends_with(" · 120.0 min audio*\n\n## Transcript\n\nOne.\n\nTwo.\n\n*The transcript stops here, at "
                              "40:00 of 120:00 — " +
                              error + "*\n"))
        << doc;

    EXPECT_EQ(transcribe::keep_partial("Long talk", two_hours, transcribe::Partial{}, error), error);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(transcribe::transcriptions_dir())) ++files;
    EXPECT_EQ(files, 1u);
}

// ---- The one-job reservation ---------------------------------------------------

TEST(TranscribeJobs, TheReservationIsReleasedWhenAJobThrows) {
    fw::HeadlessApp app(fw::Context{}, fw::Callbacks{});
    ASSERT_FALSE(transcribe::JOB_RUNNING.load());
    testsupport::LogCapture logs;
    transcribe::JOB_RUNNING.store(true);  // as a command does before it builds the job
    std::atomic<bool> started{false};
    transcribe::spawn_job(app, [&] {
        started = true;
        throw std::runtime_error("a job went wrong");
    });
    for (int i = 0; i < 2000 && transcribe::JOB_RUNNING.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(started.load());
    EXPECT_FALSE(transcribe::JOB_RUNNING.load());
    EXPECT_TRUE(logs.contains("a job went wrong"));

    transcribe::JOB_RUNNING.store(true);
    transcribe::spawn_job(app, [] {});
    for (int i = 0; i < 2000 && transcribe::JOB_RUNNING.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(transcribe::JOB_RUNNING.load());
}

}  // namespace transcribe_test
