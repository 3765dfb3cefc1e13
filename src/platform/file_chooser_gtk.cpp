// The GTK file chooser: a modal "Open" dialog run on the GTK main loop; the
// calling thread waits for the answer.
#include <gtk/gtk.h>

#include <future>

#include "platform/file_chooser.h"

namespace platform::file_chooser {

namespace {

// Lives on the stack of the thread blocked in `pick`, so it stays valid until `answer` is set.
struct Ask {
    std::string title;
    std::promise<Picked> answer;
};

// Runs on the main loop; `gtk_dialog_run` spins a nested loop until the user answers.
gboolean run_dialog(gpointer data) {
    auto* ask = static_cast<Ask*>(data);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(ask->title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Starts as a cancel, so closing the dialog or getting no filename needs no branch of its own.
    Picked picked = std::optional<std::string>();
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = std::optional<std::string>(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    // Last use of `ask`: once the answer is set, the waiting thread may return and destroy it.
    ask->answer.set_value(std::move(picked));
    return G_SOURCE_REMOVE;
}

class GtkChooser : public Chooser {
public:
    Picked pick(const std::string& title) override {
        // Without a display no dialog can be built, so this answers with an error before anything
        // is queued.
        if (!gdk_display_get_default()) return std::unexpected(std::string("no display to show the file chooser on"));
        Ask ask{title, {}};
        auto answer = ask.answer.get_future();
        g_main_context_invoke(nullptr, &run_dialog, &ask);
        return answer.get();
    }
};

}  // namespace

std::shared_ptr<Chooser> make_gtk() { return std::make_shared<GtkChooser>(); }

}  // namespace platform::file_chooser
