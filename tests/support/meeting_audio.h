// Audio for the meeting roads: espeak-ng sentences at 16 kHz placed on a
// track, marker tones the fake whisper.cpp server names a sentence by (its
// tone<HZ> switches), the chunk files of a meeting's audio folder read back,
// and how well a played clip is found again in a recorded track.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/scripted_audio.h"

namespace testsupport::meeting_audio {

inline constexpr uint32_t kRate = 16000;

// espeak-ng's `text` (no quotes in it) in `voice` at 16 kHz mono, low-passed
// below 3.8 kHz so that marker tones above stay clear of it, the silence
// around it cut off; empty when espeak-ng or sox failed.
inline std::vector<float> speech(const std::string& text, const std::filesystem::path& dir,
                                 const std::string& voice = "en-us") {
    const std::filesystem::path raw = dir / "espeak.wav", wav = dir / "espeak16.wav";
    const std::string cmd = "espeak-ng -v " + voice + " -s 170 -w '" + raw.string() + "' '" + text + "' && sox '" +
                            raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' lowpass 3800";
    if (std::system(cmd.c_str()) != 0) return {};
    const Wav got = read_wav(wav);
    if (got.rate != kRate || got.channels != 1) return {};
    auto loud = [](float x) { return std::abs(x) > 0.01f; };
    auto first = std::find_if(got.samples.begin(), got.samples.end(), loud);
    auto last = std::find_if(got.samples.rbegin(), got.samples.rend(), loud).base();
    if (first >= last) return {};
    return std::vector<float>(first, last);
}

// Adds a sine of `hz` and amplitude `amplitude` over the whole clip.
inline void add_tone(std::vector<float>& clip, double hz, float amplitude = 0.05f) {
    for (size_t i = 0; i < clip.size(); ++i)
        clip[i] += amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
}

// Mixes `clip` × `gain` into `track` from second `at_s` on (the track grows
// when it is too short).
inline void mix_at(std::vector<float>& track, const std::vector<float>& clip, double at_s, float gain = 1.0f) {
    const auto at = static_cast<size_t>(at_s * kRate);
    if (track.size() < at + clip.size()) track.resize(at + clip.size(), 0.0f);
    for (size_t i = 0; i < clip.size(); ++i) track[at + i] += gain * clip[i];
}

// A 16 kHz mono WAV of `samples`.
inline void write_track(const std::filesystem::path& path, const std::vector<float>& samples) {
    write_wav(path, Wav{kRate, 1, samples});
}

// One chunk file of a meeting's audio folder, by its name
// "<source>-<seq>-<startMs>-<endMs>-<route>.wav".
struct ChunkFile {
    std::string source;
    uint32_t seq = 0;
    uint64_t start_ms = 0, end_ms = 0;
    std::string route;
    std::filesystem::path path;
};

// The chunk files of `audio_dir` whose names follow the pattern, by source
// and sequence number; other names are left out.
inline std::vector<ChunkFile> chunk_files(const std::filesystem::path& audio_dir) {
    static const std::regex name(R"(^(mic|system)-(\d{5})-(\d{9})-(\d{9})-([a-z_]+)\.wav$)");
    std::vector<ChunkFile> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(audio_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::smatch m;
        if (!std::regex_match(file, m, name)) continue;
        out.push_back(ChunkFile{m[1], static_cast<uint32_t>(std::stoul(m[2])), std::stoull(m[3]), std::stoull(m[4]),
                                m[5], it->path()});
    }
    std::sort(out.begin(), out.end(), [](const ChunkFile& a, const ChunkFile& b) {
        return std::tie(a.source, a.seq) < std::tie(b.source, b.seq);
    });
    return out;
}

// The samples of one source's chunks, one after the other.
inline std::vector<float> track_of(const std::filesystem::path& audio_dir, const std::string& source) {
    std::vector<float> out;
    for (const auto& c : chunk_files(audio_dir)) {
        if (c.source != source) continue;
        const Wav w = read_wav(c.path);
        out.insert(out.end(), w.samples.begin(), w.samples.end());
    }
    return out;
}

// Where `clip` sounds in `track` best: the normalised cross-correlation
// (1 for an exact copy at any level) at the best sample offset. The offset
// is found on 10 ms loudness envelopes first, then sample by sample within
// 30 ms of it.
struct Match {
    double correlation = 0;
    size_t offset = 0;  // samples from the start of the track
};
inline Match find_clip(const std::vector<float>& track, const std::vector<float>& clip) {
    constexpr size_t kBlock = kRate / 100;
    Match best;
    if (clip.size() < kBlock || track.size() < clip.size()) return best;
    auto envelope = [](const std::vector<float>& x) {
        std::vector<double> e(x.size() / kBlock);
        for (size_t b = 0; b < e.size(); ++b) {
            double s = 0;
            for (size_t i = 0; i < kBlock; ++i) s += double(x[b * kBlock + i]) * x[b * kBlock + i];
            e[b] = std::sqrt(s / kBlock);
        }
        return e;
    };
    auto ncc = [](const auto& a, size_t from, const auto& b) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            ab += double(a[from + i]) * b[i];
            aa += double(a[from + i]) * a[from + i];
            bb += double(b[i]) * b[i];
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    };
    const std::vector<double> te = envelope(track), ce = envelope(clip);
    std::vector<double> ce0 = ce;
    double mean = 0;
    for (double v : ce) mean += v;
    mean /= static_cast<double>(ce.size());
    for (double& v : ce0) v -= mean;
    size_t coarse = 0;
    double coarse_best = -2;
    for (size_t b = 0; b + ce.size() <= te.size(); ++b) {
        std::vector<double> window(te.begin() + static_cast<std::ptrdiff_t>(b),
                                   te.begin() + static_cast<std::ptrdiff_t>(b + ce.size()));
        double m = 0;
        for (double v : window) m += v;
        m /= static_cast<double>(window.size());
        for (double& v : window) v -= m;
        const double c = ncc(window, 0, ce0);
        if (c > coarse_best) {
            coarse_best = c;
            coarse = b * kBlock;
        }
    }
    const size_t reach = 3 * kBlock;
    const size_t from = coarse > reach ? coarse - reach : 0;
    const size_t to = std::min(coarse + reach, track.size() - clip.size());
    for (size_t at = from; at <= to; ++at) {
        const double c = ncc(track, at, clip);
        if (c > best.correlation) best = Match{c, at};
    }
    return best;
}

}  // namespace testsupport::meeting_audio
