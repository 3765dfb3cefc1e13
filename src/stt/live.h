// The live stream of one Cloud dictation: a thread that opens a session at
// the platform's dictation service once the capture device reports its
// rate, sends the capture in FLAC frames while the user speaks, and on the
// stop finalizes with the dictation's meta. Dropping the handle abandons
// the stream; its thread then releases the session on its own.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio.h"
#include "http.h"
#include "secret.h"
#include "stt/engine.h"
#include "stt/sender.h"

namespace stt::live {

// What the stream hands to finalization.
struct Outcome {
    bool finished = false;
    TranscriptionResult result;           // when finished
    std::optional<nlohmann::json> latency;  // the platform's latency object, when finished
    std::string reason;                   // why streaming gave up

    static Outcome done(TranscriptionResult r, std::optional<nlohmann::json> latency) {
        Outcome o;
        o.finished = true;
        o.result = std::move(r);
        o.latency = std::move(latency);
        return o;
    }
    static Outcome gave_up(std::string why) {
        Outcome o;
        o.reason = std::move(why);
        return o;
    }
};

// Claim state shared by the handle and the thread.
inline constexpr std::uint8_t kOpen = 0;
inline constexpr std::uint8_t kClaimed = 1;
inline constexpr std::uint8_t kAbandoned = 2;

// How long the stream waits. Tests shorten them.
struct Options {
    std::chrono::milliseconds rate_wait{15000};
    std::chrono::milliseconds rate_poll{50};
    std::chrono::milliseconds start_limit{10000};
    std::chrono::milliseconds finish_wait{3000};
    // The whole finalization, backfill rounds included; each finalize
    // request is limited to what is left of it.
    std::chrono::milliseconds finalize_budget{60000};
    sender::Timings sender;
};

struct Shared;

class LiveStream {
public:
    // Starts the thread "kelvor-dictate-stream" for the capture of `audio`
    // as it is now. Never fails: a thread that cannot start is kept as its
    // reason and reported by `finish`.
    static LiveStream begin(std::shared_ptr<const http::Client> client, std::string endpoint,
                            std::optional<secret::SecretString> bearer, nlohmann::json start_meta,
                            const audio::AudioHandle& audio, Options options = {});
    static LiveStream begin(std::shared_ptr<const http::Client> client, std::string endpoint,
                            std::optional<secret::SecretString> bearer, nlohmann::json start_meta,
                            std::shared_ptr<sender::CaptureSource> capture, Options options = {});

    LiveStream(LiveStream&&) noexcept;
    LiveStream& operator=(LiveStream&&) noexcept;
    ~LiveStream();

    // Hands over the final meta and waits for the outcome (at most 3 s for
    // the thread to take it). Blocks: run it where blocking is allowed. The
    // handle is spent afterwards.
    Outcome finish(nlohmann::json final_meta);

private:
    LiveStream() = default;
    void close();

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::optional<std::string> spawn_error_;
    Options options_;
};

// Checks a start reply's "session_id": 1 to 128 of [A-Za-z0-9._-], not "." or "..".
bool usable_session_id(const nlohmann::json& value);

}  // namespace stt::live

namespace stt::live {

// `LiveStream::finish` on the blocking pool, with `done` called there: for
// callers on a runtime worker, which must not wait themselves.
void finish_off_worker(LiveStream stream, nlohmann::json final_meta, std::function<void(Outcome)> done);

}  // namespace stt::live
