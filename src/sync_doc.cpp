// The synced settings document: its strict reader, its exact writer and the
// terms of its dictionary text.
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "jsonstrict.h"
#include "sync.h"
#include "textutil.h"

namespace settings_sync {

namespace {

using OJson = nlohmann::ordered_json;
using jsonstrict::Object;
using jsonstrict::Value;

// These names decide what lands in `other`, so the list has to match what read_fields reads and
// write_doc writes. A member read there but absent here would be kept a second time in `other`,
// and write_doc would then put that copy over the member's own value; a name listed here but read
// nowhere would be dropped from the document on its way through.
constexpr std::array<std::string_view, 13> kKnownKeys = {
    "updated_at", "updated_by", "language",     "default_style", "custom_styles", "default_polish", "style_per_app",
    "dictionary", "dictionary_removed", "profile", "history_tail", "snippets",     "offline_mode"};

bool is_known_key(std::string_view key) {
    for (auto k : kKnownKeys)
        if (k == key) return true;
    return false;
}

// Empty for a value without a name, so that its message starts with the fault itself.
std::string name_prefix(const Value& v) {
    return v.name().empty() ? std::string() : fmt::format("`{}`: ", v.name());
}

// An element record, given either as an object or as an array of its field
// values in field order. `fields` lists the field names, the first `required`
// of them required; `read` gets each field's value (none when missing or, for
// an optional field, null) by index.
template <class Read>
void read_element(const Value& v, std::string_view record, const std::vector<std::string_view>& fields,
                  size_t required, Read read) {
    const std::string what = fmt::format("struct {}", record);
    if (v.json().is_array()) {
        // In the array form, optional fields at the end may simply be left off: a history entry (3
        // of 5 required) passes with 3, 4 or 5 values and fails with 2 or 6. The length is checked
        // before any `read`, whose callbacks dereference the required fields without a test.
        const auto values = v.array();
        if (values.size() < required)
            throw jsonstrict::Error{fmt::format("{}invalid length {}, expected {} with {} elements", name_prefix(v),
                                                values.size(), what, fields.size())
                                    + v.place()};
        if (values.size() > fields.size())
            throw jsonstrict::Error{fmt::format("{}invalid length {}, expected fewer elements in array{}",
                                                name_prefix(v), values.size(), v.place())};
        // `read` runs once for every field, with none for those past the end of the array. A null
        // counts as none only for an optional field; in a required place it is handed on as a
        // value, for the typed read to judge.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i >= values.size() || (i >= required && values[i].is_null()))
                read(i, std::optional<Value>());
            else
                read(i, std::optional<Value>(values[i]));
        }
        return;
    }
    Object o(v, what);
    for (size_t i = 0; i < fields.size(); ++i) read(i, i < required ? o.required(fields[i]) : o.optional(fields[i]));
}

SyncCustomStyle read_custom_style(const Value& v) {
    SyncCustomStyle s;
    // All three fields are required, so `f` is dereferenced unchecked. The index follows the name
    // list in this call: reordering the names means reordering the choice of `out` too.
    read_element(v, "SyncCustomStyle", {"id", "name", "prompt"}, 3, [&](size_t i, const std::optional<Value>& f) {
        std::string& out = i == 0 ? s.id : i == 1 ? s.name : s.prompt;
        out = f->string();
    });
    return s;
}

SyncHistoryRef read_history_ref(const Value& v) {
    SyncHistoryRef h;
    read_element(v, "SyncHistoryRef", {"id", "ts", "text", "app", "style"}, 3,
                 [&](size_t i, const std::optional<Value>& f) {
                     // The cases follow the order of the names above. Only the last two fields can
                     // be none; missing and null both become "", which write_history_ref then
                     // writes as an empty string.
                     switch (i) {
                         case 0: h.id = f->string(); break;
                         case 1: h.ts = f->i64(); break;
                         case 2: h.text = f->string(); break;
                         case 3: h.app = f ? f->string() : std::string(); break;
                         default: h.style = f ? f->string() : std::string(); break;
                     }
                 });
    return h;
}

SyncSnippet read_snippet(const Value& v) {
    SyncSnippet s;
    read_element(v, "SyncSnippet", {"id", "trigger", "expansion", "created_at"}, 3,
                 [&](size_t i, const std::optional<Value>& f) {
                     switch (i) {
                         case 0: s.id = f->string(); break;
                         case 1: s.trigger = f->string(); break;
                         case 2: s.expansion = f->string(); break;
                         default: s.created_at = f ? f->string() : std::string(); break;
                     }
                 });
    return s;
}

// None and empty stay apart: a missing or null key gives none, `[]` gives a present list without
// items, and list_or_null writes them back as null and `[]`. One bad item throws and so fails the
// whole document.
template <class T, class Read>
std::optional<std::vector<T>> read_list(const Object& o, std::string_view key, Read read) {
    auto v = o.optional(key);
    if (!v) return std::nullopt;
    std::vector<T> out;
    for (const auto& item : v->array()) out.push_back(read(item));
    return out;
}

std::optional<std::string> read_string(const Object& o, std::string_view key) {
    if (auto v = o.optional(key)) return v->string();
    return std::nullopt;
}

SyncDoc read_fields(const Object& o) {
    SyncDoc d;
    // Types and duplicates first, in the written order; the missing required
    // fields are reported after them.
    const auto updated_at = o.get("updated_at");
    if (updated_at) d.updated_at = updated_at->i64();
    const auto updated_by = o.get("updated_by");
    if (updated_by) d.updated_by = updated_by->string();
    d.language = read_string(o, "language");
    d.default_style = read_string(o, "default_style");
    d.custom_styles = read_list<SyncCustomStyle>(o, "custom_styles", read_custom_style);
    d.default_polish = read_string(o, "default_polish");
    if (auto v = o.optional("style_per_app")) {
        // Set before the loop, so that `{}` becomes a present, empty map; adopt clears the
        // per-application styles for that, but leaves them alone for none.
        d.style_per_app.emplace();
        for (const auto& [key, value] : Object(*v, "a map").members()) (*d.style_per_app)[key] = value.string();
    }
    d.dictionary = read_string(o, "dictionary");
    if (auto v = o.optional("dictionary_removed")) {
        d.dictionary_removed.emplace();
        for (const auto& [key, value] : Object(*v, "a map").members()) (*d.dictionary_removed)[key] = value.i64();
    }
    d.profile = read_string(o, "profile");
    d.history_tail = read_list<SyncHistoryRef>(o, "history_tail", read_history_ref);
    d.snippets = read_list<SyncSnippet>(o, "snippets", read_snippet);
    if (auto v = o.optional("offline_mode")) d.offline_mode = v->boolean();
    // Called only for the error it raises about the missing key. With both keys missing,
    // `updated_at` is the one reported.
    if (!updated_at) o.required("updated_at");
    if (!updated_by) o.required("updated_by");
    return d;
}

// None keeps its key in the document with the value null, which read_string takes as none again.
template <class T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

template <class T, class Write>
OJson list_or_null(const std::optional<std::vector<T>>& v, Write write) {
    if (!v) return nullptr;
    OJson out = OJson::array();
    for (const auto& item : *v) out.push_back(write(item));
    return out;
}

// An ordered object keeps keys in the order they are first assigned, so the order of these
// statements is the written order.
OJson write_custom_style(const SyncCustomStyle& s) {
    OJson j = OJson::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["prompt"] = s.prompt;
    return j;
}

OJson write_history_ref(const SyncHistoryRef& h) {
    OJson j = OJson::object();
    j["id"] = h.id;
    j["ts"] = h.ts;
    j["text"] = h.text;
    j["app"] = h.app;
    j["style"] = h.style;
    return j;
}

OJson write_snippet(const SyncSnippet& s) {
    OJson j = OJson::object();
    j["id"] = s.id;
    j["trigger"] = s.trigger;
    j["expansion"] = s.expansion;
    j["created_at"] = s.created_at;
    return j;
}

// Made from the map's range at once: the keys are already unique, and adding
// them one by one would look each up in the ordered object, which costs the
// square of a pulled map's length.
template <class V>
OJson map_or_null(const std::optional<std::map<std::string, V>>& m) {
    if (!m) return nullptr;
    // The keys come out in the map's sorted order, so equal maps give equal text; the tie rule in
    // sync_pass.cpp compares such texts.
    return OJson(*m);
}

// `text` split at every comma; with `quotes`, commas inside double quotes
// (each double quote switches between outside and inside) do not split.
std::vector<std::string_view> split_commas(std::string_view text, bool quotes) {
    // The pieces are views into `text` and must not outlive it. There is one more piece than there
    // are splitting commas, so an empty text gives a single empty piece. With `quotes`, `a "x, y",
    // b` gives `a "x, y"` and ` b`; without, it gives three pieces.
    std::vector<std::string_view> out;
    bool inside = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (quotes && text[i] == '"') {
            inside = !inside;
        } else if (text[i] == ',' && !inside) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // What follows the last splitting comma, or the whole text when there was none.
    out.push_back(text.substr(start));
    return out;
}

}  // namespace

std::expected<SyncDoc, std::string> read_doc(std::string_view body) {
    auto doc = jsonstrict::Document::parse(body);
    if (!doc) return std::unexpected(doc.error());
    try {
        const Value root = doc->root();
        Object o(root, "struct SyncDoc");
        SyncDoc d = read_fields(o);
        bool unknown = false;
        // Looked for first, so that the second parse is paid for only when there is a key to
        // carry.
        for (const auto& [key, _] : root.json().items())
            if (!is_known_key(key)) unknown = true;
        if (unknown) {
            // Read again keeping the order of keys inside the values, which
            // travel on unchanged.
            const OJson ordered = OJson::parse(body);
            // `other` sorts the top-level keys; only the order inside each value is kept as it
            // came.
            for (const auto& [key, value] : ordered.items())
                if (!is_known_key(key)) d.other[key] = value;
        }
        return d;
    } catch (const jsonstrict::Error& e) {
        return std::unexpected(e.text);
    } catch (const nlohmann::json::exception& e) {
        // The JSON library's own exceptions become error text as well, so that a pass ends with a
        // message instead of an exception.
        return std::unexpected(std::string(e.what()));
    }
}

// Apart from `default_polish` and `dictionary_removed`, a member that is none is written as null.
// settings_text also uses this text to settle edits of the same second, so changing the key order
// or the format can change which settings win, and devices writing it differently could disagree.
std::string write_doc(const SyncDoc& d) {
    OJson j = OJson::object();
    j["updated_at"] = d.updated_at;
    j["updated_by"] = d.updated_by;
    j["language"] = or_null(d.language);
    j["default_style"] = or_null(d.default_style);
    j["custom_styles"] = list_or_null(d.custom_styles, write_custom_style);
    if (d.default_polish) j["default_polish"] = *d.default_polish;
    j["style_per_app"] = map_or_null(d.style_per_app);
    j["dictionary"] = or_null(d.dictionary);
    // Only with at least one removal.
    if (d.dictionary_removed && !d.dictionary_removed->empty())
        j["dictionary_removed"] = map_or_null(d.dictionary_removed);
    j["profile"] = or_null(d.profile);
    j["history_tail"] = list_or_null(d.history_tail, write_history_ref);
    j["snippets"] = list_or_null(d.snippets, write_snippet);
    j["offline_mode"] = or_null(d.offline_mode);
    // The test keeps an entry of `other` from replacing a member already written under the same
    // key.
    for (const auto& [key, value] : d.other)
        if (!is_known_key(key)) j[key] = value;
    // Indent -1 gives one compact line, and `false` leaves non-ASCII text as UTF-8. With
    // `replace`, bytes that are not valid UTF-8 become U+FFFD, where the default handler would
    // throw.
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::vector<std::string> remote_terms(std::string_view text) {
    constexpr std::string_view kMarker = "misheard: ";
    constexpr std::string_view kPromptHead = "The user's dictionary";
    constexpr std::string_view kSpoken = " (written as spoken:";
    std::vector<std::string_view> pieces;
    // The marker alone is not enough: the text before it must also begin with the prompt's head,
    // or a plain list that happens to hold "misheard: " would lose everything up to it.
    const size_t marker = text.find(kMarker);
    if (marker != std::string_view::npos
        && textutil::trim_white_space_left(text.substr(0, marker)).starts_with(kPromptHead)) {
        // Quoted spoken forms may hold commas. From `misheard: Foo, Bar (written as spoken: "x,
        // y")` come `Foo` and ` Bar (written as spoken: "x, y")`, which the loop below turns into
        // `Foo` and `Bar`.
        pieces = split_commas(text.substr(marker + kMarker.size()), true);
    } else {
        // In plain text a double quote is an ordinary character, so `5" disk, b` still splits into
        // two terms.
        pieces = split_commas(text, false);
    }
    std::vector<std::string> terms;
    for (std::string_view piece : pieces) {
        if (size_t cut = piece.find(kSpoken); cut != std::string_view::npos) piece = piece.substr(0, cut);
        piece = textutil::trim_white_space(piece);
        // The term is copied out of the view, so the result does not depend on `text`. Duplicates
        // stay in; save_new_terms and push_after_pull drop them by term key.
        if (!piece.empty()) terms.emplace_back(piece);
    }
    return terms;
}

}  // namespace settings_sync
