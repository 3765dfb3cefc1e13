/*
 * Sends a finished recording to a remote dictation endpoint and turns the answer into a
 * transcription. transcribe has request_meta collect the settings, the style context and the
 * speech profile as JSON, and dictate_body joins that with the raw samples into one multipart
 * body. The answer then passes a status check, a size cap and a UTF-8 check before it is parsed,
 * and a failure at one of these steps comes back as an Error. transcribe blocks its thread until
 * the answer is in; transcribe_off_worker runs it as a blocking task and hands the result to a
 * callback.
 */
#include "stt/openai.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>

#include "auth.h"
#include "config.h"
#include "logging.h"
#include "runtime.h"
#include "stt/stream.h"
#include "stt/timing.h"

namespace stt::openai {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // For an empty file this sets the fail bit on out, not the bad bit on in, so the result is an
    // empty string; nullopt means the file could not be opened or read.
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::string_view trim_end(std::string_view s) {
    const auto last = s.find_last_not_of(" \t\n\r\f\v");
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// Leaves the key out when the value is unset or blank; a value that is kept goes in untrimmed.
void put_text(nlohmann::json& meta, const char* key, const std::optional<std::string>& value) {
    if (value && !stream::is_blank(*value)) meta[key] = *value;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: of the two bytes C3 A9
    // only C3 counts, which gives one character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string speech_profile() {
    // Without a settings folder there is no profile: the working folder is
    // nobody's settings folder.
    const auto dir = config::app_config_dir();
    if (!dir) return {};
    std::string profile = read_whole(*dir / "profile.txt").value_or("");
    // The patterns follow the profile after one blank line. Missing or blank patterns leave the
    // profile as it was read.
    if (auto patterns = read_whole(*dir / "speech-patterns.txt"); patterns && !stream::is_blank(*patterns))
        profile = std::string(trim_end(profile)) + "\n\n" + std::string(stream::trim(*patterns));
    return profile;
}

nlohmann::json request_meta(const std::string& language, bool cleanup_enabled, const std::string& cleanup_level,
                            const StyleContext& style) {
    nlohmann::json meta = nlohmann::json::object();
    meta["sample_rate"] = 16000;
    meta["language"] = language;
    // An unset style differs from "natural" as well, so with cleanup enabled only an explicit
    // natural style turns beautify off.
    meta["beautify"] = cleanup_enabled && style.style != "natural";
    meta["cleanup_level"] = cleanup_level;
    put_text(meta, "style", style.style);
    // The prompt goes out under two keys. The style name is sent as tone only when there is no
    // prompt and the style is not natural.
    if (style.style_prompt && !stream::is_blank(*style.style_prompt)) {
        meta["style_prompt"] = *style.style_prompt;
        meta["tone_prompt"] = *style.style_prompt;
    } else if (style.style != "natural") {
        put_text(meta, "tone", style.style);
    }
    put_text(meta, "polish", style.polish);
    put_text(meta, "dictionary", style.dictionary);
    put_text(meta, "previous_text", style.previous_text);
    put_text(meta, "translate_to", style.translate_to);
    put_text(meta, "profile", speech_profile());
    if (style.app)
        if (auto app = style.app->to_json(); app && app->is_object()) meta["app"] = *app;
    if (style.refine) meta["refine"] = true;
    return meta;
}

Multipart dictate_body(const nlohmann::json& meta, std::span<const float> samples) {
    Multipart m;
    m.boundary = "kelvor-" + config::uuid_v4_hex().value_or("5f1e0c2a9b7d4e8f");
    std::string& b = m.body;
    b += "--" + m.boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"meta\"\r\n";
    b += "Content-Type: application/json; charset=utf-8\r\n\r\n";
    b += meta.dump();
    b += "\r\n--" + m.boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"audio\"; filename=\"audio.pcm\"\r\n";
    b += "Content-Type: application/octet-stream\r\n\r\n";
    const std::size_t at = b.size();
    // Each sample takes 4 bytes, so one second of 16000 samples adds 64000. The body grows before
    // data() is taken, because resize may move the buffer; the copy is skipped for an empty span,
    // whose pointer may be null.
    b.resize(at + samples.size() * 4);
    static_assert(std::endian::native == std::endian::little, "samples go out as little-endian floats");
    if (!samples.empty()) std::memcpy(b.data() + at, samples.data(), samples.size() * 4);
    b += "\r\n--" + m.boundary + "--\r\n";
    return m;
}

// Trailing slashes come off, so that adding "/dictate" leaves a single slash: "host/v1//" becomes
// "host/v1".
OpenAiEngine::OpenAiEngine(EngineConfig config)
    : endpoint_(std::move(config.endpoint)),
      bearer_(std::move(config.bearer)),
      cleanup_level_(std::move(config.cleanup_level)),
      cleanup_enabled_(config.cleanup_enabled),
      client_(std::move(config.client)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

Result<TranscriptionResult> OpenAiEngine::transcribe(std::span<const float> samples, const std::string& language,
                                                     const StyleContext& style) const {
    // Held until the return, so calls on one engine run one after another.
    std::lock_guard lock(request_lock_);
    const std::optional<std::uint64_t> id = style.session_id;

    std::optional<timing::Span> encode_span;
    // Spans are made only for a call with a session id. The reset ends each one right after its
    // step instead of at the end of the function.
    if (id) encode_span.emplace(id, "remote_encode");
    const nlohmann::json meta = request_meta(language, cleanup_enabled_, cleanup_level_, style);
    const Multipart body = dictate_body(meta, samples);
    encode_span.reset();

    const std::string url = endpoint_ + "/dictate";
    const auto beautify = meta.find("beautify");
    logging::info("[api] POST {} ({} samples, {:.1f}s, lang={}, beautify={}, level={}, style={})", url, samples.size(),
                  double(samples.size()) / 16000.0, language, beautify == meta.end() ? "null" : beautify->dump(),
                  cleanup_level_, style.style);

    auth::PlatformRequest request("POST", url);
    auto& r = request.edit();
    r.headers.emplace_back("User-Agent", std::string(stream::kUserAgent));
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + body.boundary);
    r.body = body.body;
    // A result is read to its cap at most, whatever the client's own.
    r.max_body = stream::kBodyCap;
    // The device token goes to the platform only: an endpoint on any other
    // host gets the upload without it.
    if (!bearer_.empty() && !request.authorize(bearer_))
        logging::warn("[api] {} is not the platform — sending without the device token", url);

    std::optional<timing::Span> request_span;
    if (id) request_span.emplace(id, "remote_request");
    auto response = client_.send(request.request());
    request_span.reset();
    if (!response && response.error().is_too_large())
        return std::unexpected(Error(fmt::format("response body larger than {} bytes", stream::kBodyCap)));
    if (!response) return std::unexpected(Error("Failed to send request to /v1/dictate", response.error().message));

    const std::string status = fmt::format("{} {}", response->status, http::reason_phrase(response->status));
    logging::info("[api] response status: {}", status);
    // For a status outside 200 to 299 the message carries an excerpt of the body, which is empty
    // when the body cannot be read.
    if (response->status < 200 || response->status > 299) {
        auto capped = stream::read_capped(*response, stream::kErrorBodyCap);
        const std::string excerpt = capped ? stream::snippet(capped->bytes, capped->cut) : std::string();
        const std::string message = fmt::format("STT API error ({}): {}", status, excerpt);
        logging::error("[api] {}", message);
        return std::unexpected(Error(message));
    }

    std::optional<timing::Span> body_span;
    if (id) body_span.emplace(id, "remote_body");
    auto capped = stream::read_capped(*response, stream::kBodyCap);
    body_span.reset();
    if (!capped) return std::unexpected(Error("Failed to read response body", capped.error()));
    // A cut body is refused instead of parsed, as part of the answer would be lacking.
    if (capped->cut) return std::unexpected(Error(fmt::format("response body larger than {} bytes", stream::kBodyCap)));
    if (auto bad = stream::utf8_error(capped->bytes))
        return std::unexpected(Error("response body is not valid UTF-8", *bad));

    // The same test that put_text makes for previous_text, so the plain text is wanted just when
    // previous text was sent.
    const bool want_plain = style.previous_text && !stream::is_blank(*style.previous_text);
    auto parsed = stream::parse_dictate_body(capped->bytes, want_plain);
    if (!parsed) return std::unexpected(Error(parsed.error()));

    if (id && parsed->latency) timing::merge_remote(*id, *parsed->latency);
    TranscriptionResult result = std::move(parsed->result);
    if (result.plain)
        logging::info("[api] continuation merge: combined {} chars (plain {} chars)", char_count(result.text),
                      char_count(*result.plain));
    // An empty text is not an error here: it is logged and returned as a result.
    if (result.text.empty())
        logging::warn("[api] empty text in response (type={})",
                      stream::first_line_type(capped->bytes).value_or("unknown"));
    logging::info("[api] final: {} chars", char_count(result.text));
    return result;
}

std::unique_ptr<SttEngine> new_engine(EngineConfig config) { return std::make_unique<OpenAiEngine>(std::move(config)); }

void transcribe_off_worker(std::shared_ptr<const SttEngine> engine, std::vector<float> samples, std::string language,
                           StyleContext style, std::function<void(Result<TranscriptionResult>)> done) {
    // The arguments are moved into the task, so it does not depend on the caller's variables, and
    // the shared pointer keeps the engine alive while it runs. done is called in the same task,
    // right after transcribe, for errors as well as results.
    runtime::spawn_blocking([engine = std::move(engine), samples = std::move(samples), language = std::move(language),
                             style = std::move(style), done = std::move(done)] {
        done(engine->transcribe(samples, language, style));
    });
}

}  // namespace stt::openai
