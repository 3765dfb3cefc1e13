// Draws the product mark, black on white, as a 32 x 32 PNG: five rounded
// bars of a voice level meter, the middle one tallest, inside a black ring.
// The result is checked in as icons/32x32.png; run this again only to change
// the mark.
//
//   draw_icon OUTPUT.png
#include <cairo.h>

#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icon OUTPUT.png\n");
        return 2;
    }
    constexpr int kSize = 32;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    cairo_set_source_rgb(cr, 0, 0, 0);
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

    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "draw_icon: %s\n", cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
