/*
 * Checks how a stream of 16 kHz float samples is cut into 15-second chunks, and how a chunk
 * becomes a 16-bit mono WAV file on disk. The recorder tests feed a predictable ramp through push,
 * then call finish for the remainder, and compare names, times and samples. The file tests call
 * write_chunk in a temporary folder and read the bytes and permission bits back. The position
 * counter passed by reference keeps the ramp continuous across calls, so it must start at 0 with
 * each new recorder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "meeting/upload.h"
#include "support/temp_home.h"

namespace meeting_upload_chunks_test {

using meeting::session::Source;
using namespace meeting::upload;

std::vector<float> ramp(size_t n, size_t from = 0) {
    std::vector<float> out(n);
    // The offset carries the phase across calls, so separately made frames join into one long
    // ramp. Sample 800 is 800 / 1000 - 0.5 = 0.3 whether it opens a second frame or sits inside
    // one big block.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(((from + i) % 1000) / 1000.0 - 0.5);
    return out;
}

// Pushes `n` samples of a ramp in 800-sample frames; the chunks it made.
std::vector<PendingChunk> push_frames(ChunkRecorder& r, size_t n, size_t& fed) {
    std::vector<PendingChunk> out;
    for (size_t left = n; left > 0;) {
        // The last frame may be shorter: 480010 samples go in as 600 full frames and one of 10.
        const size_t take = std::min<size_t>(800, left);
        for (auto& c : r.push(ramp(take, fed))) out.push_back(std::move(c));
        fed += take;
        left -= take;
    }
    return out;
}

TEST(MeetingChunkRecorder, FifteenSecondChunksThenTheRestAtTheEnd) {
    ChunkRecorder r(Source::Mic);
    size_t fed = 0;
    auto first = push_frames(r, 240000, fed);
    // 240000 samples are exactly 300 frames, so the chunk must come out as soon as it is full, not
    // when the next sample arrives.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(chunk_file_name(first[0], "headphones"), "mic-00000-000000000-000015000-headphones.wav");
    EXPECT_EQ(first[0].samples, ramp(240000));

    // A stop 20.05 s in: the last 5.05 s as chunk 1.
    EXPECT_TRUE(push_frames(r, 80800, fed).empty());
    // 80800 samples at 16 per millisecond are 5050 ms, which puts the end at 15000 + 5050 = 20050.
    auto last = r.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(chunk_file_name(*last, "unknown"), "mic-00001-000015000-000020050-unknown.wav");
    EXPECT_EQ(last->samples, ramp(80800, 240000));
    EXPECT_TRUE(r.buffer.empty());
}

TEST(MeetingChunkRecorder, SecondChunkAndSystemNames) {
    ChunkRecorder r(Source::System);
    size_t fed = 0;
    auto chunks = push_frames(r, 480000 + 10, fed);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunk_file_name(chunks[1], "bluetooth"), "system-00001-000015000-000030000-bluetooth.wav");
    EXPECT_EQ(r.buffer.size(), 10u);
    // The start position counts from the beginning of the recording and belongs to the first
    // sample still buffered.
    EXPECT_EQ(r.start_sample, 480000u);
}

TEST(MeetingChunkRecorder, ARemainderNeedsAHundredMilliseconds) {
    // 1600 samples are exactly 100 ms, the shortest remainder kept; 1599 are dropped.
    for (auto [rest, written] : {std::pair<size_t, bool>{1599, false}, {1600, true}, {0, false}}) {
        SCOPED_TRACE(rest);
        ChunkRecorder r(Source::Mic);
        size_t fed = 0;
        push_frames(r, 240000 + rest, fed);
        auto last = r.finish();
        ASSERT_EQ(last.has_value(), written);
        if (written) {
            EXPECT_EQ(last->start_ms, 15000u);
            EXPECT_EQ(last->end_ms, 15100u);
            EXPECT_EQ(last->seq, 1u);
        }
    }
}

TEST(MeetingChunkRecorder, OneBigBlockMakesEveryChunk) {
    ChunkRecorder r(Source::Mic);
    // A single push may cross several boundaries, so it has to keep cutting until less than a
    // chunk is left, here 5 samples.
    auto chunks = r.push(ramp(3 * 240000 + 5));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].seq, 2u);
    EXPECT_EQ(chunks[2].start_ms, 30000u);
    EXPECT_EQ(chunks[2].samples, ramp(240000, 480000));
    EXPECT_EQ(r.buffer.size(), 5u);
}

TEST(MeetingChunkFile, Quantise) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Input is clamped to ±1 and scaled by 32767, so -32768 is not expected even for negative
    // infinity. Halves round away from zero: 0.5 gives 16383.5, then 16384. NaN becomes silence.
    const std::vector<std::pair<float, int16_t>> cases = {
        {0.0f, 0},       {1.5f, 32767},   {-1.5f, -32767}, {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384},
        {-0.5f, -16384}, {nan, 0},        {inf, 32767},    {-inf, -32767}, {1.0f / 32767 * 0.49f, 0},
    };
    for (auto [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(quantise(in), out);
    }
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
uint32_t u32(const std::string& b, size_t at) {
    uint32_t v;
    // Copying avoids a misaligned read. The value is taken in host byte order, which matches WAV's
    // little-endian fields only on a little-endian machine.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16(const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
mode_t mode_of(const std::filesystem::path& p) {
    // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(MeetingChunkFile, WritesAPcmWavOwnerOnlyIntoANewFolder) {
    testsupport::TempDir tmp;
    const auto dir = tmp.path() / "meetings" / "mtg-abc.audio";
    std::vector<float> samples = ramp(12345);
    samples[0] = 0.5f;
    samples[1] = -2.0f;
    samples[2] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(write_chunk(dir, "mic-00000-000000000-000000771-unknown.wav", samples));

    const auto file = dir / "mic-00000-000000000-000000771-unknown.wav";
    const std::string b = read_all(file);
    // Must stop the test on a mismatch, because the reads below index into the string without
    // bounds checks.
    ASSERT_EQ(b.size(), 44u + 2 * samples.size());
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    EXPECT_EQ(u32(b, 4), 36u + 2 * samples.size());
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);  // PCM
    EXPECT_EQ(u16(b, 22), 1u);  // mono
    EXPECT_EQ(u32(b, 24), 16000u);
    EXPECT_EQ(u32(b, 28), 32000u);
    EXPECT_EQ(u16(b, 32), 2u);
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), 2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t v;
        std::memcpy(&v, b.data() + 44 + 2 * i, 2);
        ASSERT_EQ(v, quantise(samples[i])) << "sample " << i;
    }
    // Fixed numbers for the three special samples, since the loop above compares only with
    // quantise itself.
    EXPECT_EQ(static_cast<int16_t>(u16(b, 44)), 16384);
    EXPECT_EQ(static_cast<int16_t>(u16(b, 46)), -32767);
    EXPECT_EQ(u16(b, 48), 0u);

    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(dir / "mic-00000-000000000-000000771-unknown.wav.tmp"));
}

TEST(MeetingChunkFile, ReplacesALeftoverTemporaryFileAndNarrowsItsMode) {
    testsupport::TempDir tmp;
    const auto dir = tmp.path() / "a.audio";
    std::filesystem::create_directories(dir);
    // Far longer than the new file, so old bytes left behind would show in the size: 44 + 2 * 10 =
    // 64.
    testsupport::write_file(dir / "c.wav.tmp", std::string(100000, 'x'));
    ::chmod((dir / "c.wav.tmp").c_str(), 0666);
    ASSERT_TRUE(write_chunk(dir, "c.wav", ramp(10)));
    EXPECT_EQ(read_all(dir / "c.wav").size(), 64u);
    EXPECT_EQ(mode_of(dir / "c.wav"), 0600u);
}

TEST(MeetingChunkFile, AFolderThatCannotBeMadeIsAnError) {
    testsupport::TempDir tmp;
    // A regular file in the parent's place makes creating the folder fail whatever the user's
    // permissions.
    testsupport::write_file(tmp.path() / "blocked", "a file");
    auto written = write_chunk(tmp.path() / "blocked" / "m.audio", "c.wav", ramp(10));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("blocked"), std::string::npos) << written.error();
}

}  // namespace meeting_upload_chunks_test
