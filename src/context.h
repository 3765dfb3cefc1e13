// The application context: everything the framework is started with, as
// constant data compiled into the program. Identity and package information,
// the one window the framework creates by itself (`main`), the security
// settings with the content security policy, build and bundle settings, the
// embedded pages with their script hashes, and the command permissions of
// the three windows.
//
// `inner()` builds it once at start-up; `framework_context()` turns it into
// what the framework needs: the configured windows, the server of the
// application's own protocol and the permission check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework.h"

namespace context {

// ---- Identity -------------------------------------------------------------

inline constexpr std::string_view kProductName = "Tovira";
inline constexpr std::string_view kIdentifier = "com.kelvor.voice-agent";
inline constexpr std::string_view kPackageName = "kelvor-voice-agent";
inline constexpr std::string_view kPackageVersion = "1.0.0";

// The application's own protocol: pages load from kelvor://localhost/...; the
// http form is what webviews without custom-scheme support use.
inline constexpr std::string_view kAppScheme = "kelvor";
inline constexpr std::string_view kAppSchemeHttp = "http://kelvor.localhost";
// The asset protocol (pages reading local files by URL). Off in this program;
// its sources still appear in img-src and match nothing.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetSchemeHttp = "http://asset.localhost";

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build metadata, empty when none
    bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; throws std::invalid_argument otherwise.
Version parse_version(std::string_view text);

struct PackageInfo {
    std::string name;  // product name
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// ---- Configuration ----------------------------------------------------------

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct SecurityConfig {
    std::vector<CspDirective> csp;  // in the order the header lists them
    bool has_dev_csp = false;
    bool freeze_prototype = false;
    // Nonces and hashes are added to each page's policy.
    bool per_page_policy_changes = true;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    bool isolation = false;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::vector<std::string> capabilities;  // none: the permission data is the only source
};

struct BuildConfig {
    std::string frontend_dist;
};

struct BundleConfig {
    std::string targets;  // "all"
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::optional<std::string> version;  // none: the package version is used
    std::vector<platform::framework::WindowConfig> windows;
    SecurityConfig security;
    bool macos_private_api = true;   // transparent window backgrounds (overlay)
    bool with_global_script = false;  // pages use only the internal bridge
    bool tray_icon = false;           // the menu-bar icon is built by the program
    BuildConfig build;
    BundleConfig bundle;
};

// ---- Embedded pages ---------------------------------------------------------

// Read access to the compiled-in table of the built front end.
class Assets {
public:
    // The decompressed bytes of an asset; `path` with or without its leading
    // "/". None when the table has no such path.
    std::optional<std::string> get(std::string_view path) const;
    // The policy hashes for an asset: every script hash of the table, then the
    // asset's own (none for any page of this program).
    std::vector<std::string> csp_hashes(std::string_view path) const;
    // Every asset path, with its leading "/", in path order.
    std::vector<std::string> paths() const;
};

// ---- Command permissions ----------------------------------------------------

struct CommandPermission {
    std::string identifier;  // "allow-save-config", "deny-save-config"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Where a grant applies: only pages served by the application's protocol.
enum class ExecutionContext { Local };

struct CommandGrant {
    std::vector<std::string> windows;  // exact labels
    ExecutionContext context = ExecutionContext::Local;
};

struct Acl {
    // Two per application command.
    std::vector<CommandPermission> permissions;
    // Command key -> its grants, ordered by key.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> resolved;
};

// The 102 application commands, sorted.
std::span<const std::string_view> application_commands();

// Builds the permission set and the resolved table from the per-window lists.
Acl build_acl();

// Whether the page of `origin` in window `window` may call command key `key`
// (an application command name or a framework operation key such as
// "plugin:event|listen"): the window's label must be granted the key, and
// the page must be one of the application's own protocol
// (platform::framework::kPageOrigin); no other address is granted anything.
bool allowed(const Acl& acl, std::string_view window, std::string_view key, std::string_view origin);
// The same for a page of the application's own protocol.
bool allowed(const Acl& acl, std::string_view window, std::string_view key);
// The same against the program's own table.
bool allowed(std::string_view window, std::string_view key, std::string_view origin);
bool allowed(std::string_view window, std::string_view key);

// ---- The context ------------------------------------------------------------

struct Context {
    AppConfig config;
    PackageInfo package;
    // The 32 x 32 RGBA default window icon (context_icon.h).
    std::optional<std::vector<uint8_t>> default_window_icon;
    Assets assets;
    Acl acl;
};

// Builds the context from the constant data, on a dedicated thread with an
// 8 MiB stack. Panics with "unable to create thread with 8MiB stack" when
// that thread cannot start; when building fails, writes one line to standard
// error and ends the process with status 101.
Context inner();

// Serves one request of the application's own protocol: the asset's bytes,
// its content type, "Access-Control-Allow-Origin: <origin>" and, for pages,
// the "Content-Security-Policy" header with fresh nonces.
platform::framework::AssetResponse serve(const Context& context, std::string_view path, std::string_view origin);

// What the framework is started with; `serve` and `allowed` share ownership
// of the context.
platform::framework::Context framework_context(std::shared_ptr<const Context> context);

namespace detail {

// Runs `builder` on a new thread named "context" with an 8 MiB stack, waits
// for it and returns its result. The thread-start failure panics; a builder
// that throws ends the process with status 101 after one line on stderr.
Context build_on_large_stack(const std::function<Context()>& builder);

// Builds every part from the constant data (what the builder thread runs).
Context build();

}  // namespace detail

}  // namespace context
