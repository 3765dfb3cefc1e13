/*
 * Passes an exception object through a replaceable hook held in one atomic pointer, and formats
 * call stacks and string lists as text.
 */
#include "platform/objc_runtime.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace platform::objc {

namespace {
std::atomic<Preprocessor> g_preprocessor{nullptr};
}

Preprocessor set_exception_preprocessor(Preprocessor p) { return g_preprocessor.exchange(p); }

const Object* throw_exception(const Object* exception) {
    // Loaded once, so that another thread clearing the hook between the test and the call cannot
    // lead to a null call.
    Preprocessor p = g_preprocessor.load();
    return p ? p(exception) : exception;
}

std::vector<std::string> call_stack_symbols() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::vector<std::string> out;
    // One `free` releases the array and its strings together.
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
    for (int i = 0; i < n; ++i) {
        out.push_back(symbols ? std::string(symbols.get()[i]) : std::string("?"));
    }
    return out;
}

std::string describe_array(const std::vector<std::string>& items) {
    // An empty list gives the two parentheses with a single line break between them.
    std::string out = "(";
    for (size_t i = 0; i < items.size(); ++i) {
        out += "\n    \"";
        out += items[i];
        out += '"';
        if (i + 1 < items.size()) out += ',';
    }
    out += "\n)";
    return out;
}

}  // namespace platform::objc
