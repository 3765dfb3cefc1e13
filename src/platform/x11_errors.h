// This program's own X connections and their errors. Xlib's default error
// handler ends the process, and X errors are ordinary here: a window listed
// a moment ago can be gone by the next request about it. An error on one of
// our own connections is logged at debug level and the request that caused
// it fails (its caller sees the failure as it would any other); errors on
// other connections (the toolkit's) go to the handler that was in place.
#pragma once

typedef struct _XDisplay Display;

namespace platform::x11_errors {

// XOpenDisplay(nullptr), the connection marked as ours; null without one.
Display* open_display();
// Unmarks and closes a connection `open_display` gave.
void close_display(Display* display);

}  // namespace platform::x11_errors
