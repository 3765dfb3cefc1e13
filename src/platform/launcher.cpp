/*
 * Starts outside programs and shows files in the desktop's file manager. Opening spawns a program
 * and returns while a detached thread reaps it; run_capture instead blocks until the child's
 * output ends and the child is reaped. Revealing works on a detached thread: it asks the file
 * manager over a private D-Bus connection, and hands the parent folder to a launcher's open() when
 * no file manager is there. A time-out ends in an error and opens nothing. The process-wide
 * launcher sits behind a mutex and is built on first use.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "logging.h"

extern char** environ;

namespace platform::launcher {

namespace {

// Ties the init and destroy calls to scope, so early returns release the actions too. Copying is
// off because two owners would destroy the same actions twice.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The pointers borrow from `program` and `args`, so both must outlive the vector. The program path
// itself becomes argv[0], and the closing null is how the child finds the end.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Waits for `pid`, retrying on signals; none when waiting failed.
std::optional<int> wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                        FileActions& fa) {
    // System programs are named by absolute path: never looked up on PATH,
    // where another program of the same name could stand first.
    if (program.empty() || program.front() != '/') return std::unexpected(std::string("not an absolute path"));
    // Arguments reach the program as separate strings with no shell between, so spaces and quotes
    // in a URL need no escaping.
    std::vector<char*> argv = argv_of(program, args);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno. A missing program gives 2,
    // reported as "No such file or directory (os error 2)".
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    return pid;
}

class ProgramLauncher final : public Launcher {
public:
    explicit ProgramLauncher(std::string program) : program_(std::move(program)) {}

    std::expected<void, std::string> open(const std::string& url) override {
        // Standard input and output go to /dev/null; standard error is left as inherited. Success
        // from here means that the program was started, not that it opened the URL.
        FileActions fa;
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
        auto pid = spawn(program_, {url}, fa);
        if (!pid) return std::unexpected("could not start " + program_ + ": " + pid.error());
        // The opener may stay until the browser it started quits: a thread of
        // its own reaps it, and a failure is only logged.
        std::thread([pid = *pid, program = program_] {
            // The thread holds its own copies of the pid and the program name, because the
            // launcher may be gone by the time the child ends. Without this wait the child would
            // stay a zombie.
            const auto status = wait_status(pid);
            if (!status) {
                logging::warn("[launcher] could not wait for {}", program);
            } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
                logging::warn("[launcher] {} exited with status {}", program, WEXITSTATUS(*status));
            } else if (WIFSIGNALED(*status)) {
                logging::warn("[launcher] {} was ended by a signal", program);
            }
        }).detach();
        return {};
    }

private:
    std::string program_;
};

std::mutex g_mutex;
std::shared_ptr<Launcher> g_launcher;

// ---- Asking the file manager -------------------------------------------------------

// One asynchronous step on the calling thread's own main context, waited for
// until it finishes or the deadline passes (then cancelled).
struct BusStep {
    // Null until the step has finished, which is what BusAsk::wait() loops on. The address of this
    // object is handed to GIO, so it must stay in place until then.
    GAsyncResult* result = nullptr;
    ~BusStep() {
        if (result) g_object_unref(result);
    }
    static void done(GObject*, GAsyncResult* res, gpointer data) {
        // GIO drops its own reference after the callback, so one is taken here for the finish call
        // that comes later.
        static_cast<BusStep*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
    }
};

struct BusAsk {
    GMainContext* context = g_main_context_new();
    GCancellable* cancel = g_cancellable_new();
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;

    // Making the private context the thread default directs GIO's callbacks to it, so steps
    // complete while wait() runs, without the application's main loop. The object must be
    // destroyed on the thread that created it, since the context is popped from that thread's
    // stack.
    explicit BusAsk(std::chrono::milliseconds limit) : deadline(std::chrono::steady_clock::now() + limit) {
        g_main_context_push_thread_default(context);
    }
    ~BusAsk() {
        // What was cancelled still finishes on this context: let it.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_object_unref(cancel);
        g_main_context_unref(context);
    }
    BusAsk(const BusAsk&) = delete;
    BusAsk& operator=(const BusAsk&) = delete;

    // One deadline covers all steps: with a limit of 2000 ms and 1400 ms spent connecting, the
    // call gets 600. The floor of 1 matters once the deadline has passed: -5 cast to guint would
    // be a timer of some 49 days, and -1 tells g_dbus_connection_call to use its default time-out.
    int remaining_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(1, left.count()));
    }

    // Runs the context until `step` has its result; past the deadline the
    // step is cancelled and waited for (a cancelled step finishes at once).
    void wait(BusStep& step) {
        GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms()));
        g_source_set_callback(
            timer,
            +[](gpointer data) -> gboolean {
                // Runs inside g_main_context_iteration on the waiting thread, so timed_out needs
                // no lock. Cancelling does not end the loop by itself; the cancelled step still
                // delivers its result, and that does.
                auto* self = static_cast<BusAsk*>(data);
                self->timed_out = true;
                g_cancellable_cancel(self->cancel);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, context);
        while (!step.result) g_main_context_iteration(context, TRUE);
        // Needed when the step finished first: a timer left attached would later cancel the next
        // step. If it has already fired, this does nothing.
        g_source_destroy(timer);
        g_source_unref(timer);
    }
};

// Pass &error to at most one GLib call, because GLib expects the pointer to be null on entry.
struct BusError {
    GError* error = nullptr;
    ~BusError() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

// Errors after which no file manager will show the file: the folder is opened
// instead. Anything else (a time-out above all) may still show it.
bool nobody_answers(const GError* e) {
    if (!e) return true;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
                return false;
            // Any other bus error, such as an unknown service, is a definite no, so opening the
            // folder cannot lead to two windows.
            default:
                return true;
        }
    }
    // Codes from other domains count as a definite no as well; a time-out or a cancelled call
    // leaves the outcome open.
    return !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// What asking the file manager came to.
struct ShowAnswer {
    // reveal_now acts on the kind: NoFileManager leads to opening the folder, while NoAnswer is
    // reported as an error. `why` goes to the log.
    enum Kind { Selected, NoFileManager, NoAnswer } kind;
    std::string why;
};

ShowAnswer ask_file_manager(const std::string& uri, const RevealOptions& options) {
    // Declared before the steps so that it is destroyed after them, and the context outlives their
    // results.
    BusAsk ask(options.timeout);
    std::string address = options.bus_address;
    if (address.empty()) {
        BusError err;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, ask.cancel, &err.error);
        if (!found) return {ShowAnswer::NoFileManager, "no session bus: " + err.text()};
        address = found;
        g_free(found);
    }

    BusStep connected;
    // As a client of a message bus the connection has to introduce itself before it may call
    // anyone; MESSAGE_BUS_CONNECTION makes GDBus do that as part of connecting.
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, ask.cancel, &BusStep::done, &connected);
    ask.wait(connected);
    BusError conn_err;
    GDBusConnection* conn = g_dbus_connection_new_for_address_finish(connected.result, &conn_err.error);
    if (!conn) {
        // The timer cancels the step, so the error alone would say "cancelled"; timed_out tells a
        // silent bus from one that cannot be reached.
        if (ask.timed_out) return {ShowAnswer::NoAnswer, "the session bus did not answer"};
        return {ShowAnswer::NoFileManager, "no session bus: " + conn_err.text()};
    }

    const gchar* uris[] = {uri.c_str(), nullptr};
    BusStep called;
    // In "(^ass)" the ^as takes the null-terminated array of URIs and the final s the startup id.
    // The new variant is floating and the call takes it over, so it is not unreferenced here. The
    // cancellable is shared with the first step: had the deadline struck while connecting, this
    // call would fail at once and end as NoAnswer.
    g_dbus_connection_call(conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, options.startup_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           ask.remaining_ms(), ask.cancel, &BusStep::done, &called);
    ask.wait(called);
    BusError call_err;
    GVariant* reply = g_dbus_connection_call_finish(conn, called.result, &call_err.error);
    ShowAnswer out{ShowAnswer::Selected, {}};
    // The reply's content is not looked at; its arrival is what counts as Selected.
    if (reply) {
        g_variant_unref(reply);
    } else if (ask.timed_out || !nobody_answers(call_err.error)) {
        out = {ShowAnswer::NoAnswer, "the file manager did not answer"};
    } else {
        // Gives the D-Bus error name when the error came from the other side, and null otherwise;
        // g_free accepts null.
        gchar* remote = g_dbus_error_get_remote_error(call_err.error);
        out = {ShowAnswer::NoFileManager, remote ? std::string(remote) : call_err.text()};
        g_free(remote);
    }
    // A connection of our own: the last reference closes it without waiting.
    g_object_unref(conn);
    return out;
}

}  // namespace

std::expected<Shown, std::string> reveal_now(const std::filesystem::path& file, Launcher& folder_opener,
                                             const RevealOptions& options) {
    std::error_code ec;
    // g_filename_to_uri refuses relative paths. Should making the path absolute fail, the path is
    // used as given, and a relative one then ends in the folder branch through the URI error.
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec) absolute = file;
    const std::string shown = absolute.string();

    BusError uri_err;
    gchar* uri = g_filename_to_uri(shown.c_str(), nullptr, &uri_err.error);
    // Starts as NoFileManager so that a file without a URI skips the bus and goes straight to its
    // folder.
    ShowAnswer asked{ShowAnswer::NoFileManager, uri ? std::string() : "no file URI: " + uri_err.text()};
    if (uri) {
        asked = ask_file_manager(uri, options);
        g_free(uri);
    }
    if (asked.kind == ShowAnswer::Selected) return Shown::Selected;
    const auto seconds = std::chrono::duration<double>(options.timeout).count();
    // A slow file manager may still show the file, so the folder is not opened on top of it.
    if (asked.kind == ShowAnswer::NoAnswer) {
        logging::warn("[launcher] {} within {:g} s while showing {}", asked.why, seconds, shown);
        return std::unexpected(
            fmt::format("Couldn’t show {} in the file manager: it did not answer within {:g} s.", shown, seconds));
    }
    logging::info("[launcher] no file manager shows {} ({}); opening its folder", shown, asked.why);
    // For /tmp/x/note.txt this is /tmp/x; the opener gets a plain path here, not a URL.
    const std::string folder = absolute.parent_path().string();
    if (auto opened = folder_opener.open(folder); !opened) {
        logging::warn("[launcher] could not open the folder {}: {}", folder, opened.error());
        return std::unexpected(
            fmt::format("Couldn’t show {}: no file manager answered, and its folder could not be opened ({}).", shown,
                        opened.error()));
    }
    return Shown::Folder;
}

void Launcher::set_reveal_options(RevealOptions options) {
    std::lock_guard lock(reveal_mutex_);
    reveal_options_ = std::move(options);
}

// Returns a copy, so the caller can use the options after the lock is gone.
RevealOptions Launcher::reveal_options() const {
    std::lock_guard lock(reveal_mutex_);
    return reveal_options_;
}

void Launcher::reveal(const std::string& file) {
    // The launcher stays alive for the thread when it is shared; one that is
    // not (held by value) hands the folder to the process-wide launcher.
    std::shared_ptr<Launcher> self = weak_from_this().lock();
    // The weak pointer is empty when no shared_ptr owns this launcher; capturing `this` instead
    // could leave the thread with a destroyed object.
    if (!self) self = system();
    try {
        // The options are copied on the calling thread, so a later set_reveal_options does not
        // affect a reveal already started. The result can be dropped because reveal_now logs its
        // failures.
        std::thread([self, file, options = reveal_options()] {
            (void)reveal_now(file, *self, options);
        }).detach();
    } catch (const std::system_error& e) {
        // Starting a thread can throw when the system has none to spare; reveal() has no way to
        // return an error, so this is logged.
        logging::warn("[launcher] could not show {}: {}", file, e.what());
    }
}

std::shared_ptr<Launcher> system() {
    std::lock_guard lock(g_mutex);
    // Also reached after set_system_for_tests(nullptr), which brings back the default opener.
    // Callers receive their own shared_ptr, so a launcher replaced later lives on until they let
    // go.
    if (!g_launcher) g_launcher = make_program_launcher("/usr/bin/xdg-open");
    return g_launcher;
}

void set_system_for_tests(std::shared_ptr<Launcher> launcher) {
    std::lock_guard lock(g_mutex);
    g_launcher = std::move(launcher);
}

std::shared_ptr<Launcher> make_program_launcher(std::string program) {
    return std::make_shared<ProgramLauncher>(std::move(program));
}

std::expected<Output, std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other children spawned meanwhile; one holding the
    // write end would delay the end of file that the read loop waits for. The dup2 below gives the
    // child a descriptor 1 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    // The parent's write end is closed right after the spawn, whether it worked or not. While it
    // stayed open, read() would never report the end of the output.
    auto pid = spawn(program, args, fa);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    Output out;
    char buf[4096];
    // Output is drained before the wait: a child that fills the pipe blocks until someone reads,
    // so waiting first could hang both sides.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.stdout_bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    // A non-zero exit is not an error here: the caller finds it in exit_status. A child ended by a
    // signal, or a failed wait, leaves that field at its initial value.
    if (auto status = wait_status(*pid); status && WIFEXITED(*status)) out.exit_status = WEXITSTATUS(*status);
    return out;
}

}  // namespace platform::launcher
