#include "platform/pasteboard.h"

namespace platform::pasteboard {

std::shared_ptr<Pasteboard> make_x11() { return nullptr; }

}  // namespace platform::pasteboard
