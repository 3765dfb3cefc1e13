// The settings record: defaults, reading from JSON and the written form.
#include "config.h"

#include "logging.h"
#include "models.h"
#include "platform_url.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace config {

// ---- Enumerations -------------------------------------------------------

std::string_view mode_key(AppMode mode) { return mode == AppMode::Local ? "local" : "cloud"; }

// get_backend accepts exactly these spellings, so a new enumerator has to be added in both places,
// or a saved file could not be read back. The return after the switch answers for a value outside
// the enumeration.
std::string_view backend_key(SttBackend backend) {
    switch (backend) {
        case SttBackend::Whisper: return "whisper";
        case SttBackend::OpenAiCompatible: return "openai-compatible";
        case SttBackend::Mlx: return "mlx";
    }
    return "openai-compatible";
}

std::string_view backend_name(SttBackend backend) {
    switch (backend) {
        case SttBackend::Whisper: return "Whisper";
        case SttBackend::OpenAiCompatible: return "OpenAiCompatible";
        case SttBackend::Mlx: return "Mlx";
    }
    return "OpenAiCompatible";
}

// ---- Default record -----------------------------------------------------

namespace {
std::atomic<bool> g_ram_pinned{false};
std::atomic<uint64_t> g_ram_for_tests{0};
}  // namespace

uint64_t total_ram_bytes() {
    // A pinned figure wins over the machine's own, even when it is 0.
    if (g_ram_pinned.load()) return g_ram_for_tests.load();
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Both factors are widened before the multiplication. 2097152 pages of 4096 bytes give
    // 8589934592, which is exactly 8 GiB.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

void set_total_ram_for_tests(std::optional<uint64_t> bytes) {
    // The figure is stored before the flag, so a thread that sees a new pin also sees its figure.
    g_ram_for_tests.store(bytes.value_or(0));
    g_ram_pinned.store(bytes.has_value());
}

// From 8 GiB up the answer is fixed. Below that, the first candidate whose peak fits into a tenth
// of the memory wins, so the order of the list is the order of preference; when none fits,
// moonshine-tiny-en stays.
std::string default_model_for_ram(uint64_t total_ram) {
    const double gib = static_cast<double>(total_ram) / static_cast<double>(uint64_t{1} << 30);
    if (gib >= 8.0) {
        logging::info("Default final model: whisper-large-v3-turbo (MLX, {:.1f} GB RAM)", gib);
        return "whisper-large-v3-turbo";
    }
    // 4 GiB gives 4 × 1024 / 10 = 409.6, so a row with a peak_ram_mb of 400 would fit and one of
    // 410 would not. Memory that could not be read arrives as 0 and gives 0.0.
    const double tenth_mib = gib * 1024.0 / 10.0;
    std::string id = "moonshine-tiny-en";
    for (const char* candidate : {"parakeet-tdt-0.6b-v3", "moonshine-base-en"}) {
        // A candidate without a row in the model table is passed over, and the log line below
        // shows the id itself when the chosen model has no row.
        const models::ModelEntry* row = models::find_model(candidate);
        if (row && tenth_mib >= static_cast<double>(row->peak_ram_mb)) {
            id = candidate;
            break;
        }
    }
    const models::ModelEntry* chosen = models::find_model(id);
    logging::info("Auto-selected default model '{}' ({}) for {:.1f} GB RAM", id, chosen ? chosen->label : id, gib);
    return id;
}

// Fills in just the two fields that cannot be constants; the others keep the struct's initial
// values. The JSON reader does not come through here, so reading a file never picks a model by
// memory.
AppConfig AppConfig::make_default_for_ram(uint64_t total_ram) {
    AppConfig c;
    c.model = default_model_for_ram(total_ram);
    c.openaiEndpoint = platform_url::base_url() + "/v1";
    return c;
}

AppConfig AppConfig::make_default() { return make_default_for_ram(total_ram_bytes()); }

// ---- Reading ------------------------------------------------------------

// How a JSON value is named in a type error.
std::string unexpected_desc(const Json& v) {
    // Signed and unsigned numbers are separate types in the JSON library but carry the same name
    // here. Strings go through dump, so quotes and control characters appear escaped and the
    // message stays on one line.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", v.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

// Thrown by the helpers below at the first value they cannot take, which spares every one of them
// an error return. It must not leave this file: read_record and read_onboarding catch it and turn
// it into a ReadError.
struct Fail {
    std::string message;
};

// Never returns, so the helpers can use the value right after their check, and get_u32 may end
// with this call instead of a return.
[[noreturn]] void type_error(std::string_view key, const Json& v, std::string_view expected) {
    throw Fail{fmt::format("invalid type: {}, expected {} (at `{}`)", unexpected_desc(v), expected, key)};
}

std::string get_string(std::string_view key, const Json& v) {
    if (!v.is_string()) type_error(key, v, "a string");
    return v.get<std::string>();
}

bool get_bool(std::string_view key, const Json& v) {
    if (!v.is_boolean()) type_error(key, v, "a boolean");
    return v.get<bool>();
}

float get_f32(std::string_view key, const Json& v) {
    if (!v.is_number()) type_error(key, v, "f32");
    // The nearest float: a finite number beyond the float range becomes the
    // largest float of its sign, never infinity (which has no JSON form, so
    // the next save would write something unreadable).
    const double d = v.get<double>();
    // The comparison is made in double, which holds every float exactly: 1e39 ends as the largest
    // float, about 3.4028235e38, while 0.5 passes through the cast unchanged.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d >= kMax) return std::numeric_limits<float>::max();
    if (d <= -kMax) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

uint32_t get_u32(std::string_view key, const Json& v) {
    // Parsed text gives an unsigned number from zero up and a signed one below; JSON built in code
    // may hold a positive number as signed, hence the second branch. 4294967295 is the largest
    // value taken, 4294967296 and -1 are invalid values, and 2.0 is a type error because it is a
    // float.
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
        throw Fail{fmt::format("invalid value: integer `{}`, expected u32 (at `{}`)", n, key)};
    }
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n >= 0 && n <= int64_t{std::numeric_limits<uint32_t>::max()}) return static_cast<uint32_t>(n);
        throw Fail{fmt::format("invalid value: integer `{}`, expected u32 (at `{}`)", n, key)};
    }
    type_error(key, v, "u32");
}

std::vector<std::string> get_strings(std::string_view key, const Json& v) {
    if (!v.is_array()) type_error(key, v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    // One element that is not a string fails the whole list. The error names the list's key, not
    // the position.
    for (const auto& e : v) out.push_back(get_string(key, e));
    return out;
}

AppMode get_mode(const Json& v) {
    if (!v.is_string()) type_error("mode", v, "a string");
    const auto& s = v.get_ref<const std::string&>();
    // The match is exact and in lower case: "Cloud" or an empty string fails the whole record.
    if (s == "cloud") return AppMode::Cloud;
    if (s == "local") return AppMode::Local;
    throw Fail{fmt::format("unknown variant `{}`, expected `cloud` or `local`", s)};
}

SttBackend get_backend(const Json& v) {
    if (!v.is_string()) type_error("sttBackend", v, "a string");
    const auto& s = v.get_ref<const std::string&>();
    if (s == "whisper") return SttBackend::Whisper;
    if (s == "openai-compatible") return SttBackend::OpenAiCompatible;
    if (s == "mlx") return SttBackend::Mlx;
    throw Fail{fmt::format("unknown variant `{}`, expected one of `whisper`, `openai-compatible`, `mlx`", s)};
}

styles::CustomStyle get_style(const Json& v) {
    styles::CustomStyle s;
    if (v.is_array()) {
        // A style may also be given as the three values in order.
        if (v.size() != 3)
            throw Fail{fmt::format("invalid length {}, expected a custom style of 3 values (at `customStyles`)",
                                   v.size())};
        s.id = get_string("customStyles.id", v[0]);
        s.name = get_string("customStyles.name", v[1]);
        s.prompt = get_string("customStyles.prompt", v[2]);
        return s;
    }
    if (!v.is_object()) type_error("customStyles", v, "a custom style");
    // These flags record that a key was there, not that it held text: an empty name passes, an
    // absent one does not. Other keys inside a style are skipped and so are not written again.
    bool id = false, name = false, prompt = false;
    for (const auto& [k, value] : v.items()) {
        if (k == "id") { s.id = get_string("customStyles.id", value); id = true; }
        else if (k == "name") { s.name = get_string("customStyles.name", value); name = true; }
        else if (k == "prompt") { s.prompt = get_string("customStyles.prompt", value); prompt = true; }
    }
    if (!id) throw Fail{"missing field `id` (at `customStyles`)"};
    if (!name) throw Fail{"missing field `name` (at `customStyles`)"};
    if (!prompt) throw Fail{"missing field `prompt` (at `customStyles`)"};
    return s;
}

OnboardingState get_onboarding(const Json& v) {
    if (!v.is_object()) type_error("onboarding", v, "struct OnboardingState");
    OnboardingState o;
    o.version = 1;  // an onboarding record without a version predates versioning
    // No key is required: an empty object gives version 1 and the struct's initial values for the
    // rest. Unknown keys are dropped here, unlike those at the top level of the settings.
    for (const auto& [k, value] : v.items()) {
        if (k == "version") o.version = get_u32("onboarding.version", value);
        else if (k == "completed") o.completed = get_bool("onboarding.completed", value);
        else if (k == "lastStep") o.lastStep = get_string("onboarding.lastStep", value);
        else if (k == "skipped") o.skipped = get_strings("onboarding.skipped", value);
        else if (k == "completedAt") {
            // null is how onboarding_to_json writes "no time", so it has to be accepted next to a
            // string.
            if (value.is_null()) o.completedAt.reset();
            else o.completedAt = get_string("onboarding.completedAt", value);
        } else if (k == "toured") o.toured = get_bool("onboarding.toured", value);
    }
    return o;
}

// Starts from the struct's initial values, overwrites them key by key, and last checks that the
// required keys came. A value of the wrong type fails the whole record, except for syncedEditedAt,
// which then stays unknown. A key that matches no branch is kept in extra, so that the next save
// can write it back.
AppConfig read_record_or_throw(const Json& value) {
    if (!value.is_object())
        throw Fail{fmt::format("invalid type: {}, expected struct AppConfig", unexpected_desc(value))};

    AppConfig c;  // the values taken for absent keys, then overwritten
    // An absent key must not pass for a current setting, so three initial values are replaced:
    // cleanup is off, the version is 0 and the edit time is unknown. A fresh record has true, 5
    // and 0 there.
    c.cleanupEnabled = false;
    c.configVersion = 0;
    c.syncedEditedAt = kSyncedEditUnknown;
    // The enumerators index both seen and kRequiredNames, so the names below must keep this order.
    // RequiredCount stays last because it gives the size of both arrays.
    enum Required { Language, Model, Backend, Endpoint, ApiKey, OpenaiModel, Hotkey, Vad, RequiredCount };
    bool seen[RequiredCount] = {};

    for (const auto& [k, v] : value.items()) {
        if (k == "mode") c.mode = get_mode(v);
        else if (k == "language") { c.language = get_string(k, v); seen[Language] = true; }
        else if (k == "languages") c.languages = get_strings(k, v);
        else if (k == "translateTo") c.translateTo = get_string(k, v);
        else if (k == "writeTarget") c.writeTarget = get_string(k, v);
        else if (k == "model") { c.model = get_string(k, v); seen[Model] = true; }
        else if (k == "sttBackend") { c.sttBackend = get_backend(v); seen[Backend] = true; }
        else if (k == "openaiEndpoint") { c.openaiEndpoint = get_string(k, v); seen[Endpoint] = true; }
        else if (k == "openaiApiKey") { c.openaiApiKey = get_string(k, v); seen[ApiKey] = true; }
        else if (k == "openaiModel") { c.openaiModel = get_string(k, v); seen[OpenaiModel] = true; }
        else if (k == "authServer") c.authServer = get_string(k, v);
        else if (k == "deviceId") c.deviceId = get_string(k, v);
        else if (k == "hotkey") { c.hotkey = get_string(k, v); seen[Hotkey] = true; }
        else if (k == "vadSensitivity") { c.vadSensitivity = get_f32(k, v); seen[Vad] = true; }
        else if (k == "micGain") c.micGain = get_f32(k, v);
        else if (k == "streaming") c.streaming = get_bool(k, v);
        else if (k == "vadTimeoutSecs") c.vadTimeoutSecs = get_f32(k, v);
        else if (k == "silenceAutoStop") c.silenceAutoStop = get_bool(k, v);
        else if (k == "showIdleBar") c.showIdleBar = get_bool(k, v);
        else if (k == "streamingModel") c.streamingModel = get_string(k, v);
        else if (k == "cleanupEnabled") c.cleanupEnabled = get_bool(k, v);
        else if (k == "cleanupModel") c.cleanupModel = get_string(k, v);
        else if (k == "cleanupLevel") c.cleanupLevel = get_string(k, v);
        else if (k == "style") c.style = get_string(k, v);
        else if (k == "customStyles") {
            if (!v.is_array()) type_error(k, v, "a sequence");
            c.customStyles.clear();
            // Styles keep the order of the file, and repeated ids are not looked for. One
            // unreadable style fails the whole record.
            for (const auto& s : v) c.customStyles.push_back(get_style(s));
        } else if (k == "polish") c.polish = get_string(k, v);
        else if (k == "stylePerApp") {
            if (!v.is_object()) type_error(k, v, "a map");
            c.stylePerApp.clear();
            // The application names are free-form keys; the error for a wrong value names
            // stylePerApp and not the application.
            for (const auto& [app, style] : v.items()) c.stylePerApp[app] = get_string("stylePerApp", style);
        } else if (k == "syncedEditedAt") {
            // Only a time of this build's own: anything else reads as a
            // file without one, never as a settings file that cannot be read.
            if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
                c.syncedEditedAt = static_cast<int64_t>(v.get<uint64_t>());
            else if (v.is_number_integer() && v.get<int64_t>() >= 0)
                c.syncedEditedAt = v.get<int64_t>();
        } else if (k == "autoLearnEnabled") c.autoLearnEnabled = get_bool(k, v);
        else if (k == "assistantEnabled") c.assistantEnabled = get_bool(k, v);
        else if (k == "assistantModel") c.assistantModel = get_string(k, v);
        else if (k == "commandModeHotkey") c.commandModeHotkey = get_string(k, v);
        else if (k == "assistantHotkey") c.assistantHotkey = get_string(k, v);
        else if (k == "polishHotkey") c.polishHotkey = get_string(k, v);
        else if (k == "meetingHelperHotkey") c.meetingHelperHotkey = get_string(k, v);
        else if (k == "summarizeHotkey") c.summarizeHotkey = get_string(k, v);
        else if (k == "continuationEnabled") c.continuationEnabled = get_bool(k, v);
        else if (k == "soundsEnabled") c.soundsEnabled = get_bool(k, v);
        else if (k == "startSound") c.startSound = get_string(k, v);
        else if (k == "stopSound") c.stopSound = get_string(k, v);
        else if (k == "soundVolume") c.soundVolume = get_f32(k, v);
        else if (k == "muteSystemAudio") c.muteSystemAudio = get_bool(k, v);
        else if (k == "mediaAutoPause") c.mediaAutoPause = get_bool(k, v);
        else if (k == "keepRecordings") c.keepRecordings = get_bool(k, v);
        else if (k == "historyRetentionDays") c.historyRetentionDays = get_u32(k, v);
        else if (k == "onboarding") c.onboarding = get_onboarding(v);
        else if (k == "configVersion") c.configVersion = get_u32(k, v);
        else c.extra[k] = v;
    }

    static constexpr const char* kRequiredNames[RequiredCount] = {
        "language", "model", "sttBackend", "openaiEndpoint", "openaiApiKey", "openaiModel", "hotkey", "vadSensitivity"};
    // An empty string counts as present, since seen marks the key and not its content. The first
    // gap in the order above is the one reported: an empty object gives "missing field
    // `language`".
    for (int i = 0; i < RequiredCount; ++i)
        if (!seen[i]) throw Fail{fmt::format("missing field `{}`", kRequiredNames[i])};
    return c;
}

}  // namespace

std::expected<AppConfig, ReadError> read_record(const Json& value) {
    // The partly filled record is lost when a Fail unwinds, so the caller gets either a complete
    // record or a message, never something in between.
    try {
        return read_record_or_throw(value);
    } catch (const Fail& f) {
        return std::unexpected(ReadError{f.message});
    }
}

std::expected<OnboardingState, ReadError> read_onboarding(const Json& value) {
    try {
        return get_onboarding(value);
    } catch (const Fail& f) {
        return std::unexpected(ReadError{f.message});
    }
}

// ---- Writing ------------------------------------------------------------

Json float_json(float value) {
    char buf[64];
    // Widening 0.1f directly would print 0.10000000149011612. to_chars gives the text "0.1", and
    // strtod reads that as the double which prints as 0.1 again. The temporary string adds the
    // closing zero byte that strtod needs and to_chars does not write.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    // The shortest text of the float, read back as the double the writer
    // prints (its own shortest form is the same digits).
    return Json(std::strtod(std::string(buf, res.ptr).c_str(), nullptr));
}

namespace {

// The two JSON types differ in how they keep object keys, so the value is rebuilt piece by piece,
// calling itself for nested values. Signed, unsigned and floating numbers keep their own type, so
// a carried number is not turned into another kind on its way through a save.
OrderedJson to_ordered(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            OrderedJson o = OrderedJson::object();
            for (const auto& [k, e] : v.items()) o[k] = to_ordered(e);  // std::map order: ascending bytes
            return o;
        }
        case Json::value_t::array: {
            OrderedJson a = OrderedJson::array();
            for (const auto& e : v) a.push_back(to_ordered(e));
            return a;
        }
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>();
        case Json::value_t::number_unsigned: return v.get<uint64_t>();
        case Json::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

// Numbers held as float go through here, so that the file shows 0.1 and not the long digits of the
// widened value.
OrderedJson f32(float f) { return to_ordered(float_json(f)); }

}  // namespace

OrderedJson onboarding_to_json(const OnboardingState& o) {
    OrderedJson j = OrderedJson::object();
    j["version"] = o.version;
    j["completed"] = o.completed;
    j["lastStep"] = o.lastStep;
    j["skipped"] = o.skipped;
    // The key is written even without a time, as null, so the object has the same members in every
    // save.
    j["completedAt"] = o.completedAt ? OrderedJson(*o.completedAt) : OrderedJson(nullptr);
    j["toured"] = o.toured;
    return j;
}

// The order of the assignments is the order of the keys in the file. Each name must match one in
// read_record_or_throw, or the value would come back in extra instead of its field. The
// speech-service key goes out as it stands in the record, so a page must get masked_json instead.
OrderedJson to_json(const AppConfig& c) {
    OrderedJson j = OrderedJson::object();
    // read_record_or_throw matches "mode" itself and never puts it into extra. When a caller has
    // placed one there, that raw value is written in place of c.mode, so a mode this build cannot
    // name survives the save.
    if (auto it = c.extra.find("mode"); it != c.extra.end()) j["mode"] = to_ordered(it->second);
    else j["mode"] = std::string(mode_key(c.mode));
    j["language"] = c.language;
    j["languages"] = c.languages;
    j["translateTo"] = c.translateTo;
    j["writeTarget"] = c.writeTarget;
    j["model"] = c.model;
    j["sttBackend"] = std::string(backend_key(c.sttBackend));
    j["openaiEndpoint"] = c.openaiEndpoint;
    j["openaiApiKey"] = c.openaiApiKey;
    j["openaiModel"] = c.openaiModel;
    j["authServer"] = c.authServer;
    j["deviceId"] = c.deviceId;
    j["hotkey"] = c.hotkey;
    j["vadSensitivity"] = f32(c.vadSensitivity);
    j["micGain"] = f32(c.micGain);
    j["streaming"] = c.streaming;
    j["vadTimeoutSecs"] = f32(c.vadTimeoutSecs);
    j["silenceAutoStop"] = c.silenceAutoStop;
    j["showIdleBar"] = c.showIdleBar;
    j["streamingModel"] = c.streamingModel;
    j["cleanupEnabled"] = c.cleanupEnabled;
    j["cleanupModel"] = c.cleanupModel;
    j["cleanupLevel"] = c.cleanupLevel;
    j["style"] = c.style;
    j["polish"] = c.polish;
    // Every style is written as an object with named members, including one that was read from the
    // three-value form.
    OrderedJson custom = OrderedJson::array();
    for (const auto& s : c.customStyles) {
        OrderedJson e = OrderedJson::object();
        e["id"] = s.id;
        e["name"] = s.name;
        e["prompt"] = s.prompt;
        custom.push_back(std::move(e));
    }
    j["customStyles"] = std::move(custom);
    // The per-application map has no fixed order; sorted keys keep the file
    // stable from one save to the next.
    OrderedJson per_app = OrderedJson::object();
    std::map<std::string, std::string> sorted(c.stylePerApp.begin(), c.stylePerApp.end());
    for (const auto& [app, style] : sorted) per_app[app] = style;
    j["stylePerApp"] = std::move(per_app);
    // An unknown time is left out, so the file reads back as unknown again. Writing -1 would have
    // the same effect on reading but would put a meaningless time into the file. 0, for settings
    // nobody has edited, is written.
    if (c.syncedEditedAt != kSyncedEditUnknown) j["syncedEditedAt"] = c.syncedEditedAt;
    j["autoLearnEnabled"] = c.autoLearnEnabled;
    j["assistantModel"] = c.assistantModel;
    j["commandModeHotkey"] = c.commandModeHotkey;
    j["assistantHotkey"] = c.assistantHotkey;
    j["polishHotkey"] = c.polishHotkey;
    j["meetingHelperHotkey"] = c.meetingHelperHotkey;
    j["summarizeHotkey"] = c.summarizeHotkey;
    j["continuationEnabled"] = c.continuationEnabled;
    j["soundsEnabled"] = c.soundsEnabled;
    j["startSound"] = c.startSound;
    j["stopSound"] = c.stopSound;
    j["soundVolume"] = f32(c.soundVolume);
    j["muteSystemAudio"] = c.muteSystemAudio;
    j["mediaAutoPause"] = c.mediaAutoPause;
    j["keepRecordings"] = c.keepRecordings;
    j["historyRetentionDays"] = c.historyRetentionDays;
    j["onboarding"] = onboarding_to_json(c.onboarding);
    j["configVersion"] = c.configVersion;
    // Runs last, so carried keys follow the known ones, in the byte order of the map. "mode" is
    // skipped because its raw value was already written at the top.
    for (const auto& [k, v] : c.extra) {
        if (k == "mode") continue;
        j[k] = to_ordered(v);
    }
    return j;
}

std::string to_compact_string(const AppConfig& c) { return to_json(c).dump(); }

namespace {

// Whether arrays and objects nest more than `levels` deep inside `v`. Looks
// no deeper than that.
bool nests_deeper_than(const OrderedJson& v, int levels) {
    // Counts only containers that hold something. With 4 levels, four arrays nested around a
    // number give false, since the number is reached with 0 levels left; a fifth array is met at 0
    // and gives true. An empty array at that depth still gives false.
    if (!v.is_structured() || v.empty()) return false;
    if (levels == 0) return true;
    for (const auto& e : v)
        if (nests_deeper_than(e, levels - 1)) return true;
    return false;
}

// How deep a carried value may nest and still be indented: below that the
// indentation adds a few spaces a line; past it, it would outweigh the value.
constexpr int kIndentedCarriedLevels = 4;

}  // namespace

std::string to_pretty_string(const AppConfig& c) {
    // One member per line, two spaces per level; but a deeply nested value
    // carried through from a newer build (its unknown keys, and a mode this
    // build does not know) goes out on its member's line in compact form:
    // indenting it would multiply its size.
    const OrderedJson j = to_json(c);
    // The outer object is put together by hand because dump takes one indentation for the whole
    // document, while here the choice is made for each member.
    std::string out = "{";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        // Going through dump puts the key in quotes and escapes it, which matters for carried
        // keys, whose text can be anything.
        out += OrderedJson(it.key()).dump();
        out += ": ";
        // Both conditions are needed: a known field such as customStyles is always indented, and a
        // carried value only goes compact when it nests more than 4 levels deep.
        const bool carried =
            c.extra.contains(it.key()) && nests_deeper_than(it.value(), kIndentedCarriedLevels);
        std::string value = carried ? it.value().dump() : it.value().dump(2);
        if (!carried) {
            // Indent the value's own lines one level (strings never hold a
            // raw line feed in JSON text).
            std::string indented;
            indented.reserve(value.size());
            // dump(2) indents as if the value stood at the left edge. For languages it gives "[",
            // then "en" after two spaces, then "]" at the edge; with two more spaces after each
            // line feed, "en" stands at four and the bracket at two, level with its key.
            for (char ch : value) {
                indented += ch;
                if (ch == '\n') indented += "  ";
            }
            value = std::move(indented);
        }
        out += value;
    }
    // When no member was written, the object closes on the same line as {}.
    out += first ? "}" : "\n}";
    return out;
}

}  // namespace config
