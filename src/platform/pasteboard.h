// The general pasteboard (on X11 the CLIPBOARD selection). An item is a list
// of (type, bytes) pairs; on X11 the types are selection targets
// ("UTF8_STRING", "text/plain;charset=utf-8", "image/png", ...), and the
// clipboard holds one item.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::pasteboard {

using Item = std::vector<std::pair<std::string, std::string>>;

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string rgba;  // 4 bytes a pixel, top row first, alpha not premultiplied
    bool operator==(const Image&) const = default;
};

// The pasteboard read whole: its items, its plain text, and whether every
// type it offers was read. Another program serves the X11 clipboard; one
// that does not answer in time leaves the read partial (`whole` false).
struct Contents {
    std::vector<Item> items;
    std::optional<std::string> text;
    bool whole = true;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual std::optional<std::string> text() = 0;
    virtual std::vector<Item> items() = 0;
    // Items and text in one bounded read.
    virtual Contents contents() { return {items(), text(), true}; }
    // Each write clears the pasteboard first; false when it was refused.
    virtual bool write_items(const std::vector<Item>& items) = 0;
    virtual bool write_text(const std::string& text) = 0;
    virtual bool write_image(const Image& image) = 0;
    // Raised on every change of the pasteboard's contents, ours or others'.
    virtual int64_t change_count() = 0;
};

// The general pasteboard: the X11 CLIPBOARD when a display is there, none
// otherwise; or the one tests installed.
std::shared_ptr<Pasteboard> general();
void set_general_for_tests(std::shared_ptr<Pasteboard> pasteboard);

// The X11 clipboard, or none without a display.
std::shared_ptr<Pasteboard> make_x11();

// A simulated pasteboard: items, a change counter, writes that fail, and
// another application that copies.
class SimPasteboard : public Pasteboard {
public:
    std::optional<std::string> text() override;
    std::vector<Item> items() override;
    bool write_items(const std::vector<Item>& items) override;
    bool write_text(const std::string& text) override;
    bool write_image(const Image& image) override;
    int64_t change_count() override;

    // The next `n` writes of these kinds fail.
    void fail_item_writes(int n);
    void fail_image_writes(int n);
    void fail_text_writes(int n);
    // Another application puts this on the pasteboard.
    void other_app_copies(std::vector<Item> items);
    // The next `n` whole reads come back partial, as from an owner that
    // stops answering.
    void fail_whole_reads(int n);
    Contents contents() override;
    std::optional<Image> image() const;

private:
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::optional<Image> image_;
    int64_t count_ = 0;
    int fail_items_ = 0, fail_image_ = 0, fail_text_ = 0, fail_whole_ = 0;
};

// Plain-text types, in the order a text is looked for.
inline constexpr const char* kTextTypes[] = {"UTF8_STRING", "text/plain;charset=utf-8", "public.utf8-plain-text",
                                             "STRING", "TEXT", "text/plain"};

}  // namespace platform::pasteboard
