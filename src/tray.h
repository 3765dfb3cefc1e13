// The menu-bar item's services that the rest of the program calls: bringing
// the main window forward, the Quit request, the state icons, the recent
// transcriptions and the login item.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework.h"

namespace tray {

// Set only by the menu's Quit item; the run-event callback lets an exit
// through only when it is set.
bool quit_requested();
// The Quit item: logs, sets the quit flag and asks the framework to exit.
void request_quit(platform::framework::AppHandle& app);

void present_window(platform::framework::AppHandle& app);
// present_window, then "show-home" / "show-preferences" / "show-meetings".
void show_window(platform::framework::AppHandle& app);
void show_settings(platform::framework::AppHandle& app);
void show_meetings(platform::framework::AppHandle& app);

// ---- State icons ----------------------------------------------------------

enum State : int { Idle = 0, Listening = 1, Writing = 2 };
// The icon (PNG) and tooltip of a state; false for an unknown state.
bool state_icon(int state, std::string_view& png, std::string_view& tooltip);
// Shows the state on the menu-bar item "main" when there is one.
void set_state(platform::framework::AppHandle& app, int state);
// Held across every read-change-write of the item "main" (state icon, menu),
// so that neither change puts back what the other just set.
std::mutex& status_item_mutex();

// ---- Recent transcriptions ------------------------------------------------

inline constexpr size_t kRecentMax = 20;

// Adds a finished text (trimmed; blank texts are ignored) at the front of the
// recent list, cuts it to 20, saves history.json and tells the pages.
void on_new_transcription(platform::framework::AppHandle& app, std::string_view text);
// "history-changed" to every page, and the idle bar's rest payload when the
// bar is up.
void notify_history_changed(platform::framework::AppHandle& app);

// SipHash-1-3, zero key, over the text's bytes and one 0xFF byte.
uint64_t text_digest(std::string_view text);
// "hist_{index}_{digest in lower-case hex}".
std::string history_item_id(size_t index, std::string_view text);
// The menu label: line feeds as spaces, at most 60 characters then "…".
std::string truncate(std::string_view text);
// The text a recent item's id stands for: by index and digest, else the
// newest entry with that digest.
std::optional<std::string> resolve_history_id(platform::framework::AppHandle& app, std::string_view id);

// Puts the text on the clipboard; true when it now holds it.
bool copy_to_clipboard(std::string_view text);

// ---- Login item -------------------------------------------------------------

inline constexpr std::string_view kBundleId = "com.kelvor.voice-agent";

// The login-item file: the XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config)/autostart/com.kelvor.voice-agent.desktop.
std::filesystem::path launch_agent_path();
// True when anything exists at that path.
bool is_auto_start_enabled();

struct AutoStartError {
    std::string message;
    std::optional<std::string> cause;
    // The message and the cause joined with ": ".
    std::string full() const { return cause ? message + ": " + *cause : message; }
};
std::expected<void, AutoStartError> set_auto_start(bool enable);
// The running program's path from the /proc/self/exe link `link`: a program
// file replaced while it runs (an upgrade) reads as "<path> (deleted)", and
// the file now at <path> is the one to start; none when nothing is there.
std::optional<std::filesystem::path> running_program_path(const std::filesystem::path& link);

// Whether `exe` is an installed copy of the program: in a "bin" folder (as
// `cmake --install` and the package put it), not in a transient place.
bool installed_copy(const std::filesystem::path& exe);
// At start-up: when the login item exists and this program is an installed
// copy, an entry that does not start this copy is written anew to start it
// (one made while trying a build tree, or by a copy installed elsewhere). A
// copy that is not installed leaves the entry alone.
void repair_login_item();
// The same with the running executable given (tests); none: unknown, nothing done.
void repair_login_item_for(const std::optional<std::filesystem::path>& exe);

// The same with the running executable given (tests); `exe` none means it
// could not be determined, with `why`.
std::expected<void, AutoStartError> set_auto_start_for(bool enable, const std::optional<std::filesystem::path>& exe,
                                                       const std::string& why = {});

// The application bundle (…/X.app) whose Contents/MacOS holds `exe`, when it
// is not in a transient place.
std::optional<std::filesystem::path> bundle_to_launch(const std::filesystem::path& exe);
// Disk images, temporary folders and translocated copies.
bool transient_location(const std::filesystem::path& path);
// "&", "<" and ">" as entities.
std::string xml_escape(std::string_view text);
// The launch agent property list that opens `bundle` once at login.
std::string plist_text(std::string_view bundle_path);
// The argument the autostart entry starts the program with: a start at
// login shows no window (the program lives in the menu bar until asked).
inline constexpr std::string_view kAtLoginArgument = "--at-login";
// The autostart desktop entry that starts `exe` once at login, with
// kAtLoginArgument; none when the path cannot be written into an entry (a
// line break in it).
std::optional<std::string> desktop_entry_text(const std::filesystem::path& exe);

}  // namespace tray

#include <thread>

namespace tray {

// While it lives, SIGTERM, SIGINT and SIGHUP (the end of the desktop session
// or of the terminal) run the menu's Quit path once on the main thread; a
// further signal while a quit is under way ends the process at once.
class QuitSignals {
public:
    explicit QuitSignals(platform::framework::AppHandle& app);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    int read_fd_ = -1;
    std::thread watcher_;
};

// The quit path asked for by the system (a signal): logged, then as Quit.
void request_quit_from_system(platform::framework::AppHandle& app, int signal);

}  // namespace tray

#include <expected>
#include <vector>

#include "config.h"

namespace tray {

// ---- The menu-bar item and its menu -----------------------------------------

namespace fw = platform::framework;

// Builds the menu and publishes the item "main" (idle icon, tooltip
// "Tovira") on the desktop's bus; listens to "auth-status-changed" and
// "recording-changed" to rebuild the menu. The error stops the start-up.
std::expected<void, std::string> create_tray(fw::AppHandle& app);
// The whole menu from the program's state now.
std::expected<std::vector<fw::MenuItem>, std::string> build_menu(fw::AppHandle& app);
// Builds the menu and sets it on the item "main"; nothing when there is no
// item or the build fails. Any thread.
void refresh_menu(fw::AppHandle& app);
// The menu-event handler (main thread): what the chosen item stands for.
void on_menu_event(fw::AppHandle& app, const std::string& id);
// Queues a switch to Cloud or On this Mac; only the latest choice not yet
// applied is applied, one switch at a time.
void request_mode(fw::AppHandle& app, config::AppMode mode);
// Takes the item off the bus (the exit event; tests).
void close_tray();
// Where the item is published: empty for the session bus (tests give a
// private bus's address).
void set_bus_address_for_tests(std::string address);
// Whether the item is taken by a StatusNotifierWatcher now.
bool tray_registered();
// The item's bus name ("" when it is not on a bus).
std::string tray_bus_name();

// The menu's neighbours that other parts of the program fill when it starts:
// meeting recording, the meeting helper, e-mail drafting and command mode. A
// slot found empty (a fault of the build) answers with the feature's failure
// toast (and "no meeting records", "command mode is off").
struct MenuNeighbours {
    std::function<bool(fw::AppHandle&)> meeting_is_active;
    // Stops the meeting that records; the error message, or none.
    std::function<std::optional<std::string>(fw::AppHandle&)> meeting_stop;
    // Starts a dictation whose words become an e-mail draft; returns at once.
    std::function<void(fw::AppHandle&)> email_start_from_button;
};
MenuNeighbours& menu_neighbours();

// The failure toasts of the neighbours above, when their slot is empty.
inline constexpr std::string_view kMeetingStopUnavailable = "⚠ Couldn’t stop the meeting recording.";
inline constexpr std::string_view kMeetingHelperUnavailable = "⚠ Couldn’t open the meeting helper.";
inline constexpr std::string_view kEmailUnavailable = "⚠ Couldn’t start an email.";
inline constexpr std::string_view kCommandModeUnavailable = "⚠ Couldn’t switch Command mode.";

// For tests: MODE_REQUEST idle.
void reset_menu_for_tests();

}  // namespace tray
