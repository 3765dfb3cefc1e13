// The speech detector: an energy detector with a hangover over 512-sample
// blocks of the 16 kHz stream. Runs on the audio callback's thread only.
#include <algorithm>
#include <cmath>

#include "audio.h"

namespace audio {

namespace {

enum class Event { None, Start, Continue, End };

float rms(std::span<const float> samples) {
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

void append(Locked<SampleBuffer>& buffer, std::span<const float> block) {
    auto b = buffer.lock();
    b->samples.insert(b->samples.end(), block.begin(), block.end());
}

// A new speech segment replaces the buffer: the pre-roll, then the block.
void restart(Locked<SampleBuffer>& buffer, std::span<const float> from_recent, std::span<const float> from_batch,
             std::span<const float> block) {
    auto b = buffer.lock();
    b->samples.clear();
    b->samples.insert(b->samples.end(), from_recent.begin(), from_recent.end());
    b->samples.insert(b->samples.end(), from_batch.begin(), from_batch.end());
    b->resets += 1;
    b->samples.insert(b->samples.end(), block.begin(), block.end());
}

}  // namespace

void feed_16k(SharedAudioState& st, std::span<const float> batch) {
    {
        auto v = st.vad.lock();
        // The first batch of a capture ends now: its first sample is the
        // capture's origin. Every later sample counts from it.
        if (v->fed == 0 && v->origin_ms == 0 && !batch.empty()) {
            const uint64_t length_ms = batch.size() * 1000 / kSpeechRate;
            const uint64_t now = now_ms();
            v->origin_ms = now > length_ms ? now - length_ms : 1;
        }
        const auto at = [&v](uint64_t sample) { return v->origin_ms + (v->fed + sample) * 1000 / kSpeechRate; };
        size_t loud_until = 0;  // the end of the batch's last loud block
        for (size_t offset = 0; offset < batch.size(); offset += kBlock) {
            const auto block = batch.subspan(offset, std::min(kBlock, batch.size() - offset));
            const uint64_t n = block.size();
            const float level = rms(block);
            v->level = level;
            const bool loud = level > v->threshold;  // not a number: quiet
            if (loud) loud_until = offset + n;

            Event event = Event::None;
            if (v->in_speech) {
                if (loud) {
                    v->silence_run = 0;
                    v->speech_run += n;
                    event = Event::Continue;
                } else {
                    v->silence_run += n;
                    if (v->silence_run >= v->hangover) {
                        v->in_speech = false;
                        v->silence_run = 0;
                        const uint64_t finished = std::exchange(v->speech_run, 0);
                        event = finished >= v->min_speech ? Event::End : Event::None;
                    } else {
                        event = Event::Continue;
                    }
                }
            } else if (loud) {
                v->in_speech = true;
                v->silence_run = 0;
                v->speech_run = n;
                event = Event::Start;
            }

            if (std::isfinite(level)) st.raise_peak(level);

            switch (event) {
                case Event::Start: {
                    st.speech_starts.fetch_add(1);
                    st.speaking.store(true);
                    st.speech_start_ms.store(at(offset));
                    // The pre-roll is the 300 ms right before this block: the
                    // batch's own earlier samples, and before them the end of
                    // the recent tail (which gets this batch only afterwards).
                    auto recent = st.recent.lock();
                    const size_t from_batch = std::min(offset, kPreRoll);
                    const size_t from_recent = std::min(recent->size(), kPreRoll - from_batch);
                    const std::span<const float> tail(recent->data() + recent->size() - from_recent, from_recent);
                    const auto lead = batch.subspan(offset - from_batch, from_batch);
                    restart(st.speech, tail, lead, block);
                    restart(st.preview, tail, lead, block);
                    break;
                }
                case Event::Continue:
                    if (st.speaking.load()) {
                        append(st.speech, block);
                        append(st.preview, block);
                    }
                    break;
                case Event::End:
                    st.speech_ends.fetch_add(1);
                    st.speaking.store(false);
                    st.speech_end_ms.store(at(offset + n));
                    break;
                case Event::None:
                    break;
            }
        }
        // A loud batch holds a loud block: the mark is where that block ends,
        // however much quiet the batch carries after it.
        if (!batch.empty() && v->threshold > 0.0f && rms(batch) > v->threshold) {
            st.last_loud_ms.store(now_ms());
            st.speech_last_loud_ms.store(at(loud_until));
        }
        v->fed += batch.size();
    }

    {
        auto recent = st.recent.lock();
        recent->insert(recent->end(), batch.begin(), batch.end());
        if (recent->size() > kRecentMax)
            recent->erase(recent->begin(), recent->begin() + static_cast<std::ptrdiff_t>(recent->size() - kRecentMax));
    }
}

}  // namespace audio
