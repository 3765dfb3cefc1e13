// The account commands as handlers of the command dispatcher, over the
// `AuthState` that `AppState::auth` holds. Included by the dispatcher's
// table (commands.cpp); the bodies are in auth_commands.cpp.
#pragma once

#include "app.h"
#include "auth.h"
#include "commands.h"

namespace auth {

// `emit_status` for code that holds only the application handle.
inline AuthStatus emit_status(fw::AppHandle& app) { return emit_status(app, *app.state<app::AppState>()->auth); }

namespace detail {

inline commands::Outcome page_error(const AuthError& error) { return std::unexpected(commands::Json(error.to_json())); }

inline commands::Outcome reply(std::expected<OrderedJson, AuthError> result) {
    if (!result) return page_error(result.error());
    return commands::Reply(std::move(*result));
}

inline commands::Outcome reply(std::expected<void, AuthError> result) {
    if (!result) return page_error(result.error());
    return commands::Reply();
}

}  // namespace detail

// auth_status (main thread)
inline commands::Outcome cmd_status(commands::Call& c) { return commands::Reply(status_command(*c.state->auth)); }

// get_cloud_status (blocking pool)
inline commands::Outcome cmd_get_cloud_status(commands::Call&) { return commands::Reply(cloud_status_command()); }

// auth_login (blocking pool)
inline commands::Outcome cmd_login(commands::Call& c) {
    return detail::reply(login_command(c.app, *c.state->auth, c.state->settings_copy(), c.args.str("email"),
                                       c.args.str("password"), c.args.boolean("signup"),
                                       c.args.opt_str("replaceDevice")));
}

// auth_login_google (blocking pool)
inline commands::Outcome cmd_login_google(commands::Call& c) {
    return detail::reply(
        google_login_command(c.app, *c.state->auth, c.state->settings_copy(), c.args.opt_str("replaceDevice")));
}

// auth_login_google_cancel (main thread)
inline commands::Outcome cmd_login_google_cancel(commands::Call& c) {
    google_cancel_command(*c.state->auth);
    return commands::Reply();
}

// open_url (main thread); the error is a plain text.
inline commands::Outcome cmd_open_url(commands::Call& c) {
    if (auto opened = open_url_command(c.args.str("url")); !opened) return std::unexpected(commands::Json(opened.error()));
    return commands::Reply();
}

// auth_logout (runtime; its request waits on the blocking pool)
inline commands::Outcome cmd_logout(commands::Call& c) {
    logout_command(c.app, *c.state->auth);
    return commands::Reply();
}

// auth_me (runtime; its request waits on the blocking pool)
inline commands::Outcome cmd_me(commands::Call& c) { return detail::reply(me_command(c.app, *c.state->auth)); }

// auth_delete_account (runtime; its request waits on the blocking pool)
inline commands::Outcome cmd_delete_account(commands::Call& c) {
    return detail::reply(delete_account_command(c.app, *c.state->auth));
}

// auth_forgot_password (runtime; its request waits on the blocking pool)
inline commands::Outcome cmd_forgot_password(commands::Call& c) {
    return detail::reply(c.state->auth->forgot_password(c.args.str("email")));
}

// auth_deactivate_device (runtime; its request waits on the blocking pool)
inline commands::Outcome cmd_deactivate_device(commands::Call& c) {
    return detail::reply(c.state->auth->deactivate_device(c.args.str("deviceId")));
}

// auth_resend_verification (runtime; its request waits on the blocking pool)
inline commands::Outcome cmd_resend_verification(commands::Call& c) {
    return detail::reply(c.state->auth->resend_verification());
}

}  // namespace auth
