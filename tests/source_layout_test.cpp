// The program reaches the desktop only through src/platform/: no other source
// file includes a desktop library's headers.
#include <gtest/gtest.h>

#include <algorithm>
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

// The desktop layer stands below the application: of the program's own
// headers, a file under src/platform/ includes only the layer's own and the
// foundation utilities (the logger, the bounded JSON reader, text units).
TEST(SourceLayout, PlatformFilesIncludeOnlyTheirOwnAndFoundationHeaders) {
    const fs::path platform = fs::path(KELVOR_SOURCE_DIR) / "src" / "platform";
    const std::vector<std::string> foundation = {"logging.h", "jsonutil.h", "textunits.h"};
    std::vector<std::string> found;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(platform)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        ++files;
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("#include \"");
            if (at == std::string::npos) continue;
            const std::string header = line.substr(at + 10, line.find('"', at + 10) - (at + 10));
            if (header.starts_with("platform/") ||
                std::find(foundation.begin(), foundation.end(), header) != foundation.end())
                continue;
            found.push_back(fs::relative(p, platform).string() + ": " + line);
        }
    }
    EXPECT_GT(files, 30u);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// The test program compiles its files in batches, several files to one
// compiler run, and which files meet depends on the file list. So a test
// file's file-scope names must not depend on its neighbours': the name `Json`
// at file scope means the plain kind only (the ordered kinds go by a name of
// the file's own, such as `OJson`), and a project namespace is opened inside
// the file's own namespace, never at file scope. (Files that include X11's
// headers compile alone and are not bound.)
TEST(SourceLayout, TestFilesKeepTheirFileScopeNamesToThemselves) {
    const fs::path tests = fs::path(KELVOR_SOURCE_DIR) / "tests";
    std::vector<std::string> found;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tests)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || p.extension() != ".cpp") continue;
        std::ifstream in(p);
        std::vector<std::string> lines;
        bool x11 = false;
        for (std::string line; std::getline(in, line);) {
            x11 = x11 || line.starts_with("#include <X11/");
            lines.push_back(line);
        }
        if (x11) continue;
        ++files;
        // Namespaces open at column 0 (`namespace name {` ... `}  // namespace`);
        // file scope is where only unnamed ones are open.
        std::vector<bool> named;
        for (const auto& line : lines) {
            if (line.starts_with("namespace ") && line.ends_with("{")) {
                named.push_back(line != "namespace {");
                continue;
            }
            if (line.starts_with("}  // namespace") && !named.empty()) {
                named.pop_back();
                continue;
            }
            if (std::find(named.begin(), named.end(), true) != named.end()) continue;
            const bool project_namespace =
                line.starts_with("using namespace ") && !line.starts_with("using namespace std");
            const bool alias = line.starts_with("using Json ") && line != "using Json = nlohmann::json;";
            const bool declaration = line.starts_with("using ") && line.find('=') == std::string::npos &&
                                     line.ends_with("::Json;") && line != "using config::Json;";
            const bool json = alias || declaration;
            if (project_namespace || json) found.push_back(fs::relative(p, tests).string() + ": " + line);
        }
    }
    EXPECT_GT(files, 100u);
    EXPECT_EQ(found, std::vector<std::string>{});
}
