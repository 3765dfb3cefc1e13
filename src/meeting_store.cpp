// The meetings folder: session files checked, loaded, saved, finalized,
// deleted and listed; meetings left open by an earlier run closed at
// start-up, meetings that recorded nothing swept away.
#include "meeting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "config.h"
#include "logging.h"
#include "textutil.h"

namespace meeting {

namespace fs = std::filesystem;
using session::MeetingSession;
using session::SessionStatus;

namespace {

// Both overloads end in `config::io_error`, so an errno from a plain system call and one from a
// std::filesystem call read alike in the errors this store returns.
std::string sys_error(int err) {
    return config::io_error(err).message;
}

// A code in the generic or system category is an errno number here, so it gets the same wording as
// the overload above. A code of another category keeps its own text, since its number would mean
// something else as an errno.
std::string sys_error(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category()
               ? config::io_error(ec.value()).message
               : ec.message();
}

// The extension after the last dot, the leading dot of a hidden name not
// counting (".wav" has none).
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // "a.json.tmp" yields "tmp", so a temporary file left over from `save` is not taken for a
    // session by `is_session_file`.
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool is_session_file(const fs::directory_entry& entry) {
    return extension_of(entry.path().filename().native()) == "json";
}

// The sessions of the folder's ".json" files that read, in listing order;
// `visit` returns false to stop.
template <class Visit>
void for_each_session(const fs::path& dir, Visit visit) {
    // A file that cannot be read or parsed is passed over, so one damaged session does not hide
    // the others. The error_code overloads keep a missing folder from throwing: it simply yields
    // no sessions.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        if (!is_session_file(*it)) continue;
        auto bytes = config::read_file(it->path());
        if (!bytes) continue;
        auto session = session::parse(*bytes);
        if (!session) continue;
        if (!visit(std::move(*session))) return;
    }
}

}  // namespace

nlohmann::ordered_json row_json(const MeetingRow& row) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = row.id;
    j["title"] = row.title;
    j["startedAt"] = row.startedAt;
    // An unset end is written as null, whereas cloudState below is left out altogether when the
    // row has none.
    j["endedAt"] = row.endedAt ? nlohmann::ordered_json(*row.endedAt) : nlohmann::ordered_json(nullptr);
    j["status"] = session::status_name(row.status);
    j["segmentCount"] = row.segmentCount;
    j["mic"] = row.mic;
    j["system"] = row.system;
    j["hasSummary"] = row.hasSummary;
    if (row.cloudState) j["cloudState"] = session::cloud_state_name(*row.cloudState);
    return j;
}

// The mutex sits behind a shared_ptr, so copies of a store share one lock, and `finalize` and
// `delete_meeting` exclude each other across them.
MeetingStore::MeetingStore(fs::path dir) : dir_(std::move(dir)), lock_(std::make_shared<std::mutex>()) {}

// The id is checked before it becomes part of a path. `load`, `save` and `delete_meeting` all come
// through here first, so a rejected id does not reach the disk.
std::expected<fs::path, std::string> MeetingStore::path_for(std::string_view id) const {
    if (auto ok = session::check_id(id); !ok) return std::unexpected(ok.error());
    return dir_ / fmt::format("{}.json", id);
}

std::expected<fs::path, std::string> MeetingStore::audio_dir(std::string_view id) const {
    if (auto ok = session::check_id(id); !ok) return std::unexpected(ok.error());
    return dir_ / fmt::format("{}.audio", id);
}

std::expected<MeetingSession, std::string> MeetingStore::load(std::string_view id) const {
    auto path = path_for(id);
    if (!path) return std::unexpected(path.error());
    auto bytes = config::read_file(*path);
    if (!bytes) return std::unexpected(fmt::format("meeting {} not found: {}", id, bytes.error().message));
    auto session = session::parse(*bytes);
    if (!session) return std::unexpected(fmt::format("meeting {} is unreadable: {}", id, session.error()));
    return session;
}

// Writes a sibling file and renames it over the session file. A rename within one folder replaces
// the target in a single step, so a reader finds the old text or the new, not half of one. It
// takes no lock itself: `finalize` calls it with lock_ already held, and a std::mutex must not be
// locked twice by one thread.
std::expected<void, std::string> MeetingStore::save(const MeetingSession& session) const {
    auto path = path_for(session.id);
    if (!path) return std::unexpected(path.error());
    const fs::path temp = dir_ / fmt::format("{}.json.tmp", session.id);
    const std::string text = session::to_file_json(session);
    // Owner-only, flushed. A write that fails (a full disk) takes what it
    // wrote of the temporary file with it; the session file stays as it was.
    if (auto written = session::write_owner_only(temp, text); !written) {
        (void)::unlink(temp.c_str());
        return std::unexpected(fmt::format("write {}: {}", temp.string(), sys_error(written.error())));
    }
    if (::rename(temp.c_str(), path->c_str()) != 0)
        return std::unexpected(fmt::format("rename {}: {}", path->string(), sys_error(errno)));
    return {};
}

// The audio goes before the session file. If removing it fails, the session file still names the
// meeting and the delete can be repeated; the other way round, audio could be left with no session
// belonging to it.
std::expected<void, std::string> MeetingStore::delete_meeting(std::string_view id) const {
    std::lock_guard guard(*lock_);
    auto json_path = path_for(id);
    if (!json_path) return std::unexpected(json_path.error());
    // Dereferenced below without a test: `path_for` has just accepted the same id, and both
    // functions make the same check.
    auto audio = audio_dir(id);
    std::error_code ec;
    // A link named like the folder is not followed: only a real folder goes.
    if (fs::is_directory(fs::symlink_status(*audio, ec))) {
        fs::remove_all(*audio, ec);
        if (ec) return std::unexpected(fmt::format("delete {} audio: {}", id, sys_error(ec)));
    }
    if (::unlink(json_path->c_str()) != 0) return std::unexpected(fmt::format("delete {}: {}", id, sys_error(errno)));
    return {};
}

// Loading, changing and saving happen under one lock, so a delete cannot come in between and have
// the save bring the file back. A meeting already finalized is returned as it is, which keeps its
// first endedAt.
std::expected<MeetingSession, std::string> MeetingStore::finalize(std::string_view id,
                                                                  const std::string& ended_at) const {
    std::lock_guard guard(*lock_);
    auto session = load(id);
    if (!session) return session;
    if (session->status == SessionStatus::Finalized) return session;
    session->status = SessionStatus::Finalized;
    session->endedAt = ended_at;
    if (auto saved = save(*session); !saved) return std::unexpected(saved.error());
    return session;
}

bool MeetingStore::holds_nothing(const MeetingSession& session) const {
    if (session.status != SessionStatus::Finalized) return false;
    if (!session.segments.empty()) return false;
    if (session.cloud && !session.cloud->transcript.empty()) return false;
    auto audio = audio_dir(session.id);
    if (!audio) return true;
    std::error_code ec;
    fs::directory_iterator it(*audio, ec);
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return true;
        if (extension_of(it->path().filename().native()) != "wav") continue;
        struct stat st {};
        // lstat measures a link itself, not the file it points to. A .wav of 44 bytes counts as
        // nothing recorded, while one of 45 keeps the meeting.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (st.st_size > 44) return false;
    }
    return true;
}

std::vector<MeetingRow> MeetingStore::list() const {
    std::vector<MeetingRow> rows;
    for_each_session(dir_, [&](MeetingSession s) {
        // Tested before the fields are moved out below, because it reads the id and the segments.
        if (holds_nothing(s)) return true;
        MeetingRow row;
        row.id = std::move(s.id);
        row.title = std::move(s.title);
        row.startedAt = std::move(s.startedAt);
        row.endedAt = std::move(s.endedAt);
        row.status = s.status;
        row.segmentCount = s.segments.size();
        row.mic = s.sources.mic;
        row.system = s.sources.system;
        row.hasSummary = s.summary && !textutil::trim_white_space(*s.summary).empty();
        if (s.cloud) row.cloudState = s.cloud->state;
        rows.push_back(std::move(row));
        return true;
    });
    // The greatest startedAt comes first; rows with equal values stay in listing order.
    std::ranges::stable_sort(rows, [](const MeetingRow& a, const MeetingRow& b) { return a.startedAt > b.startedAt; });
    return rows;
}

// Only collects ids. Deleting here would change the folder while `for_each_session` is still
// walking it, so `sweep_at_setup` deletes afterwards.
std::vector<std::string> MeetingStore::sweep_empty() const {
    std::vector<std::string> ids;
    for_each_session(dir_, [&](MeetingSession s) {
        if (holds_nothing(s)) ids.push_back(std::move(s.id));
        return true;
    });
    return ids;
}

fs::path meetings_dir() {
    return config::persistent_data_dir() / "meetings";
}

// A meeting closed here gets the time of this start-up as its end. If it recorded nothing, being
// finalized is what lets `holds_nothing` drop it from the list and a later `sweep_at_setup` remove
// it.
void recover_at_startup(const MeetingStore& store) {
    // Owner-only like every other state folder of the program; an existing
    // folder is narrowed too. Failures are not reported: the store then
    // finds nothing and the first save says why.
    std::error_code ec;
    fs::create_directories(store.dir(), ec);
    ::chmod(store.dir().c_str(), 0700);
    for (const auto& row : store.list()) {
        if (row.status != SessionStatus::Running) continue;
        if (auto closed = store.finalize(row.id, runner::now_iso()))
            logging::info("[meeting] closed {}, left recording by a previous run", row.id);
        else
            logging::warn("[meeting] could not close {}: {}", row.id, closed.error());
    }
}

void sweep_at_setup(const MeetingStore& store) {
    const auto ids = store.sweep_empty();
    size_t removed = 0;
    for (const auto& id : ids)
        if (store.delete_meeting(id)) ++removed;
    if (removed > 0) logging::info("[meeting] removed {} meeting(s) that recorded nothing", removed);
}

}  // namespace meeting
