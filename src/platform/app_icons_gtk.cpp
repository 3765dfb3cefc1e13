// Application icons from desktop entries and the GTK icon theme.
#include "platform/app_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::app_icons {

namespace fs = std::filesystem;

namespace {

// The user's home folder: $HOME, else the account's entry.
std::optional<fs::path> home_dir() {
    // An empty HOME counts as unset.
    if (const char* env = std::getenv("HOME"); env && *env) return fs::path(env);
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes then serve as the buffer.
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so found must be tested as well.
    // pw_dir points into buf, hence the copy into a path before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// The desktop entry <id>.desktop in the user's and the system's data folders.
std::optional<fs::path> desktop_entry(const std::string& id) {
    // The id becomes a file name, so one with a slash is refused: it could lead out of the
    // applications folder.
    if (id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
    std::vector<fs::path> dirs;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) dirs.emplace_back(home);
    else if (auto h = home_dir()) dirs.push_back(*h / ".local/share");
    std::string system = "/usr/local/share:/usr/share";
    if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) system = d;
    // Splits at colons and skips empty parts: "/a::/b" gives "/a" at 0, nothing at 3 and "/b" at
    // 4, where no further colon ends the loop.
    for (size_t pos = 0; pos <= system.size();) {
        const size_t colon = system.find(':', pos);
        const std::string dir = system.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    // Both "foo" and "foo.desktop" lead to foo.desktop.
    const std::string file = id.ends_with(".desktop") ? id : id + ".desktop";
    // The user's folder comes first, so an entry there wins over a system one of the same name.
    // The error_code overload makes an unreadable folder a miss instead of an exception.
    for (const auto& d : dirs) {
        std::error_code ec;
        const fs::path p = d / "applications" / file;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

class GtkIconSource final : public IconSource {
public:
    std::optional<std::vector<uint8_t>> png(const std::string& id, int size) override {
        // Each later step runs only if the one before gave something; a failure leaves out empty
        // and still reaches the releases at the end.
        if (size <= 0) return std::nullopt;
        auto entry = desktop_entry(id);
        if (!entry) return std::nullopt;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry->c_str());
        if (!info) return std::nullopt;
        std::optional<std::vector<uint8_t>> out;
        GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));          // owned by info
        GtkIconTheme* theme = icon ? gtk_icon_theme_new() : nullptr;  // our own: used on this thread only
        GtkIconInfo* found =
            theme ? gtk_icon_theme_lookup_by_gicon(theme, icon, size, GTK_ICON_LOOKUP_FORCE_SIZE) : nullptr;
        GdkPixbuf* pixbuf = found ? gtk_icon_info_load_icon(found, nullptr) : nullptr;
        if (pixbuf) {
            // The loaded icon can differ from the size asked, so it is checked. Both branches
            // yield a reference of our own, which lets sized and pixbuf be released separately
            // below.
            GdkPixbuf* sized = (gdk_pixbuf_get_width(pixbuf) == size && gdk_pixbuf_get_height(pixbuf) == size)
                                   ? GDK_PIXBUF(g_object_ref(pixbuf))
                                   : gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
            if (sized && !gdk_pixbuf_get_has_alpha(sized)) {
                // Returns a new pixbuf, so the old one is released here. FALSE means that no
                // colour is turned transparent: the picture stays opaque and merely gains the
                // channel.
                GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(sized, FALSE, 0, 0, 0);
                g_object_unref(sized);
                sized = with_alpha;
            }
            gchar* buffer = nullptr;
            gsize length = 0;
            if (sized && gdk_pixbuf_save_to_buffer(sized, &buffer, &length, "png", nullptr, nullptr) && buffer &&
                length > 0)
                out = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffer),
                                           reinterpret_cast<uint8_t*>(buffer) + length);
            // Runs after a failed save too, since g_free accepts null; the bytes were already
            // copied into out.
            g_free(buffer);
            if (sized) g_object_unref(sized);
            g_object_unref(pixbuf);
        }
        if (found) g_object_unref(found);
        if (theme) g_object_unref(theme);
        // Released after the lookup and drawing, because icon is borrowed from it.
        g_object_unref(info);
        return out;
    }
};

}  // namespace

std::shared_ptr<IconSource> make_gtk() { return std::make_shared<GtkIconSource>(); }

}  // namespace platform::app_icons
