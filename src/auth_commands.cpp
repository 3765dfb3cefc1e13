// The account commands of the pages: their bodies, the status announcement
// and the services they ask of the neighbouring subsystems.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "auth.h"
#include "auth_internal.h"
#include "logging.h"

namespace auth {

namespace {

std::mutex g_neighbours_mutex;
// Never destroyed: callers on other threads may still read it at exit.
Neighbours& g_neighbours_slot() {
    static auto* slot = new Neighbours;
    return *slot;
}

Neighbours neighbours() {
    std::lock_guard lock(g_neighbours_mutex);
    return g_neighbours_slot();
}

void cancel_live_stream(fw::AppHandle& app) {
    if (auto f = neighbours().cancel_live_stream) f(app);
}

std::optional<std::string> reconcile_engine(fw::AppHandle& app) {
    if (auto f = neighbours().reconcile_engine) return f(app);
    return std::nullopt;
}

// Every change of the account's status is told to the pages and wakes the
// meeting uploader, which holds meetings back while signed out.
void announce(fw::AppHandle& app, const AuthStatus& status) {
    app.emit("auth-status-changed", status.to_json());
    if (auto wake = neighbours().wake_uploader) wake(app);
}

// After a sign-out or an account deletion: the stream and the engine follow
// the status the session really has now, and the pages are told that
// status. A sign-in that committed while the request was in flight keeps
// its session (it was bound to another token), so it must neither lose its
// stream nor be announced as signed out.
void after_session_end(fw::AppHandle& app, AuthState& auth) {
    if (!auth.status().signed_in) cancel_live_stream(app);
    (void)reconcile_engine(app);
    announce(app, auth.status());
}

}  // namespace

void set_neighbours(Neighbours n) {
    std::lock_guard lock(g_neighbours_mutex);
    g_neighbours_slot() = std::move(n);
}

Neighbours installed_neighbours() { return neighbours(); }

AuthStatus emit_status(fw::AppHandle& app, AuthState& auth) {
    AuthStatus status = auth.status();
    if (!status.signed_in) cancel_live_stream(app);
    announce(app, status);
    return status;
}

OrderedJson status_command(AuthState& auth) { return auth.status().to_json(); }

OrderedJson cloud_status_command() {
    const std::string url = server_url() + "/health";
    std::optional<std::string> detail;
    try {
        auto client = http::client_for(url, 5);
        if (!client) {
            detail = client.error();
        } else if (auto response = client->get(url); !response) {
            detail = response.error().with_causes();
        } else if (!internal::success(response->status)) {
            detail = fmt::format("platform returned {} {}", response->status, http::reason_phrase(response->status));
        }
    } catch (const std::exception& e) {
        detail = e.what();
    }
    OrderedJson j = OrderedJson::object();
    j["reachable"] = !detail.has_value();
    j["url"] = url;
    j["detail"] = detail ? OrderedJson(*detail) : OrderedJson(nullptr);
    return j;
}

std::expected<OrderedJson, AuthError> login_command(fw::AppHandle& app, AuthState& auth,
                                                    const config::AppConfig& settings, const std::string& email,
                                                    const std::string& password, bool signup,
                                                    const std::optional<std::string>& replace_device) {
    auto response = auth.login_request(email, password, signup, replace_device, settings);
    if (!response) return std::unexpected(std::move(response.error()));

    // The command already runs on the blocking pool: the commit runs here.
    std::expected<AuthStatus, AuthError> committed;
    try {
        committed = auth.finish_login(std::move(*response), settings, nullptr);
    } catch (const std::exception& e) {
        return std::unexpected(AuthError::keychain(fmt::format("could not save the sign-in on this Mac: {}", e.what())));
    }
    if (!committed) return std::unexpected(std::move(committed.error()));

    if (auto error = reconcile_engine(app)) logging::warn("[engine] reconcile after login: {}", *error);
    announce(app, *committed);
    return committed->to_json();
}

std::expected<OrderedJson, AuthError> google_login_command(fw::AppHandle& app, AuthState& auth,
                                                           const config::AppConfig& settings,
                                                           const std::optional<std::string>& replace_device) {
    CancelFlag flag = auth.begin_google_attempt();
    std::expected<AuthStatus, AuthError> committed;
    try {
        committed = auth.google_sign_in(settings, replace_device, flag);
    } catch (const std::exception& e) {
        return std::unexpected(AuthError::google_failed(e.what()));
    }
    if (!committed) return std::unexpected(std::move(committed.error()));

    if (auto error = reconcile_engine(app)) logging::warn("[engine] reconcile after Google login: {}", *error);
    announce(app, *committed);
    return committed->to_json();
}

void google_cancel_command(AuthState& auth) { auth.cancel_google(); }

std::expected<void, std::string> open_url_command(const std::string& url) {
    const std::string_view trimmed = internal::trim_unicode(url);
    auto parsed = http::parse_url(trimmed);
    if (!parsed) {
        // The address parser reads hierarchical URLs only; a text with a
        // scheme of its own ("mailto:...") is a URL all the same, just not
        // one that may be opened.
        const std::size_t colon = trimmed.find(':');
        const std::string_view scheme = trimmed.substr(0, colon == std::string_view::npos ? 0 : colon);
        const bool has_scheme =
            !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
            std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            });
        std::string lower(scheme);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (has_scheme && lower != "https") return std::unexpected(std::string("only https:// links can be opened"));
        return std::unexpected("invalid URL: " + parsed.error());
    }
    if (parsed->scheme != "https" || !parsed->host || parsed->host->empty())
        return std::unexpected(std::string("only https:// links can be opened"));
    return open_url(parsed->href);
}

void logout_command(fw::AppHandle& app, AuthState& auth) {
    if (auto token = auth.held_token()) {
        auth.send_sign_out(*token);
        std::lock_guard lock(auth.update_lock());
        auth.end_session_held(&*token);
    }
    after_session_end(app, auth);
}

std::expected<OrderedJson, AuthError> me_command(fw::AppHandle& app, AuthState& auth) {
    auto info = auth.me();
    if (info) return info->to_json();
    if (info.error().code == "account_deleted") {
        app.emit("toast", OrderedJson("This account was deleted."));
        (void)emit_status(app, auth);
    }
    return std::unexpected(std::move(info.error()));
}

std::expected<void, AuthError> delete_account_command(fw::AppHandle& app, AuthState& auth) {
    if (auto deleted = auth.delete_account(); !deleted) return std::unexpected(std::move(deleted.error()));
    after_session_end(app, auth);
    return {};
}

}  // namespace auth
