#include "support/tiny_whisper_model.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// The shape of the model: English-only (a vocabulary of 51864 ids puts the
// special tokens where whisper.cpp expects them and needs no language token),
// one encoder and one decoder layer, 16 dimensions.
constexpr int32_t kVocab = 51864;
constexpr int32_t kEot = 50256;
constexpr int32_t kSot = 50257;
constexpr int32_t kAudioCtx = 1500;  // 30 s of audio, as every window is padded to
constexpr int32_t kTextCtx = 448;
constexpr int32_t kState = 16;
constexpr int32_t kHeads = 1;
constexpr int32_t kLayers = 1;
constexpr int32_t kMels = 80;
constexpr int32_t kFftBins = 201;  // 1 + 400/2

// A feed-forward unit fires for exactly one token direction: its input is
// the layer-normed one-hot embedding (3.87 in the token's own dimension,
// -0.26 elsewhere) times this gain, less this threshold.
constexpr float kDetectGain = 10.0f;
constexpr float kDetectThreshold = 20.0f;
// The final layer norm's gain: the next token's logit comes out near 39,
// every other token's at 0 or below.
constexpr float kOutputGain = 10.0f;

// IEEE half precision of the small whole numbers this model holds (exact
// for them; no rounding, subnormals or overflow needed).
uint16_t to_half(float value) {
    if (value == 0.0f) return 0;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    const uint32_t mantissa = (bits >> 13) & 0x3FFu;
    if (exponent <= 0 || exponent >= 31) throw std::logic_error("value out of half range");
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | mantissa);
}

class Writer {
public:
    explicit Writer(const std::filesystem::path& file) : out_(opened(file)) {
        if (!out_) throw std::runtime_error("cannot write " + file.string());
    }
    void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
    void floats(const std::vector<float>& v) {
        out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    }
    // One tensor: its dimensions (ggml order, fastest first), its name and
    // its data, stored as 32-bit floats or, for the weight matrices (`half`),
    // as 16-bit ones: whisper.cpp's convolutions take only those.
    void tensor(const std::string& name, std::vector<int32_t> shape, const std::vector<float>& data,
                bool half = false) {
        size_t count = 1;
        for (int32_t d : shape) count *= static_cast<size_t>(d);
        if (count != data.size()) throw std::logic_error("tensor " + name + ": wrong element count");
        i32(static_cast<int32_t>(shape.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(half ? 1 : 0);  // GGML_TYPE_F16 or GGML_TYPE_F32
        for (int32_t d : shape) i32(d);
        bytes(name);
        if (!half) {
            floats(data);
            return;
        }
        std::vector<uint16_t> halves(data.size());
        for (size_t i = 0; i < data.size(); ++i) halves[i] = to_half(data[i]);
        out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
    }
    void zeros(const std::string& name, std::vector<int32_t> shape, bool half = false) {
        size_t count = 1;
        for (int32_t d : shape) count *= static_cast<size_t>(d);
        tensor(name, std::move(shape), std::vector<float>(count, 0.0f), half);
    }
    void ones(const std::string& name, int32_t n) { tensor(name, {n}, std::vector<float>(static_cast<size_t>(n), 1.0f)); }
    void finish() {
        out_.flush();
        if (!out_) throw std::runtime_error("write failed");
    }

private:
    static std::ofstream opened(const std::filesystem::path& file) {
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
        return std::ofstream(file, std::ios::binary | std::ios::trunc);
    }
    std::ofstream out_;
};

// The attention block of a layer, all zero: it adds nothing to the stream.
void silent_attention(Writer& w, const std::string& prefix) {
    w.zeros(prefix + ".query.weight", {kState, kState}, true);
    w.zeros(prefix + ".query.bias", {kState});
    w.zeros(prefix + ".key.weight", {kState, kState}, true);
    w.zeros(prefix + ".value.weight", {kState, kState}, true);
    w.zeros(prefix + ".value.bias", {kState});
    w.zeros(prefix + ".out.weight", {kState, kState}, true);
    w.zeros(prefix + ".out.bias", {kState});
}

void layer_norm(Writer& w, const std::string& prefix) {
    w.ones(prefix + ".weight", kState);
    w.zeros(prefix + ".bias", {kState});
}

}  // namespace

std::string tiny_whisper_phrase(const std::vector<std::string>& tokens) {
    std::string joined;
    for (const auto& t : tokens) joined += t;
    const size_t first = joined.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return joined.substr(first, joined.find_last_not_of(' ') - first + 1);
}

void write_tiny_whisper_model(const std::filesystem::path& file, const std::vector<std::string>& tokens) {
    const int32_t k = static_cast<int32_t>(tokens.size());
    // Directions: 0 the start token, 1..k the phrase, k+1 the end token.
    if (k < 1 || k + 2 > kState - 1) throw std::invalid_argument("between 1 and 13 tokens");

    Writer w(file);
    w.i32(0x67676d6c);  // "ggml"
    for (int32_t v : {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels})
        w.i32(v);
    w.i32(1);  // weight matrices in 16-bit floats

    // Mel filters: unused by the weights, so all zero.
    w.i32(kMels);
    w.i32(kFftBins);
    w.floats(std::vector<float>(static_cast<size_t>(kMels) * kFftBins, 0.0f));

    // Vocabulary: a lone space first (the decoder looks it up to keep a
    // transcription from beginning blank), then the phrase's tokens, ids
    // 1..k; whisper.cpp names every id after them itself.
    w.i32(1 + k);
    w.i32(1);
    w.bytes(" ");
    for (const auto& t : tokens) {
        w.i32(static_cast<int32_t>(t.size()));
        w.bytes(t);
    }

    // ---- Encoder: all zero but its layer norms.
    w.zeros("encoder.positional_embedding", {kState, kAudioCtx});
    w.zeros("encoder.conv1.weight", {3, kMels, kState}, true);
    w.zeros("encoder.conv1.bias", {1, kState});
    w.zeros("encoder.conv2.weight", {3, kState, kState}, true);
    w.zeros("encoder.conv2.bias", {1, kState});
    layer_norm(w, "encoder.ln_post");
    for (int layer = 0; layer < kLayers; ++layer) {
        const std::string p = "encoder.blocks." + std::to_string(layer);
        layer_norm(w, p + ".mlp_ln");
        w.zeros(p + ".mlp.0.weight", {kState, 4 * kState}, true);
        w.zeros(p + ".mlp.0.bias", {4 * kState});
        w.zeros(p + ".mlp.2.weight", {4 * kState, kState}, true);
        w.zeros(p + ".mlp.2.bias", {kState});
        layer_norm(w, p + ".attn_ln");
        silent_attention(w, p + ".attn");
    }

    // ---- Decoder.
    w.zeros("decoder.positional_embedding", {kState, kTextCtx});
    {
        // Token embeddings (also the output projection): one direction each
        // for the start token, the phrase and the end token; zero elsewhere.
        std::vector<float> te(static_cast<size_t>(kVocab) * kState, 0.0f);
        auto set = [&](int32_t id, int32_t dir) { te[static_cast<size_t>(id) * kState + dir] = 1.0f; };
        set(kSot, 0);
        for (int32_t i = 1; i <= k; ++i) set(i, i);
        set(kEot, k + 1);
        w.tensor("decoder.token_embedding.weight", {kState, kVocab}, te, true);
    }
    w.tensor("decoder.ln.weight", {kState}, std::vector<float>(kState, kOutputGain));
    w.zeros("decoder.ln.bias", {kState});
    for (int layer = 0; layer < kLayers; ++layer) {
        const std::string p = "decoder.blocks." + std::to_string(layer);
        layer_norm(w, p + ".mlp_ln");
        // Unit d fires on direction d (the start token, then each token of
        // the phrase) and writes direction d+1: the next token.
        std::vector<float> up(static_cast<size_t>(4 * kState) * kState, 0.0f), up_bias(4 * kState, 0.0f);
        std::vector<float> down(static_cast<size_t>(kState) * 4 * kState, 0.0f);
        for (int32_t d = 0; d <= k; ++d) {
            up[static_cast<size_t>(d) * kState + d] = kDetectGain;
            up_bias[d] = -kDetectThreshold;
            down[static_cast<size_t>(d + 1) * 4 * kState + d] = 1.0f;
        }
        for (int32_t u = k + 1; u < 4 * kState; ++u) up_bias[u] = -kDetectThreshold;
        w.tensor(p + ".mlp.0.weight", {kState, 4 * kState}, up, true);
        w.tensor(p + ".mlp.0.bias", {4 * kState}, up_bias);
        w.tensor(p + ".mlp.2.weight", {4 * kState, kState}, down, true);
        w.zeros(p + ".mlp.2.bias", {kState});
        layer_norm(w, p + ".attn_ln");
        silent_attention(w, p + ".attn");
        layer_norm(w, p + ".cross_attn_ln");
        silent_attention(w, p + ".cross_attn");
    }
    w.finish();
}

}  // namespace testsupport
