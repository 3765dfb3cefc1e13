/*
 * Removes what has outlived the configured number of days: recordings through the data module,
 * then lines of the dictation log. The log is read whole, tested line by line against a cut-off
 * instant, and written back when at least one line went. A log that cannot be read or is not
 * UTF-8, and a line that cannot be dated, stay as they are, so doubt keeps data. The set-up entry
 * holds the settings lock for the whole run, file work included.
 */
#include "app_retention.h"

#include "app.h"
#include "config.h"
#include "continuation.h"
#include "data.h"
#include "jsonutil.h"
#include "logging.h"
#include "textunits.h"

#include <fstream>
#include <sstream>

namespace app::retention {

namespace {

bool older_than(std::string_view line, std::chrono::system_clock::time_point cutoff) {
    if (line.empty()) return false;
    auto parsed = jsonutil::parse(line);
    if (!parsed || !parsed->is_object()) return false;
    auto ts = parsed->find("ts");
    if (ts == parsed->end() || !ts->is_string()) return false;
    auto when = continuation::parse_rfc3339(ts->get_ref<const std::string&>());
    return when && *when < cutoff;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

}  // namespace

Pruned prune_log(std::string_view text, std::chrono::system_clock::time_point cutoff) {
    Pruned out;
    std::string kept;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t nl = text.find('\n', begin);
        // The last line may have no break: in "a\nb" the lines are [0,1) and [2,3). A text that
        // ends in "\n" leaves `begin` at its size, so no empty extra line is added.
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(begin, end - begin);
        // A "\r" before the "\n" belongs to the line break.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (older_than(line, cutoff)) {
            ++out.removed;
        } else {
            kept.append(line);
            kept.push_back('\n');
        }
        if (nl == std::string_view::npos) break;
        begin = nl + 1;
    }
    // When all lines went, this is a present but empty string, and `apply` still writes it.
    if (out.removed > 0) out.text = std::move(kept);
    return out;
}

Removed apply(uint32_t days, std::chrono::system_clock::time_point now) {
    Removed removed;
    if (days == 0) return removed;
    removed.recordings = data::delete_recordings(days);
    config::migrate_into_persistent("dictation.jsonl");
    const auto log = config::persistent_data_dir() / "dictation.jsonl";
    if (auto text = read_text(log); text && textunits::is_utf8(*text)) {
        // A cut-off before the clock's earliest date: nothing is old enough.
        using namespace std::chrono;
        using Clock = system_clock;
        // Multiplied in 64 bits: the largest `days` gives about 3.7e14 seconds, far too many for
        // 32 bits.
        const int64_t span = int64_t{days} * 86'400;
        const int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
        const int64_t longest = duration_cast<seconds>(Clock::duration::max()).count();
        const int64_t earliest = duration_cast<seconds>(Clock::duration::min()).count() + 1;
        // The first test keeps the conversion of `span` to the clock's unit from overflowing, the
        // second the subtraction from `now`.
        if (span < longest && now_s - span > earliest) {
            Pruned pruned = prune_log(*text, now - duration_cast<Clock::duration>(seconds(span)));
            // Written through a temporary file: a failed write keeps the old log whole.
            if (pruned.text && config::write_atomically(log, *pruned.text)) removed.log_lines = pruned.removed;
        }
    }
    if (removed.recordings + removed.log_lines > 0)
        logging::info("[data] retention {}d: removed {} recordings, {} log lines", days, removed.recordings,
                      removed.log_lines);
    return removed;
}

Removed apply_at_setup(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return apply(state.settings.historyRetentionDays, std::chrono::system_clock::now());
}

}  // namespace app::retention
