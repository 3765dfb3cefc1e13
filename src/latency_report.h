// The upload of per-dictation latency reports: events are checked, queued
// (at most 50, oldest dropped first) and posted to the platform in batches
// by one background sender, authenticated as the signed-in device. Events
// carry timing figures and short labels only, never dictated text.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/framework.h"

namespace latency_report {

inline constexpr std::size_t kMaxQueued = 50;

// Checks and queues `event`; starts the sender when none is running.
void report(platform::framework::AppHandle& app, nlohmann::json event);

// Returns a batch to the front of the queue, ahead of events queued since.
void put_back(std::vector<nlohmann::json> batch);

// Waits up to `timeout` for the sender to finish (the quit waits for a
// report under way); false when it is still at work.
bool wait_idle(std::chrono::milliseconds timeout);

// Tests: the queue as it stands, and emptying it.
std::vector<nlohmann::json> queued_for_tests();
void clear_for_tests();

}  // namespace latency_report
