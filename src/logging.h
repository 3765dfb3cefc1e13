// The process-wide log: a small facade with five levels, the file logger that
// writes `app.log` and mirrors every line to standard error, the panic logger
// and the stand-in for the uncaught Objective-C exception logger.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "platform/objc_runtime.h"

namespace logging {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The target of the program's own records.
inline constexpr std::string_view kAppTarget = "kelvor_voice_agent";
// Package name of the keyboard-input synthesiser; its debug and trace records
// are dropped by the file logger.
inline constexpr std::string_view kKeyboardSynthTarget = "keysynth";

// Name of the environment variable that selects the log level.
inline constexpr const char* kLevelVariable = "KELVOR_LOG";

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(Level level, std::string_view target, std::string_view message) = 0;
    virtual void flush() {}
};

// Global maximum level of the facade (Off until a logger sets it).
Level max_level();
void set_max_level(Level level);

// Installs `logger` as the process-wide logger. Returns false (and discards
// the new logger) when one is installed already.
bool set_logger(std::unique_ptr<Logger> logger);

// Tests swap the logger freely; passing nullptr removes it.
void replace_logger_for_tests(std::shared_ptr<Logger> logger);

bool enabled(Level level, std::string_view target = kAppTarget);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level)) return;
    write(level, kAppTarget, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) { log_at(Level::Error, f, std::forward<Args>(args)...); }
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) { log_at(Level::Warn, f, std::forward<Args>(args)...); }
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) { log_at(Level::Info, f, std::forward<Args>(args)...); }
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) { log_at(Level::Debug, f, std::forward<Args>(args)...); }
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) { log_at(Level::Trace, f, std::forward<Args>(args)...); }

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Reads the level variable's value: the whole value, compared without ASCII
// case and untrimmed; anything unrecognised (or no value) selects Info.
Level parse_level(const char* value);

// One record as it appears in the file: the local time "%m-%d %H:%M:%S%.3f",
// the level padded to five columns, the message with every line feed followed
// by four spaces of indentation, and a closing line feed.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

// The file logger: `app.log` in the data folder (opened for appending, never
// truncated) plus standard error.
class FileLogger final : public Logger {
public:
    explicit FileLogger(std::FILE* file, std::FILE* err = stderr);
    ~FileLogger() override;
    bool enabled(Level level, std::string_view target) const override;
    void log(Level level, std::string_view target, std::string_view message) override;
    void flush() override {}

private:
    mutable std::mutex file_mutex_;
    std::FILE* file_;
    std::FILE* err_;
};

// Opens `app.log`, reads the level variable and installs the file logger.
// When a logger is installed already, the new one is discarded and the level
// is left as it was.
void install_file_logger();

// ---- Panics -------------------------------------------------------------

// An unexpected failure that ends the work of the thread it happens on.
// Carries where it was raised so the panic log can name the place.
class Panic : public std::runtime_error {
public:
    explicit Panic(std::string message, std::source_location where = std::source_location::current());
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Names the calling thread for the panic log (and for the system, where the
// name fits). The main thread is "main" until named otherwise.
void set_thread_name(std::string name);
std::string current_thread_name();

// Logs the three "[panic]" records for the exception in flight (call it from a
// catch block or a terminate handler), then runs the previous hook's report on
// standard error.
void report_panic(std::exception_ptr error);

// Installs the terminate handler that logs a panic before the previous
// handler runs. Installed once; later calls do nothing.
void install_panic_logger();

// Runs `body` as a long-lived thread body named `name`: a panic inside it is
// logged and ends that thread only.
void run_guarded(const std::string& name, const std::function<void()>& body);

// Starts a thread that runs `body` through `run_guarded`.
std::thread spawn_named(std::string name, std::function<void()> body);

// Multi-line text of the current call stack, one frame per line.
std::string capture_backtrace();

// ---- Uncaught Objective-C exceptions (platform stand-in) ----------------

// Registers the exception logger as the runtime's exception preprocessor,
// keeping the one registered before. At most once per process.
void install_objc_exception_logger();

// The preprocessor: logs the exception and its call stack, then hands the
// exception to the previous preprocessor. An exception thrown while it logs
// on the same thread passes through untouched.
const platform::objc::Object* log_objc_exception(const platform::objc::Object* exception);

}  // namespace logging
