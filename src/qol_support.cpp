/*
 * Builds the plain-text support report and puts it on the clipboard. build_support_info writes
 * settings and system facts line by line, then appends the end of the application log, which
 * log_tail has cut into records and redacted. Redaction works in layers: quoted values are
 * replaced, URLs in the remaining text lose credentials and query, and a last pass removes the
 * configured key and the device token from the finished text. Their order matters, because each
 * layer sees only what the one before it left.
 */
#include "qol_support.h"
#include "textutil.h"

#include "auth.h"
#include "data_commands.h"
#include "hooks.h"
#include "logging.h"
#include "models.h"
#include "platform/launcher.h"
#include "textunits.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>

namespace qol {

namespace fs = std::filesystem;

namespace {


// Counts code points rather than bytes, so the lengths given in place of redacted text match what
// a reader would count: "é" is 1, though it takes two bytes.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0, len; i < s.size(); i += len, ++n) textutil::decode_utf8_at(s, i, len);
    return n;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0, len; i < text.size(); i += len) {
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                else out.append(text.substr(i, len));
        }
    }
    return out + "\"";
}

// The first character must be a letter; digits, plus, minus and dot may follow. So "h2" passes and
// "2h" does not.
bool is_url_scheme(std::string_view text) {
    if (text.empty()) return false;
    const char f = text.front();
    if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))) return false;
    for (char c : text)
        if (!scheme_char(c)) return false;
    return true;
}

// Reduces a URL to prefix, host and path. After the prefix, "u:p@h/a?b" becomes "h/a", followed by
// a note that credentials were removed.
std::string sanitize_url(std::string_view text) {
    std::string cleaned;
    for (size_t i = 0, len; i < text.size(); i += len) {
        const char32_t c = textutil::decode_utf8_at(text, i, len);
        // Control characters go first, so that one placed inside the separator or the scheme
        // cannot keep the text from being recognised as a URL.
        if (c < 32 || (c >= 127 && c <= 159)) continue;
        cleaned.append(text.substr(i, len));
    }
    const std::string_view t = textutil::trim_white_space(cleaned);
    if (t.empty()) return "not set";
    std::string prefix;
    std::string_view rest;
    const size_t sep = t.find("://");
    if (sep != std::string_view::npos && is_url_scheme(t.substr(0, sep))) {
        prefix = std::string(t.substr(0, sep + 3));
        rest = t.substr(sep + 3);
    } else if (t.starts_with("//")) {
        prefix = "//";
        rest = t.substr(2);
    } else {
        // Text without a recognised prefix is not echoed, since no part of it can be told apart as
        // harmless; only its length is reported.
        return fmt::format("not a URL ({} chars, redacted)", char_count(t));
    }
    // npos is the largest size_t, so min turns "not found" into the full length.
    const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    bool credentials = false;
    // Searching only the authority leaves an @ in the path alone. The last one counts, because a
    // password may hold an @ itself: "u:p@q@h" leaves "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        credentials = true;
        rest = rest.substr(at + 1);
    }
    // Cuts the query and fragment, where access keys are often passed.
    rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    std::string out = prefix + std::string(rest);
    if (credentials) out += " (credentials removed)";
    return out;
}

// Replaces each stretch around a "://" with what sanitize_url makes of it and copies the rest.
// Every round moves past the mark it found, so the loop ends.
std::string redact_urls(std::string_view text) {
    std::string out;
    while (true) {
        const size_t mark = text.find("://");
        if (mark == std::string_view::npos) {
            out.append(text);
            return out;
        }
        // Walks back over scheme characters only, so punctuation before the URL, such as an
        // opening bracket, stays in the text.
        size_t k = mark;
        while (k > 0 && scheme_char(text[k - 1])) --k;
        size_t start;
        if (k < mark && is_url_scheme(text.substr(k, mark - k))) {
            start = k;
        } else {
            // With no valid scheme before the mark, the whole word back to the last white space is
            // taken, and sanitize_url then hides it entirely. The scan runs forward from the front
            // because white space may be a multi-byte character.
            start = 0;
            for (size_t i = 0, len; i < mark; i += len)
                if (textutil::is_white_space(textutil::decode_utf8_at(text, i, len))) start = i + len;
        }
        size_t end = text.size();
        for (size_t i = mark + 3, len; i < text.size(); i += len)
            if (textutil::is_white_space(textutil::decode_utf8_at(text, i, len))) {
                end = i;
                break;
            }
        out.append(text.substr(0, start));
        out += sanitize_url(text.substr(start, end - start));
        text = text.substr(end);
    }
}

// A '0' in the shape stands for any digit and the other characters must match exactly. Values are
// not range-checked, so "99-99 99:99:99.999" passes, and text after the 18 characters does not
// matter.
bool is_record_start(std::string_view line) {
    static constexpr std::string_view kShape = "00-00 00:00:00.000";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == '0') {
            if (line[i] < '0' || line[i] > '9') return false;
        } else if (line[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

namespace {

// Quoted values taken out of one record; `open` when it ends inside a quote.
std::string redact_record(std::string_view text, bool& open) {
    std::string out;
    open = false;
    while (true) {
        size_t opener = std::string_view::npos;
        char quote = 0;
        // Keeps the earliest opener of the three kinds, since a quote character inside another
        // quoted value does not open one.
        auto consider = [&](size_t pos, char q) {
            if (pos != std::string_view::npos && (opener == std::string_view::npos || pos < opener)) {
                opener = pos;
                quote = q;
            }
        };
        consider(text.find('"'), '"');
        consider(text.find('`'), '`');
        // A single quote opens a value only right after an equals sign; otherwise the apostrophe
        // in "don't" would start one. The position is moved by one so that the equals sign stays
        // in the plain text.
        if (size_t eq = text.find("='"); eq != std::string_view::npos) consider(eq + 1, '\'');
        if (opener == std::string_view::npos) {
            out += redact_urls(text);
            return out;
        }
        out += redact_urls(text.substr(0, opener));
        size_t closer = opener + 1;
        while (true) {
            closer = text.find(quote, closer);
            // Only double quotes honour a backslash: a quote directly after one belongs to the
            // value, and the search goes on behind it.
            if (closer == std::string_view::npos || quote != '"' || text[closer - 1] != '\\') break;
            ++closer;
        }
        if (closer == std::string_view::npos) {
            out += quote;
            out += "[redacted]";
            // The rest of the text is dropped here, and the flag tells log_tail to add another
            // line and try again.
            open = true;
            return out;
        }
        out += quote;
        out += fmt::format("[redacted {} chars]", char_count(text.substr(opener + 1, closer - opener - 1)));
        out += quote;
        text = text.substr(closer + 1);
    }
}

}  // namespace

// Returns up to 30 redacted lines from the end of the log, or none when it cannot be opened or
// holds no record header in the part read.
std::vector<std::string> log_tail(const fs::path& app_log) {
    auto opened = config::open_regular(app_log, O_RDONLY);
    if (!opened) return {};
    const int fd = *opened;
    struct stat st {};
    const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    // Reads at most the last 64 KiB: a file of 100000 bytes is read from offset 34464.
    const off_t start = size < 65536 ? 0 : size - 65536;
    std::string raw(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::pread(fd, raw.data() + got, raw.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // End of file can come early when the log shrinks after fstat. The buffer is then cut to
        // what was really read.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    raw.resize(got);
    // The cut can fall inside a multi-byte character, so the bytes are made valid UTF-8 before
    // anything decodes them.
    const std::string text = textunits::lossy_utf8(raw);

    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // When reading began mid-file, the first line is probably only the end of one.
    if (start > 0 && lines.size() > 1) lines.erase(lines.begin());

    size_t first = 0;
    while (first < lines.size() && !is_record_start(lines[first])) ++first;
    if (first == lines.size()) {
        logging::warn("[qol] no log record header in the app.log tail — the support info carries none of it");
        return {};
    }
    std::vector<std::string> out;
    if (first > 0) out.push_back("[redacted: the rest of an earlier log record]");
    for (size_t i = first; i < lines.size();) {
        std::string record = lines[i++];
        while (i < lines.size() && !is_record_start(lines[i])) record += "\n" + lines[i++];
        bool open = false;
        std::string redacted = redact_record(record, open);
        // A quoted value may span lines, even lines that look like a header, so lines are added
        // until the quote closes or the log ends. Each try redacts the whole record again from its
        // start, because the earlier result has already lost the open value.
        while (open && i < lines.size()) {
            record += "\n" + lines[i++];
            redacted = redact_record(record, open);
        }
        // Split again so that the limit below counts lines, not records.
        for (size_t pos = 0;;) {
            size_t nl = redacted.find('\n', pos);
            out.push_back(redacted.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    // Trimmed only after redaction. Cutting earlier could remove an opening quote and leave the
    // value behind it looking like plain text.
    if (out.size() > 30) out.erase(out.begin(), out.end() - 30);
    return out;
}

std::string system_description() {
    // The desktop's own release file names the system here.
    std::ifstream in("/etc/os-release");
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.starts_with("PRETTY_NAME=")) {
            // 12 is the length of "PRETTY_NAME=". The size test below keeps a lone quote character
            // from being taken as both the opening and the closing one.
            name = line.substr(12);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        }
    }
    struct utsname u {};
    const bool have_uname = ::uname(&u) == 0;
    if (name.empty() && !have_uname) return "Linux (unknown)";
    if (name.empty()) name = "Linux";
    return have_uname ? fmt::format("{} ({})", name, u.release) : name;
}

namespace {

// On the two named targets this is what the program was built for; elsewhere it is what the
// running kernel reports.
std::string architecture() {
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}

// Takes every occurrence of a secret out of the text.
void scrub(std::string& text, std::string_view secret) {
    if (secret.size() < 4) return;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
        text.replace(pos, secret.size(), "[redacted]");
}

}  // namespace

// Collects the report in one string so that the final scrub covers all of it, log lines included.
// A line added later must go in before that step.
std::string build_support_info(const config::AppConfig& c, bool login_item) {
    std::string r;
    auto line = [&r](std::string s) {
        r += s;
        r += '\n';
    };
    line(fmt::format("Tovira {} ({})", data::kVersion, data::kBuildProfile));
    // The divisor is 2 to the power of 30, so the figure is in binary gigabytes.
    line(fmt::format("System: {} · {} · {:.1f} GB RAM", system_description(), architecture(),
                     static_cast<double>(config::total_ram_bytes()) / 1073741824.0));
    line(fmt::format("Backend: {} · model: {} · streaming: {} ({})", config::backend_name(c.sttBackend), c.model,
                     bool_text(c.streaming), c.streamingModel));
    line(fmt::format("Beautify: {} · cleanup model: {} · style: {} · language: {} · continuation: {}",
                     bool_text(c.cleanupEnabled), c.cleanupModel, c.style, c.language,
                     bool_text(c.continuationEnabled)));
    // The noise value is rounded before the cast, which would otherwise cut a product such as
    // 28.999 down to 28.
    line(fmt::format("Capture: hotkey {} · mic gain {:.2f}× · noise {}% · silence timeout {:.1f}s · auto-stop {}",
                     c.hotkey, c.micGain, static_cast<long long>(std::round(c.vadSensitivity * 100.0f)),
                     c.vadTimeoutSecs, bool_text(c.silenceAutoStop)));
    line(fmt::format("QoL: sounds {} (start {} / stop {} @ {:.0f}%) · mute while recording {} · media auto-pause {}",
                     bool_text(c.soundsEnabled), debug_quoted(c.startSound), debug_quoted(c.stopSound),
                     c.soundVolume * 100.0, bool_text(c.muteSystemAudio), bool_text(c.mediaAutoPause)));
    line(fmt::format("Rewrite model: {}", debug_quoted(c.assistantModel.empty() ? "platform default" : c.assistantModel)));
    line(fmt::format("API endpoint: {} · key: {}", sanitize_url(c.openaiEndpoint),
                     c.openaiApiKey.empty() ? "not set" : "set (redacted)"));
    line(fmt::format("Launch at login: {} · Accessibility trusted: {} · media now-playing: {}", bool_text(login_item),
                     bool_text(hooks::accessibility_trusted()), bool_text(hooks::media_is_playing())));
    // Only the number of entries is given, not the words themselves.
    line(fmt::format("Dictionary entries: {}", hooks::dictionary_entry_count()));
    line(fmt::format("Selected model files: {}",
                     models::is_downloaded(c.model, config::models_dir()) ? "present" : "MISSING"));
    line(fmt::format("Config: {}", config::config_path().string()));
    config::migrate_into_persistent("dictation.jsonl");
    const fs::path data_dir = config::persistent_data_dir();
    const fs::path dictations = data_dir / "dictation.jsonl";
    std::error_code ec;
    // On failure, for instance when there is no dictation log yet, file_size returns the largest
    // value of its type, so ec is tested below and 0.0 KB printed.
    const auto bytes = fs::file_size(dictations, ec);
    line(fmt::format("Data dir: {} · dictation log: {} ({:.1f} KB)", data_dir.string(), dictations.string(),
                     ec ? 0.0 : static_cast<double>(bytes) / 1024.0));
    const fs::path app_log = data_dir / "app.log";
    line(fmt::format("--- app.log (last 30 lines: {}) ---", app_log.string()));
    for (auto& l : log_tail(app_log)) line(std::move(l));

    // Whatever the redaction above missed, the key and the device token never
    // leave in the report.
    scrub(r, c.openaiApiKey);
    if (auto token = auth::current_device_token()) scrub(r, token->view());
    return r;
}

}  // namespace qol

#include "tray.h"

namespace qol {

// The error text is worded for the user. The log receives only the length of the report, not its
// content.
std::expected<std::string, std::string> copy_support_info(const config::AppConfig& settings) {
    const std::string report = build_support_info(settings, tray::is_auto_start_enabled());
    if (!hooks::clipboard_set_text(report))
        return std::unexpected(std::string("The clipboard couldn’t be written. Try again."));
    logging::info("[qol] support info copied to clipboard ({} chars)", char_count(report));
    return std::string("✓ Support info copied — paste it anywhere");
}

}  // namespace qol
