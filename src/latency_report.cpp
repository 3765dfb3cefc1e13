/*
 * Checks latency events, holds them in one bounded queue and posts them to the platform from a
 * background thread. report queues an event and starts a sender only if g_sending shows none
 * running; the sender then takes the queue in batches until it is empty or a post fails. A failed
 * batch goes back to the front and waits for the next report, as nothing retries on its own. The
 * queue has its own mutex, while g_idle_mutex covers the end of a run for wait_idle.
 */
#include "latency_report.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "auth.h"
#include "http.h"
#include "logging.h"

namespace latency_report {

namespace {

constexpr std::int64_t kMaxStopToPasteMs = 120000;
constexpr std::size_t kMaxLabel = 16;

std::mutex g_queue_mutex;
// Never destroyed: the sender may still run while the process exits.
std::deque<nlohmann::json>& g_queue_slot() {
    static auto* slot = new std::deque<nlohmann::json>;
    return *slot;
}

std::atomic<bool> g_sending{false};
std::mutex g_idle_mutex;
std::condition_variable g_idle;

// Characters of a UTF-8 string (Unicode scalar values).
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: é is the two bytes C3
    // A9 and counts as 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool valid(const nlohmann::json& event) {
    if (!event.is_object()) return false;
    auto ms = event.find("stop_to_paste_ms");
    if (ms == event.end()) return false;
    if (ms->is_number_unsigned()) {
        if (ms->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxStopToPasteMs)) return false;
    } else if (ms->is_number_integer()) {
        const auto v = ms->get<std::int64_t>();
        if (v < 0 || v > kMaxStopToPasteMs) return false;
    } else {
        return false;
    }
    for (const char* key : {"level", "path", "platform", "outcome"}) {
        auto it = event.find(key);
        if (it == event.end() || !it->is_string() || char_count(it->get_ref<const std::string&>()) > kMaxLabel)
            return false;
    }
    return true;
}

// The caller holds g_queue_mutex.
void trim_front() {
    while (g_queue_slot().size() > kMaxQueued) g_queue_slot().pop_front();
}

std::vector<nlohmann::json> take_batch() {
    std::lock_guard lock(g_queue_mutex);
    std::vector<nlohmann::json> batch;
    while (!g_queue_slot().empty() && batch.size() < kMaxQueued) {
        batch.push_back(std::move(g_queue_slot().front()));
        g_queue_slot().pop_front();
    }
    return batch;
}

bool queue_empty() {
    std::lock_guard lock(g_queue_mutex);
    return g_queue_slot().empty();
}

void stop_sending() {
    std::lock_guard lock(g_idle_mutex);
    // Cleared under the mutex that wait_idle holds while testing it, so the change cannot fall
    // between its test and its wait and leave the wakeup unseen.
    g_sending.store(false);
    g_idle.notify_all();
}

void send_all() {
    auto token = auth::current_device_token();
    if (!token) return;  // signed out: the events wait for the next report

    std::string base = auth::server_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/v1/telemetry/dictation-latency";

    for (;;) {
        std::vector<nlohmann::json> batch = take_batch();
        if (batch.empty()) return;
        auto client = http::client_for(url, 10);
        if (!client) {
            const std::string why = client.error();
            put_back(std::move(batch));
            logging::warn("[latency-report] no HTTP client: {}", why);
            return;
        }
        const std::size_t size = batch.size();
        nlohmann::json body = nlohmann::json::object();
        // batch is copied here, because put_back still needs the events if the post fails.
        body["events"] = batch;
        auth::PlatformRequest request("POST", url);
        request.authorize(*token);  // the token goes to the platform only
        request.json_body(body.dump());
        auto response = client->send(request.request());
        if (!response) {
            put_back(std::move(batch));
            logging::warn("[latency-report] failed: {}", response.error().message);
            return;
        }
        const int status = response->status;
        // A 4xx answer is final as well: the batch is dropped, since putting it back would send
        // the same events again ahead of newer ones. Other statuses, such as 503, do put it back.
        if ((status >= 200 && status <= 299) || (status >= 400 && status <= 499)) {
            logging::info("[latency-report] the platform took {} events", size);
            if (queue_empty()) return;
            continue;
        }
        put_back(std::move(batch));
        logging::warn("[latency-report] HTTP {} {}", status, http::reason_phrase(status));
        return;
    }
}

void sender() {
    // An exception leaving a detached thread would end the process. Caught here, it also lets
    // stop_sending run, without which g_sending would keep every later sender from starting.
    try {
        send_all();
    } catch (...) {
        logging::report_panic(std::current_exception());
    }
    stop_sending();
}

}  // namespace

void report(platform::framework::AppHandle&, nlohmann::json event) {
    if (!valid(event)) {
        logging::warn("[latency-report] an invalid event was not queued");
        return;
    }
    {
        std::lock_guard lock(g_queue_mutex);
        g_queue_slot().push_back(std::move(event));
        trim_front();
    }
    if (g_sending.exchange(true)) return;
    try {
        std::thread(sender).detach();
    } catch (const std::system_error& e) {
        logging::warn("[latency-report] could not start the sender: {}", e.what());
        stop_sending();
    }
}

void put_back(std::vector<nlohmann::json> batch) {
    std::lock_guard lock(g_queue_mutex);
    // Pushing to the front from last to first keeps the order: batch a, b before a queued c gives
    // a, b, c. If that exceeds the limit, a is dropped first.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) g_queue_slot().push_front(std::move(*it));
    trim_front();
}

std::vector<nlohmann::json> queued_for_tests() {
    std::lock_guard lock(g_queue_mutex);
    return {g_queue_slot().begin(), g_queue_slot().end()};
}

void clear_for_tests() {
    std::lock_guard lock(g_queue_mutex);
    g_queue_slot().clear();
}

// True means only that no sender is running; after a failed post or while signed out the queue may
// still hold events.
bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_idle_mutex);
    return g_idle.wait_for(lock, timeout, [] { return !g_sending.load(); });
}

}  // namespace latency_report
