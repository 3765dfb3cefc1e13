// Window-tree fixtures: a JSON description of one front window (the
// application's id and name, the window's title and its element tree with at
// most one focused node) read into a snapshot, or put on the simulated
// desktop as a running application's window.
//
//   {"bundle": "com.apple.mail", "name": "Mail", "title": "Re: Budget",
//    "root": {"role": "AXWindow", "children": [
//       {"role": "AXTextArea", "value": "…", "focused": true}]}}
//
// Node members, all optional but "role": "subrole", "title", "description",
// "value", "placeholder", "url", "dom_id", "focused", "children". The files
// live in tests/fixtures/command/.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "axtree.h"
#include "platform/desktop_sim.h"

namespace testsupport::ax_fixture {

struct Fixture {
    std::string bundle;  // the application's id ("com.apple.mail", "chromium")
    std::string name;    // its name ("Mail")
    axtree::WindowSnapshot snapshot;
};

// The folder of the fixtures in the source tree.
std::filesystem::path folder();

// Reads a fixture from its JSON; throws std::runtime_error on a malformed one
// (a node without "role", two focused nodes, a member of the wrong type).
Fixture parse(const nlohmann::json& json);
// Reads tests/fixtures/command/{name} (name with its ".json").
Fixture load(std::string_view name);

// The same window on the simulated desktop: launches the application with
// `pid` (the fixture's id and name), adds the window and its elements, gives
// the focused node the focus and brings the application to the front.
// Returns the window's element.
platform::desktop_sim::ElementId show_json(platform::desktop_sim::Desktop& desktop, const nlohmann::json& json,
                                           int pid);
platform::desktop_sim::ElementId show(platform::desktop_sim::Desktop& desktop, std::string_view name, int pid);

// The fixture's JSON as stored.
nlohmann::json read_json(std::string_view name);

}  // namespace testsupport::ax_fixture
