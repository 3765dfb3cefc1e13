// The outcome of deleting a text range through Accessibility, shared by the
// keyboard worker and the caret helpers.
#pragma once

#include <cstdint>

namespace axcaret {

enum class DeleteReadBack : uint8_t {
    Deleted,     // confirmed by read-back, or the length was 0
    NotDeleted,  // nothing was changed
    Unsettled,   // the field may still change
};

}  // namespace axcaret
