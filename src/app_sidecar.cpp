// The calls the dictation, the live preview and the profile builder make to
// the local role sidecars: wait until the role answers, then transcribe or
// clean up; the speech models' markup stripping; and the wiring of the
// sidecar plan into the session, the finalization and its exits.
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app.h"
#include "app_session.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "http.h"
#include "jsonutil.h"
#include "latency.h"
#include "logging.h"
#include "stt/mlx.h"
#include "textutil.h"

namespace app {

namespace {

namespace mlx = stt::mlx;
using Answer = std::expected<std::string, std::string>;

// Guards g_waits: readers copy it and the test setter replaces it under this lock, so no call sees
// half of a change.
std::mutex g_waits_mutex;
SidecarWaits g_waits;

// Returns a copy, so the lock is released before a caller starts to poll or sleep.
SidecarWaits waits() {
    std::lock_guard lock(g_waits_mutex);
    return g_waits;
}

// For the log and the error texts: "503 Service Unavailable" where a reason phrase is known, the
// bare number otherwise.
std::string status_text(int status) {
    auto reason = http::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Waits until the port's sidecar of ours answers its health check; its
// endpoint, or why it will not: the launch's failure text or the timeout.
std::expected<mlx::Endpoint, std::string> wait_ready(const http::Client& client, uint64_t session, uint16_t port,
                                                      std::string_view span, std::string_view too_long) {
    // One snapshot serves the whole wait; waits changed meanwhile apply from the next call on.
    const SidecarWaits w = waits();
    const auto deadline = std::chrono::steady_clock::now() + w.readiness;
    auto guard = latency::span_for(session, span);
    while (true) {
        // Checked once per round, before the probe, so a health request or sleep already begun can
        // carry the wait somewhat past the deadline.
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string(too_long));
        // Only a sidecar this run started and registered is asked: a process
        // we did not start holds no token of ours.
        if (auto at = mlx::endpoint(port)) {
            if (auto reply = mlx::ask_health(client, *at); reply && reply->status >= 200 && reply->status <= 299)
                return *at;
        }
        // Asked after the health check, so a sidecar that answers wins over a recorded failure. A
        // launch that failed ends the wait here instead of using up the whole readiness time.
        if (auto failure = mlx::launch_failure(port)) return std::unexpected(*failure);
        std::this_thread::sleep_for(w.poll);
    }
}

// Each transcription or clean-up builds one client and uses it for both the health polls and the
// request itself.
std::expected<http::Client, std::string> call_client() {
    return http::build_blocking_client(waits().request, true, false);
}

// A non-negative integer member of an object, else 0.
uint64_t count_of(const nlohmann::json& object, const char* key) {
    // A missing key, a string or a fraction such as 12.0 all count as 0, so an odd answer never
    // throws here.
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    // The integer test above also accepts unsigned values; they are read as such first, because a
    // value above the int64_t range would turn negative in the signed read below.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const auto value = it->get<int64_t>();
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

// The request body is the bare samples, four bytes each with the lowest byte first and no header:
// 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F. No samples give an empty body.
std::string sidecar_body(std::span<const float> samples) {
    std::string body(samples.size() * 4, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
        // Shifting the bits out fixes the byte order whatever the order of the host, which copying
        // the float directly would not.
        const unsigned char le[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                     static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
        std::memcpy(body.data() + i * 4, le, 4);
    }
    return body;
}

void set_sidecar_waits_for_tests(const SidecarWaits& w) {
    std::lock_guard lock(g_waits_mutex);
    g_waits = w;
}

// Percent-encodes whatever is not visible ASCII, and the percent sign itself so that decoding is
// unambiguous: "a b%" becomes "a%20b%25". Line breaks are encoded too, so a dictionary of several
// lines stays one header value.
std::string sidecar_header_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and be formatted with a minus
        // sign; the cast keeps them at two hex digits.
        const auto b = static_cast<unsigned char>(c);
        if (b > 0x20 && b < 0x7F && b != '%') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
}

// Blocks through the readiness wait and then the request. An error is a text saying why; a success
// may be an empty string, when the answer holds no text.
Answer mlx_lazy_transcribe_port_dict(uint64_t session, uint16_t port, std::span<const float> samples,
                                     const std::optional<std::string>& dictionary, const std::string& language) {
    auto client = call_client();
    if (!client) return std::unexpected(client.error());
    auto at = wait_ready(*client, session, port, "mlx_health_wait", "the speech model on this Mac took too long to start");
    if (!at) return std::unexpected(at.error());

    http::Response reply;
    {
        // The span lives only in this block, so it times the exchange and leaves out the readiness
        // wait and the parsing.
        auto post_span = latency::span_for(session, "mlx_transcribe_post");
        http::Request request;
        request.method = "POST";
        request.url = at->url("/transcribe");
        request.headers = {{"Content-Type", "application/octet-stream"}, at->auth_header()};
        // No dictionary means no header at all, while a present but empty one is still sent.
        if (dictionary) request.headers.emplace_back("X-Dictionary", sidecar_header_value(*dictionary));
        // An empty language and "auto" are treated alike: the header is left out.
        if (!language.empty() && language != "auto")
            request.headers.emplace_back("X-Language", sidecar_header_value(language));
        request.body = sidecar_body(samples);
        auto sent = client->send(request);
        if (!sent) return std::unexpected(sent.error().with_causes());
        reply = std::move(*sent);
    }
    if (reply.status < 200 || reply.status > 299) {
        // The server's own words go to the log only; the caller gets the short text with the
        // status.
        logging::warn("[mlx] speech server answered {}: {}", status_text(reply.status), reply.body);
        return std::unexpected(fmt::format("the speech model on this Mac failed ({})", status_text(reply.status)));
    }
    auto json = jsonutil::parse(reply.body);
    if (!json) return std::unexpected(json.error());
    if (json->is_object())
        if (auto it = json->find("text"); it != json->end() && it->is_string())
            return std::string(textutil::trim_white_space(it->get<std::string>()));
    // Valid JSON without a string "text" counts as nothing heard, not as an error; only malformed
    // JSON fails above.
    return std::string();
}

// Takes the same path as the transcription, on the fixed clean-up port. A failed request is an
// error, but a successful answer without usable text gives the input back.
Answer mlx_lazy_cleanup(uint64_t session, const std::string& text, const std::string& level,
                        const std::optional<std::string>& instruction, const std::optional<std::string>& dictionary) {
    auto client = call_client();
    if (!client) return std::unexpected(client.error());
    auto at = wait_ready(*client, session, mlx::kCleanupPort, "cleanup_health_wait",
                         "the writing model on this Mac took too long to start");
    if (!at) return std::unexpected(at.error());

    nlohmann::json body = {{"text", text}, {"level", level}};
    if (instruction) body["instruction"] = *instruction;
    if (dictionary) body["dictionary"] = *dictionary;
    http::Response reply;
    {
        auto post_span = latency::span_for(session, "cleanup_sidecar_post");
        http::Request request;
        request.method = "POST";
        request.url = at->url("/cleanup");
        request.headers = {{"Content-Type", "application/json"}, at->auth_header()};
        // Text that is not valid UTF-8 would make a strict dump throw; with this handler the bad
        // bytes become replacement characters and the request still goes out.
        request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto sent = client->send(request);
        if (!sent) return std::unexpected(sent.error().with_causes());
        reply = std::move(*sent);
    }
    // A failed answer is never taken for a clean-up, whatever its body says.
    if (reply.status < 200 || reply.status > 299) {
        logging::warn("[cleanup] writing server answered {}: {}", status_text(reply.status), reply.body);
        return std::unexpected(fmt::format("the writing model on this Mac failed ({})", status_text(reply.status)));
    }
    auto json = jsonutil::parse(reply.body);
    if (!json) return std::unexpected(json.error());

    // The token counts feed only the log and the latency note; without them the result is the
    // same.
    if (json->is_object())
        if (auto tokens = json->find("tokens"); tokens != json->end() && tokens->is_object()) {
            const uint64_t prompt = count_of(*tokens, "prompt");
            const uint64_t completion = count_of(*tokens, "completion");
            // Reads the duration of the span opened for the request, which is why that span's
            // block has to close before this point.
            auto took = latency::last_span_ms_for(session, "cleanup_sidecar_post");
            // Rules out a division by zero for an exchange under a millisecond, and a pointless
            // rate when nothing was generated.
            if (took && *took >= 1 && completion > 0) {
                // Tokens per second from milliseconds, rounded: 120 tokens in 1500 ms give 80.
                const auto rate = static_cast<uint64_t>(
                    std::llround(static_cast<double>(completion) * 1000.0 / static_cast<double>(*took)));
                logging::info("[cleanup] llm tokens: {}\u2192{} ({} tok/s over {}ms)", prompt, completion, rate, *took);
                latency::annotate_last_span_for(session, fmt::format("{}\u2192{} tok, {} tok/s", prompt, completion, rate));
            }
        }
    if (json->is_object())
        if (auto it = json->find("text"); it != json->end() && it->is_string()) {
            // Refers to the string inside `json` rather than to a temporary, since the trimmed
            // result is still read in the statements after it.
            const auto& answered = it->get_ref<const std::string&>();
            auto cleaned = textutil::trim_white_space(answered);
            if (!cleaned.empty()) return std::string(cleaned);
        }
    // Reached when "text" is missing, not a string or only white space: the dictated words are
    // kept rather than replaced by nothing.
    return text;
}

// Makes one attempt and drops its result. With no registered clean-up sidecar it returns at once,
// without waiting for one to start.
void reload_cleanup_profile() {
    auto at = mlx::endpoint(mlx::kCleanupPort);
    if (!at) return;
    auto client = http::build_blocking_client(std::chrono::seconds(30), true, false);
    if (!client) return;
    http::Request request;
    request.url = at->url("/reload-profile");
    request.headers.push_back(at->auth_header());
    (void)client->send(request);
}

// Strips markup first, then the language prefix, then surplus white space; the order matters, as
// removed markup can expose a prefix or leave gaps. "language English<asr_text>Hi
// there</asr_text><|end|>" becomes "Hi there".
std::string clean_transcription(std::string_view text) {
    std::string s(text);
    constexpr std::string_view kOpen = "<asr_text>", kClose = "</asr_text>";
    // Whatever stands before the first opening tag goes with it; the loops below remove just the
    // tags and keep the text around them.
    if (auto at = s.find(kOpen); at != std::string::npos) s.erase(0, at + kOpen.size());
    for (size_t at; (at = s.find(kClose)) != std::string::npos;) s.erase(at, kClose.size());
    for (size_t at; (at = s.find(kOpen)) != std::string::npos;) s.erase(at, kOpen.size());
    for (size_t at = 0; (at = s.find("<|", at)) != std::string::npos;) {
        // The search starts behind the opening pair, so the bar in "<|>" is not taken for the
        // start of its own closing pair.
        auto end = s.find("|>", at + 2);
        if (end == std::string::npos) {
            // A marker that never closes takes the rest of the text with it: "Hi <|en" leaves "Hi
            // ".
            s.erase(at);
            break;
        }
        s.erase(at, end + 2 - at);
    }
    // A leading language prefix ("language English" and a line, or the
    // first two words).
    {
        std::string_view t = textutil::trim_white_space_left(s);
        // Nine characters are the length of "language " with its space, so a word such as
        // "languages" does not match.
        std::string lower(t.substr(0, 9));
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (t.size() >= 9 && lower == "language ") {
            if (auto nl = t.find('\n'); nl != std::string_view::npos) {
                // `t` is a view into `s`, so the remainder is copied into a new string before `s`
                // is overwritten. "language English", a line break and "Hello" leave "Hello".
                s = std::string(t.substr(nl + 1));
            } else if (auto first = t.find(' '); first != std::string_view::npos) {
                // Without a line break two words are dropped: "language English Hello there"
                // leaves "Hello there". With no second space, as in "language English", the text
                // stays whole.
                if (auto second = t.find(' ', first + 1); second != std::string_view::npos)
                    s = std::string(t.substr(second + 1));
            }
        }
    }
    // White space runs collapsed.
    std::string out;
    size_t i = 0;
    bool gap = false;
    while (i < s.size()) {
        if (size_t ws = textutil::white_space_length_at(s, i)) {
            // White space is only noted here and written before the next character, so leading and
            // trailing runs vanish and inner ones become one space: "  a \n b " gives "a b".
            gap = !out.empty();
            i += ws;
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += s[i++];
    }
    return out;
}

// ---- Wiring ----------------------------------------------------------------------

void mlx_spawn_sidecars(platform::framework::AppHandle& app, uint64_t session, const config::AppConfig& settings) {
    // Without an interpreter that runs them no plan is kept: the dictation
    // is finished by the local engine, as when no sidecar exists at all.
    if (!mlx::sidecars_available()) return;
    auto plan = mlx::MlxLazy::from_config(settings);
    if (!plan) {
        logging::warn("[mlx] no sidecars for dictation {}: {}", session, plan.error());
        return;
    }
    if (auto state = app.try_state<AppState>()) {
        // The lock covers just the copy into the state; the roles are started afterwards from the
        // local plan, with the lock released.
        std::lock_guard lock(state->mlx_plan_mutex);
        state->mlx_plan = *plan;
    }
    for (const auto& role : plan->roles())
        mlx::MlxLazy::spawn_role(std::string(role.repo), std::string(role.role), role.port);
}

void install_sidecar_hooks() {
    // Whether the sidecars can run here is found out once, off the start-up's path.
    (void)mlx::sidecars_available_known();
    auto& nb = finalize::neighbours::slots();
    nb.mlx_plan = [](const config::AppConfig& settings) -> std::expected<mlx::MlxLazy, std::string> {
        // The same check as in mlx_spawn_sidecars, but here the caller is told the reason instead
        // of getting a silent return.
        if (!mlx::sidecars_available()) return std::unexpected(std::string("python3 with mlx-audio not found"));
        return mlx::MlxLazy::from_config(settings);
    };
    nb.mlx_spawn_roles = [](const mlx::MlxLazy& plan) {
        for (const auto& role : plan.roles())
            mlx::MlxLazy::spawn_role(std::string(role.repo), std::string(role.role), role.port);
    };
    // A single quick probe, unlike the polling wait before a transcription; a client that cannot
    // be built counts as no answer.
    nb.mlx_answers_health = [](uint16_t port) {
        auto client = http::build_blocking_client(std::chrono::milliseconds(400), true, false);
        return client && mlx::answers_health(*client, port);
    };
    nb.mlx_transcribe = [](uint64_t id, uint16_t port, std::span<const float> samples,
                           const std::optional<std::string>& terms, const std::string& language) {
        return mlx_lazy_transcribe_port_dict(id, port, samples, terms, language);
    };
    nb.mlx_cleanup = [](uint64_t id, const std::string& text, const std::string& level,
                        const std::optional<std::string>& instruction, const std::optional<std::string>& dictionary) {
        return mlx_lazy_cleanup(id, text, level, instruction, dictionary);
    };
    // The plan passed in is ignored: the unload is not limited to that plan's roles.
    finalize::exit_hooks::slots().mlx_unload_all = [](const mlx::MlxLazy&) { mlx::MlxLazy::unload_all(); };
    auto& prepare = prepare_neighbours();
    // Copies the function installed above, so this line has to come after nb.mlx_plan is filled; a
    // later change to that slot does not reach this copy.
    prepare.plan = nb.mlx_plan;
    prepare.roles = [](const mlx::MlxLazy& plan) {
        std::vector<std::tuple<std::string, std::string, uint16_t>> out;
        // The tuple order of repo, role and port matches the parameters of spawn_role below.
        for (const auto& role : plan.roles()) out.emplace_back(std::string(role.repo), std::string(role.role), role.port);
        return out;
    };
    prepare.spawn_role = [](const std::string& repo, const std::string& role, uint16_t port) {
        mlx::MlxLazy::spawn_role(repo, role, port);
    };
    auto& profile = profile_neighbours();
    profile.find_python = [] { return mlx::find_python(); };
    profile.find_sidecar_script = [] { return mlx::find_sidecar_script(); };
    profile.reload_cleanup_profile = [] { reload_cleanup_profile(); };
    session_hooks().mlx_spawn_sidecars = [](platform::framework::AppHandle& app, uint64_t session,
                                            const config::AppConfig& settings) {
        mlx_spawn_sidecars(app, session, settings);
    };
}

}  // namespace app
