// Stand-in for the parts of the Objective-C runtime the program relies on:
// exception objects and the runtime's exception preprocessor, which sees every
// exception at the moment it is thrown. On this platform no Objective-C code
// runs, so exceptions only come from `throw_exception` (used by tests and by
// any bridged code that wants the same logging).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::objc {

// A thrown object. `is_exception` says whether it is an NSException (or a
// subclass); name and reason are absent when nil. `description` is the
// object's own description, absent when it has none.
struct Object {
    bool is_exception = true;
    std::string class_name = "NSException";
    std::optional<std::string> name;
    std::optional<std::string> reason;
    std::optional<std::string> description;
};

using Preprocessor = const Object* (*)(const Object*);

// Registers `p` as the exception preprocessor and returns the one that was
// registered before (nullptr when none).
Preprocessor set_exception_preprocessor(Preprocessor p);

// The runtime's throw: the preprocessor sees the object first; the returned
// object is what continues to be thrown.
const Object* throw_exception(const Object* exception);

// NSThread.callStackSymbols: the current thread's call stack.
std::vector<std::string> call_stack_symbols();

// The description of an array of strings in Foundation's layout:
// "(\n    \"a\",\n    \"b\"\n)".
std::string describe_array(const std::vector<std::string>& items);

}  // namespace platform::objc
