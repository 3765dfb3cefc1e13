// The platform trust policy: connections to the platform trust only the root
// certificates built into the program (never the system's), and follow
// redirects only https → https on the same host, at most nine in a chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"

namespace pinning {

// The trusted roots, PEM-encoded, in the order of the built-in table (roots
// whose PEM text is not built in yet are skipped). With test roots set,
// those instead.
std::vector<std::string> roots();

// Tells whether `url` addresses the platform: the same host as the
// platform's base URL and the same port (explicit, else the scheme's
// default). Unparsable: false.
bool is_platform(std::string_view url);

// The redirect policy of platform clients:
// - more than 9 addresses already requested: fail with "too many redirects";
// - target on another host than the last requested address: not followed,
//   the 3xx reply goes back to the caller;
// - target not https, or coming from a non-https address: not followed
//   either (the bearer token never goes out in the clear);
// - otherwise followed.
http::RedirectPolicy same_host_redirects();

// The builder with the platform trust policy applied: system roots off, the
// program's roots added, `same_host_redirects` installed. Time limits and
// proxies stay as the caller set them.
http::ClientBuilder blocking(http::ClientBuilder builder);

// Tests: replaces the trusted roots with `pem` (one or more certificates);
// none restores the built-in roots.
void set_extra_roots_for_tests(std::optional<std::string> pem);

}  // namespace pinning
