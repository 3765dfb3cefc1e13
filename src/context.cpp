/*
 * Builds the application's settings once and then answers page requests out of assets compiled
 * into the program. inner() runs detail::build() on a thread of its own and hands back the
 * finished Context, or ends the process if building throws. framework_context() wraps a shared
 * Context in two callbacks, one serving pages and one answering permission checks. serve() turns a
 * URL path into an asset name, unpacks the bytes through Assets, and adds the content type and,
 * for HTML, a policy header derived from the one stored in the Context. The Context is only read
 * while serving; per-request changes are made on copies.
 */
#include "context.h"

#include "context_icon.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>

#include "context_assets.h"
#include "logging.h"
#include "textunits.h"

namespace context {

namespace fw = platform::framework;

// ---- Version ----------------------------------------------------------------

namespace {

// Takes digits only and must use up the whole of `part`. Empty text, trailing characters, values
// beyond 64 bits and leading zeros all throw, so "0" passes while "01" does not. `whole` is used
// only for the error message.
uint64_t parse_number(std::string_view part, std::string_view whole) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0'))
        throw std::invalid_argument(fmt::format("invalid version `{}`", whole));
    return value;
}

}  // namespace

// Peels the text from the right. "1.2.3-rc.1+b-7" gives build "b-7", then pre "rc.1", then the
// numbers 1, 2 and 3. Throws std::invalid_argument unless three valid numbers remain.
Version parse_version(std::string_view text) {
    Version v;
    std::string_view rest = text;
    // The build part has to come off before the search for '-', because it may contain a dash
    // itself; in "1.2.3+b-7" the other order would cut inside "b-7".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    auto dot1 = rest.find('.');
    // When there is no first dot, npos is passed on, so the single check below covers both missing
    // dots.
    auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) throw std::invalid_argument(fmt::format("invalid version `{}`", text));
    v.major = parse_number(rest.substr(0, dot1), text);
    v.minor = parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), text);
    v.patch = parse_number(rest.substr(dot2 + 1), text);
    return v;
}

// ---- Embedded pages ---------------------------------------------------------

std::optional<std::string> Assets::get(std::string_view path) const {
    // The table is searched by names with a leading slash, so "index.html" and "/index.html" find
    // the same entry.
    const assets::Entry* entry = nullptr;
    if (path.starts_with('/')) {
        entry = assets::find(path);
    } else {
        std::string with_slash = "/";
        with_slash += path;
        entry = assets::find(with_slash);
    }
    if (!entry) return std::nullopt;

    std::string out(entry->size, '\0');
    // Goes in as the room available in `out` and comes back as the number of bytes written. It has
    // to equal the recorded size exactly, since a shorter result would leave zero bytes at the end
    // of the asset.
    size_t size = out.size();
    auto result = BrotliDecoderDecompress(entry->compressed_size, entry->data, &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->size)
        logging::panic(fmt::format("embedded asset {} does not decompress", entry->path));
    return out;
}

std::vector<std::string> Assets::csp_hashes(std::string_view) const {
    // No page has hashes of its own; every page gets the script hashes.
    auto hashes = assets::script_hashes();
    return {hashes.begin(), hashes.end()};
}

std::vector<std::string> Assets::paths() const {
    std::vector<std::string> out;
    for (const auto& e : assets::entries()) out.emplace_back(e.path);
    return out;
}

// ---- Building the context ---------------------------------------------------

namespace {

// In bytes: 8 * 1024 * 1024 = 8388608. The panic text in build_on_large_stack() states the same
// size in words, so change both together.
constexpr size_t kBuilderStack = 8 * 1024 * 1024;

fw::WindowConfig main_window() {
    fw::WindowConfig w;
    w.label = "main";
    w.page = "index.html";
    w.title = std::string(kProductName);
    w.title_hidden = true;
    w.width = 420;
    w.height = 640;
    w.min_width = 380;
    w.min_height = 520;
    w.center = false;
    w.visible = false;  // shown by the application once it is ready
    w.maximized = true;
    w.fullscreen = false;
    w.resizable = true;
    w.decorations = true;
    w.shadow = true;
    w.transparent = false;
    w.focus = true;
    w.always_on_top = false;
    w.skip_taskbar = true;
    w.content_protected = false;
    w.zoom_hotkeys = true;
    w.accept_first_mouse = false;
    // Closed, the window's page gives its memory back after a while; the
    // page keeps the screen it showed in its session storage.
    w.release_hidden_page_after_ms = 15000;
    return w;
}

// The policy every HTML page starts from. serve() looks up "script-src" and "style-src" by these
// exact names to add nonces and hashes, and header_value() writes the directives in the order
// given here.
std::vector<CspDirective> policy() {
    const std::string self = "'self'";
    return {
        {"default-src", {self}},
        {"script-src", {self}},
        {"style-src", {self, "'unsafe-inline'"}},
        {"connect-src", {self, std::string(kAppScheme) + ":", std::string(kAppSchemeHttp)}},
        {"img-src", {self, "data:", std::string(kAssetScheme) + ":", std::string(kAssetSchemeHttp)}},
        {"font-src", {self, "data:"}},
        {"media-src", {self, "blob:"}},
        {"object-src", {"'none'"}},
        {"frame-ancestors", {"'none'"}},
        {"base-uri", {self}},
    };
}

// Shared between build_on_large_stack() and its thread. It lives on the caller's stack and borrows
// the builder, which works because the caller joins the thread before returning. The thread fills
// either `result` or `error`.
struct BuilderJob {
    const std::function<Context()>* builder = nullptr;
    std::optional<Context> result;
    std::exception_ptr error;
};

// An exception leaving a thread's entry function would terminate the process at once, so it is
// caught, stored for the caller and reported here, while the thread still carries its "context"
// name.
void* run_builder(void* arg) {
    auto* job = static_cast<BuilderJob*>(arg);
    logging::set_thread_name("context");
    try {
        job->result.emplace((*job->builder)());
    } catch (...) {
        job->error = std::current_exception();
        logging::report_panic(job->error);
    }
    return nullptr;
}

}  // namespace

namespace detail {

Context build() {
    Context c;
    c.config.product_name = std::string(kProductName);
    c.config.identifier = std::string(kIdentifier);
    c.config.windows = {main_window()};
    c.config.security.csp = policy();
    c.config.build.frontend_dist = "../dist";
    c.config.bundle.targets = "all";
    c.config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
    c.config.bundle.external_binaries = {"binaries/whisper-cli", "binaries/whisper-server",
                                         "binaries/sherpa-onnx-server"};

    c.package.name = std::string(kProductName);
    // Throws on a malformed version constant; under inner() that ends the process through the
    // error path of build_on_large_stack().
    c.package.version = parse_version(kPackageVersion);
    c.package.authors = "Kelvor Voice Agent";
    c.package.description = "Voice dictation for macOS — speak anywhere, your words appear at the cursor";
    c.package.package_name = std::string(kPackageName);
    c.default_window_icon = std::vector<uint8_t>(kDefaultWindowIcon.begin(), kDefaultWindowIcon.end());

    c.acl = build_acl();
    return c;
}

// Blocks until the builder has finished, so the caller sees an ordinary synchronous call that
// merely runs with a bigger stack.
Context build_on_large_stack(const std::function<Context()>& builder) {
    BuilderJob job;
    job.builder = &builder;

    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    pthread_t thread{};
    if (started) {
        started = pthread_attr_setstacksize(&attr, kBuilderStack) == 0 &&
                  pthread_create(&thread, &attr, run_builder, &job) == 0;
        // The attributes matter only while the thread is being created, so they can go before the
        // join, whether or not creation worked.
        pthread_attr_destroy(&attr);
    }
    if (!started) logging::panic("unable to create thread with 8MiB stack");
    // Both fields of `job` may be read only after this; the join is the sole synchronisation with
    // the thread.
    pthread_join(thread, nullptr);

    if (job.error || !job.result) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        // _exit() skips the usual exit handlers and stream flushing, so the message is pushed out
        // by hand first.
        std::fflush(stderr);
        _exit(101);
    }
    return std::move(*job.result);
}

}  // namespace detail

// The temporary std::function made from detail::build lasts until this call returns, hence longer
// than the thread that uses it through a pointer.
Context inner() { return detail::build_on_large_stack(detail::build); }

// ---- Serving a request ------------------------------------------------------

namespace {

// Returns -1 for anything but a hex digit, which percent_decode() uses to recognise a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once, left to right: "%41" becomes 4 * 16 + 1 = 65, 'A', and "%2541" becomes "%41"
// without a second pass. An incomplete or malformed escape such as "%zz" is kept as written. Bytes
// are collected first and treated as UTF-8 only at the end, because one character may span several
// escapes.
std::string percent_decode(std::string_view in) {
    std::string bytes;
    bytes.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            bytes += in[i];
        }
    }
    return textunits::lossy_utf8(bytes);
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Binary formats recognised from their first bytes.
std::optional<std::string_view> sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return "image/gif";
    // A RIFF file has its four-byte size at offsets 4 to 7 and its format name at 8 to 11, hence
    // the minimum of 12 bytes; other RIFF files, such as WAV, fall through.
    if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (b.starts_with("wOF2"sv)) return "font/woff2";
    if (b.starts_with("wOFF"sv)) return "font/woff";
    // The sv suffix keeps the leading zero byte; as a plain C string this prefix would be empty
    // and match everything.
    if (b.starts_with("\0asm"sv)) return "application/wasm";
    if (b.starts_with("%PDF-"sv)) return "application/pdf";
    return std::nullopt;
}

// Only the last path segment counts, so "v1.2/about" has no extension and is text/html. Case is
// ignored, and an unknown extension also yields text/html.
std::string_view type_from_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string ext(name.substr(dot + 1));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
        {"svg", "image/svg+xml"},    {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},          {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},         {"otf", "font/otf"},           {"wasm", "application/wasm"},
        {"txt", "text/plain"},       {"csv", "text/csv"},           {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},        {"mp4", "video/mp4"},          {"pdf", "application/pdf"},
    };
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "text/html";
}

// Eight bytes of the system's random source as an unsigned decimal number.
std::string fresh_nonce() {
    uint64_t value = 0;
    auto* p = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    // getrandom() may deliver fewer bytes than asked for, so the loop continues where the last
    // call stopped.
    while (got < sizeof value) {
        ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Reached when the loop broke off early. The whole value is replaced, with one draw for the
    // upper 32 bits and another for the lower.
    if (got < sizeof value) {
        std::random_device device;
        value = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    return std::to_string(value);
}

// Replaces every occurrence of `placeholder` by one fresh nonce; the nonce,
// or none when the page has no placeholder.
std::optional<std::string> replace_nonce(std::string& text, std::string_view placeholder) {
    size_t at = text.find(placeholder);
    if (at == std::string::npos) return std::nullopt;
    std::string nonce = fresh_nonce();
    // The search resumes behind the inserted nonce: with a match at 50 and a 20-digit nonce it
    // goes on from 70. All occurrences share one nonce, so a single header entry covers them.
    for (; at != std::string::npos; at = text.find(placeholder, at + nonce.size()))
        text.replace(at, placeholder.size(), nonce);
    return nonce;
}

// Leaves the directive untouched when there is nothing to add. The nonce gets its quotes here,
// whereas hashes are inserted as they are and must already be quoted source expressions.
void extend(CspDirective& directive, const std::optional<std::string>& nonce, const std::vector<std::string>& hashes) {
    if (!nonce && hashes.empty()) return;
    auto& s = directive.sources;
    if (std::find(s.begin(), s.end(), "'self'") == s.end()) s.push_back("'self'");
    if (nonce) s.push_back(fmt::format("'nonce-{}'", *nonce));
    s.insert(s.end(), hashes.begin(), hashes.end());
}

// Joins name and sources with spaces and directives with "; ", for example "default-src 'self';
// script-src 'self'".
std::string header_value(const std::vector<CspDirective>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

}  // namespace

fw::AssetResponse serve(const Context& context, std::string_view raw, std::string_view origin) {
    // The framework hands over the URL's path; a query or fragment is not part of it.
    raw = raw.substr(0, raw.find_first_of("?#"));
    // The root path "/" becomes empty here and is served as index.html below. The query was cut
    // off before decoding, so an escaped "%3F" remains part of the name.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string requested = percent_decode(raw);
    if (requested.empty()) {
        requested = "index.html";
    } else if (requested.starts_with('/')) {
        requested.erase(0, 1);
    }

    std::string found = requested;
    std::optional<std::string> bytes = context.assets.get(found);
    if (!bytes) {
        // For "settings" this tries settings.html, then settings/index.html, then index.html, so a
        // path matching no asset still gets the main page.
        for (std::string next : {requested + ".html", requested + "/index.html", std::string("index.html")}) {
            logging::debug("Asset `{}` not found; fallback to {}", requested, next);
            bytes = context.assets.get(next);
            if (bytes) {
                found = std::move(next);
                break;
            }
        }
    }

    fw::AssetResponse response;
    if (!bytes) {
        // Only reachable with a table that lacks index.html.
        response.status = 404;
        response.content_type = "text/plain";
        return response;
    }

    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    if (ends_with(found, ".html")) {
        // A copy, since the nonces added below belong to this response alone and the shared
        // Context is const.
        auto directives = context.config.security.csp;
        if (context.config.security.per_page_policy_changes) {
            // Rewrites the body in place and returns the value for the header; both must carry the
            // same nonce or the browser will not accept the marked elements.
            auto script_nonce = replace_nonce(*bytes, assets::kScriptNoncePlaceholder);
            auto style_nonce = replace_nonce(*bytes, assets::kStyleNoncePlaceholder);
            std::vector<std::string> page_style_hashes;  // no page has any
            for (auto& d : directives) {
                if (d.name == "script-src") extend(d, script_nonce, context.assets.csp_hashes(found));
                if (d.name == "style-src") extend(d, style_nonce, page_style_hashes);
            }
        }
        response.headers.emplace_back("Content-Security-Policy", header_value(directives));
    }

    // Has to run before the body is moved out. The bytes decide first, and the extension counts
    // only when no signature matches.
    auto sniffed = sniff(*bytes);
    response.content_type = std::string(sniffed ? *sniffed : type_from_extension(requested));
    response.body = std::move(*bytes);
    return response;
}

// Both callbacks hold their own reference to the shared Context, which therefore stays alive as
// long as either of them does, even after the caller drops its pointer.
fw::Context framework_context(std::shared_ptr<const Context> context) {
    fw::Context out;
    out.product_name = context->config.product_name;
    out.identifier = context->config.identifier;
    out.windows = context->config.windows;
    if (context->default_window_icon) out.default_window_icon = *context->default_window_icon;
    out.serve = [context](std::string_view path, std::string_view origin) { return serve(*context, path, origin); };
    out.allowed = [context](std::string_view window, std::string_view key, std::string_view origin) {
        return allowed(context->acl, window, key, origin);
    };
    return out;
}

}  // namespace context
