// The program's only access to the general pasteboard: the current text,
// writing text or raw items, and putting a saved snapshot back.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace clipboard {

using Item = platform::pasteboard::Item;
using Image = platform::pasteboard::Image;

// A snapshot of the user's pasteboard.
struct SavedClipboard {
    std::optional<std::string> text;
    std::optional<Image> image;
    std::vector<Item> items;
};

// The pasteboard lock: every operation here but native::write holds it for
// its whole run; native::write expects its caller to hold it.
std::mutex& pasteboard_lock();

std::optional<std::string> current_text();
bool set_text(const std::string& text);
void restore(const SavedClipboard& saved);

namespace native {
bool write(const std::vector<Item>& items);
}

}  // namespace clipboard
