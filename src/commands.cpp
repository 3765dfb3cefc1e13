/*
 * Turns a named call from a page into a handler run and one answer. `dispatch` looks the name up
 * through an index built over the static command table, then either runs the call at once on its
 * own thread or moves it into a runtime task, as the table row says. Both routes end in `execute`,
 * which decodes the arguments against the row's specs, builds the `Call` with the shared
 * application state, runs the handler and hands its `Outcome` to the responder. Handlers are
 * mostly thin adapters: they read arguments already checked by type, call a feature module and
 * turn its result into a JSON reply or a JSON error.
 */
#include "commands.h"
#include "commands_inline.h"
#include "app_overlay.h"
#include "auth_commands.h"
#include "autolearn.h"
#include "dictionary.h"
#include "config_commands.h"
#include "data_commands.h"
#include "desktop_words.h"
#include "appicon.h"
#include "hooks.h"
#include "meeting.h"
#include "meeting_helper.h"
#include "permissions.h"
#include "practice.h"
#include "qol_support.h"
#include "sync.h"
#include "tray.h"
#include "writing.h"

#include "audio.h"
#include "languages.h"
#include "latency.h"
#include "logging.h"
#include "runtime.h"
#include "stt/manager.h"
#include "transcribe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace commands {

using platform::framework::Invoke;

// ---- Decoded arguments ---------------------------------------------------

bool Args::has(std::string_view key) const { return values_.find(key) != values_.end(); }

// Returns a reference, so a missing key needs an object that outlives the call: the static null
// stands in for it. A handler can't tell from this alone whether a `Value` argument was absent or
// a required one was sent as null; `has` tells them apart.
const Json& Args::value(std::string_view key) const {
    static const Json kNull;
    auto it = values_.find(key);
    return it == values_.end() ? kNull : it->second;
}

// Precondition: the key was declared as a string and is present. On a missing key `value` gives
// null, and `get_ref` throws on the type mismatch, which `execute` turns into a rejection. The
// reference points into this `Args` and lives no longer than it does.
const std::string& Args::str(std::string_view key) const { return value(key).get_ref<const std::string&>(); }

// `decode_args` stores nothing for an optional argument that is missing or null, so testing for
// presence covers both cases and `str` never meets a null here.
std::optional<std::string> Args::opt_str(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return str(key);
}

bool Args::boolean(std::string_view key) const { return value(key).get<bool>(); }
double Args::number(std::string_view key) const { return value(key).get<double>(); }

std::optional<double> Args::opt_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

// The conversion can't wrap a negative number, because `check_type` has already refused one for an
// `Integer` argument.
uint64_t Args::integer(std::string_view key) const { return value(key).get<uint64_t>(); }

namespace {

// The value goes through text because `unexpected_desc` takes the config module's JSON type, while
// arguments are held as `ordered_json`. The same round trip appears wherever a value crosses
// between the two.
std::string type_error(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", config::unexpected_desc(config::Json::parse(v.dump())),
                       expected);
}

// The reason a value does not fit its type, or none when it fits.
std::optional<std::string> check_type(const Json& v, ArgType type) {
    // The cases return a reason as soon as one part fails to fit, so only the first problem in a
    // value is reported.
    switch (type) {
        case ArgType::String:
            if (!v.is_string()) return type_error(v, "a string");
            return std::nullopt;
        case ArgType::Boolean:
            if (!v.is_boolean()) return type_error(v, "a boolean");
            return std::nullopt;
        case ArgType::Number:
            // Whole numbers pass as well: 3 is accepted and `number` later returns 3.0.
            if (!v.is_number()) return type_error(v, "f64");
            return std::nullopt;
        case ArgType::Integer:
            // The JSON parser stores a non-negative whole number as unsigned, so this is the usual
            // way through. A value built in code from a signed int can be non-negative yet signed,
            // which the next test lets in. So 5 passes, -1 gives "invalid value: integer `-1`,
            // expected usize", and 1.5 falls to the type error because it is a float.
            if (v.is_number_unsigned()) return std::nullopt;
            if (v.is_number_integer()) {
                if (v.get<int64_t>() >= 0) return std::nullopt;
                return fmt::format("invalid value: integer `{}`, expected usize", v.get<int64_t>());
            }
            return type_error(v, "usize");
        case ArgType::StringArray:
            if (!v.is_array()) return type_error(v, "a sequence");
            // The error describes the offending element, not the array: for ["a", 1] it is about
            // the 1. An empty array passes.
            for (const auto& e : v)
                if (!e.is_string()) return type_error(e, "a string");
            return std::nullopt;
        case ArgType::PairArray:
            if (!v.is_array()) return type_error(v, "a sequence");
            for (const auto& e : v) {
                if (!e.is_array()) return type_error(e, "a tuple of size 2");
                // The length is tested before the contents, so [["a", "b"], ["c"]] fails with
                // "invalid length 1, expected a tuple of size 2". Once this check passes, a
                // handler may read both positions of each pair without testing.
                if (e.size() != 2) return fmt::format("invalid length {}, expected a tuple of size 2", e.size());
                for (const auto& s : e)
                    if (!s.is_string()) return type_error(s, "a string");
            }
            return std::nullopt;
        case ArgType::Value:
        case ArgType::Config:
        case ArgType::Onboarding:
            // `Value` takes any JSON, and the two record types are validated by their own readers
            // in `decode_args`, which give more exact reasons than a type check could.
            return std::nullopt;
    }
    // Reached only by a value outside the enumerators; it also gives the function a return on each
    // path.
    return std::nullopt;
}

// Puts the common prefix before a reason. With `limit` left out, the full text is "invalid args
// `limit` for command `get_recent_dictations`: command get_recent_dictations missing required key
// limit".
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace

// Stops at the first argument that fails, so the order of the specs in the table decides which
// error the page sees. Keys the command doesn't declare are ignored, not refused.
std::expected<Args, std::string> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                             const Invoke& call) {
    Args out;
    for (const auto& spec : specs) {
        // Tested inside the loop because the message names a key. A command without arguments
        // therefore accepts a bytes payload, as the loop body never runs for it.
        if (call.bytes_payload)
            return std::unexpected(invalid(spec.key, command,
                                           fmt::format("command {} expected a value for key {} but the IPC call "
                                                       "used a bytes payload",
                                                       command, spec.key)));
        // Points into `call.args`, which stays unchanged for the whole function, so nothing is
        // copied until the value has passed its checks.
        const Json* v = nullptr;
        // If the arguments are not an object, each key counts as missing: optional ones are
        // skipped and the first required one is an error.
        if (call.args.is_object()) {
            auto it = call.args.find(std::string(spec.key));
            if (it != call.args.end()) v = &*it;
        }
        // Null means absent only for an optional argument. A required one goes on to the type
        // check, where null fails as a string, say, but passes as a `Value`.
        if (!v || (spec.optional && v->is_null())) {
            if (spec.optional) continue;
            return std::unexpected(
                invalid(spec.key, command, fmt::format("command {} missing required key {}", command, spec.key)));
        }
        if (auto reason = check_type(*v, spec.type)) return std::unexpected(invalid(spec.key, command, *reason));
        if (spec.type == ArgType::Config) {
            // Filling `config_` here is what makes `Args::config()` valid, since that accessor
            // dereferences the optional without a test. It may be called only by a command whose
            // specs include a `Config` argument; the same holds for `onboarding()` below.
            auto record = config::read_record(config::Json::parse(v->dump()));
            if (!record) return std::unexpected(invalid(spec.key, command, record.error().message));
            out.config_ = std::move(*record);
        } else if (spec.type == ArgType::Onboarding) {
            auto record = config::read_onboarding(config::Json::parse(v->dump()));
            if (!record) return std::unexpected(invalid(spec.key, command, record.error().message));
            out.onboarding_ = std::move(*record);
        }
        // The raw JSON is kept for record arguments too, so `has` and `value` work for them as for
        // the rest.
        out.values_.emplace(std::string(spec.key), *v);
    }
    return out;
}

// ---- Handlers of the features in this build -------------------------------

namespace {

// Works on a copy of the settings, and the masked form, not the plain settings, is what reaches
// the page.
Outcome get_config(Call& c) { return Reply(config::masked_json(c.state->settings_copy())); }

Outcome save_config(Call& c) {
    // A success carries a value back to the page, unlike the other setters here, which reply with
    // null.
    auto saved = config::save_config_command(c.app, c.args.config());
    if (!saved) return std::unexpected(Json(saved.error()));
    return Reply(std::move(*saved));
}

Outcome set_mode(Call& c) {
    // Decoding has established only that the mode is a string; whether it is acceptable is left to
    // the config module, whose error becomes the answer.
    if (auto done = config::set_mode_command(c.app, c.args.str("mode")); !done)
        return std::unexpected(Json(done.error()));
    return Reply();
}

Outcome get_onboarding_state(Call& c) {
    config::OnboardingState onboarding;
    {
        // The lock covers just the copy. The JSON is built after the block ends, so other users of
        // the settings don't wait for it.
        std::lock_guard lock(c.state->settings_mutex);
        onboarding = c.state->settings.onboarding;
    }
    return Reply(config::onboarding_to_json(onboarding));
}

Outcome set_onboarding_state(Call& c) {
    if (auto done = config::set_onboarding_command(c.app, c.args.onboarding()); !done)
        return std::unexpected(Json(done.error()));
    return Reply();
}

Outcome get_languages(Call& c) {
    std::vector<languages::LanguageChoice> list;
    {
        // The backend and the model are read under one lock, so the list matches a pair that was
        // in force together and not half of a change.
        std::lock_guard lock(c.state->settings_mutex);
        list = languages::languages_for(c.state->settings.sttBackend, c.state->settings.model);
    }
    Json out = Json::array();
    for (const auto& l : list) {
        Json e = Json::object();
        e["code"] = l.code;
        e["name"] = l.name;
        e["english_only"] = l.english_only;
        out.push_back(std::move(e));
    }
    return Reply(std::move(out));
}

Outcome get_system_ram_gb(Call&) {
    // Converts bytes to units of 2^30. The cast comes before the division to keep the fraction:
    // 17179869184 bytes gives 16.0, and 12884901888 gives 12.0.
    return Reply(static_cast<double>(config::total_ram_bytes()) / 1073741824.0);
}

Outcome get_platform(Call&) { return Reply(std::string(desktop_words::platform())); }

// The live preview's switch (app_preview.cpp).
Outcome get_live_preview(Call& c) { return Reply(app::get_live_preview(*c.state)); }

Outcome set_live_preview(Call& c) {
    if (auto done = app::set_live_preview(c.app, c.args.boolean("enabled")); !done)
        return std::unexpected(Json(done.error()));
    return Reply();
}

Outcome get_app_info(Call&) { return Reply(data::app_info()); }

Outcome get_data_usage(Call&) { return Reply(data::data_usage()); }

Outcome open_data_folder(Call&) {
    if (auto done = data::open_data_folder(); !done) return std::unexpected(Json(done.error()));
    return Reply();
}

Outcome copy_recent_dictation(Call& c) {
    if (auto done = data::copy_recent_dictation(c.app, c.args.str("text")); !done)
        return std::unexpected(Json(done.error()));
    return Reply();
}

Outcome get_permissions_status(Call&) { return Reply(permissions::status().to_json()); }

Outcome request_microphone_access(Call& c) { return Reply(permissions::request_microphone_access(c.app).to_json()); }

Outcome request_accessibility_prompt(Call&) { return Reply(permissions::request_accessibility_prompt()); }

Outcome open_system_settings(Call& c) {
    if (auto done = permissions::open_system_settings(c.args.str("pane")); !done)
        return std::unexpected(Json(done.error()));
    return Reply();
}

Outcome copy_support_info(Call& c) {
    if (auto done = qol::copy_support_info(c.state->settings_copy()); !done) return std::unexpected(Json(done.error()));
    else return Reply(*done);
}

Outcome app_icon(Call& c) {
    auto icon = appicon::app_icon(c.args.str("bundleId"));
    // Having no icon is a normal answer, sent as null, and not an error, so the page can fall back
    // without handling a rejection.
    return Reply(icon ? Json(*icon) : Json(nullptr));
}

Outcome get_launch_at_login(Call&) { return Reply(tray::is_auto_start_enabled()); }

Outcome set_launch_at_login(Call& c) {
    if (auto done = tray::set_auto_start(c.args.boolean("enable")); !done)
        return std::unexpected(Json(done.error().full()));
    // Runs only after the change has succeeded; on failure the function has already returned and
    // the menu is left as it was.
    hooks::refresh_menu(c.app);
    return Reply();
}

Outcome get_speech_buffer(Call& c) { return Reply(audio::speech_buffer_json(c.state->audio_handle.state())); }

Outcome get_engine_status(Call& c) { return Reply(stt::manager::engine_status(*c.state)); }

Outcome get_models(Call&) { return Reply(app::models_table()); }

Outcome get_models_status(Call& c) {
    // One snapshot serves both the pending check and the status, so the two can't disagree because
    // the settings changed in between.
    const config::AppConfig settings = c.state->settings_copy();
    // Comes before the status is computed: while a check is pending the page gets its text as an
    // error instead of a status.
    if (auto pending = app::on_device_check_pending(settings)) return std::unexpected(Json(*pending));
    return Reply(app::models_status_for(settings).to_json());
}

Outcome prepare_models(Call& c) {
    if (auto started = app::prepare_models(c.app); !started) return std::unexpected(Json(started.error()));
    return Reply();
}

Outcome cancel_download(Call&) {
    app::cancel_download();
    return Reply();
}

Outcome start_recording(Call& c) {
    // This call waits for its result, which is why the table marks the command as a network one:
    // `dispatch` then sends it through `await_network` and no runtime worker is held.
    // `stop_recording` follows the same pattern.
    if (auto r = app::start_recording_wait(c.app); !r) return std::unexpected(Json(r.error()));
    return Reply();
}

Outcome stop_recording(Call& c) {
    if (auto r = app::stop_recording_wait(c.app); !r) return std::unexpected(Json(r.error()));
    return Reply();
}

Outcome transcribe_file(Call& c) {
    // The sense is the reverse of the handlers above: a returned value is the reason for refusing,
    // and an empty one means success. The other two transcription handlers read their result the
    // same way.
    if (auto no = transcribe::cmd_transcribe_file(c.app, c.args.str("path"))) return std::unexpected(Json(*no));
    return Reply();
}

Outcome transcribe_url(Call& c) {
    if (auto no = transcribe::cmd_transcribe_url(c.app, c.args.str("url"))) return std::unexpected(Json(*no));
    return Reply();
}

Outcome pick_and_transcribe_file(Call& c) {
    if (auto no = transcribe::cmd_pick_and_transcribe_file(c.app)) return std::unexpected(Json(*no));
    return Reply();
}

// Dumped and parsed again to bring the module's JSON into the type `Reply` holds.
Outcome get_latency_traces(Call& c) { return Reply(Json::parse(latency::latency_traces(*c.state).dump())); }

}  // namespace

// ---- The table -----------------------------------------------------------

namespace {

using A = ArgType;
// `M` rows run inside `dispatch` on its caller's thread, so their handlers must be quick. `R` rows
// run in a runtime task, and `P` rows go on from such a task to the blocking pool, which suits
// slow or waiting work.
constexpr Runs M = Runs::Main;
constexpr Runs R = Runs::Runtime;
constexpr Runs P = Runs::RuntimeAndPool;

// Each row gives the name, where it runs, the argument specs, the handler and, if set, the network
// flag. `dispatch` looks at that flag only for `R` rows, so setting it on an `M` or `P` row
// changes nothing. In a spec, a trailing true makes the argument optional. Names and keys are
// views, so they must refer to text that lasts as long as the program, as literals do. Lambdas
// carry a leading plus to become plain function pointers.
std::vector<Command> build_table() {
    return {
        {"get_recent_dictations", M, {{"limit", A::Integer}}, &commands_inline::get_recent_dictations},
        // The dictionary's reads and writes take their time on a large
        // dictionary: on the blocking pool, never the main thread.
        {"add_dictionary_entry", P, {{"word", A::String}, {"misheardAs", A::String, true}},
         &commands_inline::add_dictionary_entry},
        {"remove_dictionary_entry", P, {{"word", A::String}}, &commands_inline::remove_dictionary_entry},
        {"restore_dictionary_entry", P, {{"word", A::String}, {"misheardAs", A::String, true}},
         &commands_inline::restore_dictionary_entry},
        {"clear_history_and_recordings", M, {{"scope", A::String}}, &commands_inline::clear_history_and_recordings},
        {"open_dictation_log", M, {}, &commands_inline::open_dictation_log},
        {"get_dictation_log_path", M, {}, &commands_inline::get_dictation_log_path},
        {"open_transcriptions_folder", M, {}, &commands_inline::open_transcriptions_folder},
        {"command_mode_status", M, {}, &commands_inline::command_mode_status},
        {"app_icon", R, {{"bundleId", A::String}}, &app_icon},
        {"get_launch_at_login", M, {}, &get_launch_at_login},
        {"set_launch_at_login", M, {{"enable", A::Boolean}}, &set_launch_at_login},
        {"get_latency_traces", M, {}, &get_latency_traces},
        {"get_app_info", M, {}, &get_app_info},
        {"get_platform", M, {}, &get_platform},
        {"get_data_usage", M, {}, &get_data_usage},
        {"open_data_folder", M, {}, &open_data_folder},
        {"copy_recent_dictation", M, {{"text", A::String}}, &copy_recent_dictation},
        {"get_config", R, {}, &get_config},
        {"save_config", P, {{"config", A::Config}}, &save_config},
        {"get_onboarding_state", M, {}, &get_onboarding_state},
        {"set_onboarding_state", P, {{"onboarding", A::Onboarding}}, &set_onboarding_state},
        {"set_mode", P, {{"mode", A::String}}, &set_mode},
        {"get_languages", R, {}, &get_languages},
        {"get_system_ram_gb", M, {}, &get_system_ram_gb},
        {"get_permissions_status", M, {}, &get_permissions_status},
        {"request_microphone_access", P, {}, &request_microphone_access},
        {"request_accessibility_prompt", M, {}, &request_accessibility_prompt},
        {"open_system_settings", M, {{"pane", A::String}}, &open_system_settings},
        {"copy_support_info", P, {}, &copy_support_info},
        {"auth_status", M, {}, &auth::cmd_status},
        {"auth_login", P,
         {{"email", A::String}, {"password", A::String}, {"signup", A::Boolean}, {"replaceDevice", A::String, true}},
         &auth::cmd_login},
        {"auth_login_google", P, {{"replaceDevice", A::String, true}}, &auth::cmd_login_google},
        {"auth_login_google_cancel", M, {}, &auth::cmd_login_google_cancel},
        {"auth_logout", R, {}, &auth::cmd_logout, true},
        {"auth_me", R, {}, &auth::cmd_me, true},
        {"auth_delete_account", R, {}, &auth::cmd_delete_account, true},
        {"auth_forgot_password", R, {{"email", A::String}}, &auth::cmd_forgot_password, true},
        {"auth_deactivate_device", R, {{"deviceId", A::String}}, &auth::cmd_deactivate_device, true},
        {"auth_resend_verification", R, {}, &auth::cmd_resend_verification, true},
        {"get_cloud_status", P, {}, &auth::cmd_get_cloud_status},
        {"open_url", M, {{"url", A::String}}, &auth::cmd_open_url},
        {"get_speech_buffer", R, {}, &get_speech_buffer},
        {"start_recording", R, {}, &start_recording, true},
        {"stop_recording", R, {}, &stop_recording, true},
        {"bar_toggle", M, {}, &app::cmd_bar_toggle},
        {"bar_copy_last", M, {}, &app::cmd_bar_copy_last},
        {"bar_menu", P, {{"action", A::String}, {"value", A::String, true}}, &app::cmd_bar_menu},
        {"bar_drag", M, {{"phase", A::String}, {"x", A::Number}, {"y", A::Number}}, &app::cmd_bar_drag},
        {"bar_open_settings", M, {}, &app::cmd_bar_open_settings},
        {"fit_overlay", M,
         {{"height", A::Number}, {"idle", A::Boolean}, {"hover", A::Boolean}, {"width", A::Number, true}},
         &app::cmd_fit_overlay},
        {"overlay_ready", M, {}, &app::cmd_overlay_ready},
        {"get_last_dictation_app", M, {}, &app::cmd_get_last_dictation_app},
        {"command_mode_set", M, {{"on", A::Boolean}}, &app::cmd_command_mode_set},
        {"get_models", M, {}, &get_models},
        {"get_models_status", M, {}, &get_models_status},
        {"prepare_models", M, {}, &prepare_models},
        {"cancel_download", M, {}, &cancel_download},
        {"get_engine_status", M, {}, &get_engine_status},
        {"get_live_preview", M, {}, &get_live_preview},
        {"set_live_preview", P, {{"enabled", A::Boolean}}, &set_live_preview},
        {"pick_and_transcribe_file", P, {}, &pick_and_transcribe_file},
        {"transcribe_file", M, {{"path", A::String}}, &transcribe_file},
        {"transcribe_url", M, {{"url", A::String}}, &transcribe_url},
        {"get_dictionary", P, {}, +[](Call&) -> Outcome { return Reply(dictionary::to_json(dictionary::load())); }},
        {"get_dictionary_notice", M, {}, +[](Call&) -> Outcome { return Reply(dictionary::notice_json()); }},
        {"get_learned_dictionary", P, {}, &autolearn::cmd_get_learned_dictionary},
        {"remove_learned_entry", P, {{"id", A::String}}, &autolearn::cmd_remove_learned_entry},
        {"list_instructions", P, {}, &autolearn::cmd_list_instructions},
        {"add_instruction", P, {{"text", A::String}}, &autolearn::cmd_add_instruction},
        {"edit_instruction", P, {{"id", A::String}, {"text", A::String}}, &autolearn::cmd_edit_instruction},
        {"delete_instruction", P, {{"id", A::String}}, &autolearn::cmd_delete_instruction},
        {"meeting_start", P, {{"systemAudio", A::Boolean}}, &meeting::cmd_start},
        {"meeting_stop", P, {}, &meeting::cmd_stop},
        {"meeting_status", M, {}, &meeting::cmd_status},
        {"meeting_list", M, {}, &meeting::cmd_list},
        {"meeting_get", M, {{"id", A::String}}, &meeting::cmd_get},
        {"meeting_delete", M, {{"id", A::String}}, &meeting::cmd_delete},
        {"meeting_summarize", P, {{"id", A::String}}, &meeting::cmd_summarize},
        {"meeting_open_folder", M, {}, &meeting::cmd_open_folder},
        {"meeting_capabilities", M, {}, &meeting::cmd_capabilities},
        {"voiceprint_status", P, {}, &meeting::cmd_voiceprint_status},
        {"voiceprint_consent", P, {}, &meeting::cmd_voiceprint_consent},
        {"voiceprint_set_consent", P, {{"allow", A::Boolean}}, &meeting::cmd_voiceprint_set_consent},
        {"voiceprint_reset", P, {}, &meeting::cmd_voiceprint_reset},
        {"helper_open", P, {}, &meeting_helper::cmd_open},
        {"helper_close", P, {}, &meeting_helper::cmd_close},
        {"helper_compact", P, {{"compact", A::Boolean}}, &meeting_helper::cmd_compact},
        {"helper_mic", P, {{"on", A::Boolean}, {"sessionId", A::String}, {"notes", A::String}},
         &meeting_helper::cmd_mic},
        {"helper_notes", M, {{"sessionId", A::String}, {"notes", A::String}}, &meeting_helper::cmd_notes},
        {"helper_copy", M, {{"text", A::String}}, &meeting_helper::cmd_copy},
        {"helper_retry", M, {}, &meeting_helper::cmd_retry},
        {"helper_state", M, {}, &meeting_helper::cmd_state},
        {"helper_availability", M, {}, &meeting_helper::cmd_availability},
        {"sync_now", P, {},
         +[](Call& c) -> Outcome {
             auto done = settings_sync::sync_now(c.app);
             if (!done) return std::unexpected(Json(std::move(done.error())));
             return Reply(Json(std::move(*done)));
         }},
        {"practice_call", P,
         {{"method", A::String}, {"path", A::StringArray}, {"query", A::PairArray, true}, {"body", A::Value, true}},
         &practice::cmd_call},
        {"practice_listening_audio", P, {{"sampleId", A::String}}, &practice::cmd_listening_audio},
        {"practice_record_start", R, {}, &practice::cmd_record_start},
        {"practice_record_pause", R, {{"paused", A::Boolean}}, &practice::cmd_record_pause},
        {"practice_record_stop", R, {}, &practice::cmd_record_stop},
        {"practice_record_discard", R, {}, &practice::cmd_record_discard},
        {"practice_record_upload", P, {{"path", A::StringArray}, {"headers", A::PairArray}},
         &practice::cmd_record_upload},
        {"writing_call", P, {{"method", A::String}, {"path", A::StringArray}, {"body", A::Value, true}},
         &writing::cmd_call},
    };
}

// The table ordered by (length, name) for the lookup.
struct Index {
    // Points at the elements of `table()`, which are built once and never moved, so the pointers
    // stay valid.
    std::vector<const Command*> by_length;
    // Subscripted by name length, so each name in the table must be shorter than 64 characters.
    // The same bound appears in `find`, and the three have to change together.
    size_t first[64] = {};  // first position of each length
    size_t count[64] = {};
};

// Built on first use, and the static's initialisation lets concurrent first callers share one
// result. Sorting puts names of equal length side by side, so a length maps to one run. The single
// 7-letter name, `auth_me`, takes position 0, and the six 8-letter names follow, so `first[8]` is
// 1 and `count[8]` is 6.
const Index& index() {
    static const Index idx = [] {
        Index i;
        for (const auto& c : table()) i.by_length.push_back(&c);
        std::sort(i.by_length.begin(), i.by_length.end(), [](const Command* a, const Command* b) {
            return a->name.size() != b->name.size() ? a->name.size() < b->name.size() : a->name < b->name;
        });
        for (size_t p = 0; p < i.by_length.size(); ++p) {
            size_t len = i.by_length[p]->name.size();
            // The count is still zero only at the first name of a length, so `first` is set once
            // per run and the increment then counts the rest.
            if (i.count[len]++ == 0) i.first[len] = p;
        }
        return i;
    }();
    return idx;
}

Outcome run_handler(const Command& command, Call& call) {
    // Every command of the table has its handler (a test holds the table to
    // that); one without would be a fault of the build, not an answer.
    if (!command.handler) {
        logging::error("[commands] {} has no handler", command.name);
        // Has the same wording as the answer `execute` gives for an exception, so the page sees
        // one kind of internal failure and the log holds the detail.
        return std::unexpected(Json(fmt::format("{} failed unexpectedly", command.name)));
    }
    return command.handler(call);
}

// Checks the error first, because reading `bytes` or `value` is valid only on a success. Bytes win
// over the JSON value, which is still null in a reply made by `Reply::raw`.
void answer(platform::framework::Responder& responder, Outcome outcome) {
    if (!outcome) {
        // An error is a sentence for the page: it names this desktop.
        responder.reject(desktop_words::say_payload(std::move(outcome.error())));
    } else if (outcome->bytes) {
        responder.resolve_bytes(std::move(*outcome->bytes));
    } else {
        responder.resolve(std::move(outcome->value));
    }
}

// Decodes, runs and answers one call; the call's responder answers exactly
// once whatever happens inside.
void execute(const Command& command, platform::framework::AppHandle& app, Invoke call) {
    // Decoding comes before the state is fetched, so a malformed call is told about its arguments
    // even while the application is starting.
    auto args = decode_args(command.name, command.args, call);
    if (!args) {
        call.responder.reject(std::move(args.error()));
        return;
    }
    // The state is held by shared pointer for the length of the handler. The responder stays
    // behind in `call`, so it can still answer if the handler throws.
    Call c{app, app.try_state<app::AppState>(), call.window, std::move(*args)};
    // Handlers use `c.state` without testing it, and this check is what allows that.
    if (!c.state) {
        call.responder.reject("the application is still starting");
        return;
    }
    try {
        answer(call.responder, run_handler(command, c));
    } catch (...) {
        // Must run inside the catch block, where the current exception is still available. The
        // page gets just the general sentence; the exception goes to the log module.
        logging::report_panic(std::current_exception());
        call.responder.reject(fmt::format("{} failed unexpectedly", command.name));
    }
}

}  // namespace

const std::vector<Command>& table() {
    static const std::vector<Command> t = build_table();
    return t;
}

// Walks only the names of the right length. For "open_url" it starts at position 1 and passes
// `app_icon`, `bar_drag` and `bar_menu` before it matches on the fourth comparison.
const Command* find(std::string_view name) {
    const Index& idx = index();
    // Has to come before the arrays are read, since the length is used as their subscript and the
    // name comes from the page.
    if (name.size() >= 64) return nullptr;
    const size_t n = idx.count[name.size()];
    const size_t first = idx.first[name.size()];
    // A length with no commands has a count of zero, so the loop is skipped; an empty name ends
    // that way too.
    for (size_t k = 0; k < n; ++k) {
        const Command* c = idx.by_length[first + k];
        // Both names have the same length here, so comparing that many bytes is an exact,
        // case-sensitive match.
        if (std::memcmp(c->name.data(), name.data(), name.size()) == 0) return c;
    }
    return nullptr;
}

bool dispatch(platform::framework::AppHandle& app, Invoke&& call) {
    const Command* command = find(call.command);
    // Returns before `call` is moved from, so on false the caller still holds it intact.
    if (!command) return false;
    if (command->runs == Runs::Main) {
        // The handler has finished by the time `dispatch` returns.
        execute(*command, app, std::move(call));
        return true;
    }
    // The task runs after `dispatch` has returned, so it must own the call. The command pointer is
    // good for the life of the program, but `app` is captured by reference and must outlive each
    // task. The lambda is mutable because `execute` takes the call by move, which also means a
    // task can be run only once.
    auto task = [command, &app, call = std::move(call)]() mutable { execute(*command, app, std::move(call)); };
    // Tested ahead of the network flag. The task makes two hops, first onto the runtime and from
    // there to the blocking pool, and is moved at each one.
    if (command->runs == Runs::RuntimeAndPool) runtime::spawn([task = std::move(task)]() mutable {
            runtime::spawn_blocking(std::move(task));
        });
    else if (command->network) runtime::spawn([task = std::move(task)]() mutable {
            // execute answers the call itself, whatever happens inside.
            runtime::await_network(std::move(task), [](runtime::Waited<void>) {});
        });
    else runtime::spawn(std::move(task));
    return true;
}

}  // namespace commands
