#include "platform/key_events.h"

namespace platform::key_events {

std::shared_ptr<Source> make_x11() { return nullptr; }

}  // namespace platform::key_events
