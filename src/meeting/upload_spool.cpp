// A meeting's upload spool: its chunk files in upload order and the upload
// state `upload.json` that lets an interrupted upload resume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "config.h"
#include "meeting.h"
#include "meeting/upload.h"
#include "textunits.h"

namespace meeting::upload {

namespace fs = std::filesystem;

namespace {

using SpoolJson = nlohmann::ordered_json;

std::string spool_sys_error(int err) {
    return config::io_error(err).message;
}

// Plain decimal, an optional leading "+", within the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for T sets `ec` instead of wrapping: "4294967296" read as uint32_t gives
    // nullopt, not 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits a file name at its first four dashes into source, sequence, start, end and route.
// "mic-3-60000-90000-a-b.wav" becomes Mic, seq 3, 60000 to 90000 ms, route "a-b". Any name that
// does not fit gives nullopt, which is how `chunks` passes over upload.json and its temporary file
// in the same directory.
std::optional<SpooledChunk> read_chunk_name(const std::string& name, const fs::path& path) {
    if (!textunits::is_utf8(name)) return std::nullopt;
    std::string_view rest = name;
    if (rest.size() <= 4 || !rest.ends_with(".wav")) return std::nullopt;
    rest.remove_suffix(4);
    std::string_view parts[5];
    // All four dashes must be there; a name with fewer is no chunk.
    for (int i = 0; i < 4; ++i) {
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        parts[i] = rest.substr(0, dash);
        rest.remove_prefix(dash + 1);
    }
    // The rest is taken whole, so the route may hold dashes of its own or be empty.
    parts[4] = rest;

    SpooledChunk chunk;
    if (parts[0] == "mic") chunk.source = Source::Mic;
    else if (parts[0] == "system") chunk.source = Source::System;
    else return std::nullopt;
    auto seq = parse_unsigned<uint32_t>(parts[1]);
    auto start = parse_unsigned<uint64_t>(parts[2]);
    auto end = parse_unsigned<uint64_t>(parts[3]);
    if (!seq || !start || !end) return std::nullopt;
    chunk.route = std::string(parts[4]);
    chunk.path = path;
    // The two times are not compared here; code that subtracts them has to check their order
    // first, as `unsent_notice` does.
    chunk.start_ms = *start;
    chunk.end_ms = *end;
    chunk.seq = *seq;
    return chunk;
}

// Failures leave as exceptions, so this has to be called inside the try block of `parse_state`.
ClientInfo read_client(const session::strict::Value& v) {
    session::strict::Object o(v, "struct ClientInfo");
    ClientInfo c;
    c.platform = o.required("platform").string();
    c.appVersion = o.required("appVersion").string();
    c.captureMethod = o.required("captureMethod").string();
    c.systemAudioAvailable = o.required("systemAudioAvailable").boolean();
    return c;
}

}  // namespace

// These keys are stored in `acked` and `rejected` and looked up again after a restart. With
// another format, the chunks already recorded in an existing upload.json would no longer match and
// would be sent again.
std::string chunk_key(Source source, uint32_t seq) {
    return fmt::format("{}/{}", session::source_name(source), seq);
}

std::expected<UploadState, std::string> parse_state(std::string_view json) {
    auto doc = session::strict::Document::parse(json);
    if (!doc) return std::unexpected(doc.error());
    try {
        session::strict::Object o(doc->root(), "struct UploadState");
        UploadState s;
        s.title = o.required("title").string();
        s.startedAt = o.required("startedAt").string();
        if (auto v = o.optional("language")) s.language = v->string();
        s.client = read_client(o.required("client"));
        if (auto v = o.optional("remoteId")) s.remoteId = v->string();
        // From here on an absent member leaves the default of UploadState in place, except that
        // the members read above through `required` must be present.
        if (auto v = o.get("generation")) s.generation = v->u32();
        if (auto v = o.get("recordingDone")) s.recordingDone = v->boolean();
        if (auto v = o.get("endSent")) s.endSent = v->boolean();
        // Keys are taken as they stand, without asking whether a chunk file matches; the upload
        // pass only looks up the keys of chunks it found.
        if (auto v = o.get("acked"))
            for (const auto& key : v->array()) s.acked.insert(key.string());
        if (auto v = o.get("rejected"))
            for (auto& [key, code] : session::strict::Object(*v, "a map").members()) s.rejected[key] = code.string();
        if (auto v = o.get("finished")) s.finished = v->boolean();
        return s;
    } catch (const session::strict::Error& e) {
        return std::unexpected(e.text);
    }
}

// The ordered JSON type writes members in the order they are assigned here. The names must match
// those read by `parse_state`, and an absent `language` or `remoteId` is written as null.
std::string state_json(const UploadState& state) {
    SpoolJson j = SpoolJson::object();
    j["title"] = state.title;
    j["startedAt"] = state.startedAt;
    j["language"] = state.language ? SpoolJson(*state.language) : SpoolJson(nullptr);
    SpoolJson client = SpoolJson::object();
    client["platform"] = state.client.platform;
    client["appVersion"] = state.client.appVersion;
    client["captureMethod"] = state.client.captureMethod;
    client["systemAudioAvailable"] = state.client.systemAudioAvailable;
    j["client"] = std::move(client);
    j["remoteId"] = state.remoteId ? SpoolJson(*state.remoteId) : SpoolJson(nullptr);
    j["generation"] = state.generation;
    j["recordingDone"] = state.recordingDone;
    j["endSent"] = state.endSent;
    SpoolJson acked = SpoolJson::array();
    for (const auto& key : state.acked) acked.push_back(key);  // the set keeps byte order
    j["acked"] = std::move(acked);
    SpoolJson rejected = SpoolJson::object();
    for (const auto& [key, code] : state.rejected) rejected[key] = code;
    j["rejected"] = std::move(rejected);
    j["finished"] = state.finished;
    // With the default handler, dump throws on text that is not valid UTF-8; `replace` writes a
    // replacement character, so such a title cannot stop the state from being saved.
    return j.dump(2, ' ', false, SpoolJson::error_handler_t::replace);
}

std::expected<Spool, std::string> Spool::open(const MeetingStore& store, std::string_view id) {
    auto dir = store.audio_dir(id);
    if (!dir) return std::unexpected(dir.error());
    return Spool(std::string(id), std::move(*dir));
}

// Both a read and a parse failure carry the meeting's id in front, since neither message need name
// the meeting.
std::expected<UploadState, std::string> Spool::load_state() const {
    auto bytes = config::read_file(dir_ / "upload.json");
    if (!bytes) return std::unexpected(fmt::format("{}: {}", id_, bytes.error().message));
    auto state = parse_state(*bytes);
    if (!state) return std::unexpected(fmt::format("{}: {}", id_, state.error()));
    return state;
}

// Writes a temporary file beside the target and renames it over upload.json, so a reader finds
// either the old state or the new one, not half of one. The upload pass saves after each chunk it
// handles, so an interrupted upload resumes from the last saved chunk.
std::expected<void, std::string> Spool::save_state(const UploadState& state) const {
    const fs::path temp = dir_ / "upload.json.tmp";
    const fs::path target = dir_ / "upload.json";
    const std::string text = state_json(state);
    if (auto written = session::write_owner_only(temp, text); !written) {
        // What part of it was written goes (a full disk); upload.json stays.
        (void)::unlink(temp.c_str());
        // The reason comes from the write's own result, not from errno, which the unlink above may
        // have changed.
        return std::unexpected(fmt::format("write {}: {}", temp.string(), spool_sys_error(written.error())));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(spool_sys_error(errno));
    return {};
}

// A directory that cannot be opened gives an empty list, the same as one without chunks.
std::vector<SpooledChunk> Spool::chunks() const {
    std::vector<SpooledChunk> out;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto chunk = read_chunk_name(it->path().filename().native(), it->path())) out.push_back(std::move(*chunk));
    }
    // Directory order is unspecified, so sorting makes each pass send in the same order: by start
    // time, then source name, then sequence. A chunk starting at 0 ms with seq 9 goes before one
    // at 30000 ms with seq 1.
    std::ranges::stable_sort(out, [](const SpooledChunk& a, const SpooledChunk& b) {
        // `std::tie` binds references, so the names need variables that live through the
        // comparison.
        const auto name_a = session::source_name(a.source), name_b = session::source_name(b.source);
        return std::tie(a.start_ms, name_a, a.seq) < std::tie(b.start_ms, name_b, b.seq);
    });
    return out;
}

}  // namespace meeting::upload
