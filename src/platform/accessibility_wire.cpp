/*
 * Turns one line of JSON into a call on the accessibility backend and the outcome into one line of
 * JSON. A request is parsed, the ids it releases are dropped, and its operation name picks the
 * backend call; the answer then carries either a value or an error code. Elements given out are
 * kept in a table under fresh numbers, and later requests name them by number, so the table is the
 * state that links one request to the next. It keeps an element alive until its number is released
 * or the server ends.
 */
#include "platform/accessibility_wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "textunits.h"

namespace platform::accessibility::wire {

namespace {

using json = nlohmann::json;

json range_json(const Range& r) { return json::array({r.location, r.length}); }

// A node's attributes, empty ones left out (a walk's answer holds many).
json attributes_json(const NodeAttributes& a) {
    json n = json::object();
    auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) n[key] = v;
    };
    text("role", a.role);
    text("subrole", a.subrole);
    text("title", a.title);
    text("description", a.description);
    text("placeholder", a.placeholder);
    text("dom_id", a.dom_id);
    if (!a.dom_classes.empty()) n["dom_classes"] = a.dom_classes;
    if (a.selected) n["selected"] = true;
    // Optional fields are sent whenever they are present, even if empty, so the reader can tell an
    // empty value from none; the plain strings above lose that difference.
    if (a.value) n["value"] = *a.value;
    if (a.url) n["url"] = *a.url;
    return n;
}

}  // namespace

Server::Server(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Numbers start at 1 and are not reused after a release, so a stale number cannot reach a newer
// element. An element handed out twice gets two numbers, say 1 and 2, each released on its own;
// "same" tells whether they match.
uint64_t Server::hold(Element e) {
    const uint64_t id = next_id_++;
    elements_.emplace(id, std::move(e));
    return id;
}

// An unknown or released number gives null, which serve reports as an invalid element.
Element Server::find(uint64_t id) const {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : it->second;
}

std::string Server::handle(std::string_view line) {
    json answer = json::object();
    try {
        serve(line, answer);
    } catch (const json::exception&) {
        // A field of the wrong type.
        answer.erase("v");
        // "i" stays if it was read before the exception, so the other side can still match this
        // error to its request.
        answer["x"] = static_cast<int32_t>(AxError::IllegalArgument);
    }
    // Compact output escapes line breaks inside strings, so the final newline is the only one and
    // marks the end of the answer. The replace handler swaps invalid UTF-8 for U+FFFD; the default
    // handler would throw here, outside the try block.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void Server::serve(std::string_view line, nlohmann::json& answer) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
    // both cases end in the same error, without an "i".
    json req = json::parse(line, nullptr, false);
    if (!req.is_object()) {
        answer["x"] = static_cast<int32_t>(AxError::IllegalArgument);
        return;
    }
    answer["i"] = req.value("i", json());
    // Releases come before the operation: a request that lists 3 in "r" and names 3 as "e" finds
    // it gone. Unknown numbers and entries of another type are ignored.
    if (auto r = req.find("r"); r != req.end() && r->is_array()) {
        for (const auto& id : *r) {
            if (id.is_number_unsigned()) elements_.erase(id.get<uint64_t>());
        }
    }
    const std::string op = req.value("o", "");
    auto element = [&](const char* key) -> Element {
        auto it = req.find(key);
        // A missing, negative or non-numeric id counts as no element instead of raising a type
        // error.
        if (it == req.end() || !it->is_number_unsigned()) return nullptr;
        return find(it->get<uint64_t>());
    };
    auto fail = [&](AxError err) { answer["x"] = static_cast<int32_t>(err); };
    auto give_element = [&](const Result<Element>& r) {
        if (!r) return fail(r.error());
        // A successful call may still yield no element; that becomes NoValue, so an id in an
        // answer always has an element behind it.
        if (!*r) return fail(AxError::NoValue);
        answer["v"] = hold(*r);
    };
    auto give_text = [&](const Result<std::u16string>& r) {
        if (!r) return fail(r.error());
        answer["v"] = textunits::to_utf8(*r);
    };
    const int pid = req.value("p", 0);

    if (op == "hello") {
        answer["v"] = backend_->trusted();
    } else if (op == "focused") {
        give_element(backend_->focused_element());
    } else if (op == "app_focused_element") {
        give_element(backend_->application_focused_element(pid));
    } else if (op == "app_focused_window") {
        give_element(backend_->application_focused_window(pid));
    } else if (op == "set_application_flag") {
        backend_->set_application_flag(pid, req.value("a", ""), req.value("b", false));
        answer["v"] = nullptr;
    } else if (op == "release") {
        answer["v"] = nullptr;
    } else {
        // Everything else is about an element.
        Element e = element("e");
        // The element is checked before the name of the operation, so an unknown operation without
        // a valid "e" answers InvalidUIElement, and NotImplemented comes only with a held one.
        if (!e) {
            fail(AxError::InvalidUIElement);
        } else if (op == "same") {
            Element other = element("f");
            // A missing or released "f" answers false, not an error.
            answer["v"] = other && e->same_as(*other);
        } else if (op == "window_of") {
            give_element(backend_->window_of(e));
        } else if (op == "parent") {
            give_element(backend_->parent(e));
        } else if (op == "pid_of") {
            auto r = backend_->pid_of(e);
            r ? void(answer["v"] = *r) : fail(r.error());
        } else if (op == "role" || op == "title" || op == "toolkit") {
            auto r = op == "role" ? backend_->role(e) : op == "title" ? backend_->title(e) : backend_->toolkit(e);
            r ? void(answer["v"] = *r) : fail(r.error());
        } else if (op == "value") {
            give_text(backend_->value(e));
        } else if (op == "shown_text") {
            auto r = backend_->shown_text(e, req.value("b", int64_t{0}), req.value("a", int64_t{0}));
            if (!r) {
                fail(r.error());
            } else {
                json v = {{"text", textunits::to_utf8(r->text)}, {"own", r->own}};
                // The key is left out when there is no caret, so its absence must not be read as
                // position 0.
                if (r->caret) v["caret"] = *r->caret;
                answer["v"] = std::move(v);
            }
        } else if (op == "selected_text") {
            give_text(backend_->selected_text(e));
        } else if (op == "selected_text_range") {
            auto r = backend_->selected_text_range(e);
            r ? void(answer["v"] = range_json(*r)) : fail(r.error());
        } else if (op == "has_focus") {
            auto r = backend_->has_focus(e);
            r ? void(answer["v"] = *r) : fail(r.error());
        } else if (op == "field_state") {
            auto r = backend_->field_state(e, req.value("f", false));
            if (!r) {
                fail(r.error());
            } else {
                json v = {{"value", textunits::to_utf8(r->value)}};
                // As with the caret above, a missing "range" or "focused" means the backend did
                // not tell, which differs from an empty selection or false.
                if (r->selection) v["range"] = range_json(*r->selection);
                if (r->focused) v["focused"] = *r->focused;
                answer["v"] = std::move(v);
            }
        } else if (op == "string_for_range") {
            give_text(backend_->string_for_range(e, Range{req.value("l", int64_t{0}), req.value("n", int64_t{0})}));
        } else if (op == "is_settable") {
            // Only 1 selects the selected text; 0, a missing "s" or another number asks about the
            // value.
            auto r = backend_->is_settable(e, req.value("s", 0) == 1 ? Settable::SelectedText : Settable::Value);
            r ? void(answer["v"] = *r) : fail(r.error());
        } else if (op == "position") {
            auto r = backend_->position(e);
            r ? void(answer["v"] = json::array({r->x, r->y})) : fail(r.error());
        } else if (op == "size") {
            auto r = backend_->size(e);
            r ? void(answer["v"] = json::array({r->width, r->height})) : fail(r.error());
        } else if (op == "bounds") {
            auto r = backend_->bounds(e);
            r ? void(answer["v"] = json::array({r->x, r->y, r->width, r->height})) : fail(r.error());
        } else if (op == "bounds_for_range") {
            auto r = backend_->bounds_for_range(e, Range{req.value("l", int64_t{0}), req.value("n", int64_t{0})});
            r ? void(answer["v"] = json::array({r->x, r->y, r->width, r->height})) : fail(r.error());
        } else if (op == "bounds_for_range_in_window") {
            auto r =
                backend_->bounds_for_range_in_window(e, Range{req.value("l", int64_t{0}), req.value("n", int64_t{0})});
            r ? void(answer["v"] = json::array({r->x, r->y, r->width, r->height})) : fail(r.error());
        } else if (op == "window_origin") {
            auto r = backend_->window_origin(e);
            r ? void(answer["v"] = json::array({r->x, r->y})) : fail(r.error());
        } else if (op == "read_node") {
            auto r = backend_->read_node(e);
            if (!r) {
                fail(r.error());
            } else {
                json n = attributes_json(*r);
                json kids = json::array();
                for (auto& c : r->children) {
                    // Each child gets its own number and stays held until released, so reading the
                    // same node twice holds its children twice. Null children are skipped, so
                    // positions in the list can differ from the backend's.
                    if (c) kids.push_back(hold(c));
                }
                n["children"] = std::move(kids);
                answer["v"] = std::move(n);
            }
        } else if (op == "walk") {
            // The whole tree in one answer: no element of it is held.
            WalkBudget budget;
            // Limits missing from the request keep the defaults of WalkBudget.
            budget.max_nodes = req.value("n", budget.max_nodes);
            budget.max_depth = req.value("d", budget.max_depth);
            budget.max_value_chars = req.value("c", budget.max_value_chars);
            // "t" is the time left in milliseconds, counted from here: 1500 sets the deadline 1.5
            // s ahead. A missing or negative "t" sets it to now.
            budget.deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::max<int64_t>(req.value("t", int64_t{0}), 0));
            auto r = backend_->walk(e, budget, element("f"));
            if (!r) {
                fail(r.error());
            } else {
                json nodes = json::array();
                for (const auto& flat : r->nodes) {
                    json n = attributes_json(flat.attributes);
                    // The tree travels as a flat list, with the depth beside each node in place of
                    // nested children.
                    n["depth"] = flat.depth;
                    if (flat.focused) n["focused"] = true;
                    nodes.push_back(std::move(n));
                }
                answer["v"] = {{"nodes", std::move(nodes)}, {"truncated", r->truncated}};
            }
        } else if (op == "set_selected_text_range") {
            // The setters put the backend's result code in "v", even when it is an error; "x" is
            // left for requests that could not be carried out as asked, such as one with an
            // invalid element.
            answer["v"] = static_cast<int32_t>(
                backend_->set_selected_text_range(e, Range{req.value("l", int64_t{0}), req.value("n", int64_t{0})}));
        } else if (op == "set_selected_text") {
            answer["v"] = static_cast<int32_t>(backend_->set_selected_text(e, textunits::to_utf16(req.value("t", ""))));
        } else if (op == "set_focused") {
            answer["v"] = static_cast<int32_t>(backend_->set_focused(e));
        } else {
            fail(AxError::NotImplemented);
        }
    }
}

}  // namespace platform::accessibility::wire
