/*
 * Decodes a whole FLAC stream from memory and returns its declared format with its samples, or a
 * text saying what failed. MemoryDecoder feeds libFLAC from a span through read_callback and
 * gathers the results in out and error while decode_flac drives it to the end. A stream passes
 * only if decoding ends normally, no error was signalled and the MD5 check holds.
 */
#include "support/flac_decode.h"

#include <FLAC++/decoder.h>

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

class MemoryDecoder final : public FLAC::Decoder::Stream {
public:
    // Keeps a view, not a copy: the bytes must outlive the decoder.
    explicit MemoryDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    DecodedFlac out;
    std::string error;

protected:
    ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
        // Hands over what fits and remembers the position. With 10000 bytes and room for 8192, the
        // calls give 8192, then 1808, then 0, and only that 0 reports the end of the stream.
        const std::size_t n = std::min(*bytes, bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        *bytes = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame* frame,
                                                    const FLAC__int32* const buffer[]) override {
        // Counts one per decoded frame. Only channel 0 is kept, narrowed to 16 bits, so for a
        // stereo stream samples holds the first channel alone.
        ++out.blocks;
        for (uint32_t i = 0; i < frame->header.blocksize; ++i)
            out.samples.push_back(static_cast<std::int16_t>(buffer[0][i]));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    void metadata_callback(const ::FLAC__StreamMetadata* metadata) override {
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        out.rate = metadata->data.stream_info.sample_rate;
        out.channels = metadata->data.stream_info.channels;
        out.bits = metadata->data.stream_info.bits_per_sample;
        out.total_samples = metadata->data.stream_info.total_samples;
    }
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override {
        // Keeps the first error, since later ones are often just its consequences.
        if (error.empty()) error = FLAC__StreamDecoderErrorStatusString[status];
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace

std::expected<DecodedFlac, std::string> decode_flac(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "fLaC", 4) != 0) return std::unexpected("no fLaC marker");
    MemoryDecoder decoder(bytes);
    // Must come before init(); libFLAC refuses the setting once the decoder is initialised.
    decoder.set_md5_checking(true);
    if (decoder.init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) return std::unexpected("decoder init failed");
    const bool ok = decoder.process_until_end_of_stream();
    const bool md5_ok = decoder.finish();
    if (!ok) return std::unexpected(std::string("decode failed: ") + decoder.get_state().as_cstring());
    // libFLAC can skip damaged data and still reach the end successfully, so signalled errors are
    // checked separately.
    if (!decoder.error.empty()) return std::unexpected(decoder.error);
    if (!md5_ok) return std::unexpected("MD5 mismatch");
    // A member is not moved implicitly on return; without the move the samples would be copied.
    return std::move(decoder.out);
}

std::expected<DecodedFlac, std::string> decode_flac(const std::string& bytes) {
    return decode_flac(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace testsupport
