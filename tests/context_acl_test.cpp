/*
 * Checks which window may call which application command or framework operation, and that a
 * refused call is answered without being run. The grant tests read one access table, both by
 * asking about single pairs and by walking all its keys and comparing sets. The router test sends
 * calls through a headless application, where the page's origin counts as well as the window. The
 * last test covers how that origin is derived from a page address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context.h"
#include "platform/framework.h"
#include "platform/headless.h"

namespace {

namespace fw = platform::framework;
namespace ops = platform::framework::ops;

// Built on first use and then shared, so pointers into the table stay good for the whole run, and
// being const it reads the same in each test.
const context::Acl& acl() {
    static const context::Acl a = context::build_acl();
    return a;
}

// Only keys with an entry in the resolved table are tried, so a command granted to nobody cannot
// show up here. Keys with the plugin prefix are left to operations_of, which makes the two sets
// for a window disjoint.
std::set<std::string> commands_of(std::string_view window) {
    std::set<std::string> out;
    for (const auto& [key, grants] : acl().resolved)
        if (!key.starts_with("plugin:") && context::allowed(acl(), window, key)) out.insert(key);
    return out;
}

std::set<std::string> operations_of(std::string_view window) {
    std::set<std::string> out;
    for (const auto& [key, grants] : acl().resolved)
        if (key.starts_with("plugin:") && context::allowed(acl(), window, key)) out.insert(key);
    return out;
}

// Keys and labels must match in full and in case: "Get_Config", "get_config " with a trailing
// space and the window "Main" are refused, though "main" with "get_config" is allowed. An unknown
// name gets a plain false, not an error.
TEST(Acl, WindowCommandTable) {
    struct Case {
        std::string_view window, key;
        bool allowed;
    };
    const Case cases[] = {
        {"overlay", "get_config", false},
        {"main", "get_config", true},
        {"main", "bar_toggle", false},
        {"main", "fit_overlay", false},
        {"overlay", "bar_toggle", true},
        {"overlay", "fit_overlay", true},
        {"helper", "helper_open", false},
        {"main", "helper_open", true},
        {"helper", "helper_close", true},
        {"main", "helper_close", false},
        {"helper", ops::kEventEmit, false},
        {"overlay", ops::kEventEmit, true},
        {"main", ops::kEventEmit, true},
        {"helper", ops::kEventListen, true},
        {"helper", ops::kEventUnlisten, true},
        {"main", "stop_recording", true},
        {"overlay", "stop_recording", true},
        {"helper", "stop_recording", false},
        {"main", "plugin:window|close", false},
        {"overlay", "plugin:window|close", false},
        {"helper", "plugin:window|close", false},
        {"main", "plugin:window|set_size", false},
        {"helper", "plugin:window|set_size", false},
        {"main", ops::kWindowHide, true},
        {"main", ops::kWindowStartDragging, true},
        {"main", ops::kWindowShow, true},
        {"main", ops::kWindowSetFocus, true},
        {"main", ops::kWindowIsVisible, true},
        {"main", ops::kWebviewSetZoom, true},
        {"overlay", ops::kWebviewSetZoom, false},
        {"helper", ops::kWindowStartDragging, true},
        {"overlay", ops::kWindowStartDragging, false},
        {"helper", ops::kWindowHide, false},
        // Ten granted to main though no page calls them.
        {"main", "transcribe_url", true},
        {"main", "get_speech_buffer", true},
        // Misspelt names and windows that do not exist.
        {"main", "get_confg", false},
        {"main", "Get_Config", false},
        {"main", "get_config ", false},
        {"main", "", false},
        {"overlay", "plugin:event|emitt", false},
        {"settings", "get_config", false},
        {"", "get_config", false},
        {"Main", "get_config", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context::allowed(acl(), c.window, c.key), c.allowed) << c.window << " " << c.key;
        // The overload without an Acl argument must agree with the answer from the test's own
        // table.
        EXPECT_EQ(context::allowed(c.window, c.key), c.allowed) << c.window << " " << c.key;
    }
}

TEST(Acl, NoWindowReachesGlobalShortcuts) {
    for (auto window : {"main", "overlay", "helper"})
        for (auto op : {"register", "register_all", "unregister", "unregister_all", "is_registered"})
            EXPECT_FALSE(context::allowed(acl(), window, std::string("plugin:global-shortcut|") + op)) << window << op;
    // Wider than the fifteen pairs above: the table must hold no key with this prefix at all,
    // whatever the operation is called.
    for (const auto& [key, grants] : acl().resolved) EXPECT_FALSE(key.starts_with("plugin:global-shortcut")) << key;
}

TEST(Acl, CommandCountsByWindow) {
    // The counts fit together: 86 + 10 + 8 is 104, one more than the 103 commands there are,
    // because stop_recording is granted to both main and overlay. A new command changes a count
    // here and the totals in the two tests below.
    EXPECT_EQ(commands_of("main").size(), 86u);
    EXPECT_EQ(commands_of("overlay").size(), 10u);
    EXPECT_EQ(commands_of("helper").size(), 8u);

    EXPECT_EQ(operations_of("overlay"),
              (std::set<std::string>{"plugin:event|emit", "plugin:event|listen", "plugin:event|unlisten"}));
    EXPECT_EQ(operations_of("helper"),
              (std::set<std::string>{"plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging"}));
    // Main: every operation the framework implements.
    std::set<std::string> all_ops;
    for (auto op : {ops::kEventListen, ops::kEventUnlisten, ops::kEventEmit, ops::kWindowShow, ops::kWindowHide,
                    ops::kWindowSetFocus, ops::kWindowStartDragging, ops::kWindowIsVisible, ops::kWebviewSetZoom})
        all_ops.emplace(op);
    EXPECT_EQ(operations_of("main"), all_ops);
}

TEST(Acl, MainHasEveryCommandButTheOverlaysAndHelpersOwn) {
    auto overlay = commands_of("overlay");
    auto helper = commands_of("helper");
    std::set<std::string> expected;
    for (auto c : context::application_commands()) {
        std::string name(c);
        // stop_recording is the one name main shares with another window, so it is put back after
        // the overlay's set has ruled it out. Overlay and helper hold 18 names between them, and
        // 103 - 18 + 1 gives the 86 counted above.
        if ((!overlay.count(name) && !helper.count(name)) || name == "stop_recording") expected.insert(name);
    }
    EXPECT_EQ(commands_of("main"), expected);
    // Every command is reachable from some window.
    std::set<std::string> reachable = commands_of("main");
    reachable.insert(overlay.begin(), overlay.end());
    reachable.insert(helper.begin(), helper.end());
    EXPECT_EQ(reachable.size(), 103u);
}

TEST(Acl, PermissionSetHasOneAllowAndOneDenyPerCommand) {
    auto commands = context::application_commands();
    ASSERT_EQ(commands.size(), 103u);
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    EXPECT_EQ(std::set<std::string_view>(commands.begin(), commands.end()).size(), 103u);

    ASSERT_EQ(acl().permissions.size(), 206u);
    std::map<std::string, const context::CommandPermission*> by_id;
    for (const auto& p : acl().permissions) by_id[p.identifier] = &p;
    // Entries with the same identifier would overwrite each other in the map, so 206 keys, two for
    // each of the 103 commands, also prove the identifiers distinct.
    ASSERT_EQ(by_id.size(), 206u);
    struct Case {
        std::string id;
        std::vector<std::string> allow, deny;
    };
    // An identifier has the command's underscores turned to hyphens, while the lists keep the
    // command name itself: allow-get-system-ram-gb holds get_system_ram_gb.
    for (const Case& c : {Case{"allow-add-dictionary-entry", {"add_dictionary_entry"}, {}},
                          Case{"deny-add-dictionary-entry", {}, {"add_dictionary_entry"}},
                          Case{"allow-get-system-ram-gb", {"get_system_ram_gb"}, {}},
                          Case{"deny-writing-call", {}, {"writing_call"}}}) {
        // Stops before the lookups below, where operator[] on a missing identifier would insert a
        // null pointer that is then dereferenced.
        ASSERT_TRUE(by_id.count(c.id)) << c.id;
        EXPECT_EQ(by_id[c.id]->allow, c.allow) << c.id;
        EXPECT_EQ(by_id[c.id]->deny, c.deny) << c.id;
    }
}

TEST(Acl, GrantsAreExactLabelsForTheApplicationsOwnPages) {
    for (const auto& [key, grants] : acl().resolved) {
        ASSERT_FALSE(grants.empty()) << key;
        for (const auto& g : grants) {
            EXPECT_EQ(g.context, context::ExecutionContext::Local) << key;
            // Labels are compared whole, so a wildcard or pattern in a grant fails here.
            for (const auto& w : g.windows) EXPECT_TRUE(w == "main" || w == "overlay" || w == "helper") << key << w;
        }
    }
    // stop_recording has one grant per granting window.
    EXPECT_EQ(acl().resolved.at("stop_recording").size(), 2u);
}

// The framework's router refuses with the ACL text and runs nothing, also for
// a name that matches no command at all.
TEST(Acl, RouterRefusesWithTheAclText) {
    fw::Context fctx;
    fctx.allowed = [](std::string_view w, std::string_view k, std::string_view o) { return context::allowed(w, k, o); };
    int dispatched = 0;
    fw::Callbacks callbacks;
    // Counts the calls that get past the check and answers each at once, so a refusal shows as a
    // count that stands still.
    callbacks.invoke = [&](fw::AppHandle&, fw::Invoke&& call) {
        ++dispatched;
        call.responder.resolve(nullptr);
        return true;
    };
    fw::HeadlessApp app(fctx, callbacks);
    fw::Router router(app, fctx, callbacks);

    struct Case {
        std::string window, command;
        bool ok;
        std::string error;
        // Rows without a fifth value use the application's own origin. Rows with another one
        // include main with get_config and overlay with bar_toggle, which the window table allows,
        // so there the origin alone causes the refusal. It must match in full: a longer host that
        // merely starts with localhost is refused.
        std::string origin = "kelvor://localhost";
    };
    // A page of another origin gets nothing, whatever window it is shown in.
    for (const Case& c : {Case{"main", "get_confg", false, "Command get_confg not allowed by ACL"},
                          Case{"overlay", "get_config", false, "Command get_config not allowed by ACL"},
                          Case{"helper", "plugin:event|emit", false, "Command plugin:event|emit not allowed by ACL"},
                          Case{"main", "get_config", true, ""},
                          Case{"main", "get_config", false, "Command get_config not allowed by ACL",
                               "https://evil.example"},
                          Case{"main", "plugin:window|show", false, "Command plugin:window|show not allowed by ACL",
                               "null"},
                          Case{"overlay", "bar_toggle", false, "Command bar_toggle not allowed by ACL",
                               "kelvor://localhost.evil.example"},
                          Case{"main", "auth_logout", false, "Command auth_logout not allowed by ACL", ""}}) {
        SCOPED_TRACE(c.window + " " + c.command + " from " + c.origin);
        std::optional<fw::Responder::Answer> answer;
        fw::Invoke call;
        call.command = c.command;
        call.window = c.window;
        call.origin = c.origin;
        call.responder = fw::Responder([&](fw::Responder::Answer a) { answer = std::move(a); });
        // The counter runs on across the cases, so the difference is what this one call added.
        int before = dispatched;
        router.route(std::move(call));
        // Nothing here waits, so route must have delivered the answer by the time it returns.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(dispatched - before, c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(answer->value, c.error);
        }
    }
}

// The origin a call is checked with is the page's, taken from its address.
TEST(Acl, APagesOriginIsItsSchemeHostAndPort) {
    // Path, query and fragment are dropped and a port is kept. An address without a host,
    // including a kelvor one with three slashes, yields the text null, an origin the router test
    // above shows being refused.
    const std::pair<const char*, const char*> cases[] = {
        {"kelvor://localhost/index.html", "kelvor://localhost"},
        {"kelvor://localhost", "kelvor://localhost"},
        {"kelvor://localhost?x=1#y", "kelvor://localhost"},
        {"https://example.com:8443/a/b", "https://example.com:8443"},
        {"about:blank", "null"},
        {"data:text/html,<p>x</p>", "null"},
        {"", "null"},
        {"kelvor:///index.html", "null"},
    };
    for (const auto& [uri, origin] : cases) EXPECT_EQ(fw::origin_of(uri), origin) << uri;
}

}  // namespace
