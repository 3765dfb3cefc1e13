// The program reaches the desktop only through src/platform/: no other source
// file includes a desktop library's headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/build_paths.h"

namespace fs = std::filesystem;

TEST(SourceLayout, DesktopLibraryHeadersAreIncludedOnlyUnderPlatform) {
    const fs::path src = fs::path(KELVOR_SOURCE_DIR) / "src";
    const fs::path platform = src / "platform";
    // GTK, GDK, GIO/GLib, X11, AT-SPI, WebKitGTK, libcanberra, PortAudio, libsecret, PulseAudio.
    const std::vector<std::string> desktop = {"gtk/",     "gdk/",        "gdk-pixbuf/", "gio/",      "glib",
                                              "X11/",     "atspi/",      "webkit",      "JavaScriptCore/",
                                              "canberra", "portaudio",   "libsecret/",  "pulse/"};
    std::vector<std::string> found;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        if (p.string().starts_with(platform.string() + "/")) continue;
        ++files;
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("#include <");
            if (at == std::string::npos) continue;
            const std::string header = line.substr(at + 10);
            for (const auto& prefix : desktop)
                if (header.starts_with(prefix)) found.push_back(fs::relative(p, src).string() + ": " + line);
        }
    }
    EXPECT_GT(files, 50u);
    EXPECT_EQ(found, std::vector<std::string>{});
}
