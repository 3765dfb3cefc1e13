#include "platform/backspace.h"
#include "textunits.h"

#include <glib.h>
#include <pango/pango.h>

#include <string>
#include <vector>

namespace platform::backspace {

namespace {

// Code points looked at around the end: the clusters there depend on
// nothing further back (a run of regional indicators aside, which is
// followed to its start).
constexpr glong kBackspaceContext = 128;

bool is_regional_indicator(gunichar c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// GTK's Backspace (GtkEntry, GtkTextView, GTK 4's GtkText): the cluster
// before the cursor goes; when Pango's `backspace_deletes_character` holds
// at the cursor, the cluster decomposed (NFD) comes back without its last
// character, so each press takes one character. A CR LF pair goes whole.
std::size_t gtk_presses(std::string text) {
    std::size_t presses = 0;
    PangoLanguage* language = pango_language_get_default();
    std::vector<PangoLogAttr> attrs;
    while (!text.empty()) {
        // The end of the text, from a start where clusters begin.
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        glong back = 0;
        const char* from = end;
        while (from > begin) {
            const char* before = g_utf8_find_prev_char(begin, from);
            if (!before) break;
            if (back >= kBackspaceContext && !is_regional_indicator(g_utf8_get_char(before))) break;
            from = before;
            ++back;
        }
        const glong n = g_utf8_strlen(from, end - from);
        attrs.assign(std::size_t(n) + 1, PangoLogAttr{});
        pango_get_log_attrs(from, int(end - from), -1, language, attrs.data(), int(n + 1));
        glong prev = n - 1;
        while (prev > 0 && !attrs[std::size_t(prev)].is_cursor_position) --prev;
        const char* cut = g_utf8_offset_to_pointer(from, prev);
        const std::string cluster(cut, end);
        const bool one_character = attrs[std::size_t(n)].backspace_deletes_character;
        text.resize(std::size_t(cut - begin));
        if (one_character && cluster != "\r\n") {
            if (gchar* nfd = g_utf8_normalize(cluster.data(), gssize(cluster.size()), G_NORMALIZE_NFD)) {
                const glong len = g_utf8_strlen(nfd, -1);
                if (len > 1) text.append(nfd, std::size_t(g_utf8_offset_to_pointer(nfd, len - 1) - nfd));
                g_free(nfd);
            }
        }
        ++presses;
    }
    return presses;
}

bool is_gtk_toolkit(std::string_view toolkit) {
    return toolkit.size() == 3 && g_ascii_strncasecmp(toolkit.data(), "gtk", 3) == 0;
}

}  // namespace

std::optional<std::size_t> presses_for(std::string_view toolkit, std::string_view utf8) {
    if (!is_gtk_toolkit(toolkit)) return std::nullopt;
    // GLib's text functions end a text at a NUL byte.
    if (!textunits::is_utf8(utf8) || utf8.find('\0') != std::string_view::npos) return std::nullopt;
    return gtk_presses(std::string(utf8));
}

}  // namespace platform::backspace
