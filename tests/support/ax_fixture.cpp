/*
 * Turns JSON window descriptions into either a snapshot tree or elements on the simulated desktop.
 * Both ways start from the same JSON and the same checks: the desktop path first parses the
 * fixture and throws the result away, then walks the JSON a second time to add elements. Since the
 * second walk relies on those checks, a new node member needs handling in both read_node and
 * add_children. Malformed input is reported by exceptions.
 */
#include "support/ax_fixture.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "textunits.h"

namespace testsupport::ax_fixture {

namespace {

using Json = nlohmann::json;

// An absent member reads as empty text, but one that is present with another type throws, and that
// includes null.
std::string text_member(const Json& node, const char* key) {
    if (!node.contains(key)) return {};
    const Json& v = node.at(key);
    if (!v.is_string()) throw std::runtime_error(std::string("fixture: \"") + key + "\" is not a text");
    return v.get<std::string>();
}

// Builds the subtree depth first. `focused` is one counter shared by the whole recursion, so two
// focused nodes are found even in distant branches.
std::unique_ptr<axtree::Node> read_node(const Json& json, int& focused) {
    if (!json.is_object() || !json.contains("role")) throw std::runtime_error("fixture: a node without \"role\"");
    auto node = std::make_unique<axtree::Node>();
    node->role = text_member(json, "role");
    node->subrole = text_member(json, "subrole");
    node->title = text_member(json, "title");
    node->description = text_member(json, "description");
    node->value = text_member(json, "value");
    node->placeholder = text_member(json, "placeholder");
    node->dom_id = text_member(json, "dom_id");
    // Assigned only when present, so a node without a url stays distinct from one whose url is
    // empty.
    if (json.contains("url")) node->url = text_member(json, "url");
    if (json.contains("focused")) {
        if (!json.at("focused").is_boolean()) throw std::runtime_error("fixture: \"focused\" is not a bool");
        node->focused = json.at("focused").get<bool>();
        // Only a true value counts, so "focused": false may appear on many nodes. The second true
        // raises the counter to 2 and throws.
        if (node->focused && ++focused > 1) throw std::runtime_error("fixture: more than one focused node");
    }
    if (json.contains("children")) {
        if (!json.at("children").is_array()) throw std::runtime_error("fixture: \"children\" is not an array");
        for (const auto& child : json.at("children")) node->children.push_back(read_node(child, focused));
    }
    return node;
}

bool is_text_role(const std::string& role) {
    return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
}

// Adds the nodes below `json`, not `json` itself: at the top level the window already stands for
// the root. The focused element is handed back through `focus`, because its id exists only once it
// is added.
void add_children(platform::desktop_sim::Desktop& desktop, platform::desktop_sim::ElementId parent, const Json& json,
                  std::optional<platform::desktop_sim::ElementId>& focus) {
    if (!json.contains("children")) return;
    for (const auto& child : json.at("children")) {
        platform::desktop_sim::ElementSpec spec;
        spec.role = text_member(child, "role");
        spec.subrole = text_member(child, "subrole");
        spec.title = text_member(child, "title");
        spec.description = text_member(child, "description");
        spec.placeholder = text_member(child, "placeholder");
        spec.dom_id = text_member(child, "dom_id");
        if (child.contains("url")) spec.url = text_member(child, "url");
        // The simulated desktop takes values as UTF-16, unlike the snapshot, which keeps the text
        // as read.
        if (child.contains("value")) spec.value = textunits::to_utf16(text_member(child, "value"));
        spec.text = is_text_role(spec.role);
        const auto id = desktop.add_element(parent, spec);
        if (child.value("focused", false)) focus = id;
        add_children(desktop, id, child, focus);
    }
}

}  // namespace

std::filesystem::path folder() { return std::filesystem::path(KELVOR_SOURCE_DIR) / "tests" / "fixtures" / "command"; }

Json read_json(std::string_view name) {
    const auto path = folder() / std::string(name);
    std::ifstream in(path);
    // A missing file throws here with its path; text that is not valid JSON throws from
    // Json::parse below instead.
    if (!in) throw std::runtime_error("fixture: cannot open " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

Fixture parse(const Json& json) {
    if (!json.is_object() || !json.contains("root")) throw std::runtime_error("fixture: no \"root\"");
    Fixture f;
    f.bundle = text_member(json, "bundle");
    f.name = text_member(json, "name");
    f.snapshot.title = text_member(json, "title");
    int focused = 0;
    f.snapshot.root = read_node(json.at("root"), focused);
    return f;
}

Fixture load(std::string_view name) { return parse(read_json(name)); }

// Validates before touching the desktop, so a malformed fixture leaves it unchanged. Then the
// order matters: the window is added under the launched pid, the elements under the window, and
// focus is set once the whole tree is there.
platform::desktop_sim::ElementId show_json(platform::desktop_sim::Desktop& desktop, const Json& json, int pid) {
    (void)parse(json);  // the same checks as a snapshot
    desktop.launch({pid, text_member(json, "bundle"), text_member(json, "name"), {}});
    const auto window = desktop.add_window(pid, text_member(json, "title"));
    std::optional<platform::desktop_sim::ElementId> focus;
    add_children(desktop, window, json.at("root"), focus);
    if (focus) desktop.focus(*focus);
    desktop.activate(pid);
    return window;
}

platform::desktop_sim::ElementId show(platform::desktop_sim::Desktop& desktop, std::string_view name, int pid) {
    return show_json(desktop, read_json(name), pid);
}

}  // namespace testsupport::ax_fixture
