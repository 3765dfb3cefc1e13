/*
 * Logs Objective-C exceptions as they are raised, then passes them along a chain of preprocessors.
 * Installation puts the logging function at the head of that chain and stores the earlier one,
 * which each outermost call on a thread ends by calling, if there is one.
 */
#include "logging.h"

#include <mutex>

namespace logging {

namespace {

std::once_flag g_objc_once;
platform::objc::Preprocessor g_previous_preprocessor = nullptr;
thread_local bool t_in_logger = false;

// An exception with neither name nor reason logs as "[objc-exception] <nil>: <nil>".
std::string describe(const std::optional<std::string>& text) { return text ? *text : std::string("<nil>"); }

// Clears the per-thread flag on every way out, so one exception that went
// through the previous preprocessor never silences the thread's later ones.
struct ReentryGuard {
    ReentryGuard() { t_in_logger = true; }
    ~ReentryGuard() { t_in_logger = false; }
    ReentryGuard(const ReentryGuard&) = delete;
    ReentryGuard& operator=(const ReentryGuard&) = delete;
};

}  // namespace

const platform::objc::Object* log_objc_exception(const platform::objc::Object* exception) {
    if (t_in_logger) return exception;
    ReentryGuard guard;
    if (exception) {
        if (exception->is_exception) {
            if (enabled(Level::Error))
                write(Level::Error, kAppTarget,
                      fmt::format("[objc-exception] {}: {}", describe(exception->name), describe(exception->reason)));
        } else if (enabled(Level::Error)) {
            write(Level::Error, kAppTarget,
                  fmt::format("[objc-exception] non-NSException object thrown: {}", exception->class_name));
        }
        std::string stack = platform::objc::describe_array(platform::objc::call_stack_symbols());
        if (enabled(Level::Error))
            write(Level::Error, kAppTarget, fmt::format("[objc-exception]   thrown from:\n{}", stack));
    }
    // The guard is still alive during this call, so an exception raised inside the previous
    // preprocessor returns at the top check, neither logged nor chained again.
    if (g_previous_preprocessor) return g_previous_preprocessor(exception);
    return exception;
}

void install_objc_exception_logger() {
    // A second registration would get this logger back as the previous one and lose the real
    // predecessor.
    std::call_once(g_objc_once, [] {
        g_previous_preprocessor = platform::objc::set_exception_preprocessor(&log_objc_exception);
    });
}

}  // namespace logging
