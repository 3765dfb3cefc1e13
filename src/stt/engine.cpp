/*
 * Implements value types that engines share: chained error text, the JSON form of the front
 * application, and the key that identifies an engine's settings. Error::wrap builds the cause list
 * that Error::full later flattens, and EngineKey::derive fills the fields that log_form prints.
 */
#include "stt/engine.h"

#include <fmt/format.h>

#include <cctype>

#include "auth.h"

namespace stt {

Error Error::wrap(std::string msg, const Error& inner) {
    Error e(std::move(msg));
    e.causes.reserve(inner.causes.size() + 1);
    // Wrapping message "b" with cause "c" in "a" gives the causes "b", "c", which full() prints as
    // "a: b: c".
    e.causes.push_back(inner.message);
    e.causes.insert(e.causes.end(), inner.causes.begin(), inner.causes.end());
    return e;
}

std::string Error::full() const {
    std::string out = message;
    for (const auto& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

std::optional<nlohmann::json> AppRef::to_json() const {
    if (id.empty()) return std::nullopt;
    // nlohmann::json keeps object keys sorted, which is the order wanted here.
    nlohmann::json object = nlohmann::json::object();
    object["id"] = id;
    object["platform"] = "macos";
    if (name) {
        bool blank = true;
        // Bytes are read as unsigned because std::isspace is undefined for negative char values;
        // an empty name counts as blank.
        for (unsigned char c : *name)
            if (!std::isspace(c)) {
                blank = false;
                break;
            }
        if (!blank) object["name"] = *name;
    }
    return object;
}

std::string SttEngine::cleanup(const std::string& text, const std::string&) const { return text; }

}  // namespace stt

namespace stt {

EngineKey EngineKey::derive(const config::AppConfig& settings) {
    EngineKey key;
    key.backend = settings.sttBackend;
    key.endpoint = settings.openaiEndpoint;
    if (auto token = auth::current_device_token()) key.bearer = std::move(*token);
    key.model = settings.model;
    key.cleanup_enabled = settings.cleanupEnabled;
    key.cleanup_level = settings.cleanupLevel;
    return key;
}

std::string EngineKey::log_form() const {
    // Debug-style quoting of the text fields.
    auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    // Invalid UTF-8 in a quoted field is replaced instead of making dump() throw, so it cannot
    // stop a log line.
    return fmt::format(
        "EngineKey {{ backend: {}, endpoint: {}, bearer: \"{}\", model: {}, cleanup_enabled: {}, cleanup_level: {} }}",
        config::backend_name(backend), quoted(endpoint), bearer.empty() ? "<none>" : "<set>", quoted(model),
        cleanup_enabled, quoted(cleanup_level));
}

}  // namespace stt
