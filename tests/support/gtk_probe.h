// Helpers for tests that drive a running GtkApp from another thread: wait
// for a condition, run code on the main thread, evaluate a page script, and
// take a PNG snapshot of a page.
#pragma once

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/gtk_app.h"

namespace testsupport::gtk {

using platform::framework::GtkApp;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // generous: the first page load starts WebKit's processes

// Polls on the calling thread, sleeping 10 ms between tries. The predicate runs at least once,
// even with a zero timeout, and once more after the last sleep before the deadline counts. It can
// run many times, so it should bear repeating.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Runs `f` on the application's main thread and waits for its result.
template <class F>
auto on_main(GtkApp& app, F f) -> std::optional<decltype(f())> {
    using R = decltype(f());
    // Shared with the posted closure, so that if the wait below gives up after 20 s, a late run of
    // `f` still has a promise to fill. For the same reason, whatever `f` captures by reference has
    // to outlive a timed-out call. `f` must return a value, as std::optional<void> does not exist.
    // Call this from another thread: it blocks until the main thread has run `f`.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    app.post_to_main([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Evaluates `script` in a window's page; its result as text.
inline std::optional<std::string> evaluate(GtkApp& app, const std::string& label, const std::string& script) {
    using Promise = std::promise<std::optional<std::string>>;
    // The result passes from the main thread back to the waiting test through this promise. An
    // unknown window, a failing script and a timeout all come back as nullopt; only the failing
    // script also records a test failure.
    auto promise = std::make_shared<Promise>();
    auto future = promise->get_future();
    app.post_to_main([&app, label, script, promise] {
        WebKitWebView* view = app.web_view(label);
        if (!view) return promise->set_value(std::nullopt);
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The C callback carries one pointer, so the shared_ptr itself was put on the
                // heap. Taking it into a unique_ptr frees it on every path out, and the promise
                // lives until then even if the test has stopped waiting.
                std::unique_ptr<std::shared_ptr<Promise>> p(static_cast<std::shared_ptr<Promise>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    ADD_FAILURE() << "script failed: " << error->message;
                    g_error_free(error);
                    return (*p)->set_value(std::nullopt);
                }
                // JavaScript's own conversion to text: `1 + 1` gives "2", and a script without a
                // value gives "undefined", not nullopt. An object needs JSON.stringify in the
                // script to be readable.
                gchar* text = jsc_value_to_string(value);
                (*p)->set_value(std::string(text));
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<Promise>(promise));
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Stays all zero when the surface is not an image surface, though the PNG step has still run.
struct Snapshot {
    int width = 0, height = 0;
    uint32_t centre = 0;  // ARGB of the middle pixel
};

// Takes a PNG snapshot of what a window's page shows.
inline std::optional<Snapshot> snapshot(GtkApp& app, const std::string& label, const std::string& png,
                                        bool quiet = false) {
    // Everything the callback needs after this function may have returned on a timeout, so it owns
    // a copy of the path.
    struct Job {
        std::promise<std::optional<Snapshot>> promise;
        std::string png;
        bool quiet = false;
    };
    auto job = std::make_shared<Job>();
    job->png = png;
    job->quiet = quiet;
    auto future = job->promise.get_future();
    app.post_to_main([&app, label, job] {
        WebKitWebView* view = app.web_view(label);
        if (!view) return job->promise.set_value(std::nullopt);
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Job>> j(static_cast<std::shared_ptr<Job>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!surface) {
                    // `quiet` silences only this failure, for callers that expect a snapshot may
                    // not work yet. A missing window or a timeout returns nullopt without a test
                    // failure either way.
                    if (!(*j)->quiet) ADD_FAILURE() << "snapshot failed: " << error->message;
                    g_error_free(error);
                    return (*j)->promise.set_value(std::nullopt);
                }
                cairo_surface_write_to_png(surface, (*j)->png.c_str());
                Snapshot shot;
                if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
                    // Cairo requires a flush before the pixels are read directly, so that pending
                    // drawing has reached memory.
                    cairo_surface_flush(surface);
                    shot.width = cairo_image_surface_get_width(surface);
                    shot.height = cairo_image_surface_get_height(surface);
                    const unsigned char* data = cairo_image_surface_get_data(surface);
                    const int stride = cairo_image_surface_get_stride(surface);
                    // Rows are stride bytes apart, which may exceed width * 4. For 800x600 with a
                    // stride of 3200, the middle pixel is at 300 * 3200 + 400 * 4 = byte 961600.
                    shot.centre = *reinterpret_cast<const uint32_t*>(data + (shot.height / 2) * stride +
                                                                     (shot.width / 2) * 4);
                }
                cairo_surface_destroy(surface);
                (*j)->promise.set_value(shot);
            },
            new std::shared_ptr<Job>(job));
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace testsupport::gtk
