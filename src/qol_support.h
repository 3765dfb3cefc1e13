// The support report: version, machine, the settings that matter for
// dictation, permissions, data locations and the redacted tail of app.log,
// as plain text for the user to paste into a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace qol {

// The report. `login_item`: whether the login item is installed.
std::string build_support_info(const config::AppConfig& settings, bool login_item);

// One URL-like text without credentials, query and fragment.
std::string sanitize_url(std::string_view text);
// The text with every URL in it sanitized.
std::string redact_urls(std::string_view text);
bool is_url_scheme(std::string_view text);
// Whether a log line begins a record ("MM-DD HH:MM:SS.mmm").
bool is_record_start(std::string_view line);

// The redacted last lines (at most 30) of an app.log.
std::vector<std::string> log_tail(const std::filesystem::path& app_log);
// The machine's description for the report.
std::string system_description();
// A text as a double-quoted string with backslash escapes.
std::string debug_quoted(std::string_view text);

}  // namespace qol

#include <expected>

namespace qol {

// Builds the report with the login-item state and puts it on the clipboard:
// "✓ Support info copied — paste it anywhere", or the clipboard error.
std::expected<std::string, std::string> copy_support_info(const config::AppConfig& settings);

}  // namespace qol
