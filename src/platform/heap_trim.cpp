#include "platform/heap_trim.h"

#include <glib.h>
#include <malloc.h>

namespace platform::heap_trim {

void after_start(std::chrono::seconds after) {
    g_timeout_add_seconds(
        static_cast<guint>(after.count()),
        [](gpointer) -> gboolean {
            ::malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace platform::heap_trim
