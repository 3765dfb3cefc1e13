// Our application-icon layer: the icon a desktop application shows, drawn at
// a given size and encoded as PNG. The GTK backend finds the application's
// desktop entry (<id>.desktop in the XDG data folders) and draws its icon
// from the icon theme; the simulated source answers from a table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::app_icons {

class IconSource {
public:
    virtual ~IconSource() = default;
    // The icon of the application `app_id` (a desktop entry id on Linux),
    // `size` x `size` pixels with an alpha channel, as PNG bytes; none when
    // there is no such application, it has no icon or it cannot be drawn.
    // Safe to call from any thread.
    virtual std::optional<std::vector<uint8_t>> png(const std::string& app_id, int size) = 0;
};

// The process-wide source: the GTK one unless a test installed its own.
std::shared_ptr<IconSource> system();
// Installs a test's source; an empty pointer gives the real one back.
void set_system_for_tests(std::shared_ptr<IconSource> source);

// Desktop entries (GDesktopAppInfo) and the GTK icon theme.
std::shared_ptr<IconSource> make_gtk();

// Answers from its table and records every question.
class SimIconSource final : public IconSource {
public:
    void add(const std::string& app_id, std::vector<uint8_t> png);
    std::optional<std::vector<uint8_t>> png(const std::string& app_id, int size) override;
    // The ids asked for, in order, and the sizes asked.
    std::vector<std::string> lookups();
    std::vector<int> sizes();

private:
    std::mutex m_;
    std::map<std::string, std::vector<uint8_t>> icons_;
    std::vector<std::string> lookups_;
    std::vector<int> sizes_;
};

}  // namespace platform::app_icons
