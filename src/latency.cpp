/*
 * Times one dictation at a time and reports recent ones as JSON. begin opens the single slot,
 * marks, spans and the platform's report are then written to it under g_slot_mutex, and finish_for
 * empties it and derives the totals. A writer that names a dictation is ignored unless that
 * dictation holds the slot, so begin must come first. Marks arriving after the close wait in a
 * separate list under its own mutex until latency_traces merges them into the traces it returns.
 * Marks are wall-clock milliseconds, while spans are measured on the monotonic clock.
 */
#include "latency.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "app.h"
#include "config.h"
#include "jsonutil.h"
#include "logging.h"
#include "stt/timing.h"
#include "textunits.h"

namespace latency {

std::atomic<int64_t> pending_trigger_ms{0};
std::atomic<int64_t> pending_first_tap_ms{0};
std::atomic<int64_t> pending_contract_capture_ms{0};

namespace {

using Json = nlohmann::json;
using Mono = std::chrono::steady_clock::time_point;

// base is the monotonic reading taken at begin, and offset is how many milliseconds after
// started_at that was; together they place a monotonic time relative to started_at.
struct ActiveTrace {
    uint64_t dictation_id = 0;
    uint64_t number = 0;
    int64_t started_at = 0;
    Mono base;
    int64_t offset = 0;
    std::map<std::string, int64_t> events;
    std::vector<Span> spans;
    std::optional<Json> remote;
    std::optional<uint64_t> client_request_ms;
};

std::mutex g_slot_mutex;
std::optional<ActiveTrace> g_slot;
uint64_t g_counter = 1;  // under g_slot_mutex

std::mutex g_late_mutex;
std::deque<LateMark> g_late;
constexpr size_t kMaxLate = 128;

std::mutex g_clock_mutex;
Clocks g_clocks;

// A replaced clock runs while g_clock_mutex is held, so it must not call wall_now, mono_now or
// set_clocks_for_tests: the mutex is not recursive. begin calls this with g_slot_mutex held, so
// the lock order is slot before clock.
int64_t wall_now() {
    {
        std::lock_guard l(g_clock_mutex);
        if (g_clocks.wall_ms) return g_clocks.wall_ms();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Mono mono_now() {
    {
        std::lock_guard l(g_clock_mutex);
        if (g_clocks.mono) return g_clocks.mono();
    }
    return std::chrono::steady_clock::now();
}

int64_t ms_between(Mono from, Mono to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::optional<int64_t> event(const std::map<std::string, int64_t>& events, const char* name) {
    auto it = events.find(name);
    if (it == events.end()) return std::nullopt;
    return it->second;
}

// "total_ms" of the platform's report as a signed integer, when it is one.
std::optional<int64_t> remote_total(const std::optional<Json>& remote) {
    if (!remote || !remote->is_object()) return std::nullopt;
    auto it = remote->find("total_ms");
    if (it == remote->end()) return std::nullopt;
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
    // and a number above the int64 maximum would otherwise be converted instead of rejected.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

bool is_id(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

std::optional<uint64_t> json_id(const Json& trace) {
    if (!trace.is_object()) return std::nullopt;
    auto it = trace.find("id");
    if (it == trace.end() || !is_id(*it)) return std::nullopt;
    return it->get<uint64_t>();
}

// A trace without a usable started_at sorts as 0, next to the oldest, and so is among the first to
// fall off the list of 50.
int64_t sort_key(const Json& trace) {
    if (!trace.is_object()) return 0;
    auto it = trace.find("started_at");
    if (it == trace.end()) return 0;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
}

// The (id, started_at) key of a trace, when it has both.
std::optional<std::string> dedupe_key(const Json& trace) {
    auto id = json_id(trace);
    if (!id) return std::nullopt;
    auto it = trace.find("started_at");
    if (it == trace.end() || !it->is_number_integer()) return std::nullopt;
    // Trace numbers start at 1 again in each process, so the number alone would match unrelated
    // traces in the log; with the start time the key reads like 7/1700000000000.
    return fmt::format("{}/{}", *id, it->dump());
}

}  // namespace

Json Trace::to_json() const {
    Json spans_json = Json::array();
    for (const auto& s : spans) {
        Json o = {{"name", s.name}, {"start", s.start}, {"dur", s.dur}};
        if (s.note) o["note"] = *s.note;
        spans_json.push_back(std::move(o));
    }
    Json o = {
        {"id", id},
        {"status", status},
        {"backend", backend},
        {"started_at", started_at},
        {"events", Json(events)},
        {"spans", std::move(spans_json)},
        {"total_ms", total_ms},
        {"speech_ms", speech_ms},
        {"stop_to_text_ms", stop_to_text_ms},
        {"network_ms", network_ms},
    };
    if (remote) o["remote"] = *remote;
    if (events.empty()) o["events"] = Json::object();
    return o;
}

// ---- Spans -------------------------------------------------------------------

SpanGuard::SpanGuard(uint64_t dictation_id, std::string name)
    : id_(dictation_id), name_(std::move(name)), start_(mono_now()) {}

SpanGuard::SpanGuard(SpanGuard&& other) noexcept
    : id_(other.id_), name_(std::move(other.name_)), start_(other.start_), done_(other.done_) {
    // The moved-from guard is marked done so its destructor does not record the span a second
    // time.
    other.done_ = true;
}

SpanGuard::~SpanGuard() { end(); }

void SpanGuard::end() {
    if (done_) return;
    done_ = true;
    record_span(id_, std::move(name_), start_, mono_now());
}

void record_span(std::optional<uint64_t> dictation_id, std::string name, Mono began, Mono ended) {
    int64_t dur = ms_between(began, ended);
    std::lock_guard l(g_slot_mutex);
    if (!g_slot || (dictation_id && g_slot->dictation_id != *dictation_id)) return;
    int64_t since = ms_between(g_slot->base, ended);
    // The start is found backwards from the end: with offset 1000, an end 300 ms after base and a
    // duration of 200, it is 1000 + 300 - 200 = 1100 ms after started_at. A span that began before
    // started_at is clamped to 0 but keeps its full duration.
    int64_t start = std::max<int64_t>(0, g_slot->offset + since - dur);
    g_slot->spans.push_back(Span{std::move(name), std::nullopt, start, dur});
}

void install_engine_hooks() {
    stt::timing::Hooks hooks;
    hooks.record_span = [](std::optional<uint64_t> dictation_id, std::string_view name, Mono began, Mono ended) {
        record_span(dictation_id, std::string(name), began, ended);
    };
    hooks.merge_remote = [](uint64_t dictation_id, const Json& remote) { merge_remote_for(dictation_id, remote); };
    stt::timing::set_hooks(std::move(hooks));
}

// ---- The slot ----------------------------------------------------------------

void begin(uint64_t dictation_id) {
    // The pending marks are taken before the slot is checked, so a dictation that is not traced
    // still uses them up and they cannot leak into a later trace.
    int64_t trigger = pending_trigger_ms.exchange(0);
    int64_t first_tap = pending_first_tap_ms.exchange(0);
    int64_t capture = pending_contract_capture_ms.exchange(0);

    std::unique_lock l(g_slot_mutex);
    if (g_slot) {
        // Copied while locked, so that logging can run without the slot mutex; the trace may be
        // closed as soon as that is released.
        auto number = g_slot->number;
        l.unlock();
        logging::info(
            "[latency] trace #{} is still open (the previous dictation is finalizing) — this dictation is not "
            "traced",
            number);
        return;
    }
    auto base = mono_now();
    auto now = wall_now();
    // The trigger counts as the start only when it is less than 5 seconds old. With now at 10000,
    // a trigger of 9800 gives started_at 9800 and offset 200, while a trigger of 4000 gives
    // started_at 10000 and offset 0.
    int64_t started_at = (trigger > 0 && now - trigger < 5000) ? trigger : now;
    ActiveTrace t;
    t.dictation_id = dictation_id;
    t.started_at = started_at;
    t.base = base;
    t.events["trigger"] = started_at;
    if (first_tap >= 1 && started_at - first_tap < 5000) t.events["first_tap"] = first_tap;
    if (capture > 0) t.events["contract_capture_ms"] = capture;
    t.number = g_counter++;
    t.offset = std::max<int64_t>(0, now - started_at);
    g_slot = std::move(t);
}

SpanGuard span_for(uint64_t dictation_id, std::string_view name) { return SpanGuard(dictation_id, std::string(name)); }

void record_event(uint64_t dictation_id, std::string_view name, int64_t value) {
    std::lock_guard l(g_slot_mutex);
    if (!g_slot || g_slot->dictation_id != dictation_id) return;
    g_slot->events.try_emplace(std::string(name), value);
}

void event_for(uint64_t dictation_id, std::string_view name) { record_event(dictation_id, name, wall_now()); }

void merge_remote_for(uint64_t dictation_id, Json remote) {
    std::lock_guard l(g_slot_mutex);
    if (!g_slot || g_slot->dictation_id != dictation_id) return;
    const Span* request = nullptr;
    const Span* body = nullptr;
    size_t request_at = 0, body_at = 0;
    for (size_t i = 0; i < g_slot->spans.size(); ++i) {
        const auto& s = g_slot->spans[i];
        if (s.name == "remote_request") request = &s, request_at = i;
        if (s.name == "remote_body") body = &s, body_at = i;
    }
    // The last span of each name is used, and the body must come after the request; otherwise it
    // belongs to an earlier request and the sum would mix the two. A request of 800 ms and a body
    // of 100 ms give 900. Both spans must be recorded before the report is merged.
    if (request && body && request_at < body_at)
        g_slot->client_request_ms = static_cast<uint64_t>(std::max<int64_t>(0, request->dur + body->dur));
    else
        g_slot->client_request_ms.reset();
    g_slot->remote = std::move(remote);
}

// The note goes to the newest cleanup_sidecar_post span, which need not be the last span. Further
// notes are appended, so "a" and then "b" read "a; b".
void annotate_last_span_for(uint64_t dictation_id, std::string_view note) {
    std::lock_guard l(g_slot_mutex);
    if (!g_slot || g_slot->dictation_id != dictation_id) return;
    for (auto it = g_slot->spans.rbegin(); it != g_slot->spans.rend(); ++it) {
        if (it->name != "cleanup_sidecar_post") continue;
        if (!it->note)
            it->note = std::string(note);
        else
            *it->note += fmt::format("; {}", note);
        return;
    }
}

std::optional<int64_t> last_span_ms_for(uint64_t dictation_id, std::string_view name) {
    std::lock_guard l(g_slot_mutex);
    if (!g_slot || g_slot->dictation_id != dictation_id) return std::nullopt;
    for (auto it = g_slot->spans.rbegin(); it != g_slot->spans.rend(); ++it)
        if (it->name == name) return it->dur;
    return std::nullopt;
}

std::optional<uint64_t> trace_number_for(uint64_t dictation_id) {
    std::lock_guard l(g_slot_mutex);
    if (!g_slot || g_slot->dictation_id != dictation_id) return std::nullopt;
    return g_slot->number;
}

bool slot_open() {
    std::lock_guard l(g_slot_mutex);
    return g_slot.has_value();
}

// The trace is moved out under the lock and evaluated outside it, which frees the slot for the
// next begin at once. A second call then finds no trace to close and returns nothing.
std::optional<Trace> finish_for(uint64_t dictation_id, std::string_view status, std::string_view backend) {
    ActiveTrace t;
    {
        std::lock_guard l(g_slot_mutex);
        if (!g_slot || g_slot->dictation_id != dictation_id) return std::nullopt;
        t = std::move(*g_slot);
        g_slot.reset();
    }
    // A finalize_done recorded earlier is kept; only without one does the moment of closing end
    // the trace.
    if (!t.events.contains("finalize_done")) t.events["finalize_done"] = wall_now();

    Trace out;
    out.id = t.number;
    out.status = std::string(status);
    out.backend = std::string(backend);
    out.started_at = t.started_at;
    out.total_ms = std::max<int64_t>(0, t.events["finalize_done"] - t.started_at);
    auto speech_start = event(t.events, "speech_start");
    auto last_loud = event(t.events, "speech_last_loud");
    auto speech_end = event(t.events, "speech_end");
    auto written = event(t.events, "text_written");
    out.speech_ms = (speech_start && last_loud) ? std::max<int64_t>(0, *last_loud - *speech_start) : 0;
    // speech_last_loud decides when the speaking stopped, and speech_end only stands in for it.
    // With speech_start 1000, speech_last_loud 4000 and text_written 4600, speech_ms is 3000 and
    // stop_to_text_ms 600; without text_written the latter is -1, meaning unknown.
    auto stop = last_loud ? last_loud : speech_end;
    out.stop_to_text_ms = (written && stop) ? std::max<int64_t>(0, *written - *stop) : -1;
    auto remote_ms = remote_total(t.remote);
    // What the client waited beyond the platform's own total: 900 ms measured here and a total_ms
    // of 650 leave 250 for the network. If either is missing the result is -1, so that 0 remains a
    // real measurement.
    out.network_ms = (remote_ms && t.client_request_ms)
                         ? std::max<int64_t>(0, static_cast<int64_t>(*t.client_request_ms) - *remote_ms)
                         : -1;
    out.events = std::move(t.events);
    out.spans = std::move(t.spans);
    out.remote = std::move(t.remote);
    return out;
}

// trace is the trace number (Trace::id), not the dictation id, because latency_traces matches it
// against the id in the JSON.
void add_late_mark(uint64_t trace, std::string_view name, int64_t value) {
    std::lock_guard l(g_late_mutex);
    g_late.push_back(LateMark{trace, std::string(name), value});
    while (g_late.size() > kMaxLate) g_late.pop_front();
}

// ---- Reading ---------------------------------------------------------------------

void keep_finished(app::AppState& state, Json trace) {
    std::lock_guard l(state.traces_mutex);
    state.traces.push_back(std::move(trace));
    if (state.traces.size() > 50) state.traces.erase(state.traces.begin(), state.traces.end() - 50);
}

namespace {

// The last 256 KiB of the dictation log, and whether that starts inside it;
// none when it is not a regular file or cannot be read.
std::optional<std::pair<std::string, bool>> read_log_tail(const std::filesystem::path& log) {
    constexpr off_t kTail = 262144;
    auto opened = config::open_regular(log, O_RDONLY);
    if (!opened) return std::nullopt;
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // For a file of 300000 bytes reading starts at 37856; a file up to the limit is read whole and
    // counts as not cut.
    const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    std::string bytes(static_cast<size_t>(st.st_size - from), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        // pread may return less than asked, so the loop goes on from the offset reached and
        // repeats an interrupted call. If the file has become shorter, it returns 0 and the buffer
        // is cut to what was read.
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return std::pair<std::string, bool>{std::move(bytes), from > 0};
}

}  // namespace

std::vector<Json> log_traces(std::string_view tail, bool cut_inside) {
    // The line the cut fell into is dropped before the text is checked, so
    // a cut through a multi-byte character costs that one line only.
    if (cut_inside) {
        auto nl = tail.find('\n');
        if (nl != std::string_view::npos) tail.remove_prefix(nl + 1);
    }
    std::vector<Json> out;
    if (!textunits::is_utf8(tail)) return out;
    std::vector<std::string_view> lines;
    size_t pos = 0;
    for (;;) {
        auto nl = tail.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(tail.substr(pos));
            break;
        }
        lines.push_back(tail.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Walking backwards gives the newest entries first and lets the limit of 200 drop the oldest.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // A damaged line (bad syntax, nesting beyond the bound) is skipped.
        auto v = jsonutil::parse(*it);
        if (!v || !v->is_object()) continue;
        auto found = v->find("latency");
        if (found == v->end()) continue;
        if (out.size() >= 200) break;
        out.push_back(std::move(*found));
    }
    return out;
}

Json latency_traces(app::AppState& state) {
    std::vector<Json> all;
    {
        std::lock_guard l(state.traces_mutex);
        // The late marks go into this copy, so the kept traces stay as they were finished and the
        // marks are applied afresh on each call.
        all = state.traces;
    }
    {
        std::lock_guard l(g_late_mutex);
        for (auto& t : all) {
            auto id = json_id(t);
            if (!id) continue;
            for (const auto& m : g_late) {
                if (m.trace != *id) continue;
                auto ev = t.find("events");
                if (ev == t.end() || !ev->is_object()) t["events"] = Json::object();
                // Plain assignment, unlike record_event: a late mark replaces a value recorded in
                // the trace, and the last of several wins.
                t["events"][m.name] = m.value;
            }
        }
    }

    config::migrate_into_persistent("dictation.jsonl");
    std::vector<Json> from_log;
    if (auto tail = read_log_tail(config::persistent_data_dir() / "dictation.jsonl"))
        from_log = log_traces(tail->first, tail->second);

    std::set<std::string> seen;
    for (const auto& t : all)
        if (auto k = dedupe_key(t)) seen.insert(*k);
    for (auto& v : from_log) {
        auto k = dedupe_key(v);
        // A logged trace without a key cannot be compared, so it is left out. Where a trace is
        // both kept and logged, the kept copy is used, since it carries the late marks.
        if (!k || seen.contains(*k)) continue;
        all.push_back(std::move(v));
    }
    std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
    std::reverse(all.begin(), all.end());
    if (all.size() > 50) all.resize(50);
    return Json(std::move(all));
}

// ---- Tests ---------------------------------------------------------------------

void set_clocks_for_tests(Clocks clocks) {
    std::lock_guard l(g_clock_mutex);
    g_clocks = std::move(clocks);
}

// Replaced clocks stay in place; an empty Clocks passed to set_clocks_for_tests restores the
// system ones.
void reset_for_tests() {
    {
        std::lock_guard l(g_slot_mutex);
        g_slot.reset();
        g_counter = 1;
    }
    {
        std::lock_guard l(g_late_mutex);
        g_late.clear();
    }
    pending_trigger_ms = 0;
    pending_first_tap_ms = 0;
    pending_contract_capture_ms = 0;
}

}  // namespace latency
