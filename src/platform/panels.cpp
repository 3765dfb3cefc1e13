/*
 * Builds panels out of views driven by key and value properties, and reports what a panel shows. A
 * base view records properties, children and an action behind a lock; the GTK view records first,
 * then applies the value to its widget, reading back other keys where settings depend on each
 * other. Kits make the views and run delayed jobs, on GTK's main loop or, in the recording kit, on
 * a clock moved by hand. The inspection functions go through the view interface, so they treat
 * both sorts of view alike. GTK work belongs on the main loop's thread.
 */
#include "platform/panels.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace platform::panels {

namespace {

// Keeps what it is given and draws nothing. Setters and getters copy or move values under
// `record_mutex_`, so no lock is held while a caller walks the returned children or evaluates a
// property.
class RecordView : public View {
public:
    explicit RecordView(std::string kind) : kind_(std::move(kind)) {}
    std::string kind() const override { return kind_; }
    void set(const std::string& key, const Props& value) override {
        std::lock_guard lock(record_mutex_);
        props_[key] = value;
    }
    Props get(const std::string& key) const override {
        std::lock_guard lock(record_mutex_);
        auto it = props_.find(key);
        // A key that was never set reads as a null value, which callers tell apart by type tests
        // such as `is_boolean`.
        return it == props_.end() ? Props() : it->second;
    }
    void add_child(const std::shared_ptr<View>& child) override {
        std::lock_guard lock(record_mutex_);
        children_.push_back(child);
    }
    std::vector<std::shared_ptr<View>> children() const override {
        std::lock_guard lock(record_mutex_);
        return children_;
    }
    void set_action(std::function<void()> action) override {
        std::lock_guard lock(record_mutex_);
        action_ = std::move(action);
    }
    // The action runs without the lock: it may set this view's properties.
    void click() override {
        std::function<void()> action;
        {
            std::lock_guard lock(record_mutex_);
            action = action_;
        }
        if (action) action();
    }

protected:
    const std::string kind_;

private:
    mutable std::mutex record_mutex_;
    std::function<void()> action_;
    std::map<std::string, Props> props_;
    std::vector<std::shared_ptr<View>> children_;
};

// GTK: a panel is an undecorated, non-focusing window above the others with
// a fixed layout inside; views are boxes, labels and buttons placed by frame.
class GtkView final : public RecordView {
public:
    explicit GtkView(std::string kind) : RecordView(std::move(kind)) {
        if (kind_ == "panel") {
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            GtkWindow* win = GTK_WINDOW(w);
            gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
            gtk_window_set_keep_above(win, TRUE);
            gtk_window_stick(win);
            gtk_window_set_skip_taskbar_hint(win, TRUE);
            gtk_window_set_skip_pager_hint(win, TRUE);
            // Together with the next line this keeps the keyboard focus in the window the user is
            // working in, both on a click and when the panel appears.
            gtk_window_set_accept_focus(win, FALSE);
            gtk_window_set_focus_on_map(win, FALSE);
            gtk_window_set_decorated(win, FALSE);
            // Set before `apply_compositing` runs, which reaches the window through `widget_`.
            widget_ = w;
            use_frame_sizes(w);
            // See-through only where a compositing manager blends it: without
            // one the theme's opaque background is painted under each frame.
            if (GdkScreen* screen = gtk_widget_get_screen(w)) {
                apply_compositing(screen, this);
                // The screen outlives the panel and holds `this` as a bare pointer, so the
                // destructor must disconnect the handler.
                g_signal_connect(screen, "composited-changed", G_CALLBACK(&GtkView::apply_compositing), this);
            }
            fixed_ = gtk_fixed_new();
            gtk_container_add(GTK_CONTAINER(w), fixed_);
        } else if (kind_ == "label") {
            widget_ = gtk_label_new("");
            gtk_label_set_ellipsize(GTK_LABEL(widget_), PANGO_ELLIPSIZE_END);
            gtk_label_set_lines(GTK_LABEL(widget_), 1);
        } else if (kind_ == "button") {
            widget_ = gtk_button_new();
            gtk_button_set_relief(GTK_BUTTON(widget_), GTK_RELIEF_NONE);
            gtk_widget_set_can_focus(widget_, FALSE);
            g_signal_connect(widget_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                static_cast<GtkView*>(self)->click();
            }), this);
        } else {
            widget_ = gtk_fixed_new();
            fixed_ = widget_;
        }
        // Turns the floating reference into one this view owns, so the widget survives being taken
        // out of a container in `add_child`.
        g_object_ref_sink(widget_);
    }
    ~GtkView() override {
        if (kind_ == "panel") {
            if (GdkScreen* screen = gtk_widget_get_screen(widget_)) g_signal_handlers_disconnect_by_data(screen, this);
            // GTK keeps its own reference to a toplevel window, so dropping ours would not close
            // it. The child views held by `RecordView` are released after this body, and their
            // widgets last until then through their own references.
            gtk_widget_destroy(widget_);
        }
        g_object_unref(widget_);
    }

    // The panel's visual follows the compositor; a realized window is made
    // again to take the other one.
    static void apply_compositing(GdkScreen* screen, gpointer data) {
        GtkWidget* w = static_cast<GtkView*>(data)->widget_;
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        const bool see_through = rgba && gdk_screen_is_composited(screen);
        GdkVisual* wanted = see_through ? rgba : gdk_screen_get_system_visual(screen);
        if (gtk_widget_get_visual(w) == wanted) return;
        const bool shown = gtk_widget_get_visible(w);
        // A GDK window keeps the visual it was created with, so it is dropped here and created
        // again at the next show. The position is read before hiding and set again, since a new
        // window would otherwise be placed afresh.
        if (gtk_widget_get_realized(w)) {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(w), &x, &y);
            if (shown) gtk_widget_hide(w);
            gtk_widget_unrealize(w);
            gtk_window_move(GTK_WINDOW(w), x, y);
        }
        gtk_widget_set_visual(w, wanted);
        // App-paintable stops GTK from drawing the theme background, which would cover the
        // transparency.
        gtk_widget_set_app_paintable(w, see_through);
        if (shown) gtk_widget_show(w);
    }

    void set(const std::string& key, const Props& value) override {
        // Recorded first, because the helpers below read the new value back from the record and do
        // not receive `value`.
        RecordView::set(key, value);
        if (key == "frame" && value.is_array() && value.size() == 4 && kind_ == "label") fit_wrap_width();
        if (key == "frame" && value.is_array() && value.size() == 4) {
            const int x = static_cast<int>(value[0].get<double>()), y = static_cast<int>(value[1].get<double>());
            // GTK wants window sizes of at least 1; a width of 0.4 truncates to 0 and is raised to
            // 1.
            const int w = std::max(1, static_cast<int>(value[2].get<double>()));
            const int h = std::max(1, static_cast<int>(value[3].get<double>()));
            if (kind_ == "panel") {
                gtk_window_move(GTK_WINDOW(widget_), x, y);
                gtk_window_resize(GTK_WINDOW(widget_), w, h);
            } else {
                gtk_widget_set_size_request(widget_, w, h);
                // Without a parent only the size is applied; `add_child` later takes the position
                // from the recorded frame.
                if (GtkWidget* parent = gtk_widget_get_parent(widget_); parent && GTK_IS_FIXED(parent)) {
                    gtk_fixed_move(GTK_FIXED(parent), widget_, x, y);
                }
            }
        } else if (key == "alpha" && value.is_number()) {
            gtk_widget_set_opacity(widget_, value.get<double>());
        } else if (key == "visible" && value.is_boolean()) {
            if (value.get<bool>()) {
                gtk_widget_show_all(widget_);
            } else {
                gtk_widget_hide(widget_);
            }
        } else if (key == "order_front" && kind_ == "panel") {
            // Acts whatever the value is. The raise comes after the show, since there is no GDK
            // window before the widget is realized.
            gtk_widget_show_all(widget_);
            if (GdkWindow* g = gtk_widget_get_window(widget_)) gdk_window_raise(g);
        } else if (key == "collection_behavior" && value.is_number_integer() && kind_ == "panel") {
            // Bit 0x1 joins every workspace: the nearest X11 form is a sticky window.
            if (value.get<uint64_t>() & 1) {
                gtk_window_stick(GTK_WINDOW(widget_));
            } else {
                gtk_window_unstick(GTK_WINDOW(widget_));
            }
        } else if (key == "text_color" && value.is_string() && kind_ == "label") {
            // The theme's dimmed text is the secondary label colour here.
            GtkStyleContext* style = gtk_widget_get_style_context(widget_);
            if (value.get<std::string>() == "secondaryLabelColor") {
                gtk_style_context_add_class(style, "dim-label");
            } else {
                gtk_style_context_remove_class(style, "dim-label");
            }
        } else if ((key == "font" || key == "strikethrough") && kind_ == "label") {
            apply_label_attributes();
            fit_wrap_width();
        } else if (key == "text" && value.is_string()) {
            if (kind_ == "label") gtk_label_set_text(GTK_LABEL(widget_), value.get<std::string>().c_str());
            if (kind_ == "button") gtk_button_set_label(GTK_BUTTON(widget_), value.get<std::string>().c_str());
        } else if (key == "hidden" && value.is_boolean() && kind_ != "panel") {
            // Hidden stays hidden when the panel is shown again.
            const bool hide = value.get<bool>();
            // Set before the show or hide: `gtk_widget_show_all` skips a widget with this flag, so
            // clearing it must come first when the view is to appear again.
            gtk_widget_set_no_show_all(widget_, hide);
            if (hide) {
                gtk_widget_hide(widget_);
            } else {
                gtk_widget_show_all(widget_);
            }
        } else if (key == "enabled" && value.is_boolean()) {
            gtk_widget_set_sensitive(widget_, value.get<bool>());
        } else if (key == "tooltip" && value.is_string()) {
            gtk_widget_set_tooltip_text(widget_, value.get<std::string>().c_str());
        } else if ((key == "wraps" || key == "max_lines") && kind_ == "label") {
            // A wrapping label breaks its lines at its frame's width and
            // shows at most `max_lines`, the last one cut with an ellipsis.
            const Props wraps = RecordView::get("wraps");
            const bool wrap = wraps.is_boolean() && wraps.get<bool>();
            GtkLabel* label = GTK_LABEL(widget_);
            gtk_label_set_line_wrap(label, wrap);
            gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
            if (wrap) {
                fit_wrap_width();
                gtk_label_set_xalign(label, 0);
                gtk_label_set_yalign(label, 0);
            }
            const Props lines = RecordView::get("max_lines");
            // Minus one lifts the limit. Wrapping with `max_lines` 3 gives 3, wrapping with 0 or
            // no value gives -1, and without wrapping it is 1 whatever `max_lines` says.
            gtk_label_set_lines(label, wrap ? (lines.is_number_integer() && lines.get<int>() > 0 ? lines.get<int>() : -1)
                                            : 1);
        } else if (key == "accessibility_label" && value.is_string()) {
            if (AtkObject* a = gtk_widget_get_accessible(widget_)) atk_object_set_name(a, value.get<std::string>().c_str());
        }
    }

    // The effective appearance, unless one was set: the desktop's dark
    // preference or a dark theme reads as a dark appearance.
    Props get(const std::string& key) const override {
        Props set_value = RecordView::get(key);
        // Only `appearance` has a computed fallback; a stored value, or another key, is returned
        // as recorded.
        if (key != "appearance" || !set_value.is_null()) return set_value;
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return "Aqua";
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
        std::string name = theme ? theme : "";
        g_free(theme);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // A theme named `Adwaita-dark` is lowered to `adwaita-dark` and matches even when the
        // preference is off.
        return prefer_dark || name.find("dark") != std::string::npos ? "DarkAqua" : "Aqua";
    }

    void add_child(const std::shared_ptr<View>& child) override {
        // Recorded even if no widget can be placed: labels and buttons have no `fixed_`, and a
        // child of another view type has no widget to put there.
        RecordView::add_child(child);
        auto* c = dynamic_cast<GtkView*>(child.get());
        if (!c || !fixed_) return;
        // A view moves into its new parent (a glass card takes the panel's
        // effect view as its background); we hold our own reference to it.
        if (GtkWidget* old = gtk_widget_get_parent(c->widget_)) {
            if (old == fixed_) return;
            // The container drops its reference here, and the child lives on through its own. The
            // old parent's record still lists the child, which is why `walk` skips views it has
            // seen.
            gtk_container_remove(GTK_CONTAINER(old), c->widget_);
        }
        // At the place its frame names: a view is often given its frame
        // before its parent.
        int x = 0, y = 0;
        const Props frame = c->RecordView::get("frame");
        if (frame.is_array() && frame.size() == 4 && frame[0].is_number() && frame[1].is_number()) {
            x = static_cast<int>(frame[0].get<double>());
            y = static_cast<int>(frame[1].get<double>());
        }
        gtk_fixed_put(GTK_FIXED(fixed_), c->widget_, x, y);
    }

private:
    // A view's frame is its size: the theme's least button size and padding
    // (34 pixels high and 36 wide at least in the default theme) would make
    // a 28 x 28 button, and the window around it, larger than its frame.
    static void use_frame_sizes(GtkWidget* panel) {
        // Built once, on the first panel, and kept for the rest of the program; later panels only
        // add the class that the rule selects.
        static GtkCssProvider* provider = [] {
            GtkCssProvider* p = gtk_css_provider_new();
            gtk_css_provider_load_from_data(
                p, ".kelvor-panel button { min-width: 0; min-height: 0; padding: 0; }", -1, nullptr);
            if (GdkScreen* screen = gdk_screen_get_default())
                gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(p),
                                                          GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            return p;
        }();
        (void)provider;
        gtk_style_context_add_class(gtk_widget_get_style_context(panel), "kelvor-panel");
    }

    // A wrapping label measures its height at its least width: that width
    // is its frame's, in characters of its font, so that its lines break
    // where they will be drawn (a smaller one asks for every line it could
    // break into, and the panel grows under it).
    void fit_wrap_width() {
        const Props wraps = RecordView::get("wraps");
        const Props frame = RecordView::get("frame");
        if (!wraps.is_boolean() || !wraps.get<bool>() || !frame.is_array() || frame.size() != 4 || !frame[2].is_number())
            return;
        PangoContext* context = gtk_widget_get_pango_context(widget_);
        if (!context) return;
        PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(context));
        const Props f = RecordView::get("font");
        // The label's size is set through attributes, which do not alter the context's font, so
        // the recorded size is put in here.
        if (f.is_object() && f.contains("size") && f["size"].is_number())
            pango_font_description_set_absolute_size(font, f["size"].get<double>() * PANGO_SCALE);
        PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
        const int char_width = metrics ? pango_font_metrics_get_approximate_char_width(metrics) : 0;
        if (metrics) pango_font_metrics_unref(metrics);
        pango_font_description_free(font);
        if (char_width <= 0) return;
        // Both sides are in Pango units, 1024 to a pixel. A frame 200 wide and characters of 7
        // pixels (7168 units) give 204800 / 7168 = 28.57, cut to 28; a very narrow frame still
        // gets 1.
        const int chars = std::max(1, static_cast<int>(frame[2].get<double>() * PANGO_SCALE / char_width));
        gtk_label_set_width_chars(GTK_LABEL(widget_), chars);
        gtk_label_set_max_width_chars(GTK_LABEL(widget_), chars);
    }

    // A label's size and weight (system weights run from -1 to 1) and a
    // strike-through line, as Pango attributes of the whole text.
    void apply_label_attributes() {
        // Setting attributes replaces the old list, so it is rebuilt from both recorded keys
        // whichever of them changed.
        PangoAttrList* attrs = pango_attr_list_new();
        const Props font = RecordView::get("font");
        if (font.is_object()) {
            if (font.contains("size") && font["size"].is_number())
                pango_attr_list_insert(attrs, pango_attr_size_new_absolute(
                                                  static_cast<int>(font["size"].get<double>() * PANGO_SCALE)));
            const double weight = font.contains("weight") && font["weight"].is_number() ? font["weight"].get<double>() : 0;
            // The tests run from heavy to light: 0.23 fails 0.3, passes 0.2 and is semibold; 0.1
            // is medium; 0 and below are normal.
            pango_attr_list_insert(attrs, pango_attr_weight_new(weight >= 0.3    ? PANGO_WEIGHT_BOLD
                                                                : weight >= 0.2 ? PANGO_WEIGHT_SEMIBOLD
                                                                : weight > 0    ? PANGO_WEIGHT_MEDIUM
                                                                                : PANGO_WEIGHT_NORMAL));
        }
        const Props strike = RecordView::get("strikethrough");
        if (strike.is_boolean() && strike.get<bool>()) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        gtk_label_set_attributes(GTK_LABEL(widget_), attrs);
        // The label holds its own reference to the list, and the inserted attributes belong to the
        // list.
        pango_attr_list_unref(attrs);
    }

    GtkWidget* widget_ = nullptr;
    // Where children are placed: inside the window for a panel, the widget itself for a plain box,
    // null for labels and buttons. It is borrowed and not released separately.
    GtkWidget* fixed_ = nullptr;
};

// Runs delayed jobs as GLib timeouts. `pending_` has no lock, so scheduling, cancelling and the
// jobs themselves must share the main loop's thread.
class GtkKit final : public Kit {
public:
    // Jobs still waiting when the kit goes never run: they would reach a
    // kit (and views) that no longer exist from the next main loop's turn.
    ~GtkKit() override {
        for (const auto& [target, ids] : pending_)
            for (guint id : ids) g_source_remove(id);
    }

    std::shared_ptr<View> make(const std::string& kind) override { return std::make_shared<GtkView>(kind); }

    double text_width(const std::string& text, double size, double weight) override {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoContext* ctx = pango_font_map_create_context(map);
        PangoLayout* layout = pango_layout_new(ctx);
        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, "Sans");
        pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
        // System weights run from -1 to 1; 0.23 is semibold, 0.3 bold.
        pango_font_description_set_weight(desc, weight >= 0.3    ? PANGO_WEIGHT_BOLD
                                                 : weight >= 0.2 ? PANGO_WEIGHT_SEMIBOLD
                                                 : weight > 0    ? PANGO_WEIGHT_MEDIUM
                                                                 : PANGO_WEIGHT_NORMAL);
        pango_layout_set_font_description(layout, desc);
        pango_layout_set_text(layout, text.c_str(), -1);
        int w = 0, h = 0;
        pango_layout_get_size(layout, &w, &h);
        pango_font_description_free(desc);
        g_object_unref(layout);
        g_object_unref(ctx);
        return static_cast<double>(w) / PANGO_SCALE;
    }

    std::optional<Rect> primary_screen() override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return std::nullopt;
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // A display may name no primary monitor; the first one is used then, and none is returned
        // when there is no monitor at all.
        if (!m) m = gdk_display_get_monitor(d, 0);
        if (!m) return std::nullopt;
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        return Rect{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                    static_cast<double>(r.height)};
    }

    bool reduce_motion() override {
        gboolean animations = TRUE;
        if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-enable-animations", &animations, nullptr);
        return !animations;
    }
    bool reduce_transparency() override { return false; }

    void schedule(const View* target, std::chrono::milliseconds delay, std::function<void()> fn) override {
        struct Job {
            GtkKit* kit;
            const View* target;
            std::function<void()> fn;
            guint id;
        };
        // The id is known only once the source exists, so it is filled in next. The source owns
        // the job and frees it through the destroy function, after a run as well as on removal.
        auto* job = new Job{this, target, std::move(fn), 0};
        job->id = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                auto& ids = j->kit->pending_[j->target];
                // Taken off the list before the job runs, so the list holds only live sources and
                // a job that cancels its own target does not remove the source it is running from.
                std::erase(ids, j->id);
                j->fn();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<Job*>(data); });
        pending_[target].push_back(job->id);
    }

    void cancel_scheduled(const View* target) override {
        auto it = pending_.find(target);
        if (it == pending_.end()) return;
        for (guint id : it->second) g_source_remove(id);
        pending_.erase(it);
    }

private:
    // Timeout ids by view. The pointer serves as a key and is never followed.
    std::map<const View*, std::vector<guint>> pending_;
};

std::mutex g_mutex;
std::shared_ptr<Kit> g_kit;

}  // namespace

std::shared_ptr<Kit> make_gtk() { return std::make_shared<GtkKit>(); }

std::shared_ptr<Kit> system() {
    std::lock_guard lock(g_mutex);
    // Made on first use, and again after `set_system(nullptr)`. Callers holding the earlier kit
    // keep it alive.
    if (!g_kit) g_kit = make_gtk();
    return g_kit;
}

void set_system(std::shared_ptr<Kit> kit) {
    std::lock_guard lock(g_mutex);
    g_kit = std::move(kit);
}

namespace {

// This and `is_false` are not opposites: an unset or non-boolean property is neither, which lets
// each caller choose the default.
bool is_true(const Props& p) { return p.is_boolean() && p.get<bool>(); }
bool is_false(const Props& p) { return p.is_boolean() && !p.get<bool>(); }

// A view inside a panel shows unless it is hidden itself.
bool hidden_itself(const View& v) { return is_true(v.get("hidden")) || is_false(v.get("visible")); }

// Walks the views inside `panel` (not the panel itself) in the order they
// were added, with whether each shows. A view reached twice (a background
// kept by the panel and by the card it moved into) is seen once, where it
// is first reached.
void walk(const View& view, bool shows, std::set<const View*>& seen,
          const std::function<void(const std::shared_ptr<View>&, bool)>& visit) {
    for (const auto& child : view.children()) {
        // `insert` reports whether the view is new; this also ends the walk if children form a
        // loop.
        if (!child || !seen.insert(child.get()).second) continue;
        // A hidden parent hides all below it, yet those views are still visited, with `shows`
        // false.
        const bool child_shows = shows && !hidden_itself(*child);
        visit(child, child_shows);
        walk(*child, child_shows, seen, visit);
    }
}

void walk(const View& panel, const std::function<void(const std::shared_ptr<View>&, bool)>& visit) {
    std::set<const View*> seen{&panel};
    walk(panel, true, seen, visit);
}

std::string text_of(const View& v) {
    const Props t = v.get("text");
    return t.is_string() ? t.get<std::string>() : std::string();
}

}  // namespace

bool panel_shown(const View& panel) {
    // Unlike a view inside it, a panel must have been made visible explicitly. A missing alpha
    // counts as opaque; 0 hides the panel, 0.01 does not.
    if (!is_true(panel.get("visible"))) return false;
    const Props alpha = panel.get("alpha");
    return !(alpha.is_number() && alpha.get<double>() <= 0.0);
}

Props describe_panel(const View& panel) {
    Props out = Props::object();
    const Props frame = panel.get("frame");
    out["frame"] = frame.is_null() ? Props::array({0, 0, 0, 0}) : frame;
    const Props label = panel.get("accessibility_label");
    out["accessibility_label"] = label.is_string() ? label : Props();
    if (const Props cls = panel.get("class"); cls.is_string()) out["class"] = cls;
    Props labels = Props::array();
    Props buttons = Props::array();
    walk(panel, [&](const std::shared_ptr<View>& v, bool shows) {
        const std::string kind = v->kind();
        if (kind == "label") {
            // Hidden labels are left out, while hidden buttons stay in the list with `visible`
            // false.
            if (shows) labels.push_back(text_of(*v));
        } else if (kind == "button") {
            Props b = {{"title", text_of(*v)}};
            if (const Props a = v->get("accessibility_label"); a.is_string()) b["accessibility_label"] = a;
            b["visible"] = shows;
            b["enabled"] = !is_false(v->get("enabled"));
            buttons.push_back(std::move(b));
        }
    });
    out["labels"] = std::move(labels);
    out["buttons"] = std::move(buttons);
    return out;
}

// Buttons match on their exact text or accessibility label, so one with only an icon can be found
// by its label; several may match, disabled ones included. The walk takes the panel itself as
// shown, so that has to be checked separately with `panel_shown`.
std::vector<std::shared_ptr<View>> shown_buttons_named(const View& panel, const std::string& name) {
    std::vector<std::shared_ptr<View>> out;
    walk(panel, [&](const std::shared_ptr<View>& v, bool shows) {
        if (!shows || v->kind() != "button") return;
        const Props a = v->get("accessibility_label");
        if (text_of(*v) == name || (a.is_string() && a.get<std::string>() == name)) out.push_back(v);
    });
    return out;
}

// Compared by address, so a button outside this panel is not pressable. An `enabled` that was
// never set counts as enabled.
bool button_pressable(const View& panel, const View& button) {
    bool found = false;
    walk(panel, [&](const std::shared_ptr<View>& v, bool shows) {
        if (v.get() == &button && shows && !is_false(v->get("enabled"))) found = true;
    });
    return found;
}

std::shared_ptr<View> RecordingKit::make(const std::string& kind) {
    auto view = std::make_shared<RecordView>(kind);
    if (kind == "panel") {
        // Held weakly, so the kit keeps no panel alive; dead entries are swept at each new panel.
        std::lock_guard lock(mutex_);
        std::erase_if(panels_, [](const std::weak_ptr<View>& p) { return p.expired(); });
        panels_.push_back(view);
    }
    return view;
}

std::vector<std::shared_ptr<View>> RecordingKit::panels() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<View>> out;
    for (const auto& p : panels_) {
        if (auto live = p.lock()) out.push_back(std::move(live));
    }
    return out;
}

std::vector<std::shared_ptr<View>> RecordingKit::shown_panels() {
    auto all = panels();
    std::erase_if(all, [](const std::shared_ptr<View>& p) { return !panel_shown(*p); });
    return all;
}

// The weight is ignored. Four bytes at size 10 give 4 * 10 * 0.55 = 22.
double RecordingKit::text_width(const std::string& text, double size, double) {
    // A fixed advance of 0.55 em per byte: enough for layout arithmetic.
    return static_cast<double>(text.size()) * size * 0.55;
}

void RecordingKit::schedule(const View* target, std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    // Due times count from the kit's own clock, so a job waits until `advance` reaches it, even
    // with a delay of zero.
    jobs_.push_back({target, now_ + delay, std::move(fn)});
}

void RecordingKit::cancel_scheduled(const View* target) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [target](const Job& j) { return j.target == target; });
}

void RecordingKit::advance(std::chrono::milliseconds by) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + by;
    for (;;) {
        // With equal due times the first element wins, which is the one scheduled earlier.
        auto it = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
        if (it == jobs_.end() || it->due > until) break;
        // The clock stands at the job's due time while it runs, so a follow-up counts from there:
        // from 0, `advance(200)` runs a job due at 100 which schedules another 50 later, runs that
        // at 150 and ends at 200.
        now_ = it->due;
        auto fn = std::move(it->fn);
        // Moved out and erased before unlocking, because the job may change `jobs_` and make `it`
        // invalid.
        jobs_.erase(it);
        // A job may schedule or cancel others.
        lock.unlock();
        fn();
        lock.lock();
    }
    now_ = until;
}

}  // namespace platform::panels
