/*
 * Turns float samples into a complete FLAC stream held in memory. encode_frame converts them with
 * to_pcm16, configures a MemoryEncoder, then runs init, process and finish in that order, while
 * the encoder's callbacks fill one byte vector. Failures come back as text, mostly worded by
 * describe().
 */
#include "stt/frame.h"

#include <FLAC++/encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace stt::frame {

namespace {

// Collects the encoder's output in memory. Seeking lets the encoder rewrite
// STREAMINFO (total samples, frame sizes, MD5) once the audio is done.
class MemoryEncoder final : public FLAC::Encoder::Stream {
public:
    std::vector<std::uint8_t> bytes;

protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t count, uint32_t,
                                                    uint32_t) override {
        // Grows the buffer only when the write passes its end, so a rewrite after a seek back
        // overwrites bytes in place and keeps the audio behind them.
        if (position_ + count > bytes.size()) bytes.resize(position_ + count);
        std::memcpy(bytes.data() + position_, buffer, count);
        position_ += count;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    ::FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 absolute_byte_offset) override {
        // An offset equal to the size is allowed: it is the append position.
        if (absolute_byte_offset > bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        position_ = static_cast<std::size_t>(absolute_byte_offset);
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    ::FLAC__StreamEncoderTellStatus tell_callback(FLAC__uint64* absolute_byte_offset) override {
        *absolute_byte_offset = position_;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

private:
    std::size_t position_ = 0;
};

std::string describe(const MemoryEncoder& encoder) {
    const auto state = encoder.get_state();
    std::string text = state.as_cstring();
    if (state == FLAC__STREAM_ENCODER_VERIFY_DECODER_ERROR) text += std::string(" (") + encoder.get_verify_decoder_state().as_cstring() + ")";
    return text;
}

}  // namespace

std::int16_t to_pcm16(float sample) {
    // NaN is turned into silence first, since clamp would pass it through. With the scale of
    // 32767, 0.5 gives 16383.5 and so 16384, and -1.0 gives -32767; -32768 is never produced.
    const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(std::lround(static_cast<double>(clamped) * 32767.0));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_frame(std::span<const float> samples,
                                                                   std::uint32_t rate) {
    if (rate == 0 || rate > kMaxRate) return std::unexpected(fmt::format("sample rate {} Hz cannot be carried in a FLAC stream", rate));

    std::vector<FLAC__int32> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), [](float s) { return FLAC__int32{to_pcm16(s)}; });

    MemoryEncoder encoder;
    // The setters work only before init(); the chain stops at the first one refused.
    bool ok = encoder.set_channels(1) && encoder.set_bits_per_sample(16) && encoder.set_sample_rate(rate) &&
              encoder.set_compression_level(5) && encoder.set_blocksize(4096) && encoder.set_max_lpc_order(10) &&
              encoder.set_qlp_coeff_precision(15) && encoder.set_apodization("tukey(0.4)") &&
              encoder.set_max_residual_partition_order(5) && encoder.set_total_samples_estimate(samples.size());
    if (!ok) return std::unexpected(fmt::format("flac encode: {}", describe(encoder)));

    const auto init = encoder.init();
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return std::unexpected(fmt::format("flac encode: {}", FLAC__StreamEncoderInitStatusString[init]));
    // With one channel the sample count equals the vector's length. Empty input skips this call
    // and goes straight to finish().
    if (!pcm.empty() && !encoder.process_interleaved(pcm.data(), static_cast<uint32_t>(pcm.size()))) {
        // The state is read before finish(), which resets the encoder and would lose the reason.
        std::string why = describe(encoder);
        encoder.finish();
        return std::unexpected(fmt::format("flac encode: {}", why));
    }
    if (!encoder.finish()) return std::unexpected(fmt::format("flac encode: {}", describe(encoder)));
    // A member of a local is not moved implicitly, so without std::move the whole stream would be
    // copied.
    return std::move(encoder.bytes);
}

}  // namespace stt::frame
