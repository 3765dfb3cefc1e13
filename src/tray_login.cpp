// The login item. The program registers itself as an XDG autostart entry of
// the desktop session; the launch agent property list of the bundle form is
// kept beside it with the same rules for what may be registered.
#include "desktop_words.h"
#include "tray.h"

#include "config.h"
#include "logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tray {

namespace fs = std::filesystem;

// An XDG_CONFIG_HOME that is unset, empty or relative is passed over for .config in the home
// folder, and with no known home the path becomes relative to the working directory.
std::filesystem::path launch_agent_path() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        base = config::home_dir().value_or(fs::path(".")) / ".config";
    }
    return base / "autostart" / (std::string(kBundleId) + ".desktop");
}

// fs::exists follows links, so a dangling link at the path counts as not enabled, and so does a
// path that can't be examined.
bool is_auto_start_enabled() {
    std::error_code ec;
    return fs::exists(launch_agent_path(), ec);
}

// Compares whole path components, not characters: "/tmp/x" matches "/tmp", but "/tmpfiles/x" does
// not. The test works on the path as written and resolves no links, so a caller has to pass the
// real location.
bool transient_location(const fs::path& path) {
    static const char* const kPrefixes[] = {"/Volumes", "/tmp", "/private/tmp", "/var/folders",
                                            "/private/var/folders"};
    for (const char* prefix : kPrefixes) {
        const fs::path p(prefix);
        auto a = path.begin();
        bool match = true;
        for (auto b = p.begin(); b != p.end(); ++b, ++a) {
            if (a == path.end() || *a != *b) {
                match = false;
                break;
            }
        }
        if (match) return true;
    }
    for (const auto& component : path)
        if (component == "AppTranslocation") return true;
    return false;
}

// "/Applications/X.app/Contents/MacOS/x" gives "/Applications/X.app". The comparisons of a folder
// with its own parent stop the climb at the root, whose parent is the root itself.
std::optional<fs::path> bundle_to_launch(const fs::path& exe) {
    if (!exe.has_parent_path()) return std::nullopt;
    const fs::path macos = exe.parent_path();
    if (macos.empty() || macos == exe || !macos.has_parent_path()) return std::nullopt;
    const fs::path contents = macos.parent_path();
    if (contents.empty() || contents == macos || !contents.has_parent_path()) return std::nullopt;
    const fs::path bundle = contents.parent_path();
    if (bundle.empty() || bundle == contents) return std::nullopt;
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    if (bundle.extension() != ".app" || bundle.filename() == ".app") return std::nullopt;
    if (transient_location(bundle)) return std::nullopt;
    return bundle;
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Quotes stay
// as they are, which suits element text but not attribute values.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string plist_text(std::string_view bundle_path) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>{}</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>/usr/bin/open</string>\n"
        "        <string>-a</string>\n"
        "        <string>{}</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <false/>\n"
        "</dict>\n"
        "</plist>\n",
        kBundleId, xml_escape(bundle_path));
}

std::optional<std::string> desktop_entry_text(const fs::path& exe) {
    const std::string path = exe.string();
    if (path.find_first_of("\n\r") != std::string::npos || path.find('\0') != std::string::npos)
        return std::nullopt;
    // One argument in double quotes; inside them ", `, $ and \ take a
    // backslash, then the value's own escaping doubles every backslash, and
    // % stands for itself as %%.
    std::string quoted = "\"";
    // A path /a$b becomes /a\\$b: undoing the value's escaping leaves /a\$b, and undoing the
    // quoting gives /a$b again. A single backslash ends up as four, and 5% as 5%%.
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // repair_login_item_for looks for the Exec line by the line feeds around it, so that key must
    // neither open nor close the text.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tovira\n"
           "Exec=" + quoted + " " + std::string(kAtLoginArgument) + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, AutoStartError> set_auto_start_for(bool enable, const std::optional<fs::path>& exe,
                                                       const std::string& why) {
    const fs::path item = launch_agent_path();
    if (!enable) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link is also removed. An item
        // that is already absent counts as success.
        if (!fs::exists(fs::symlink_status(item, ec))) return {};
        if (::unlink(item.c_str()) != 0) return std::unexpected(AutoStartError{std::strerror(errno), std::nullopt});
        logging::info("Auto-start disabled");
        return {};
    }
    // Checked after the disabling branch, which needs no program path, and before the lambda
    // below, which dereferences exe.
    if (!exe) return std::unexpected(AutoStartError{"Could not determine app executable path", why});
    const auto refused = [&] {
        return std::unexpected(AutoStartError{
            desktop_words::say(fmt::format(
                "launch at login needs the app installed (moved to Applications), not run from {}", exe->string())),
            std::nullopt});
    };
    // This asks less than installed_copy: a program outside a "bin" folder may be registered on
    // request, though the start-up repair would not register it.
    if (transient_location(*exe)) return refused();
    auto text = desktop_entry_text(*exe);
    if (!text) return refused();
    std::error_code ec;
    fs::create_directories(item.parent_path(), ec);
    // The error code decides, because create_directories also returns false when the folder is
    // already there.
    if (ec) return std::unexpected(AutoStartError{ec.message(), std::nullopt});
    if (auto written = config::write_atomically(item, *text); !written)
        return std::unexpected(AutoStartError{written.error().code.message(), std::nullopt});
    logging::info("Auto-start enabled: {}", item.string());
    return {};
}

std::optional<fs::path> running_program_path(const fs::path& link) {
    static constexpr std::string_view kReplaced = " (deleted)";
    const std::string text = link.string();
    std::error_code ec;
    // A file whose real name ends in " (deleted)" still exists under the full text, so its path is
    // returned uncut.
    if (!text.ends_with(kReplaced) || fs::exists(link, ec)) return link;
    // The program file was replaced while the program runs (an upgrade put
    // a new one in its place) or removed: the entry names the file now at
    // that path, when there is one.
    const fs::path now = text.substr(0, text.size() - kReplaced.size());
    if (fs::is_regular_file(now, ec)) return now;
    return std::nullopt;
}

// "/usr/local/bin/x" passes; "/home/u/build/x" fails for its folder name and "/tmp/stage/bin/x"
// for its place.
bool installed_copy(const fs::path& exe) {
    return exe.is_absolute() && exe.parent_path().filename() == "bin" && !transient_location(exe);
}

void repair_login_item_for(const std::optional<fs::path>& exe) {
    if (!is_auto_start_enabled() || !exe) return;
    if (!installed_copy(*exe)) {
        logging::info("[autostart] not running from an installed .app ({}) — leaving the login item alone",
                      exe->string());
        return;
    }
    auto expected = desktop_entry_text(*exe);
    if (!expected) return;
    // The entry starts this copy when it holds the same Exec line.
    const size_t exec = expected->find("\nExec=");
    const size_t end = expected->find('\n', exec + 1);
    // The extra 1 takes in the closing line feed, so the match covers the whole line from one line
    // feed to the next. An entry with the right path but without the at-login argument therefore
    // doesn't match and is rewritten.
    const std::string line = expected->substr(exec, end - exec + 1);
    // Anything but a readable file counts as empty text.
    std::string text;
    std::error_code ec;
    if (fs::is_regular_file(launch_agent_path(), ec)) {
        std::ifstream in(launch_agent_path(), std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        if (in) text = read.str();
    }
    // Only the Exec line is compared, so an entry with other keys changed is kept while that line
    // matches. Otherwise the whole file is replaced, those keys included.
    if (text.find(line) != std::string::npos) return;
    logging::warn("[autostart] the login item does not point at this app — repairing it to {}", exe->string());
    if (auto done = set_auto_start_for(true, *exe); !done) {
        logging::error("[autostart] could not repair the login item: {}", done.error().message);
        return;
    }
    logging::info("[autostart] login item repaired");
}

void repair_login_item() {
    if (!is_auto_start_enabled()) return;
    std::error_code ec;
    const fs::path link = fs::read_symlink("/proc/self/exe", ec);
    // Without a known program path the entry is left untouched.
    if (ec) return;
    repair_login_item_for(running_program_path(link));
}

std::expected<void, AutoStartError> set_auto_start(bool enable) {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    // The failure is handed on instead of returned here, so that disabling still works when the
    // program's path is unknown; enabling reports the reason as the cause.
    if (ec) return set_auto_start_for(enable, std::nullopt, ec.message());
    auto exe = running_program_path(link);
    if (!exe) return set_auto_start_for(enable, std::nullopt, "the program file was removed: " + link.string());
    return set_auto_start_for(enable, *exe);
}

}  // namespace tray
