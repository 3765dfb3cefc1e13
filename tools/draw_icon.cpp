// Draws the product mark: five rounded bars of a voice level meter, the
// middle one tallest, inside a ring.
//
//   draw_icon OUTPUT.png       the window icon, black on white, 32 x 32
//                              (checked in as icons/32x32.png)
//   draw_icon --tray DIR       the menu-bar icons, black on transparency,
//                              44 x 44: DIR/idle.png (the mark),
//                              DIR/listening.png (the mark with a dot at its
//                              lower right), DIR/writing.png (the mark at
//                              reduced opacity); src/tray_icons.cpp holds
//                              them as bytes
//
// Run it again only to change the mark.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The mark in a square of `size` pixels, in the current source colour.
void draw_mark(cairo_t* cr, double size) {
    cairo_save(cr);
    cairo_scale(cr, size / 32.0, size / 32.0);
    cairo_set_line_width(cr, 2.5);
    cairo_arc(cr, 16, 16, 13.75, 0, 2 * M_PI);
    cairo_stroke(cr);
    // The bars: centre x and half height; each is 2.5 px wide with round ends.
    const double bars[][2] = {{9.0, 2.5}, {12.5, 5.0}, {16.0, 8.0}, {19.5, 5.0}, {23.0, 2.5}};
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (const auto& [x, half] : bars) {
        cairo_move_to(cr, x, 16 - half);
        cairo_line_to(cr, x, 16 + half);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

bool write(cairo_surface_t* surface, const std::string& path) {
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "draw_icon: %s: %s\n", path.c_str(), cairo_status_to_string(status));
        return false;
    }
    return true;
}

bool window_icon(const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    draw_mark(cr, 32);
    cairo_destroy(cr);
    const bool ok = write(surface, path);
    cairo_surface_destroy(surface);
    return ok;
}

// One menu-bar icon. The mark fills the square but for a 2 px margin, room
// for the outline the item's pixmaps draw around it.
bool tray_icon(const std::string& path, const char* state) {
    constexpr int kSize = 44;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    const bool writing = std::strcmp(state, "writing") == 0;
    cairo_set_source_rgba(cr, 0, 0, 0, writing ? 0.5 : 1.0);
    cairo_translate(cr, 2, 2);
    draw_mark(cr, kSize - 4);
    if (std::strcmp(state, "listening") == 0) {
        // A dot at the lower right, cut out of the ring by a clear margin.
        const double cx = kSize - 4 - 7, cy = kSize - 4 - 7;
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_arc(cr, cx, cy, 9, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_arc(cr, cx, cy, 6.5, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    const bool ok = write(surface, path);
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--tray") == 0) {
        const std::string dir = argv[2];
        for (const char* state : {"idle", "listening", "writing"})
            if (!tray_icon(dir + "/" + state + ".png", state)) return 1;
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icon OUTPUT.png | draw_icon --tray DIR\n");
        return 2;
    }
    return window_icon(argv[1]) ? 0 : 1;
}
