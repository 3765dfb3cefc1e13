// Study notes from the platform's agent chat, and the Markdown transcript
// files in the transcriptions folder.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "app.h"
#include "config.h"
#include "http.h"
#include "textutil.h"
#include "transcribe.h"

namespace fs = std::filesystem;

namespace transcribe {

const std::string_view NOTES_PROMPT =
    "You create study-ready notes from a transcription. Output ONLY markdown with exactly these sections:\n"
    "## Summary\n"
    "(3-6 sentences capturing the substance)\n"
    "## Key points\n"
    "(- bullets, the most important facts/claims/decisions)\n"
    "## Action items\n"
    "(- bullets, each starting with an owner or verb; 'none' if there are none)\n"
    "Preserve the speaker's meaning; never invent content.";

namespace {

constexpr std::string_view kSkipLocal = "notes run on the Tovira platform, and On-device mode keeps the transcript on this Mac";
constexpr std::string_view kSkipEngine =
    "notes run on the Tovira platform, and the transcript stays on this Mac while an on-device STT engine is selected";
constexpr std::string_view kEmptyReply = "the platform returned an empty reply";

bool keeps_char(UChar32 c) {
    if (c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The settings' reason to keep the transcript here, or none.
std::optional<std::string_view> skip_reason(config::AppMode mode, config::SttBackend backend) {
    if (mode == config::AppMode::Local) return kSkipLocal;
    if (backend != config::SttBackend::OpenAiCompatible) return kSkipEngine;
    return std::nullopt;
}

}  // namespace

fs::path transcriptions_dir() {
    fs::path dir = config::persistent_data_dir() / "transcriptions";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::string slug_of(std::string_view title) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(title.data());
    const int32_t n = static_cast<int32_t>(title.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c >= 0 && keeps_char(c)) out.append(title.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        else out += '-';
    }
    return out;
}

std::string file_name(std::string_view stamp, std::string_view title) {
    return fmt::format("{}-{}.md", stamp, slug_of(title));
}

std::string document(std::string_view title, std::string_view stamp, std::size_t samples, std::string_view notes,
                     std::string_view transcript) {
    std::string d = fmt::format("# {}\n\n*Transcribed {} · {:.1f} min audio*\n\n", title, stamp,
                                static_cast<double>(samples) / 16000.0 / 60.0);
    if (!notes.empty()) {
        d += notes;
        d += "\n\n---\n\n";
    }
    d += "## Transcript\n\n";
    d += transcript;
    d += "\n";
    return d;
}

Result<std::string> agent_chat(platform::framework::AppHandle& app, const config::AppConfig& settings,
                               const std::string& system, const std::string& user) {
    const std::string endpoint = endpoint_of(settings);
    auto token = credential_for(endpoint);
    if (!token) return std::unexpected(fmt::format("not signed in — sign in to {} on the platform", "generate notes"));
    nlohmann::json body = {{"messages",
                            {{{"content", system}, {"role", "system"}}, {{"content", user}, {"role", "user"}}}}};
    auto client = http::client_for(endpoint, 180);
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.method = "POST";
    req.url = endpoint + "/agent";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token->view())}};
    req.body = body.dump();
    // Checked again right before sending: the user may have switched since.
    if (auto state = app.try_state<app::AppState>()) {
        const auto now = state->settings_copy();
        if (auto why = skip_reason(now.mode, now.sttBackend)) return std::unexpected(std::string(*why));
        if (!state->auth || !state->auth->status().signed_in) return std::unexpected(std::string("Sign in to use Cloud."));
    } else {
        return std::unexpected(std::string("Sign in to use Cloud."));
    }
    auto res = client->send(req);
    if (!res)
        return std::unexpected(
            fmt::format("Couldn’t reach Tovira. Check your internet connection. ({})", res.error().with_causes()));
    if (res->status < 200 || res->status > 299) return std::unexpected(fmt::format("platform {}", status_text(res->status)));
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(res->body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const auto ptr = nlohmann::json::json_pointer("/message/content");
    if (!j.contains(ptr) || !j[ptr].is_string()) return std::unexpected(std::string(kEmptyReply));
    std::string notes(textutil::trim_white_space(j[ptr].get<std::string>()));
    if (notes.empty()) return std::unexpected(std::string(kEmptyReply));
    return notes;
}

std::expected<std::string, std::string> generate_notes(platform::framework::AppHandle& app,
                                                       const config::AppConfig& settings,
                                                       const std::string& transcript) {
    if (auto why = skip_reason(settings.mode, settings.sttBackend)) return std::unexpected(std::string(*why));
    auto notes = agent_chat(app, settings, std::string(NOTES_PROMPT), transcript);
    if (!notes) {
        if (notes.error() == kEmptyReply) return std::unexpected(std::string("the platform returned no notes"));
        return std::unexpected(notes.error());
    }
    return *notes;
}

Result<fs::path> save_transcript(std::string_view title, std::size_t samples, std::string_view notes,
                                 std::string_view transcript) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path path = transcriptions_dir() / file_name(stamp, title);
    const std::string doc = document(title, stamp, samples, notes, transcript);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("saving failed: {}", std::strerror(errno)));
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("saving failed: {}", std::strerror(errno ? errno : EIO)));
    return path;
}

}  // namespace transcribe
