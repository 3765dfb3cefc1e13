/*
 * Reads, writes and restores the general pasteboard, with one process-wide mutex keeping these
 * operations from interleaving. A pasteboard that cannot be opened gives none or false, and
 * restore then does nothing.
 */
#include "clipboard.h"

namespace clipboard {

namespace pb = platform::pasteboard;

std::mutex& pasteboard_lock() {
    // Never destroyed, so threads still running at exit can lock it.
    static auto* m = new std::mutex;
    return *m;
}

std::optional<std::string> current_text() {
    std::lock_guard lock(pasteboard_lock());
    auto board = pb::general();
    if (!board) return std::nullopt;
    return board->text();
}

bool set_text(const std::string& text) {
    std::lock_guard lock(pasteboard_lock());
    auto board = pb::general();
    if (!board) return false;
    return board->write_text(text);
}

namespace native {
bool write(const std::vector<Item>& items) {
    auto board = pb::general();
    if (!board) return false;
    return board->write_items(items);
}
}  // namespace native

void restore(const SavedClipboard& saved) {
    std::lock_guard lock(pasteboard_lock());
    // Falls from items to image to text. The mutex is not recursive, so set_text must not be
    // called here.
    if (!saved.items.empty() && native::write(saved.items)) return;
    auto board = pb::general();
    if (!board) return;
    if (saved.image && board->write_image(*saved.image)) return;
    board->write_text(saved.text.value_or(std::string()));
}

}  // namespace clipboard
