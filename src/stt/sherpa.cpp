/*
 * Sends recorded samples to a local speech server over a WebSocket and turns its JSON reply into
 * text, keeping the server process behind it running. A transcription first looks at the child
 * slot under the mutex and starts a server if the slot is empty or its process has ended, then
 * opens a fresh connection for one exchange. A transport failure empties the slot so that the next
 * request starts anew, while a reply that arrives but cannot be used leaves the server in place.
 * The mutex is not held across the exchange, so another thread can kill the server while a reply
 * is awaited.
 */
#include "stt/sherpa.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

#include "logging.h"
#include "stt/whisper.h"

namespace stt::sherpa {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string build_payload(std::span<const float> samples) {
    // Eight header bytes and four per sample: 3 samples make 20 bytes, with 12 in the second
    // header field.
    std::string payload(8 + 4 * samples.size(), '\0');
    auto put_u32 = [&](size_t at, uint32_t v) {
        // Shifting fixes the byte order whatever the host uses: 16000 is 0x3E80 and is stored as
        // 80 3E 00 00.
        for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put_u32(0, 16000);
    // The byte count has to fit in 32 bits, so the span must hold fewer than 2^30 samples.
    put_u32(4, static_cast<uint32_t>(4 * samples.size()));
    // The bit pattern is sent, not a converted number: 1.0f is 0x3F800000 and travels as 00 00 80
    // 3F.
    for (size_t i = 0; i < samples.size(); ++i) put_u32(8 + 4 * i, std::bit_cast<uint32_t>(samples[i]));
    return payload;
}

namespace {

// Strict reader: the "text" member of an object, read with the SAX interface
// so that a duplicate "text" is seen (a DOM parse keeps only the last one).
class ReplyReader : public nlohmann::json::json_sax_t {
public:
    // Also the "seen" flag for the missing and duplicate checks. An empty string in the reply
    // counts as seen, because the optional is then set.
    std::optional<std::string> text;
    std::string error;

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("an integer"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("an integer"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    bool string(string_t& value) override {
        if (depth_ == 0) return fail("invalid type: string, expected struct SherpaResponse");
        if (depth_ == 1 && top_is_array_) {
            // The counter is read before it grows: the first element sees 0 and passes, a second
            // sees 1 and ends the parse.
            if (array_count_++ > 0) return fail("invalid length, expected struct SherpaResponse with 1 element");
            text = value;
            return true;
        }
        // Strings elsewhere fall through and are ignored, so {"a":{"text":"x"},"text":"y"} yields
        // y. Clearing the flag ends the wait for this member's value.
        if (depth_ == 1 && in_text_) {
            text = value;
            in_text_ = false;
        }
        return true;
    }
    bool start_object(std::size_t) override {
        // The outermost value decides between the object and the array form. Deeper containers
        // must pass enter_nested first, and only then count towards the depth.
        if (depth_ == 0) top_is_array_ = false;
        else if (!enter_nested()) return false;
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1 && !top_is_array_ && name == "text") {
            // An earlier "text" has either set the optional or already failed on its type, so a
            // set optional here means a repeated key.
            if (text) return fail("duplicate field `text`");
            in_text_ = true;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        // Depth 0 after the decrement means the outermost object has closed, the first moment at
        // which a missing member is certain.
        if (depth_ == 0 && !text) return fail("missing field `text`");
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) top_is_array_ = true;
        else if (!enter_nested()) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 0 && top_is_array_ && !text) return fail("invalid length 0, expected struct SherpaResponse with 1 element");
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The first message wins, so a specific complaint from a callback is not replaced by a
        // general one.
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    // Shared verdict for values that are not strings: an error at the top level, as an array
    // element or as the value of "text", and ignored anywhere else.
    bool scalar(const char* what) {
        if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct SherpaResponse", what));
        if (depth_ == 1 && top_is_array_)
            return fail(fmt::format("invalid type: {}, expected a string", what));
        if (depth_ == 1 && in_text_) return fail(fmt::format("invalid type: {}, expected a string", what));
        return true;
    }
    bool enter_nested() {
        if (depth_ == 1 && top_is_array_) return fail("invalid type: nested value, expected a string");
        if (depth_ == 1 && in_text_) return fail("invalid type: nested value, expected a string");
        return true;
    }
    // Returning false from a callback makes the parser stop, so callers pass this result straight
    // on.
    bool fail(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }

    // Number of containers now open: 0 is outside the reply, 1 is directly inside its outermost
    // object or array.
    int depth_ = 0;
    bool top_is_array_ = false;
    // True only between the key "text" of the outermost object and its value.
    bool in_text_ = false;
    size_t array_count_ = 0;
};

std::string describe(const beast::error_code& ec) { return ec.message(); }

}  // namespace

Result<std::string> parse_response(std::string_view body) {
    ReplyReader reader;
    // The final argument asks for strict parsing: anything but whitespace after the first JSON
    // value is an error.
    bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
    if (!ok || !reader.text) {
        return std::unexpected(Error("parse sherpa JSON", reader.error.empty() ? "invalid JSON" : reader.error));
    }
    return *reader.text;
}

// The entry is held by reference and read again at each server start, so it must outlive the
// engine.
SherpaEngine::SherpaEngine(std::filesystem::path server_path, const models::ModelEntry& entry,
                           std::filesystem::path model_dir, uint16_t port, Timings timings)
    : server_path_(std::move(server_path)), model_dir_(std::move(model_dir)), entry_(entry), port_(port),
      timings_(timings) {}

Result<std::unique_ptr<SherpaEngine>> SherpaEngine::create(const models::ModelEntry& entry,
                                                           const std::filesystem::path& models_dir, uint16_t port) {
    auto server = find_server_executable();
    if (!server) return std::unexpected(Error("sherpa-onnx-server executable not found. The app should bundle it."));
    return create_with(*server, entry, models_dir, port);
}

Result<std::unique_ptr<SherpaEngine>> SherpaEngine::create_with(const std::filesystem::path& server_path,
                                                                const models::ModelEntry& entry,
                                                                const std::filesystem::path& models_dir, uint16_t port,
                                                                Timings timings) {
    // The constructor is private, which rules out std::make_unique. If the start fails, the engine
    // is destroyed with an empty slot and its destructor has nothing to stop.
    std::unique_ptr<SherpaEngine> engine(
        new SherpaEngine(server_path, entry, models_dir / entry.local_name, port, timings));
    if (auto started = engine->start_server(); !started) return std::unexpected(started.error());
    return engine;
}

SherpaEngine::~SherpaEngine() {
    std::lock_guard lock(mutex_);
    if (!child_) return;
    child::Child child = std::move(*child_);
    child_.reset();
    logging::info("Stopping sherpa-onnx server (PID {})", child.pid());
    child.stop();
    // The registry entry goes last, so the server stays on record until it has been stopped.
    whisper::untrack_server(registry_name(port_), child.pid());
}

std::optional<pid_t> SherpaEngine::server_pid() const {
    std::lock_guard lock(mutex_);
    if (child_ && !child_->exit_status()) return child_->pid();
    return std::nullopt;
}

// The language and style arguments are ignored, and the result carries the text alone.
Result<TranscriptionResult> SherpaEngine::transcribe(std::span<const float> samples, const std::string&,
                                                     const StyleContext&) const {
    // The start is put off until the lock is released: start_server locks the same non-recursive
    // mutex and would deadlock if called inside the block.
    bool need_start = false;
    {
        std::lock_guard lock(mutex_);
        bool alive = false;
        if (child_ && !child_->exit_status()) {
            auto waited = child_->try_wait();
            // Still running, or the wait itself failed: the server counts as alive.
            alive = !waited || !*waited;
        }
        if (!alive) {
            if (child_) {
                logging::warn("sherpa-onnx server died, restarting...");
                // The PID is needed for the registry, so this comes before the slot is emptied.
                whisper::untrack_server(registry_name(port_), child_->pid());
                child_->close_handles();
                child_.reset();
            }
            need_start = true;
        }
    }
    if (need_start) {
        if (auto started = start_server(); !started) return std::unexpected(started.error());
    }
    auto text = transcribe_ws(samples);
    if (!text) return std::unexpected(text.error());
    return TranscriptionResult{std::move(*text), std::nullopt, std::nullopt};
}

void SherpaEngine::interrupt() const {
    std::lock_guard lock(mutex_);
    if (!child_ || child_->exit_status()) return;
    logging::info("[sherpa] stopping the server under a transcription (PID {})", child_->pid());
    // Reaped by the next transcription, which starts a new one, or when the
    // engine goes.
    child_->kill();
}

// Moving the child out first empties the slot, so a later transcription finds no server and starts
// one. With an empty slot this does nothing.
void SherpaEngine::invalidate_server() const {
    std::lock_guard lock(mutex_);
    if (!child_) return;
    child::Child child = std::move(*child_);
    child_.reset();
    if (!child.exit_status()) {
        auto waited = child.try_wait();
        if (waited && !*waited) {
            logging::warn("[sherpa] server stopped responding — restarting it");
            child.kill();
            (void)child.wait();
        }
    }
    whisper::untrack_server(registry_name(port_), child.pid());
    child.close_handles();
}

Result<std::string> SherpaEngine::transcribe_ws(std::span<const float> samples) const {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);

    // Each operation runs on this thread until it completes or its time runs out.
    // (The WebSocket layer's own timers stay queued, so run only until this
    // operation's handler has run.)
    auto run = [&](auto&& start) {
        // These locals are captured by reference by the handler, which is sound because the loop
        // below waits for it.
        beast::error_code result;
        bool done = false;
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        // An io_context that ran out of work stays stopped, and run_one would then return 0 at
        // once. The restart makes it usable for the next operation.
        ioc.restart();
        while (!done && ioc.run_one() > 0) {
        }
        return result;
    };

    // Connect, with the time limit on the TCP layer.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
    beast::get_lowest_layer(ws).expires_after(timings_.io_timeout);
    if (auto ec = run([&](auto handler) { beast::get_lowest_layer(ws).async_connect(endpoint, handler); })) {
        invalidate_server();
        return std::unexpected(Error("connect sherpa tcp", describe(ec)));
    }
    // From here the WebSocket layer keeps the time: the handshake and every
    // later wait for the peer are bounded by the same limit.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timings_.io_timeout;
    limits.idle_timeout = timings_.io_timeout;
    // Without pings, no pong can count as activity: a server silent for the whole idle limit, 60 s
    // by default, fails the read.
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    if (auto ec = run([&](auto handler) {
            ws.async_handshake(fmt::format("127.0.0.1:{}", port_), "/", handler);
        })) {
        invalidate_server();
        return std::unexpected(Error(fmt::format("sherpa ws upgrade: {}", describe(ec))));
    }

    const std::string payload = build_payload(samples);
    ws.binary(true);
    // Each piece is a complete binary message of its own. 16000 samples make 64008 bytes: six
    // pieces of 10240 and a last one of 2568.
    for (size_t at = 0; at < payload.size(); at += kPieceBytes) {
        size_t len = std::min(kPieceBytes, payload.size() - at);
        if (auto ec = run([&](auto handler) { ws.async_write(asio::buffer(payload.data() + at, len), handler); })) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            invalidate_server();
            return std::unexpected(Error("send audio frame", describe(ec)));
        }
    }

    beast::flat_buffer buffer;
    auto close_without_handshake = [&] {
        // A close frame without status code (masked, as from a client), then
        // the connection goes; the peer's answer is not awaited.
        static const unsigned char frame[] = {0x88, 0x80, 0, 0, 0, 0};
        beast::error_code ignored;
        // The reply is already in hand, so a failed write is ignored.
        asio::write(beast::get_lowest_layer(ws).socket(), asio::buffer(frame), ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    };
    // One read collects one whole message, however many frames it came in.
    if (auto ec = run([&](auto handler) { ws.async_read(buffer, handler); })) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        // A close frame as the reply is an answer: the server stays.
        if (ec == websocket::error::closed) {
            auto reason = ws.reason();
            return std::unexpected(Error(fmt::format(
                "unexpected sherpa ws message: Close(code {}, reason {})", static_cast<unsigned>(reason.code),
                nlohmann::json(std::string(reason.reason.data(), reason.reason.size()))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
        }
        invalidate_server();
        return std::unexpected(Error("read sherpa result", describe(ec)));
    }
    const bool is_text = ws.got_text();
    // Copied out before the connection is closed, so both outcomes below work on their own data.
    std::string message = beast::buffers_to_string(buffer.data());
    close_without_handshake();

    if (!is_text)
        return std::unexpected(Error(fmt::format("unexpected sherpa ws message: Binary({} bytes)", message.size())));
    // A reply that does not parse is reported without invalidating the server, since the exchange
    // itself worked.
    return parse_response(message);
}

}  // namespace stt::sherpa
