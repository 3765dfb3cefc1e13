// The meeting session record: its strict reader, its two written forms, the
// comparable form of a segment's text and the meeting id rule.
#include "meeting/session.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <iterator>
#include <set>
#include <unordered_map>

#include "finalize/words.h"
#include "jsonutil.h"
#include "textutil.h"

namespace meeting::session {

using OJson = nlohmann::ordered_json;

// Both strings must match kSourceNames, which the reader uses, or a written file could not be read
// back.
std::string_view source_name(Source source) {
    return source == Source::Mic ? "mic" : "system";
}

std::string_view status_name(SessionStatus status) {
    return status == SessionStatus::Running ? "running" : "finalized";
}

namespace {

// The position of a name in these lists matters: the readers cast the number from variant straight
// to the enum, and cloud_state_name indexes its list by the enum value. A new state needs its name
// at the position it has in the enum.
const std::vector<std::string_view> kSourceNames = {"mic", "system"};
const std::vector<std::string_view> kStatusNames = {"running", "finalized"};
const std::vector<std::string_view> kCloudStateNames = {"uploading", "processing", "done",        "failed",
                                                        "signedOut", "verifyEmail", "unavailable", "empty"};

}  // namespace

// at throws std::out_of_range for a state with no name in the list, where a plain index would read
// past the end.
std::string_view cloud_state_name(CloudState state) {
    return kCloudStateNames.at(static_cast<size_t>(state));
}

// ---- the records ------------------------------------------------------------

namespace {

using strict::Object;
using strict::Value;

// Fields written by put_if (key left out) and by or_null (key kept, value null) are both read
// through here, so an unset value has to come out as nullopt in either form.
std::optional<std::string> opt_string(const Object& o, std::string_view key) {
    if (auto v = o.optional(key)) return v->string();
    return std::nullopt;
}

// A missing key gives an empty list, the same result as an empty array.
std::vector<std::string> string_list(const Object& o, std::string_view key) {
    std::vector<std::string> out;
    if (auto v = o.get(key))
        for (const auto& item : v->array()) out.push_back(item.string());
    return out;
}

Source read_source(const Value& v) {
    return static_cast<Source>(v.variant(kSourceNames));
}

SessionSources read_sources(const Value& v) {
    Object o(v, "struct SessionSources");
    SessionSources s;
    s.mic = o.required("mic").boolean();
    s.system = o.required("system").boolean();
    s.systemReason = opt_string(o, "systemReason");
    s.micReason = opt_string(o, "micReason");
    return s;
}

MeetingSegment read_segment(const Value& v) {
    Object o(v, "struct MeetingSegment");
    MeetingSegment s;
    s.seq = o.required("seq").u64();
    s.source = read_source(o.required("source"));
    s.startMs = o.required("startMs").u64();
    s.endMs = o.required("endMs").u64();
    s.text = o.required("text").string();
    return s;
}

CloudLine read_line(const Value& v) {
    Object o(v, "struct CloudLine");
    CloudLine l;
    l.source = read_source(o.required("source"));
    l.speaker = o.required("speaker").string();
    l.label = o.required("label").string();
    l.role = opt_string(o, "role");
    l.startMs = o.required("startMs").u64();
    l.endMs = o.required("endMs").u64();
    l.text = o.required("text").string();
    return l;
}

CloudSpeaker read_speaker(const Value& v) {
    Object o(v, "struct CloudSpeaker");
    CloudSpeaker s;
    s.id = o.required("id").string();
    s.source = read_source(o.required("source"));
    s.label = o.required("label").string();
    s.role = opt_string(o, "role");
    if (auto t = o.get("talkS")) s.talkS = t->f64();
    return s;
}

PrimarySpeaker read_primary(const Value& v) {
    Object o(v, "struct PrimarySpeaker");
    PrimarySpeaker p;
    p.speaker = o.required("speaker").string();
    p.label = opt_string(o, "label");
    p.method = opt_string(o, "method");
    // Read with optional because write_primary puts null for a confidence that is unset or not
    // finite.
    if (auto c = o.optional("confidence")) p.confidence = c->f64();
    if (auto c = o.optional("voiceSimilarity")) p.voiceSimilarity = c->f64();
    if (auto u = o.get("voiceprintUpdated")) p.voiceprintUpdated = u->boolean();
    return p;
}

ActionItem read_action(const Value& v) {
    Object o(v, "struct ActionItem");
    ActionItem a;
    a.task = o.required("task").string();
    a.owner = opt_string(o, "owner");
    a.due = opt_string(o, "due");
    return a;
}

MeetingNotes read_notes(const Value& v) {
    Object o(v, "struct MeetingNotes");
    MeetingNotes n;
    if (auto s = o.get("summary")) n.summary = s->string();
    n.keyPoints = string_list(o, "keyPoints");
    n.decisions = string_list(o, "decisions");
    if (auto items = o.get("actionItems"))
        for (const auto& item : items->array()) n.actionItems.push_back(read_action(item));
    n.openQuestions = string_list(o, "openQuestions");
    return n;
}

// Only state is required; the other fields keep their defaults when their keys are missing.
// write_cloud relies on this when it leaves out an empty transcript or speakers list.
CloudMeeting read_cloud(const Value& v) {
    Object o(v, "struct CloudMeeting");
    CloudMeeting c;
    c.state = static_cast<CloudState>(o.required("state").variant(kCloudStateNames));
    c.meetingId = opt_string(o, "meetingId");
    c.stage = opt_string(o, "stage");
    c.error = opt_string(o, "error");
    if (auto u = o.get("uploaded")) c.uploaded = u->u32();
    if (auto t = o.get("total")) c.total = t->u32();
    if (auto t = o.get("transcript"))
        for (const auto& item : t->array()) c.transcript.push_back(read_line(item));
    if (auto s = o.get("speakers"))
        for (const auto& item : s->array()) c.speakers.push_back(read_speaker(item));
    if (auto p = o.optional("primarySpeaker")) c.primarySpeaker = read_primary(*p);
    if (auto n = o.optional("notes")) c.notes = read_notes(*n);
    c.notesError = opt_string(o, "notesError");
    return c;
}

// Fills the record field by field and lets a strict::Error from the nested readers pass up to
// parse. id, title, startedAt, status and sources must be there; a file without segments,
// droppedFrames or cloud still reads, with those fields at their defaults.
MeetingSession read_session(const Value& v) {
    Object o(v, "struct MeetingSession");
    MeetingSession s;
    s.id = o.required("id").string();
    s.title = o.required("title").string();
    s.startedAt = o.required("startedAt").string();
    s.endedAt = opt_string(o, "endedAt");
    s.status = static_cast<SessionStatus>(o.required("status").variant(kStatusNames));
    s.sources = read_sources(o.required("sources"));
    if (auto segs = o.get("segments"))
        for (const auto& item : segs->array()) s.segments.push_back(read_segment(item));
    s.summary = opt_string(o, "summary");
    s.summaryError = opt_string(o, "summaryError");
    s.error = opt_string(o, "error");
    if (auto d = o.get("droppedFrames")) s.droppedFrames = d->u64();
    if (auto c = o.optional("cloud")) s.cloud = read_cloud(*c);
    return s;
}

// ---- writing ----

template <class T>
void put_if(OJson& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// Keeps the key in the file with null as its value, where put_if leaves the key out. The choice is
// part of the file's form, so swapping one helper for the other changes what other readers see.
template <class T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

// NaN and infinity have no JSON form, so they are turned into the same null as an unset value.
OJson finite_or_null(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? OJson(*v) : OJson(nullptr);
}

OJson write_sources(const SessionSources& s) {
    OJson j = OJson::object();
    j["mic"] = s.mic;
    j["system"] = s.system;
    put_if(j, "systemReason", s.systemReason);
    put_if(j, "micReason", s.micReason);
    return j;
}

OJson write_segment(const MeetingSegment& s) {
    OJson j = OJson::object();
    j["seq"] = s.seq;
    j["source"] = source_name(s.source);
    j["startMs"] = s.startMs;
    j["endMs"] = s.endMs;
    j["text"] = s.text;
    return j;
}

OJson write_line(const CloudLine& l) {
    OJson j = OJson::object();
    j["source"] = source_name(l.source);
    j["speaker"] = l.speaker;
    j["label"] = l.label;
    put_if(j, "role", l.role);
    j["startMs"] = l.startMs;
    j["endMs"] = l.endMs;
    j["text"] = l.text;
    return j;
}

OJson write_speaker(const CloudSpeaker& s) {
    OJson j = OJson::object();
    j["id"] = s.id;
    j["source"] = source_name(s.source);
    j["label"] = s.label;
    put_if(j, "role", s.role);
    // A value JSON cannot hold would be written as null, which no reader of
    // the file accepts here: the file would be lost for one number.
    j["talkS"] = std::isfinite(s.talkS) ? s.talkS : 0.0;
    return j;
}

OJson write_primary(const PrimarySpeaker& p) {
    OJson j = OJson::object();
    j["speaker"] = p.speaker;
    j["label"] = or_null(p.label);
    j["method"] = or_null(p.method);
    j["confidence"] = finite_or_null(p.confidence);
    // Unlike confidence, a similarity that is unset or not finite leaves its key out altogether.
    if (p.voiceSimilarity && std::isfinite(*p.voiceSimilarity)) j["voiceSimilarity"] = *p.voiceSimilarity;
    j["voiceprintUpdated"] = p.voiceprintUpdated;
    return j;
}

// The summary and the lists are written even when empty; only an action item's unset owner or due
// is left out.
OJson write_notes(const MeetingNotes& n) {
    OJson j = OJson::object();
    j["summary"] = n.summary;
    j["keyPoints"] = n.keyPoints;
    j["decisions"] = n.decisions;
    OJson items = OJson::array();
    for (const auto& a : n.actionItems) {
        OJson item = OJson::object();
        item["task"] = a.task;
        put_if(item, "owner", a.owner);
        put_if(item, "due", a.due);
        items.push_back(std::move(item));
    }
    j["actionItems"] = std::move(items);
    j["openQuestions"] = n.openQuestions;
    return j;
}

OJson write_cloud(const CloudMeeting& c) {
    OJson j = OJson::object();
    j["state"] = cloud_state_name(c.state);
    put_if(j, "meetingId", c.meetingId);
    put_if(j, "stage", c.stage);
    put_if(j, "error", c.error);
    j["uploaded"] = c.uploaded;
    j["total"] = c.total;
    if (!c.transcript.empty()) {
        OJson lines = OJson::array();
        for (const auto& l : c.transcript) lines.push_back(write_line(l));
        j["transcript"] = std::move(lines);
    }
    if (!c.speakers.empty()) {
        OJson speakers = OJson::array();
        for (const auto& s : c.speakers) speakers.push_back(write_speaker(s));
        j["speakers"] = std::move(speakers);
    }
    if (c.primarySpeaker) j["primarySpeaker"] = write_primary(*c.primarySpeaker);
    if (c.notes) j["notes"] = write_notes(*c.notes);
    put_if(j, "notesError", c.notesError);
    return j;
}

// The writer's exponents without a "+" and leading zeros ("1e-07" becomes
// "1e-7", "1e+21" "1e21"), so that every number is in its shortest form.
// Only number tokens change; texts are passed over whole.
std::string tidy_exponents(std::string text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside a string each character is copied as it is. A backslash takes the next character
        // with it, so an escaped quote does not end the string and a text such as "1e+05" keeps
        // its plus sign.
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        out += c;
        // The digit before the letter marks an exponent: outside strings, the e of true and false
        // follows a letter and is left alone.
        if ((c == 'e' || c == 'E') && i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') {
            // For "1e-07" the minus is copied and i moves onto it, then the loop below skips the 0
            // because the 7 follows. A zero is skipped only with another digit behind it, so
            // "1e+00" becomes "1e0" and never a bare "1e".
            if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) {
                if (text[i + 1] == '-') out += '-';
                ++i;
            }
            while (i + 2 < text.size() && text[i + 1] == '0' && text[i + 2] >= '0' && text[i + 2] <= '9') ++i;
        }
    }
    return out;
}

}  // namespace

// Failures arrive in two ways, as the error of Document::parse for the text itself and as a
// strict::Error thrown by the readers for its content. Both leave here as the error string, and a
// half-filled session is never returned.
std::expected<MeetingSession, std::string> parse(std::string_view json) {
    auto doc = strict::Document::parse(json);
    if (!doc) return std::unexpected(doc.error());
    try {
        return read_session(doc->root());
    } catch (const strict::Error& e) {
        return std::unexpected(e.text);
    }
}

// ordered_json keeps keys in the order they are first assigned, so the order of these statements
// is the order in the file. endedAt and segments are written even when unset or empty, while cloud
// appears only when it is set.
nlohmann::ordered_json to_json(const MeetingSession& s) {
    OJson j = OJson::object();
    j["id"] = s.id;
    j["title"] = s.title;
    j["startedAt"] = s.startedAt;
    j["endedAt"] = or_null(s.endedAt);
    j["status"] = status_name(s.status);
    j["sources"] = write_sources(s.sources);
    OJson segments = OJson::array();
    for (const auto& seg : s.segments) segments.push_back(write_segment(seg));
    j["segments"] = std::move(segments);
    put_if(j, "summary", s.summary);
    put_if(j, "summaryError", s.summaryError);
    put_if(j, "error", s.error);
    j["droppedFrames"] = s.droppedFrames;
    if (s.cloud) j["cloud"] = write_cloud(*s.cloud);
    return j;
}

std::string to_file_json(const MeetingSession& session) {
    // Text that is not UTF-8 (never expected) is written with U+FFFD in its
    // place rather than failing the write.
    return tidy_exponents(to_json(session).dump(2, ' ', false, OJson::error_handler_t::replace));
}

// An indent of -1 puts the whole document on one line. The exponents are tidied here as well, so a
// number reads the same in both forms.
std::string to_compact_json(const MeetingSession& session) {
    return tidy_exponents(to_json(session).dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// ---- the comparable form and the id rule --------------------------------------

std::string normalise(std::string_view text) {
    // Letters, digits and white space kept; bytes that are not UTF-8 dropped.
    std::string kept;
    kept.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the bytes it read even when they are malformed, setting c negative,
        // so the loop always advances.
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        if (u_isUWhiteSpace(c)) {
            // White space of whatever kind becomes one plain space per character. Punctuation
            // leaves no gap at all: "don't" becomes "dont" and "well-known" becomes "wellknown".
            kept += ' ';
        } else if (finalize::words::is_alnum(static_cast<char32_t>(c))) {
            kept.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    // Splitting and joining again collapses runs of spaces and trims the ends: "Hello,  World!"
    // was kept as "Hello  World" and ends as "hello world". A text of punctuation alone ends
    // empty, so two such texts compare equal.
    std::string joined;
    joined.reserve(kept.size());
    for (auto piece : finalize::words::split_white(kept)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return finalize::words::lower(joined);
}

// Accepts "mtg-" followed by 1 to 48 lowercase ASCII letters or digits, which is where the total
// of 5 to 52 comes from. Capitals, dots, slashes, spaces and further hyphens are refused, and the
// loop stops at the first such character.
std::expected<void, std::string> check_id(std::string_view id) {
    bool ok = id.size() >= 5 && id.size() <= 52 && id.starts_with("mtg-");
    for (size_t i = 4; ok && i < id.size(); ++i) {
        const char c = id[i];
        ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
    if (!ok) return std::unexpected(fmt::format("invalid meeting id: {}", id));
    return {};
}

// ---- the plain-text transcript ------------------------------------------------

std::string MeetingSession::transcript() const {
    std::string out;
    for (const auto& seg : segments) {
        const std::string_view text = textutil::trim_white_space(seg.text);
        if (text.empty()) continue;
        // Whole seconds, with the fraction dropped: 65,900 ms shows as 01:05. From one hour on the
        // hours are added without padding, so 3,725,000 ms gives 3725 s and shows as 1:02:05.
        const uint64_t secs = seg.startMs / 1000;
        const std::string time = seg.startMs < 3'600'000
                                     ? fmt::format("{:02}:{:02}", secs / 60, secs % 60)
                                     : fmt::format("{}:{:02}:{:02}", secs / 3600, secs % 3600 / 60, secs % 60);
        // The break goes before each line but the first, so the transcript does not end in a
        // newline. Blank segments were skipped above and leave no empty line.
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}: {}", time, seg.source == Source::Mic ? "Mic" : "System", text);
    }
    return out;
}

// Writes in place: an existing file is emptied by the open, so a failure midway leaves only part
// of the new text there. The caller gets the errno value. Empty text is valid and leaves an empty
// file.
std::expected<void, int> write_owner_only(const std::filesystem::path& path, std::string_view text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // text is not written through it to another file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno);
    // The error is passed by value, read from errno before close runs, because close may overwrite
    // errno.
    auto fail = [fd](int err) {
        ::close(fd);
        return std::unexpected(err);
    };
    // The mode given to open counts only for a file it creates. One that already existed keeps its
    // old mode until this call, which therefore comes before the first byte is written.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so p and left move by what it reports until
        // nothing remains. EINTR means that nothing was written by this call, and the same range
        // is tried again.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    (void)::fsync(fd);
    // An interrupted close is taken as success and not repeated: the descriptor may already be
    // released, and another thread may have been given its number. Other close errors are
    // reported, since a file system can report a failed write this late.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
}

}  // namespace meeting::session
