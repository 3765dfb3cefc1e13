// E-mail sign-in and sign-up, and the commit every sign-in ends in.
#include <fmt/format.h>

#include <cstdlib>

#include "auth.h"
#include "auth_internal.h"
#include "config.h"
#include "logging.h"
#include "platform/launcher.h"
#include "textunits.h"

namespace auth {

using internal::data_problem;
using internal::invalid_type;

// ---- The device record ---------------------------------------------------------------

namespace {

// Cuts the hex digits after positions 8, 12, 16 and 20, which gives the usual 8-4-4-4-12 grouping
// for 32 digits. Without random bytes it panics rather than send a fingerprint that might not be
// unique.
std::string hyphenated_uuid() {
    auto hex = config::uuid_v4_hex();
    if (!hex) logging::panic("the system's random source gave no bytes for a device fingerprint");
    return fmt::format("{}-{}-{}-{}-{}", hex->substr(0, 8), hex->substr(8, 4), hex->substr(12, 4), hex->substr(16, 4),
                       hex->substr(20));
}

// The trimmed standard output of a program, when it is not empty.
std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args,
                                          bool require_success) {
    auto out = platform::launcher::run_capture(program, args);
    if (!out) return std::nullopt;
    // With require_success false, whatever the program printed counts even when it exited with an
    // error.
    if (require_success && out->exit_status != 0) return std::nullopt;
    std::string text = textunits::lossy_utf8(out->stdout_bytes);
    // Copied because trim_unicode returns a view into text, which ends with this function.
    std::string trimmed(internal::trim_unicode(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !textunits::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Tries the sources in order and ends in a fixed name, so the result is never empty. HOSTNAME is
// read only when COMPUTERNAME is unset or not UTF-8; a COMPUTERNAME of blanks goes straight on to
// the hostname program. A name from the environment is returned untrimmed.
std::string device_name(const std::string& scutil, const std::string& hostname) {
    if (auto name = program_output(scutil, {"--get", "ComputerName"}, true)) return *name;
    std::optional<std::string> env = unicode_env("COMPUTERNAME");
    if (!env) env = unicode_env("HOSTNAME");
    if (env && !internal::trim_unicode(*env).empty()) return *env;
    if (auto name = program_output(hostname, {}, false)) return *name;
    return "Tovira device";
}

OrderedJson device_json(std::string_view fingerprint) {
    OrderedJson j = OrderedJson::object();
    j["name"] = device_name();
    j["platform"] = "macos";
    // An empty fingerprint gets a new random one on each call, and it is not stored here, so two
    // such calls describe two different devices.
    j["fingerprint"] = fingerprint.empty() ? hyphenated_uuid() : std::string(fingerprint);
    return j;
}

// ---- The sign-in reply -----------------------------------------------------------------

std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body) {
    // Repeated members are refused in the root and in user, the two objects read below, so a
    // second device_token cannot silently replace the first.
    auto doc = internal::read_strict(body, {"", "/user"});
    if (!doc) return std::unexpected(doc.error().describe());
    // However the reading ends, the token's copy in the document is wiped.
    struct WipeToken {
        // The guard is declared after doc and is therefore destroyed first, while the document it
        // refers to still exists.
        nlohmann::json& root;
        ~WipeToken() {
            if (!root.is_object()) return;
            if (auto it = root.find("device_token"); it != root.end() && it->is_string())
                (void)internal::take_secret(*it);
        }
    } wipe{doc->value};

    const nlohmann::json& root = doc->value;
    auto problem = [&](const std::string& path, std::string message) {
        return std::unexpected(data_problem(body, doc->end_of(path), std::move(message)).describe());
    };
    if (!root.is_object()) return problem("", invalid_type(root, "struct AuthResponse"));

    auto token = root.find("device_token");
    // Members of the wrong type are reported before missing ones at this level: a numeric
    // device_token with no user is blamed on the token.
    if (token != root.end() && !token->is_string()) return problem("/device_token", invalid_type(*token, "a string"));
    auto user = root.find("user");
    if (user != root.end() && !user->is_object()) return problem("/user", invalid_type(*user, "struct UserPayload"));
    if (user != root.end()) {
        auto email = user->find("email");
        if (email != user->end() && !email->is_string()) return problem("/user/email", invalid_type(*email, "a string"));
        auto verified = user->find("email_verified");
        if (verified != user->end() && !verified->is_boolean())
            return problem("/user/email_verified", invalid_type(*verified, "a boolean"));
        // Comes before the checks for missing root members, so the reply {"user":{}} is reported
        // as lacking email, not device_token.
        if (email == user->end()) return problem("/user", "missing member `email`");
    }
    if (token == root.end()) return problem("", "missing member `device_token`");
    if (user == root.end()) return problem("", "missing member `user`");
    // An empty token would be committed as a sign-in whose id is the digest
    // of nothing and that no platform request could use.
    if (token->get_ref<const std::string&>().empty())
        return problem("/device_token", "invalid value: string \"\", expected a non-empty device token");

    AuthResponse response;
    // The document is const through this iterator, and operator[] on a const object requires the
    // key to exist. The checks above guarantee that.
    response.email = (*user)["email"].get<std::string>();
    // When the member is absent, the field keeps the default of AuthResponse.
    if (auto verified = user->find("email_verified"); verified != user->end())
        response.email_verified = verified->get<bool>();
    // Goes through doc->value because root is const and taking the secret changes the string. This
    // is the last read of the token, after the checks that may still need it.
    response.device_token = internal::take_secret(doc->value["device_token"]);
    return response;
}

// ---- E-mail sign-in -----------------------------------------------------------------------

std::expected<AuthResponse, AuthError> AuthState::login_request(const std::string& email, const std::string& password,
                                                                bool signup,
                                                                const std::optional<std::string>& replace_device,
                                                                const config::AppConfig& settings) const {
    std::optional<std::string_view> replace;
    // Left unset when there is no device to replace, so endpoint can tell that apart from an empty
    // id.
    if (replace_device) replace = *replace_device;
    auto url = endpoint(signup ? "/v1/auth/signup" : "/v1/auth/login", replace);
    if (!url) return std::unexpected(url.error());

    OrderedJson body = OrderedJson::object();
    body["email"] = email;
    body["password"] = password;
    body["device"] = device_json(settings.deviceId);
    PlatformRequest request("POST", *url);
    request.json_body(body.dump());
    // The tree holds its own copy of the password. It is wiped only after dump(), which still
    // needs it for the body.
    secret::wipe(body["password"].get_ref<std::string&>());

    auto response = send(request.request());
    if (!response) return std::unexpected(response.error());
    struct WipeBody {
        // Destroyed before response, on which it depends. The body is wiped on an error status, on
        // an unreadable reply and on success alike; the parsed result has its own copy of the
        // token by then.
        http::Response& r;
        ~WipeBody() { internal::wipe_body(r); }
    } wipe{*response};
    const auto status = static_cast<std::uint16_t>(response->status);
    if (!internal::success(response->status)) return std::unexpected(AuthError::from_response(status, response->body));
    auto parsed = parse_auth_response(response->body);
    if (!parsed)
        return std::unexpected(
            AuthError::server(fmt::format("Sign-in didn\u2019t finish. Try again. ({})", parsed.error()), std::nullopt,
                              status));
    return std::move(*parsed);
}

// ---- The commit ---------------------------------------------------------------------------

std::expected<AuthStatus, AuthError> AuthState::finish_login(AuthResponse response, const config::AppConfig& settings,
                                                             CancelFlag cancel) {
    // 1. The new token; every failure from here on revokes it, after the
    // update lock has been released.
    const SecretString token = std::move(response.device_token);
    // cancel may be null, and such a sign-in never counts as cancelled.
    auto raised = [&] { return cancel && cancel->load(); };
    auto fail = [&](AuthError error) -> std::expected<AuthStatus, AuthError> {
        // Sends a request and waits for it on this thread, which is why the paths below unlock
        // update before calling fail.
        revoke_device_token(token);
        return std::unexpected(std::move(error));
    };
    if (raised()) return fail(AuthError::google_cancelled());

    // 2. The new session cache. Its deviceId is learnt later from the
    // account's device list (see AuthState::me).
    AuthCache cache;
    cache.email = std::move(response.email);
    cache.emailVerified = response.email_verified;
    // The cache gets a digest of the token, not the token itself.
    cache.tokenId = token_id(token.view());

    // 3.
    std::unique_lock update(update_);
    // A cancel may have arrived while this thread waited for the lock, so the flag is read again
    // before anything is stored.
    if (raised()) {
        update.unlock();
        return fail(AuthError::google_cancelled());
    }

    // 4. The session held now.
    std::optional<Session> previous;
    {
        std::lock_guard lock(inner_);
        // A copy, because the held session stays in force until the new one replaces it. The copy
        // serves the roll-back and, after success, the revocation of the old token.
        if (held_) previous = Session{held_->token, held_->cache};
    }

    // 5. The key store.
    if (auto stored = store_token(token); !stored) {
        // No roll-back runs here: auth.json and the held session have not been touched yet.
        update.unlock();
        return fail(AuthError::keychain(
            fmt::format("Couldn\u2019t save your sign-in to the Keychain. Try again. ({})", stored.error().outer())));
    }

    // 6. auth.json.
    if (auto saved = save_cache(cache); !saved) {
        const std::string why = saved.error().full();
        logging::warn("[auth] could not save the new sign-in ({}) \u2014 not keeping it", why);
        // With false, the previous token goes back to the key store but the previous cache is not
        // written again, since it was the write of auth.json that failed.
        roll_back_sign_in(settings, std::move(previous), false);
        update.unlock();
        return fail(AuthError::keychain(fmt::format("Couldn\u2019t save your sign-in on this Mac. Try again. ({})", why)));
    }
    // From here the key store and auth.json describe the new sign-in while held_ still has the
    // previous one, so a cancel must put both stores back.
    commit_point("cache-written");

    // 7. The last cancel check; the cancel lock stays held until the new
    // session is in place, so a cancel either comes before it or waits.
    std::unique_lock cancel_lock(cancel_mutex_, std::defer_lock);
    if (cancel) {
        // Taken while update_ is held, and inner_ is taken inside it below. Code that needs more
        // than one of these locks must keep that order or risk a deadlock.
        cancel_lock.lock();
        if (cancel->load()) {
            // Released before the roll-back, so that whoever is cancelling need not wait for the
            // stores to be rewritten.
            cancel_lock.unlock();
            roll_back_sign_in(settings, std::move(previous), true);
            update.unlock();
            return fail(AuthError::google_cancelled());
        }
    }

    // 8-9.
    discard_google_identity();
    {
        std::lock_guard lock(inner_);
        // The session in memory changes last, after both saves, so a sign-in that could not be
        // stored is never visible to other calls. The token is copied because the comparison below
        // still needs it.
        set_session(Session{token, std::move(cache)});
    }

    // 10-13.
    if (cancel_lock.owns_lock()) cancel_lock.unlock();
    update.unlock();
    AuthStatus status = this->status();
    // If the platform handed out the same token again, revoking the previous one would end the
    // session just committed.
    if (previous && !(previous->token == token)) revoke_in_background(settings, std::move(previous->token));
    return status;
}

// Called with update_ held, after a sign-in has failed partway. held_ still has the previous
// session, so a successful roll-back only rewrites the stores. If there was no previous session,
// or a store refuses it, the session is ended so that memory and stores agree.
void AuthState::roll_back_sign_in(const config::AppConfig& settings, std::optional<Session> previous,
                                  bool restore_cache) {
    if (!previous) {
        // A full sign-out, which also removes the new token that was already put in the key store.
        end_session_held(nullptr);
        return;
    }
    std::optional<ChainError> failure;
    if (auto stored = store_token(previous->token); !stored) {
        failure = stored.error();
    } else if (restore_cache) {
        if (auto saved = save_cache(previous->cache); !saved) failure = saved.error();
    }
    if (!failure) return;
    logging::warn("[auth] could not put the previous sign-in back ({}) \u2014 signing it out", failure->full());
    end_session_held(nullptr);
    // Runs on its own thread because the caller still holds update_ and the request may be slow.
    revoke_in_background(settings, std::move(previous->token));
}

}  // namespace auth
