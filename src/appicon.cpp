/*
 * Turns an application identifier into a data URL holding its icon as base64 PNG. A request is
 * trimmed, then looked up in a process-wide map, then as a file in the cache folder, and then
 * rendered; a fresh rendering is written back to disk. Whatever comes out is put in the map,
 * failure included, so an identifier without an icon is not rendered again until the map is
 * cleared.
 */
#include "appicon.h"

#include "config.h"
#include "logging.h"
#include "platform/app_icons.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace appicon {

namespace fs = std::filesystem;

namespace {

std::mutex g_cache_mutex;
std::map<std::string, std::optional<std::string>, std::less<>> g_cache;

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
// hence the extra byte. Four input bytes need 4 * 2 + 1 = 9; the resize then cuts the text to 8.
std::string base64(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return {};
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

std::string file_name(std::string_view id) {
    std::string out;
    for (size_t i = 0; i < id.size();) {
        const auto b = static_cast<unsigned char>(id[i]);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_') {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The lead byte gives the length of a UTF-8 sequence, so a multi-byte character becomes
        // one underscore: 0xC3 >> 5 is 6, so two bytes are skipped. A stray continuation byte
        // counts as one.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        i += std::min(n, id.size() - i);
        out += '_';
    }
    return out + ".png";
}

std::optional<fs::path> cache_dir() {
    auto home = config::home_dir();
    if (!home) return std::nullopt;
    return *home / "Library/Caches/com.kelvor.voice-agent/app-icons";
}

std::optional<std::vector<uint8_t>> render(const std::string& id) {
    auto source = platform::app_icons::system();
    if (!source) return std::nullopt;
    return source->png(id, 32);
}

std::optional<std::string> app_icon(std::string_view bundle_id) {
    const std::string id(trim(bundle_id));
    if (id.empty()) return std::nullopt;
    const auto dir = cache_dir();

    // Held through the disk read and the rendering, so two callers asking for the same identifier
    // render it once.
    std::lock_guard lock(g_cache_mutex);
    if (auto it = g_cache.find(id); it != g_cache.end()) return it->second;

    std::optional<std::vector<uint8_t>> png;
    if (dir) {
        if (auto bytes = config::read_file(*dir / file_name(id)))
            png = std::vector<uint8_t>(bytes->begin(), bytes->end());
    }
    if (!png) {
        png = render(id);
        if (png && dir) {
            std::error_code ec;
            fs::create_directories(*dir, ec);
            if (ec) {
                logging::warn("[appicon] could not make the icon cache dir: {}", ec.message());
            } else {
                std::ofstream out(*dir / file_name(id), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
                out.close();
                // Closing flushes the stream, so a late write error shows here. It costs only the
                // disk copy; the caller still gets the icon.
                if (!out) logging::warn("[appicon] could not cache the icon for {}: {}", id, std::strerror(errno));
            }
        }
    }
    std::optional<std::string> answer;
    if (png) answer = "data:image/png;base64," + base64(*png);
    g_cache.emplace(id, answer);
    return answer;
}

void reset_for_tests() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
}

}  // namespace appicon
