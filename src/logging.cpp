/*
 * Writes log lines to a file and a second stream, and turns uncaught exceptions into log entries.
 * A message passes the global level first, then goes to the one installed logger, which formats it
 * and writes it out at once. The level starts at Off, so nothing is logged until
 * install_file_logger or set_max_level raises it. Exceptions come in two ways: run_guarded catches
 * those of a thread's body and lets the thread end normally, while the terminate handler logs and
 * lets the process die. Both name the thread through a thread-local that set_thread_name fills.
 */
#include "logging.h"

#include "config.h"
#include "platform/objc_runtime.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>

namespace logging {

namespace {

// The logger outlives every other object of the program: threads that are
// still running while the process exits may log until the very end, so these
// are made once and never destroyed.
struct Globals {
    std::mutex logger_mutex;
    std::shared_ptr<Logger> logger;      // guarded by logger_mutex
    bool logger_installed_once = false;  // a real logger was installed by set_logger
    std::mutex stderr_mutex;
};
Globals& globals() {
    static Globals* g = new Globals;
    return *g;
}

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

// Returns a shared copy so that logging happens outside logger_mutex, and a logger replaced
// meanwhile lives until the call using it returns.
std::shared_ptr<Logger> current_logger() {
    std::lock_guard lock(globals().logger_mutex);
    return globals().logger;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool keyboard_synth_noise(Level level, std::string_view target) {
    if (level != Level::Debug && level != Level::Trace) return false;
    // Takes the part before the first "::"; without one, find returns npos and substr gives the
    // whole target.
    auto first = target.substr(0, target.find("::"));
    return first == kKeyboardSynthTarget;
}

thread_local std::optional<std::string> t_thread_name;

}  // namespace

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }
void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

bool set_logger(std::unique_ptr<Logger> logger) {
    auto& g = globals();
    std::lock_guard lock(g.logger_mutex);
    // Later calls fail and destroy the logger they were given. The flag, not the pointer, decides,
    // so a logger placed by replace_logger_for_tests does not count as installed.
    if (g.logger_installed_once) return false;
    g.logger_installed_once = true;
    g.logger = std::shared_ptr<Logger>(std::move(logger));
    return true;
}

void replace_logger_for_tests(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(globals().logger_mutex);
    globals().logger = std::move(logger);
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    auto logger = current_logger();
    return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
    if (auto logger = current_logger()) logger->log(level, target, message);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

Level parse_level(const char* value) {
    if (!value) return Level::Info;
    std::string_view v(value);
    if (ascii_iequals(v, "off")) return Level::Off;
    if (ascii_iequals(v, "error")) return Level::Error;
    if (ascii_iequals(v, "warn")) return Level::Warn;
    if (ascii_iequals(v, "info")) return Level::Info;
    if (ascii_iequals(v, "debug")) return Level::Debug;
    if (ascii_iequals(v, "trace")) return Level::Trace;
    return Level::Info;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(when);
    // time_point_cast rounds toward zero, which before 1970 is later than when. At -1500 ms it
    // gives -1 s; one second less makes it -2 s and the milliseconds 500 instead of -500.
    if (secs > when) secs -= seconds(1);
    auto millis = duration_cast<milliseconds>(when - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &tm);

    std::string line = fmt::format("{}.{:03} {:<5} ", stamp, millis, level_name(level));
    line.reserve(line.size() + message.size() + 8);
    for (char c : message) {
        line += c;
        // Indents continuation lines so that a message of several lines is not mistaken for
        // several entries.
        if (c == '\n') line += "    ";
    }
    line += '\n';
    return line;
}

FileLogger::FileLogger(std::FILE* file, std::FILE* err) : file_(file), err_(err) {}

FileLogger::~FileLogger() {
    // Only file_ is owned; err_ is left open.
    if (file_) std::fclose(file_);
}

bool FileLogger::enabled(Level level, std::string_view target) const {
    if (level == Level::Off || static_cast<int>(level) > static_cast<int>(max_level())) return false;
    return !keyboard_synth_noise(level, target);
}

void FileLogger::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    std::string line = format_line(std::chrono::system_clock::now(), level, message);
    {
        std::lock_guard lock(file_mutex_);
        if (file_) {
            std::fwrite(line.data(), 1, line.size(), file_);
            // Flushed after each line, so a line already logged is not lost in the stdio buffer
            // when the process aborts.
            std::fflush(file_);
        }
    }
    if (err_) {
        // A global mutex rather than a member, because report_panic prints to stderr under it too.
        std::lock_guard lock(globals().stderr_mutex);
        std::fwrite(line.data(), 1, line.size(), err_);
        std::fflush(err_);
    }
}

void install_file_logger() {
    auto path = config::persistent_data_dir() / "app.log";
    std::FILE* file = nullptr;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // fdopen takes over the descriptor, which fclose later closes; when it fails, fd must be
        // closed by hand. Without a file the logger is still installed and skips the file part.
        file = ::fdopen(fd, "a");
        if (!file) ::close(fd);
    }
    Level level = parse_level(std::getenv(kLevelVariable));
    // The level changes only with a logger that was accepted; if one is already installed, the
    // level in force stays.
    if (set_logger(std::make_unique<FileLogger>(file))) set_max_level(level);
}

// ---- Panics -------------------------------------------------------------

Panic::Panic(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void set_thread_name(std::string name) {
    // The system keeps at most 15 bytes; the log keeps the whole name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    t_thread_name = std::move(name);
}

std::string current_thread_name() {
    if (t_thread_name) return *t_thread_name;
    // On Linux the main thread's id equals the process id.
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    return "<unnamed>";
}

std::string capture_backtrace() {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    // backtrace_symbols returns one allocated block, so freeing the array frees the strings too.
    // It may be null, and each frame then prints as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:>4}: {}", i, symbols ? symbols.get()[i] : "?");
        if (i + 1 < n) out += '\n';
    }
    return out;
}

namespace {

struct PanicInfo {
    std::string message;
    std::string location;
};

PanicInfo describe(std::exception_ptr error) {
    PanicInfo info{"<non-string panic payload>", "<unknown>"};
    if (!error) return info;
    // Rethrowing is how the type is found. Panic derives from std::runtime_error, so its handler
    // must come before the one for std::exception or the location would be lost.
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        info.message = p.what();
        info.location = fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column());
    } catch (const std::exception& e) {
        info.message = e.what();
    } catch (const std::string& s) {
        info.message = s;
    } catch (const char* s) {
        info.message = s ? s : "<non-string panic payload>";
    } catch (...) {
    }
    return info;
}

void log_panic_records(const PanicInfo& info, const std::string& thread) {
    if (!enabled(Level::Error)) return;
    write(Level::Error, kAppTarget, fmt::format("[panic] {}", info.message));
    write(Level::Error, kAppTarget, fmt::format("[panic]   at {}  on thread \"{}\"", info.location, thread));
    write(Level::Error, kAppTarget, fmt::format("[panic]   backtrace:\n{}", capture_backtrace()));
}

std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_panic_once;

[[noreturn]] void on_terminate() {
    // current_exception is null when terminate was called without an exception, and describe then
    // returns its placeholders.
    log_panic_records(describe(std::current_exception()), current_thread_name());
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

void report_panic(std::exception_ptr error) {
    PanicInfo info = describe(error);
    std::string thread = current_thread_name();
    // Logged before stderr_mutex is taken: FileLogger::log locks the same mutex, which is not
    // recursive, and would deadlock.
    log_panic_records(info, thread);
    // What the default hook prints for a thread that ends in a panic.
    std::lock_guard lock(globals().stderr_mutex);
    fmt::print(stderr, "thread '{}' panicked at {}:\n{}\n", thread, info.location, info.message);
    std::fflush(stderr);
}

void install_panic_logger() {
    // A second set_terminate would return on_terminate itself as the previous handler, and it
    // would then call itself without end; call_once prevents that.
    std::call_once(g_panic_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

void run_guarded(const std::string& name, const std::function<void()>& body) {
    if (!name.empty()) set_thread_name(name);
    try {
        body();
    } catch (...) {
        report_panic(std::current_exception());
    }
}

// The caller has to join or detach the result, since destroying a joinable std::thread ends the
// process.
std::thread spawn_named(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] { run_guarded(name, body); });
}

}  // namespace logging
