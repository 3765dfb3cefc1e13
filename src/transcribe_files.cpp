// Study notes from the platform's agent chat, and the Markdown transcript
// files in the transcriptions folder.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app.h"
#include "config.h"
#include "http.h"
#include "jsonutil.h"
#include "textunits.h"
#include "textutil.h"
#include "transcribe.h"

namespace fs = std::filesystem;

namespace transcribe {

// Sent as the system message, with the transcript as the user message. The reply is never checked
// against these sections: whatever text comes back is trimmed and returned. The "## " headings sit
// at the same level as the "## Transcript" that document() writes below the notes.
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
// Doubles as a marker: generate_notes compares the error from agent_chat with this text to swap in
// its own wording, so both must keep using the constant.
constexpr std::string_view kEmptyReply = "the platform returned an empty reply";

// Decides what survives in a file name. Letters of any script, "_" and the three Unicode number
// classes stay, so "é" and "²" are kept, while "/", "." and spaces are not. A slug can therefore
// never hold a path separator.
bool keeps_char(UChar32 c) {
    if (c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The settings' reason to keep the transcript here, or none.
std::optional<std::string_view> skip_reason(config::AppMode mode, config::SttBackend backend) {
    // Local mode is tested first, so its sentence wins when an on-device engine is selected as
    // well.
    if (mode == config::AppMode::Local) return kSkipLocal;
    if (backend != config::SttBackend::OpenAiCompatible) return kSkipEngine;
    return std::nullopt;
}

}  // namespace

fs::path transcriptions_dir() {
    fs::path dir = config::persistent_data_dir() / "transcriptions";
    std::error_code ec;
    // A failure here is not reported. It shows up when write_new_transcript cannot open its
    // temporary file in the folder.
    fs::create_directories(dir, ec);
    return dir;
}

// Replaces each character that keeps_char refuses with one dash, without merging runs: "A/B:
// x.mp3" becomes "A-B--x-mp3". An empty title gives an empty slug.
std::string slug_of(std::string_view title) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(title.data());
    const int32_t n = static_cast<int32_t>(title.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT moves i past the character and sets c negative for ill-formed bytes, which thus
        // become a dash too. Kept characters are copied as their original bytes, from at up to i,
        // so the slug is valid UTF-8.
        if (c >= 0 && keeps_char(c)) out.append(title.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        else out += '-';
    }
    return out;
}

// Shortens a link to scheme, host and path, leaving out the user information, query and fragment.
// An authority of "u:p@q@host" is reduced to "host". Text without "://" only loses what follows
// the first "?" or "#".
std::string link_title(std::string_view link) {
    std::string_view rest = link;
    std::string out;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        out = rest.substr(0, scheme + 3);
        rest.remove_prefix(scheme + 3);
        // The authority ends at the path, the query or the fragment; the
        // user information is everything up to its last "@".
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        rest.remove_prefix(authority.size());
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        out += authority;
    }
    out += rest.substr(0, rest.find_first_of("?#"));
    return out;
}

// Only the slug gives way to the limit; the stamp and the tail stay whole. With a 15-byte stamp
// and copy 2, the tail "-2.md" makes 21 fixed bytes, so a limit of 255 leaves 234 for the slug. If
// the fixed part alone exceeds the limit, the slug is empty and the name is still too long.
std::string file_name(std::string_view stamp, std::string_view title, unsigned copy, std::size_t max_bytes) {
    std::string slug = slug_of(title);
    const std::string tail = copy > 1 ? fmt::format("-{}.md", copy) : std::string(".md");
    const std::size_t fixed = stamp.size() + 1 + tail.size();
    const std::size_t room = max_bytes > fixed ? max_bytes - fixed : 0;
    // Since room is below the slug's size here, slug[cut] is in range. If "é" fills bytes 9 and 10
    // and room is 10, byte 10 is a continuation byte, so the cut moves back to 9 and the whole
    // letter goes.
    if (slug.size() > room) {
        // Cut before the character the limit falls in (never inside one).
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(slug[cut]) & 0xC0) == 0x80) --cut;
        slug.resize(cut);
    }
    return fmt::format("{}-{}{}", stamp, slug, tail);
}

std::string stop_line(std::size_t end, std::size_t samples, std::string_view error) {
    return fmt::format("*The transcript stops here, at {} of {} — {}*", clock_text(end), clock_text(samples), error);
}

std::string document(std::string_view title, std::string_view stamp, std::size_t samples, std::string_view notes,
                     std::string_view transcript, std::string_view stop) {
    // The sample count is at 16 kHz: 1,440,000 samples / 16000 / 60 gives "1.5 min".
    std::string d = fmt::format("# {}\n\n*Transcribed {} · {:.1f} min audio*\n\n", title, stamp,
                                static_cast<double>(samples) / 16000.0 / 60.0);
    if (!notes.empty()) {
        d += notes;
        d += "\n\n---\n\n";
    }
    d += "## Transcript\n\n";
    d += transcript;
    d += "\n";
    if (!stop.empty()) {
        d += "\n";
        d += stop;
        d += "\n";
    }
    return d;
}

// The endpoint and the credential come from the caller's copy of the settings, but permission to
// send is decided by the app's live state just before the request goes out. Errors come back as
// sentences, and success is always non-empty text.
Result<std::string> agent_chat(platform::framework::AppHandle& app, const config::AppConfig& settings,
                               const std::string& system, const std::string& user) {
    const std::string endpoint = endpoint_of(settings);
    auto token = credential_for(endpoint);
    if (!token) return std::unexpected(fmt::format("not signed in — sign in to {} on the platform", "generate notes"));
    // The JSON library turns a braced list of string-keyed pairs into an object and other lists
    // into arrays, so the nesting here yields "messages" as an array of two objects. Changing the
    // braces can change the shape.
    nlohmann::json body = {{"messages",
                            {{{"content", system}, {"role", "system"}}, {{"content", user}, {"role", "user"}}}}};
    auto client = http::client_for(endpoint, 180, kMaxAgentReply);
    if (!client) return std::unexpected(client.error());
    http::Request req;
    req.method = "POST";
    req.url = endpoint + "/agent";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token->view())}};
    req.body = body.dump();
    // The quit drops a request under way.
    req.cancelled = job_cancelled;
    // Checked again right before sending: the user may have switched since.
    if (auto state = app.try_state<app::AppState>()) {
        const auto now = state->settings_copy();
        if (auto why = skip_reason(now.mode, now.sttBackend)) return std::unexpected(std::string(*why));
        if (!state->auth || !state->auth->status().signed_in) return std::unexpected(std::string("Sign in to use Cloud."));
    } else {
        return std::unexpected(std::string("Sign in to use Cloud."));
    }
    auto res = client->send(req);
    if (!res) return std::unexpected(no_answer(res.error()));
    if (res->status < 200 || res->status > 299) return std::unexpected(fmt::format("platform {}", status_text(res->status)));
    auto parsed = jsonutil::parse(res->body);
    if (!parsed) return std::unexpected(textutil::excerpt(parsed.error()));
    const nlohmann::json& j = *parsed;
    const auto ptr = nlohmann::json::json_pointer("/message/content");
    // The contains() test must come first: indexing a const value by a pointer that does not
    // resolve throws. A null or structured content counts as an empty reply.
    if (!j.contains(ptr) || !j[ptr].is_string()) return std::unexpected(std::string(kEmptyReply));
    // The notes are kept in the transcript's file: without controls.
    std::string notes(textutil::trim_white_space(textutil::writable_text(j[ptr].get_ref<const std::string&>())));
    if (notes.empty()) return std::unexpected(std::string(kEmptyReply));
    return notes;
}

std::expected<std::string, std::string> generate_notes(platform::framework::AppHandle& app,
                                                       const config::AppConfig& settings,
                                                       const std::string& transcript) {
    // Refuses early on the settings passed in, before any credential is looked up; agent_chat
    // repeats the test on the live ones.
    if (auto why = skip_reason(settings.mode, settings.sttBackend)) return std::unexpected(std::string(*why));
    auto notes = agent_chat(app, settings, std::string(NOTES_PROMPT), transcript);
    if (!notes) {
        if (notes.error() == kEmptyReply) return std::unexpected(std::string("the platform returned no notes"));
        return std::unexpected(notes.error());
    }
    return *notes;
}

// Returns the path the transcript ended up under, which may carry a copy number or a shortened
// slug.
Result<fs::path> write_new_transcript(const fs::path& dir, std::string_view stamp, std::string_view title,
                                      std::string_view doc) {
    auto failed = [](int err) { return std::unexpected(fmt::format("saving failed: {}", std::strerror(err))); };
    // The text goes to a temporary file first (short-named, so it fits
    // wherever the transcript will), then takes its name with link(), which
    // never replaces an existing file.
    static std::atomic<unsigned> serial{0};
    fs::path temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temp = dir / fmt::format(".transcript-{}-{}.tmp", ::getpid(), serial.fetch_add(1));
        // O_EXCL refuses a leftover file of the same name, and the next try takes a new serial
        // number.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return failed(errno);
    }
    if (fd < 0) return failed(EEXIST);
    for (std::size_t done = 0; done < doc.size();) {
        const ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close and unlink can overwrite it. A write of zero bytes is
            // treated as an I/O error, since retrying it could loop forever.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            return failed(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The text is flushed before any final name is linked to it, so the name does not appear ahead
    // of its contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed(err);
    }

    const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when there is no limit or it fails; 255 is used then.
    std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : 255;
    // With a 15-byte stamp this is 27, so a limit of 255 can shrink to 127, 63 and 31, but not to
    // 15.
    const std::size_t shortest = stamp.size() + 1 + 8 + 3;  // the stamp, a dash, a little of the slug, ".md"
    int err = EEXIST;
    for (unsigned copy = 1; copy <= 10000; ++copy) {
        const fs::path target = dir / file_name(stamp, title, copy, limit);
        if (::link(temp.c_str(), target.c_str()) == 0) {
            ::unlink(temp.c_str());
            return target;
        }
        err = errno;
        if (err != EEXIST && err != ENAMETOOLONG) {
            // Where the file system has no hard links: the name is claimed
            // with an empty file first, then the text renamed onto it.
            const int claim = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (claim >= 0) {
                ::close(claim);
                // The rename replaces the empty file just claimed and uses up the temporary name,
                // so nothing is left to unlink. If it fails, the claim is removed.
                if (::rename(temp.c_str(), target.c_str()) == 0) return target;
                err = errno;
                ::unlink(target.c_str());
                break;
            }
            // The claim's own error replaces the one from link(), so a taken name still moves on
            // to the next copy and a long one is still shortened.
            err = errno;
        }
        if (err == EEXIST) continue;
        // Some file systems take less than they say (encrypted home folders).
        if (err == ENAMETOOLONG && limit / 2 >= shortest) {
            limit /= 2;
            // Cancels the loop's increment, so the same copy number is tried again with the
            // shorter limit.
            --copy;
            continue;
        }
        break;
    }
    ::unlink(temp.c_str());
    return failed(err);
}

Result<fs::path> save_transcript(std::string_view title, std::size_t samples, std::string_view notes,
                                 std::string_view transcript, std::string_view stop) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // Local time as eight digits, a dash and six digits, so names sort by time. The same stamp
    // goes into the file name and the document's heading.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return write_new_transcript(transcriptions_dir(), stamp, title, document(title, stamp, samples, notes, transcript, stop));
}

// Always returns a message to show, never a failure: the error alone when no text was transcribed,
// otherwise the error plus where the text was saved or why it could not be.
std::string keep_partial(std::string_view title, std::size_t samples, const Partial& partial,
                         const std::string& error) {
    if (partial.text.empty()) return error;
    std::string message = error;
    if (!message.empty() && message.back() != '.') message += '.';
    // The file gets the error as it was given; the full stop added above is only for the message,
    // where another sentence follows.
    auto saved = save_transcript(title, samples, "", partial.text, stop_line(partial.end, samples, error));
    if (!saved) return fmt::format("{} What was transcribed before it could not be saved either ({}).", message, saved.error());
    return fmt::format("{} What was transcribed up to {} is saved in {}", message, clock_text(partial.end),
                       textunits::lossy_utf8(saved->string()));
}

}  // namespace transcribe
