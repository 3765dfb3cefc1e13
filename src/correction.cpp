// The correction report: sends one detected correction to the platform on a
// thread of its own and hands the words it learned to the learned-word card.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "correction.h"
#include "dictionary.h"
#include "dictsave.h"
#include "http.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "textutil.h"

namespace correction {

namespace {

// Four attempts leave three pauses, so a report that fails each time spends 2 + 4 + 8 = 14 s
// waiting, besides the requests themselves.
constexpr int kReportAttempts = 4;
// An answer is a decision, a reason for the log and the few words learned
// from one correction.
constexpr std::size_t kMaxAnswer = 256 * 1024;

// `m` guards the other members, which report threads and their callers both touch. `running`
// counts the reports started and not yet ended; `idle` is notified each time it drops.
struct ReportState {
    std::mutex m;
    std::condition_variable idle;
    int running = 0;
    std::function<void(Learned)> sink;
    std::function<void(std::chrono::milliseconds)> sleeper;
};
// Never destroyed: a report thread may still end while the process exits.
ReportState& reports() {
    static auto* r = new ReportState;
    return *r;
}

// The hook is copied under the lock and called after its release: a lock held through a pause of
// seconds would block `wait_reports`, the setters and the end of other reports.
void pause_before_retry(std::chrono::milliseconds d) {
    std::function<void(std::chrono::milliseconds)> sleeper;
    {
        std::lock_guard l(reports().m);
        sleeper = reports().sleeper;
    }
    if (sleeper) sleeper(d);
    else std::this_thread::sleep_for(d);
}

// The member's text trimmed; none when it is missing, not text or blank.
std::optional<std::string> trimmed_string(const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    auto t = textutil::trim_white_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// "503 Service Unavailable"; the number alone when it has no phrase.
std::string status_text(int status) {
    const auto phrase = http::reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

// Runs on the report's own thread and tells its outcome only through the log. Failed requests and
// 5xx answers are tried again; another status outside 200 to 299, or an answer over the size cap,
// ends the report.
void send_report(const Payload& payload, const std::string& base_url, const secret::SecretString& token) {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/v1/corrections";
    // The device token goes to the platform only.
    if (!pinning::is_platform(url)) {
        logging::warn("[correction] {} is not the platform — the correction is not sent", url);
        return;
    }
    auto client = http::client_for(url, 60, kMaxAnswer);
    if (!client) return;
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + std::string(token.view())}, {"Content-Type", "application/json"}};
    req.body = payload.to_json().dump();
    std::optional<http::Response> ok;
    for (int attempt = 1; attempt <= kReportAttempts && !ok; ++attempt) {
        // The shift doubles the pause: attempt 2 waits 1 << 1 = 2 s, attempt 3 waits 4 s and
        // attempt 4 waits 8 s, while the first goes out at once.
        if (attempt > 1) pause_before_retry(std::chrono::seconds(1 << (attempt - 1)));
        auto res = client->send(req);
        if (!res && res.error().is_too_large()) {
            // An answer came: sent again, it would be as large.
            logging::warn("[correction] /v1/corrections answer too large to read — dropped ({})", res.error().message);
            return;
        }
        if (!res) {
            logging::warn("[correction] /v1/corrections unreachable — retrying: {}", res.error().with_causes());
            continue;
        }
        const int status = res->status;
        if (status >= 500 && status <= 599) {
            logging::warn("[correction] /v1/corrections HTTP {} — retrying", status_text(status));
            continue;
        }
        // Redirects and 4xx answers end here too: they are not repeated.
        if (status < 200 || status > 299) {
            logging::warn("[correction] /v1/corrections HTTP {} — dropped", status_text(status));
            return;
        }
        ok = std::move(*res);
    }
    if (!ok) return;
    // The status was already a success, so a body that is not a JSON object teaches nothing and
    // does not cause another attempt.
    const auto parsed = jsonutil::parse(ok->body);
    if (!parsed || !parsed->is_object()) return;
    const nlohmann::json& answer = *parsed;
    const auto decision = answer.find("decision");
    const auto reason = answer.find("reason");
    // The line is logged even when members are missing or not text: the decision then shows as "?"
    // and the reason as empty.
    logging::info("[correction] {} ({}): {}",
                  decision != answer.end() && decision->is_string()
                      ? textutil::excerpt(decision->get_ref<const std::string&>())
                      : "?",
                  payload.detection_method,
                  reason != answer.end() && reason->is_string() ? textutil::excerpt(reason->get_ref<const std::string&>())
                                                                : "");
    // Copied so that the sink runs without the lock; a sink that called `set_proposal_sink` would
    // otherwise block on the mutex its own thread holds.
    std::function<void(Learned)> sink;
    {
        std::lock_guard l(reports().m);
        sink = reports().sink;
    }
    for (auto& word : learned_from(answer, base_url, token)) {
        if (sink) {
            sink(std::move(word));
            continue;
        }
        // A platform-learned word has no local save: the platform keeps it.
        dictsave::Save save;
        save.platform.push_back({word.id, word.base_url, std::string(word.token.view())});
        dictsave::propose(word.word, word.misheard_as, std::move(save));
    }
}

}  // namespace

std::vector<Learned> learned_from(const nlohmann::json& answer, const std::string& base_url,
                                  const secret::SecretString& token) {
    std::vector<Learned> out;
    if (!answer.is_object()) return out;
    auto decision = answer.find("decision");
    auto learned = answer.find("learned");
    // A decision that is not text simply compares unequal, so no type check is needed before the
    // comparison.
    if (decision == answer.end() || *decision != "learned" || learned == answer.end() || !learned->is_array())
        return out;
    for (const auto& item : *learned) {
        if (!item.is_object()) continue;
        auto active = item.find("active");
        auto id = item.find("id");
        // `active` must be the JSON value true: a missing member, the text "true" or the number 1
        // skips the item.
        if (active == item.end() || *active != true || id == item.end() || !id->is_string()) continue;
        auto kind = item.find("kind");
        const bool style = kind != item.end() && *kind == "style";
        Learned l;
        // A style item is shown by its `rule`. Without a usable rule it falls back to `word`, but
        // never carries a misheard form, which belongs to the other kinds.
        if (auto rule = style ? trimmed_string(item, "rule") : std::nullopt) {
            l.word = *rule;
        } else if (auto word = trimmed_string(item, "word")) {
            l.word = *word;
            if (!style) l.misheard_as = trimmed_string(item, "misheard_as");
        } else {
            continue;
        }
        // It goes to the card: a word with a line break, a control or too
        // many characters is not one, and is not shown at all.
        if (auto fault = dictionary::entry_fault(l.word, l.misheard_as)) {
            dictionary::log_refused("the platform's learned word", l.word, *fault);
            continue;
        }
        l.id = id->get<std::string>();
        l.base_url = base_url;
        l.token = token;
        out.push_back(std::move(l));
    }
    return out;
}

void report(Payload payload, std::string base_url, secret::SecretString token) {
    auto& r = reports();
    {
        // Counted before the thread exists, so that a `wait_reports` called right after `report`
        // cannot find zero and return too early.
        std::lock_guard l(r.m);
        ++r.running;
    }
    auto done = [] {
        auto& rs = reports();
        std::lock_guard l(rs.m);
        --rs.running;
        rs.idle.notify_all();
    };
    try {
        // The thread is detached and outlives this call, so it owns the payload, base and token
        // instead of referring to the caller's.
        std::thread([payload = std::move(payload), base_url = std::move(base_url), token = std::move(token), done] {
            send_report(payload, base_url, token);
            done();
        }).detach();
    } catch (const std::system_error& e) {
        // `std::thread` throws when the system cannot start one. The count must be taken back
        // here, or `wait_reports` would not see zero again.
        logging::warn("[correction] the report could not be started ({})", e.what());
        done();
    }
}

// An empty function brings the card back. A report that has already copied the earlier sink still
// delivers to that one.
void set_proposal_sink(std::function<void(Learned)> sink) {
    std::lock_guard l(reports().m);
    reports().sink = std::move(sink);
}

bool wait_reports(std::chrono::milliseconds limit) {
    auto& r = reports();
    std::unique_lock l(r.m);
    // The count is tested before the first wait, so this returns true at once when nothing runs. A
    // report started during the wait prolongs it, up to `limit`.
    return r.idle.wait_for(l, limit, [&] { return r.running == 0; });
}

void set_report_sleeper_for_tests(std::function<void(std::chrono::milliseconds)> sleeper) {
    std::lock_guard l(reports().m);
    reports().sleeper = std::move(sleeper);
}

}  // namespace correction
