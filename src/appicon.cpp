#include "appicon.h"

#include "config.h"
#include "logging.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace appicon {

namespace fs = std::filesystem;

namespace {

std::mutex g_cache_mutex;
std::map<std::string, std::optional<std::string>, std::less<>> g_cache;
std::function<std::optional<std::vector<uint8_t>>(const std::string&)> g_renderer;

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string base64(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return {};
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The desktop entry <id>.desktop in the user's and the system's data folders.
std::optional<fs::path> desktop_entry(const std::string& id) {
    if (id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
    std::vector<fs::path> dirs;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) dirs.emplace_back(home);
    else if (auto h = config::home_dir()) dirs.push_back(*h / ".local/share");
    std::string system = "/usr/local/share:/usr/share";
    if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) system = d;
    for (size_t pos = 0; pos <= system.size();) {
        const size_t colon = system.find(':', pos);
        const std::string dir = system.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    const std::string file = id.ends_with(".desktop") ? id : id + ".desktop";
    for (const auto& d : dirs) {
        std::error_code ec;
        const fs::path p = d / "applications" / file;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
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
    auto entry = desktop_entry(id);
    if (!entry) return std::nullopt;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry->c_str());
    if (!info) return std::nullopt;
    std::optional<std::vector<uint8_t>> out;
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));  // owned by info
    GtkIconTheme* theme = icon ? gtk_icon_theme_new() : nullptr;  // our own: used on this thread only
    GtkIconInfo* found =
        theme ? gtk_icon_theme_lookup_by_gicon(theme, icon, 32, GTK_ICON_LOOKUP_FORCE_SIZE) : nullptr;
    GdkPixbuf* pixbuf = found ? gtk_icon_info_load_icon(found, nullptr) : nullptr;
    if (pixbuf) {
        GdkPixbuf* sized = (gdk_pixbuf_get_width(pixbuf) == 32 && gdk_pixbuf_get_height(pixbuf) == 32)
                               ? GDK_PIXBUF(g_object_ref(pixbuf))
                               : gdk_pixbuf_scale_simple(pixbuf, 32, 32, GDK_INTERP_BILINEAR);
        if (sized && !gdk_pixbuf_get_has_alpha(sized)) {
            GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(sized, FALSE, 0, 0, 0);
            g_object_unref(sized);
            sized = with_alpha;
        }
        gchar* buffer = nullptr;
        gsize size = 0;
        if (sized && gdk_pixbuf_save_to_buffer(sized, &buffer, &size, "png", nullptr, nullptr) && buffer && size > 0)
            out = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
        g_free(buffer);
        if (sized) g_object_unref(sized);
        g_object_unref(pixbuf);
    }
    if (found) g_object_unref(found);
    if (theme) g_object_unref(theme);
    g_object_unref(info);
    return out;
}

std::optional<std::string> app_icon(std::string_view bundle_id) {
    const std::string id(trim(bundle_id));
    if (id.empty()) return std::nullopt;
    const auto dir = cache_dir();

    std::lock_guard lock(g_cache_mutex);
    if (auto it = g_cache.find(id); it != g_cache.end()) return it->second;

    std::optional<std::vector<uint8_t>> png;
    if (dir) {
        std::ifstream in(*dir / file_name(id), std::ios::binary);
        if (in) png = std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (!png) {
        png = g_renderer ? g_renderer(id) : render(id);
        if (png && dir) {
            std::error_code ec;
            fs::create_directories(*dir, ec);
            if (ec) {
                logging::warn("[appicon] could not make the icon cache dir: {}", ec.message());
            } else {
                std::ofstream out(*dir / file_name(id), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
                out.close();
                if (!out) logging::warn("[appicon] could not cache the icon for {}: {}", id, std::strerror(errno));
            }
        }
    }
    std::optional<std::string> answer;
    if (png) answer = "data:image/png;base64," + base64(*png);
    g_cache.emplace(id, answer);
    return answer;
}

void set_renderer_for_tests(std::function<std::optional<std::vector<uint8_t>>(const std::string&)> renderer) {
    std::lock_guard lock(g_cache_mutex);
    g_renderer = std::move(renderer);
}

void reset_for_tests() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.clear();
}

}  // namespace appicon
