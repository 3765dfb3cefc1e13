// The accessibility backend of the program: a proxy that asks the helper
// program `kelvor-accessibility`, which owns the desktop's accessibility
// library and its main loop alone, over a socket (accessibility_wire.h).
// Every request has a deadline: a helper that stalls or ends gives the
// caller an error, never a wait, and is started again on the next call;
// the elements it handed out then answer "invalid element".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/accessibility.h"

namespace platform::accessibility {

struct RemoteOptions {
    // The helper program; empty: $KELVOR_ACCESSIBILITY_HELPER when set, else
    // `kelvor-accessibility` beside the running program, or in its
    // companions' folder when installed (platform/companions.h).
    std::string helper;
    // How long one request may take before the helper counts as stalled.
    std::chrono::milliseconds deadline{3000};
    // How long the helper may take to start and say whether a bus answers.
    std::chrono::milliseconds start_deadline{5000};
    // How long an answer of "no accessibility" stands before asking again.
    std::chrono::milliseconds untrusted_retry{10000};
    // How long `trusted` waits for a helper started again before the last
    // answer stands (the first answer waits for the start itself).
    std::chrono::milliseconds trust_wait{250};
    // In place of starting the helper: gives one end of a connected stream
    // socket whose other end serves the wire (-1: none).
    std::function<int()> connect;
};

std::shared_ptr<Backend> make_remote(RemoteOptions options = {});

// Where the helper program is looked for (see RemoteOptions::helper).
std::string default_helper_path();

}  // namespace platform::accessibility
