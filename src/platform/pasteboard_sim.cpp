/*
 * Keeps a clipboard in memory under one mutex: writes replace the items, reads return copies, and
 * counters armed by the fail methods make the next calls of one kind fail. An image is held beside
 * the items until the next write or outside copy.
 */
#include "platform/pasteboard.h"

namespace platform::pasteboard {

namespace {
// Type order outranks item order: with STRING in the first item and UTF8_STRING in the second, the
// second item's bytes are returned.
std::optional<std::string> text_of(const std::vector<Item>& items) {
    for (const char* t : kTextTypes)
        for (const auto& item : items)
            for (const auto& [type, bytes] : item)
                if (type == t) return bytes;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> SimPasteboard::text() {
    std::lock_guard lock(mutex_);
    return text_of(items_);
}
std::vector<Item> SimPasteboard::items() {
    std::lock_guard lock(mutex_);
    return items_;
}
Contents SimPasteboard::contents() {
    std::lock_guard lock(mutex_);
    // Only this call uses up the count; text() and items() still read everything meanwhile.
    if (fail_whole_ > 0) {
        --fail_whole_;
        // The first type only: the owner stopped answering after it.
        std::vector<Item> part;
        if (!items_.empty() && !items_.front().empty()) part.push_back({items_.front().front()});
        return {std::move(part), std::nullopt, false};
    }
    return {items_, text_of(items_), true};
}
void SimPasteboard::fail_whole_reads(int n) {
    std::lock_guard lock(mutex_);
    // Replaces the pending count, not adds to it: 2 and then 1 leaves one partial read.
    fail_whole_ = n;
}
bool SimPasteboard::write_items(const std::vector<Item>& items) {
    std::lock_guard lock(mutex_);
    // Counted and cleared before the failure check, so a refused write still empties the
    // pasteboard and shows as a change.
    ++count_;
    items_.clear();
    image_.reset();
    if (fail_items_ > 0) {
        --fail_items_;
        return false;
    }
    items_ = items;
    return true;
}
bool SimPasteboard::write_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    ++count_;
    items_.clear();
    image_.reset();
    if (fail_text_ > 0) {
        --fail_text_;
        return false;
    }
    items_.push_back({{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}});
    return true;
}
bool SimPasteboard::write_image(const Image& image) {
    std::lock_guard lock(mutex_);
    ++count_;
    items_.clear();
    image_.reset();
    if (fail_image_ > 0) {
        --fail_image_;
        return false;
    }
    image_ = image;
    // The item carries bare pixels; width and height stay in image_ alone.
    items_.push_back({{"image/x-rgba", image.rgba}});
    return true;
}
int64_t SimPasteboard::change_count() {
    std::lock_guard lock(mutex_);
    return count_;
}
void SimPasteboard::fail_item_writes(int n) {
    std::lock_guard lock(mutex_);
    fail_items_ = n;
}
void SimPasteboard::fail_image_writes(int n) {
    std::lock_guard lock(mutex_);
    fail_image_ = n;
}
void SimPasteboard::fail_text_writes(int n) {
    std::lock_guard lock(mutex_);
    fail_text_ = n;
}
void SimPasteboard::other_app_copies(std::vector<Item> items) {
    std::lock_guard lock(mutex_);
    ++count_;
    // Dropped so that image() cannot return a picture the new items replaced.
    image_.reset();
    items_ = std::move(items);
}
std::optional<Image> SimPasteboard::image() const {
    std::lock_guard lock(mutex_);
    return image_;
}

}  // namespace platform::pasteboard
