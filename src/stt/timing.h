// Where the speech engines report their timings: spans of the current
// dictation's latency trace and the platform's own latency record. The
// latency traces are kept elsewhere; until that side installs its hooks
// these calls do nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stt::timing {

struct Hooks {
    // A finished span: the dictation id (none: whatever trace is current),
    // its name, when it began and ended.
    std::function<void(std::optional<std::uint64_t>, std::string_view, std::chrono::steady_clock::time_point,
                       std::chrono::steady_clock::time_point)>
        record_span;
    // The platform's latency object of a dictation.
    std::function<void(std::uint64_t, const nlohmann::json&)> merge_remote;
};

void set_hooks(Hooks hooks);

// Records itself when ended or destroyed, once.
class Span {
public:
    Span(std::optional<std::uint64_t> dictation, std::string name);
    ~Span() { end(); }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    void end();

private:
    std::optional<std::uint64_t> dictation_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    bool ended_ = false;
};

void merge_remote(std::uint64_t dictation, const nlohmann::json& latency);

}  // namespace stt::timing
