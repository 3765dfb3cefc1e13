// The microphone recording of practice answers: one recording for the whole
// process (start, pause, stop, discard), its level events, and its upload
// to the practice service as a 16 kHz mono 16-bit WAV.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "app_session.h"
#include "auth.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "practice.h"
#include "transcribe.h"

namespace practice {

namespace capture = meeting::capture;
using commands::Reply;

namespace {

// Serves twice in run_recorder: as the longest wait for a frame and as the shortest gap between
// two level reports.
constexpr std::chrono::milliseconds kLevelEvery{100};
// Twice kRequestLimit. A minute of audio is 60 * 32,000 bytes, or 1.92 MB.
constexpr std::uint64_t kUploadLimitSecs = 120;
// Samples per second, as a double so that lengths keep their fraction. It has to agree with the
// rate encode_wav writes into the header.
constexpr double kRate = 16000.0;

constexpr std::string_view kAlreadyRunning = "A recording is already running.";
constexpr std::string_view kNoMicrophone =
    "Tovira can\u2019t hear your microphone. Check Microphone in System Settings \u203a Privacy & Security.";
constexpr std::string_view kNothingRecorded = "Nothing recorded yet.";

// The recorder slot. Never destroyed: a recording left at exit must not be
// torn down by static destructors under running threads.
struct Slot {
    // Guards the pointer and the recorder's own fields. run_recorder itself takes only the sample
    // list's mutex, so a command may join that thread while holding this one. Where both are
    // needed, this one is taken first.
    std::mutex mutex;
    // Null means nothing is held. With its capture present the recorder is running, paused or not;
    // without it, it is stopped and waits for an upload.
    std::unique_ptr<Recorder> recorder;
};
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

commands::Outcome fail(std::string_view sentence) { return std::unexpected(commands::Json(std::string(sentence))); }

// The level as the page reads it: the 32-bit value written in its shortest
// form (0.3, not 0.30000001192092896).
Json level_json(float level) {
    // JSON has no NaN or infinity, so such a level is reported as silence.
    if (!std::isfinite(level)) return 0.0;
    return std::strtod(fmt::format("{}", level).c_str(), nullptr);
}

// Overwrites bytes already in `out`, low byte first, and does not grow it: the caller has to leave
// room at `at`.
void put_u16(std::string& out, size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xff);
    out[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& out, size_t at, std::uint32_t v) {
    // Low byte first: 32000 is 0x7D00 and is written as 00 7D 00 00.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// An HTTP header name: one or more token characters.
bool header_name_ok(std::string_view name) {
    // all_of is true for an empty range, so an empty name has to be refused here.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}
// An HTTP header value: visible characters, spaces and tabs, no other controls.
bool header_value_ok(std::string_view value) {
    // Carriage return and line feed are refused, so a value cannot begin another header line.
    // Bytes from 0x80 up pass, and so does an empty value.
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

// ---- The recording -------------------------------------------------------------

Recorder::~Recorder() { stop_capture(*this); }

void stop_capture(Recorder& recorder) {
    // The flag goes up before the join, because run_recorder leaves its loop on it; the join may
    // still last one wait of kLevelEvery. A recorder that never got its flags is passed over.
    if (recorder.stop) recorder.stop->store(true, std::memory_order_release);
    if (recorder.capture) {
        recorder.capture->stop();
        // Clearing the capture also marks the recorder as stopped: start and upload both test for
        // its presence.
        recorder.capture.reset();
    }
    if (recorder.thread) {
        // Destroying a std::thread that is still joinable ends the process, so the join comes
        // before the reset.
        if (recorder.thread->joinable()) recorder.thread->join();
        recorder.thread.reset();
    }
}

void run_recorder(capture::FrameReceiver frames, Flag stop, Flag paused, SampleListRef samples,
                  const LevelSink& level_sink, const Now& now) {
    auto last_emit = now();
    float level = 0.0f;
    // Checked before each receive, so frames still queued when the flag goes up are not kept.
    while (!stop->load(std::memory_order_acquire)) {
        chan::RecvStatus status = chan::RecvStatus::Timeout;
        // The wait is bounded so that the loop turns even when no frame arrives; otherwise neither
        // the stop flag nor the level report would get its turn.
        auto frame = frames.recv_for(kLevelEvery, status);
        if (frame) {
            // Frames are still taken while paused, then dropped. The channel does not fill up, and
            // the audio after the pause follows directly on what came before it.
            if (paused->load(std::memory_order_acquire)) {
                level = 0.0f;
            } else {
                // The level is the root mean square of the frame: samples 0.3 and -0.4 give
                // sqrt(0.25 / 2), about 0.35. An empty frame counts as 0, which avoids dividing by
                // zero.
                double sum = 0.0;
                for (float x : frame->samples) sum += static_cast<double>(x) * x;
                level = frame->samples.empty() ? 0.0f
                                               : static_cast<float>(std::sqrt(sum / double(frame->samples.size())));
                // Held for the append only and released before level_sink runs.
                std::lock_guard lock(samples->mutex);
                samples->samples.insert(samples->samples.end(), frame->samples.begin(), frame->samples.end());
            }
        } else if (status == chan::RecvStatus::Closed) {
            // No more frames can come. The samples gathered so far stay in the shared list.
            break;
        }
        if (const auto t = now(); t - last_emit >= kLevelEvery) {
            level_sink(level);
            // Set to the time of this report, not advanced by a fixed step, so a late report is
            // not followed by a burst to catch up.
            last_emit = t;
        }
    }
    level_sink(0.0f);
}

std::int16_t quantize(float sample) {
    // clamp would pass NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(sample)) return 0;
    // 0.5 gives 16383.5 and becomes 16384; -1 gives -32767, so -32768 is never produced.
    // Infinities end at the same limits as ±1.
    const float scaled = std::round(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::string encode_wav(std::span<const float> samples) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out(44 + std::size_t(data_bytes), '\0');
    std::memcpy(out.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. One second
    // is 16,000 samples: 32,000 data bytes, 32,036 here, and 32,044 in the whole string.
    put_u32(out, 4, 36 + data_bytes);
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    put_u32(out, 16, 16);     // fmt chunk size
    put_u16(out, 20, 1);      // PCM
    put_u16(out, 22, 1);      // mono
    put_u32(out, 24, 16000);  // sample rate
    // Rate times block align: 16,000 * 2. Rate, channels and sample width have to change together
    // with this field and the next.
    put_u32(out, 28, 32000);  // byte rate
    put_u16(out, 32, 2);      // block align
    put_u16(out, 34, 16);     // bits per sample
    std::memcpy(out.data() + 36, "data", 4);
    put_u32(out, 40, data_bytes);
    size_t at = 44;
    for (float s : samples) {
        // The cast keeps the two's complement bits: -1 is 0xFFFF and is written as FF FF.
        put_u16(out, at, static_cast<std::uint16_t>(quantize(s)));
        at += 2;
    }
    return out;
}

// ---- Commands ------------------------------------------------------------------

commands::Outcome cmd_record_start(commands::Call& c) {
    Slot& s = slot();
    // Held until the new recorder is in the slot, so two starts at once cannot both open the
    // microphone.
    std::lock_guard lock(s.mutex);
    if (s.recorder && s.recorder->capture) return fail(kAlreadyRunning);
    // A stopped recording that was not uploaded is lost here.
    s.recorder.reset();

    // Built outside the slot and moved in only at the end. An early return destroys it, which
    // stops whatever was already running and leaves the slot empty.
    auto recorder = std::make_unique<Recorder>();
    recorder->stop = capture::make_stop_flag();
    recorder->paused = capture::make_stop_flag();
    recorder->samples = std::make_shared<SampleList>();
    auto health = std::make_shared<capture::Health>();
    auto [sender, receiver] = capture::make_frame_channel();

    // The microphone gets the same stop flag as the recorder thread, so raising it once reaches
    // both.
    auto mic = capture::start_mic(std::move(sender), health, recorder->stop);
    if (!mic) {
        logging::warn("[practice] the microphone did not start: {}", mic.error());
        return fail(kNoMicrophone);
    }
    recorder->capture.emplace(std::move(*mic));

    // The lambda below is not mutable and could not move out of a receiver captured by value;
    // through the pointer it can.
    auto frames = std::make_shared<capture::FrameReceiver>(std::move(receiver));
    platform::framework::AppHandle* app = &c.app;
    try {
        // The thread holds its own references to the flags and samples and never touches the
        // Recorder, so moving the owning pointer does not disturb it.
        recorder->thread.emplace(logging::spawn_named(
            "practice-recorder", [frames, stop = recorder->stop, paused = recorder->paused,
                                  samples = recorder->samples, app] {
                run_recorder(
                    std::move(*frames), stop, paused, samples,
                    [app](float level) {
                        // The application may be going away at the quit.
                        app::AppUse use;
                        // `use` lives until the emit is done; when it tests false, the level is
                        // dropped.
                        if (use) app->emit("practice-level", level_json(level));
                    },
                    [] { return std::chrono::steady_clock::now(); });
            }));
    } catch (const std::system_error& e) {
        logging::error("[practice] the recorder thread did not start: {}", e.what());
        // The microphone is already capturing by now, so it has to be stopped before the error
        // goes back.
        stop_capture(*recorder);
        return fail("Couldn\u2019t start the recording. Try again.");
    }
    recorder->window = c.window;
    s.recorder = std::move(recorder);
    logging::info("[practice] recording started");
    return Reply(nullptr);
}

commands::Outcome cmd_record_pause(commands::Call& c) {
    const bool paused = c.args.boolean("paused");
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Only the flag changes: the microphone stays open and run_recorder drops the frames. With no
    // recording the command still succeeds.
    if (s.recorder) s.recorder->paused->store(paused, std::memory_order_release);
    return Reply(nullptr);
}

commands::Outcome cmd_record_stop(commands::Call&) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.recorder) return fail(kNothingRecorded);
    // Read first, because stop_capture clears the capture. A second stop returns the same length
    // but logs nothing.
    const bool was_capturing = s.recorder->capture.has_value();
    // The thread is joined before the samples are counted, so the length is final. The recorder
    // stays in the slot for the upload.
    stop_capture(*s.recorder);
    double seconds = 0.0;
    {
        std::lock_guard samples_lock(s.recorder->samples->mutex);
        // 40,000 samples give 2.5 s. Paused time is not counted, since its frames were never
        // stored.
        seconds = double(s.recorder->samples->samples.size()) / kRate;
    }
    if (was_capturing) logging::info("[practice] recording stopped: {:.2f} s", seconds);
    return Reply(seconds);
}

commands::Outcome cmd_record_discard(commands::Call&) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // The move empties the slot. The lock is held through the join, so a start that follows waits
    // until this capture has ended.
    if (auto recorder = std::move(s.recorder)) {
        stop_capture(*recorder);
        logging::info("[practice] recording discarded");
    }
    return Reply(nullptr);
}

void discard_at_quit() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (auto recorder = std::move(s.recorder)) stop_capture(*recorder);
}

void watch_pages(platform::framework::AppHandle& app) {
    app.observe_page_gone([](const std::string& label) {
        // Declared outside the locked block, so stopping and joining happen after the slot is free
        // again.
        std::unique_ptr<Recorder> gone;
        {
            Slot& s = slot();
            std::lock_guard lock(s.mutex);
            // Another window's page going away leaves the recording alone.
            if (!s.recorder || s.recorder->window != label) return;
            gone = std::move(s.recorder);
        }
        const bool capturing = gone->capture.has_value();
        stop_capture(*gone);
        logging::info("[practice] the page of window {} is gone — its recording{} discarded", label,
                      capturing ? " stopped and" : "");
    });
}

commands::Outcome cmd_record_upload(commands::Call& c) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& pair : c.args.value("headers")) {
        const auto& name = pair.at(0).get_ref<const std::string&>();
        // The prefix test is case-sensitive and keeps a page from setting Authorization or
        // Content-Type itself.
        if (!name.starts_with("X-")) return fail(fmt::format("practice upload may not set the {} header", name));
        headers.emplace_back(name, pair.at(1).get<std::string>());
    }

    // A shared reference to the list, so the slot is not locked while the upload runs, and also
    // the mark by which this recording is recognised at the end.
    SampleListRef samples;
    {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        // A recording still capturing, even a paused one, has to be stopped before it can be sent.
        if (!s.recorder || s.recorder->capture) return fail(kNothingRecorded);
        std::lock_guard samples_lock(s.recorder->samples->mutex);
        if (s.recorder->samples->samples.empty()) return fail(kNothingRecorded);
        samples = s.recorder->samples;
    }
    std::string wav;
    {
        std::lock_guard lock(samples->mutex);
        wav = encode_wav(samples->samples);
    }

    auto bearer = platform_bearer();
    if (!bearer) return fail(bearer.error());
    std::vector<std::string> path;
    for (const auto& segment : c.args.value("path")) path.push_back(segment.get<std::string>());
    auto target = url(auth::server_url(), path, std::nullopt);
    if (!target) return fail(target.error());

    auto client = http::client_for(target->href, kUploadLimitSecs);
    if (!client) return fail(client.error());

    http::Request request;
    request.method = "POST";
    request.url = target->href;
    // The device token goes to the platform and nowhere else.
    if (pinning::is_platform(request.url))
        request.headers.emplace_back("Authorization", fmt::format("Bearer {}", bearer->view()));
    request.headers.emplace_back("Content-Type", "audio/wav");
    // Taken before the move below, which leaves `wav` without its contents.
    const size_t wav_bytes = wav.size();
    request.body = std::move(wav);
    for (auto& header : headers) {
        // A header HTTP cannot carry fails the request before it is sent.
        if (!header_name_ok(header.first))
            return fail(transcribe::no_answer({http::ErrorKind::Builder, fmt::format("invalid header name \"{}\"", header.first)}));
        if (!header_value_ok(header.second))
            return fail(transcribe::no_answer({http::ErrorKind::Builder,
                                     fmt::format("invalid value of the header \"{}\"", header.first)}));
        request.headers.push_back(std::move(header));
    }

    logging::info("[practice] uploading the recording ({} bytes)", wav_bytes);
    auto response = client->send(request);
    if (!response) {
        logging::warn("[practice] the upload did not reach the platform: {}", response.error().with_causes());
        return fail(transcribe::no_answer(response.error()));
    }
    const int status = response->status;
    if (status != 200 && status != 201 && status != 202) {
        logging::warn("[practice] the upload was refused: {}", status);
        // The slot is untouched on this path, so the same recording can be uploaded again.
        return fail(error_text(static_cast<std::uint16_t>(status), response->body));
    }
    // An accepted upload without a body is accepted all the same: answering
    // an error here would leave the page to send the same answer twice.
    Json reply = nullptr;
    if (response->body.find_first_not_of(" \t\r\n") != std::string::npos) {
        auto parsed = jsonutil::parse<Json>(response->body);
        if (!parsed) {
            logging::warn("[practice] the upload's reply is not JSON");
            return fail(parsed.error());
        }
        reply = std::move(*parsed);
    }
    {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        // Another recording may have been started during the send. Comparing the lists drops only
        // the one that was uploaded.
        if (s.recorder && s.recorder->samples == samples) s.recorder.reset();
    }
    logging::info("[practice] recording uploaded");
    return Reply(std::move(reply));
}

}  // namespace practice
